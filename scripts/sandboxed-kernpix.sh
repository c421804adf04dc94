#!/usr/bin/env bash
# Runs kernpix on an untrusted file inside a sandbox:
#   - bubblewrap: the whole file system read-only except a private working
#     folder (where filtered.tif is written), a private /tmp, no network, no
#     other processes visible, killed with this script;
#   - an address-space cap (KERNPIX_MEMORY_MB whole megabytes, 2048 by
#     default), so that an image declared far larger than its file fails to
#     allocate;
#   - a time limit (KERNPIX_TIME_LIMIT whole seconds, 60 by default), so that
#     a decoder stuck in a loop is stopped; a line says so when it strikes.
#
#   scripts/sandboxed-kernpix.sh <input_file> <filter_number>
#
# The exit status is kernpix's own (0, 1, 2), 124 when the time limit stopped
# it, or 125 and above when the sandbox itself could not run (125 also when
# the current folder has no room for the private folder below, for example
# because it is not writable). The program is
# $KERNPIX if set, else kernpix on the PATH, else ./build/kernpix of this
# repository.
#
# kernpix works in a folder of its own, .kernpix-sandbox.XXXXXXXX in the
# current folder, which the sandbox shows at the current folder's place; its
# filtered.tif is renamed into the current folder when it succeeds, and the
# private folder is removed whatever happens. So a stopped run leaves no
# temporary file behind, and other runs in the same folder at the same time
# (sandboxed or not) are left alone: as for kernpix itself, the last to
# finish decides what filtered.tif holds.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "Usage : sandboxed-kernpix.sh <input_file> <filter_number>"
    exit 2
fi
command -v bwrap >/dev/null || { echo "bubblewrap is needed: apt-get install bubblewrap"; exit 125; }

kernpix="${KERNPIX:-$(command -v kernpix || echo "$(cd "$(dirname "$0")/.." && pwd)/build/kernpix")}"
memory_mb="${KERNPIX_MEMORY_MB:-2048}"
time_limit="${KERNPIX_TIME_LIMIT:-60}"
# Only digits reach $(( )), where any other text would be evaluated (an array
# index such as a[$(command)] runs the command), and they are read in base 10
# (a leading 0 would mean octal). Nine digits keep the byte count in range.
[[ "$time_limit" =~ ^[0-9]{1,9}$ ]] || { echo "KERNPIX_TIME_LIMIT must be whole seconds"; exit 125; }
[[ "$memory_mb" =~ ^[0-9]{1,9}$ ]] && ((10#$memory_mb > 0)) ||
    { echo "KERNPIX_MEMORY_MB must be whole megabytes"; exit 125; }
time_limit=$((10#$time_limit))
memory_mb=$((10#$memory_mb))
here="$(pwd)"
# The input and the program stay visible (read-only) where they really are,
# even in /tmp or in the current folder, and the input also at the path it was
# named by when that path leads through the current folder or /tmp.
input="$(realpath -m -- "$1")"
named_input="$(realpath -ms -- "$1")"
kernpix="$(realpath -m -- "$kernpix")"
input_binds=(--ro-bind-try "$input" "$input")
case "$named_input" in
    "$input") ;;
    "$here"/* | /tmp/*) input_binds+=(--ro-bind-try "$input" "$named_input") ;;
esac

# A signal that arrives before the sandbox is known to stop() is acted on as
# soon as it is (below), so that the private folder is never left behind.
held=
trap 'held=${held:-INT}' INT
trap 'held=${held:-TERM}' TERM
trap 'held=${held:-HUP}' HUP
private="$(mktemp -d "$here/.kernpix-sandbox.XXXXXXXX" 2>/dev/null)" ||
    { echo "Cannot make a private working folder in $here"; exit 125; }
# Everything this run may leave is in $private: kernpix's temporary file when
# it was killed outright, and the mount points bubblewrap made.
remove_private() {
    rm -rf -- "$private"
}
trap remove_private EXIT
sandbox=
# under PID: the processes under PID, its children's children included.
under() {
    local child
    # shellcheck disable=SC2013 # (the file holds numbers separated by spaces)
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        echo "$child"
        under "$child"
    done
}
# stop SIGNAL: ends the sandbox, cleans up and ends this script by SIGNAL.
# Every process of the sandbox is killed, bubblewrap's own included: while it
# is still setting up, its process in the new namespaces ignores SIGTERM (as
# the first process of a PID namespace does), is in a session of its own and
# may not yet die with its parent, so it would go on binding and creating
# files in the private folder after it was removed. The outer timeout leads a
# process group, which is stopped first so that none of them starts another
# process meanwhile; once bubblewrap's first process in the namespace has
# ended, so has every process inside.
stop() {
    local processes process stat _
    if [ -n "$sandbox" ]; then
        kill -STOP -- -"$sandbox" 2>/dev/null || kill -STOP "$sandbox" 2>/dev/null || true
        processes="$(under "$sandbox")"
        # shellcheck disable=SC2086
        kill -KILL "$sandbox" $processes 2>/dev/null || true
        wait "$sandbox" 2>/dev/null || true
        # Each is gone or a zombie (its memory and files given back) before
        # the private folder goes.
        for process in $processes; do
            for _ in $(seq 500); do
                stat="$(cat "/proc/$process/stat" 2>/dev/null)" || break
                [[ "${stat##*) }" != Z* ]] || break
                sleep 0.01
            done
        done
    fi
    remove_private
    trap - "$1" EXIT
    kill -"$1" $$
}

# The time limit is kept inside the sandbox, where its SIGTERM reaches
# kernpix, which removes its temporary file before it ends. A signal cannot
# be passed into the sandbox from out here: stopping it (when this script is
# interrupted, or when the outer timeout, a mere backstop in case the inner
# one was itself killed, strikes) ends kernpix at once, and its temporary file
# goes with the private folder.
# Run in the background so that a signal to this script is acted on at once.
# (0 turns both limits off, as it does for timeout.)
[ -z "$held" ] || stop "$held"
timeout --kill-after=5 "$((time_limit == 0 ? 0 : time_limit + 10))" \
    bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp \
    --bind "$private" "$here" "${input_binds[@]}" --ro-bind-try "$kernpix" "$kernpix" \
    --chdir "$here" \
    --unshare-all --new-session --die-with-parent \
    -- timeout --kill-after=5 "$time_limit" \
    prlimit --as=$((memory_mb * 1024 * 1024)) --core=0 -- "$kernpix" "$1" "$2" &
sandbox=$!
trap 'stop INT' INT
trap 'stop TERM' TERM
trap 'stop HUP' HUP
[ -z "$held" ] || stop "$held"

status=0
wait "$sandbox" || status=$?
# The result replaces filtered.tif by one rename(2), as kernpix's own does
# (perl-base is an essential package); when that fails, the reason is given
# as kernpix gives it.
if [ "$status" -eq 0 ] && [ -e "$private/filtered.tif" ] &&
    ! reason="$(LC_ALL=C perl -e 'rename($ARGV[0], $ARGV[1]) or print "$!" and exit 1' \
        -- "$private/filtered.tif" "$here/filtered.tif")"; then
    echo "Cannot write \"filtered.tif\": $reason."
    status=1
fi
if [ "$status" -eq 124 ]; then
    echo "Time limit reached: kernpix was stopped after $time_limit s."
fi
exit "$status"
