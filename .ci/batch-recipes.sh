#!/usr/bin/env bash
# CI: installs GNU parallel, rsync, the OpenSSH server and a one-node Slurm
# (munge, slurmctld, slurmd, the client commands) and runs the README's batch
# recipes against the normal build in ./build: the several-machines one
# through a private sshd, the job array on a Slurm cluster on 127.0.0.1, both
# started and stopped by the test. Debian's service scripts for these daemons
# are not used (they do not start in a container); the test starts its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages parallel rsync openssh-client openssh-server \
    munge slurm-wlm slurmctld slurmd slurm-client
# sshd started by root needs its privilege separation folder, which only the
# service's own start would make.
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p /run/sshd
fi
kernpix_build
started=$(date +%s)
tests/batch_recipes_test.sh "$KERNPIX_BUILD"
echo "batch recipes: $(($(date +%s) - started)) s"
