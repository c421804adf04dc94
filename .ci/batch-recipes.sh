#!/usr/bin/env bash
# CI: installs GNU parallel, rsync and the OpenSSH server and runs the
# README's batch recipes against the normal build in ./build, the
# several-machines one through a private sshd that the test starts and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages parallel rsync openssh-server
# sshd started by root needs its privilege separation folder, which only the
# service's own start would make.
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p /run/sshd
fi
kernpix_build
tests/batch_recipes_test.sh "$KERNPIX_BUILD"
