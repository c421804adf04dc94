#!/usr/bin/env bash
# CI: installs GNU parallel, the OpenSSH client and server and a one-node
# Slurm (munge, slurmctld, slurmd, the client commands), then runs against
# the normal build in ./build: kernpix-batch's test with its several-machines
# part (through a private sshd on the loopback address), and the Slurm job
# array of docs/batch.md on a cluster on 127.0.0.1, both started and stopped
# by the tests. Debian's service scripts for these daemons are not used (they
# do not start in a container); the tests start their own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages parallel openssh-client openssh-server \
    munge slurm-wlm slurmctld slurmd slurm-client
# sshd started by root needs its privilege separation folder, which only the
# service's own start would make.
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p /run/sshd
fi
kernpix_build
started=$(date +%s)
tests/scripts/batch_command_test.sh "$KERNPIX_BUILD" --ssh
echo "kernpix-batch: $(($(date +%s) - started)) s"
started=$(date +%s)
tests/scripts/batch_recipes_test.sh "$KERNPIX_BUILD"
echo "Slurm job array: $(($(date +%s) - started)) s"
