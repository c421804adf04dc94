#!/usr/bin/env bash
# Runs kernpix on an untrusted file inside a sandbox:
#   - bubblewrap: the whole file system read-only except the current folder
#     (where filtered.tif is written), a private /tmp, no network, no other
#     processes visible, killed with this script;
#   - an address-space cap (KERNPIX_MEMORY_MB, 2048 by default), so that an
#     image declared far larger than its file fails to allocate;
#   - a time limit (KERNPIX_TIME_LIMIT whole seconds, 60 by default), so that
#     a decoder stuck in a loop is stopped; a line says so when it strikes.
#
#   scripts/sandboxed-kernpix.sh <input_file> <filter_number>
#
# The exit status is kernpix's own (0, 1, 2), 124 when the time limit stopped
# it, or 125 and above when the sandbox itself could not run. The program is
# $KERNPIX if set, else kernpix on the PATH, else ./build/kernpix of this
# repository. A stopped run leaves no temporary file behind.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "Usage : sandboxed-kernpix.sh <input_file> <filter_number>"
    exit 2
fi
command -v bwrap >/dev/null || { echo "bubblewrap is needed: apt-get install bubblewrap"; exit 125; }

kernpix="${KERNPIX:-$(command -v kernpix || echo "$(cd "$(dirname "$0")/.." && pwd)/build/kernpix")}"
memory_mb="${KERNPIX_MEMORY_MB:-2048}"
time_limit="${KERNPIX_TIME_LIMIT:-60}"
[[ "$time_limit" =~ ^[0-9]+$ ]] || { echo "KERNPIX_TIME_LIMIT must be whole seconds"; exit 125; }
here="$(pwd)"
# The input and the program stay visible (read-only) even when they live in /tmp.
input="$(realpath -m -- "$1")"
kernpix="$(realpath -m -- "$kernpix")"

# The time limit is kept inside the sandbox, where its SIGTERM reaches
# kernpix, which removes its temporary file before it ends. A signal cannot
# be passed into the sandbox from out here: stopping it (when this script is
# interrupted, or when the outer timeout, a mere backstop in case the inner
# one was itself killed, strikes) ends kernpix at once, so the temporary
# files that appeared during the run are then removed here.
shopt -s nullglob
declare -A earlier_parts=()
for part in filtered.tif.*.part; do earlier_parts["$part"]=1; done
remove_new_parts() {
    local part
    for part in filtered.tif.*.part; do
        [ -n "${earlier_parts["$part"]:-}" ] || rm -f -- "$part"
    done
}

# Run in the background so that a signal to this script is acted on at once.
# (0 turns both limits off, as it does for timeout.)
timeout --kill-after=5 "$((time_limit == 0 ? 0 : time_limit + 10))" \
    bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp \
    --ro-bind-try "$input" "$input" --ro-bind-try "$kernpix" "$kernpix" \
    --bind "$here" "$here" --chdir "$here" \
    --unshare-all --new-session --die-with-parent \
    -- timeout --kill-after=5 "$time_limit" \
    prlimit --as=$((memory_mb * 1024 * 1024)) --core=0 -- "$kernpix" "$1" "$2" &
sandbox=$!
# stop SIGNAL: ends the sandbox, cleans up and ends this script by SIGNAL.
stop() {
    kill -TERM "$sandbox" 2>/dev/null || true
    wait "$sandbox" 2>/dev/null || true
    remove_new_parts
    trap - "$1"
    kill -"$1" $$
}
trap 'stop INT' INT
trap 'stop TERM' TERM
trap 'stop HUP' HUP

status=0
wait "$sandbox" || status=$?
if [ "$status" -gt 2 ]; then
    remove_new_parts
fi
if [ "$status" -eq 124 ]; then
    echo "Time limit reached: kernpix was stopped after $time_limit s."
fi
exit "$status"
