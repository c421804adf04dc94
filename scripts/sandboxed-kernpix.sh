#!/usr/bin/env bash
# Runs kernpix on an untrusted file inside a sandbox:
#   - bubblewrap: the whole file system read-only except the current folder
#     (where filtered.tif is written), a private /tmp, no network, no other
#     processes visible, killed with this script;
#   - an address-space cap (KERNPIX_MEMORY_MB, 2048 by default), so that an
#     image declared far larger than its file fails to allocate;
#   - a time limit (KERNPIX_TIME_LIMIT seconds, 60 by default), so that a
#     decoder stuck in a loop is killed.
#
#   scripts/sandboxed-kernpix.sh <input_file> <filter_number>
#
# The exit status is kernpix's own (0, 1, 2), 124 when the time limit killed
# it, or 125 and above when the sandbox itself could not run. The program is
# $KERNPIX if set, else kernpix on the PATH, else ./build/kernpix of this
# repository.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "Usage : sandboxed-kernpix.sh <input_file> <filter_number>"
    exit 2
fi
command -v bwrap >/dev/null || { echo "bubblewrap is needed: apt-get install bubblewrap"; exit 125; }

kernpix="${KERNPIX:-$(command -v kernpix || echo "$(cd "$(dirname "$0")/.." && pwd)/build/kernpix")}"
memory_mb="${KERNPIX_MEMORY_MB:-2048}"
time_limit="${KERNPIX_TIME_LIMIT:-60}"
here="$(pwd)"
# The input and the program stay visible (read-only) even when they live in /tmp.
input="$(realpath -m -- "$1")"
kernpix="$(realpath -m -- "$kernpix")"

exec timeout --kill-after=5 "$time_limit" \
    bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp \
    --ro-bind-try "$input" "$input" --ro-bind-try "$kernpix" "$kernpix" \
    --bind "$here" "$here" --chdir "$here" \
    --unshare-all --new-session --die-with-parent \
    -- prlimit --as=$((memory_mb * 1024 * 1024)) --core=0 -- "$kernpix" "$1" "$2"
