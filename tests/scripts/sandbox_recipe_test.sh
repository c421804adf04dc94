#!/usr/bin/env bash
# Tests scripts/sandboxed-kernpix.sh, the recipe for untrusted input:
#   tests/scripts/sandbox_recipe_test.sh <build folder>
# A normal file is filtered into the working folder, named from there, from
# the working folder itself or through a symbolic link; limits that are not
# whole numbers are refused before anything runs (and never evaluated); a
# header declaring a 10 GB image fails at once under the memory cap; a header
# whose decoder grinds for half a minute is stopped by the time limit, and so
# is a save that never ends (kernpix_stalled_save, whose save sleeps once the
# output holds bytes: the limit strikes mid-save on any machine), leaving no
# temporary file and the previous filtered.tif as it was, as does stopping the
# recipe itself mid-save, while another kernpix writing in the same folder
# finishes undisturbed; a filtered.tif that
# cannot be replaced is reported as kernpix reports it; docs/limits.md's
# command by hand finds kernpix where --tmpfs /tmp would hide it; and a program run in
# the same sandbox can write nothing outside the working folder and has no
# network.
# Exits 77 (skipped) when bubblewrap is not installed.
set -euo pipefail
build="$(cd "$1" && pwd)"
recipe="$(cd "$(dirname "$0")/../.." && pwd)/scripts/sandboxed-kernpix.sh"
command -v bwrap >/dev/null || { echo "bubblewrap is not installed: skipped"; exit 77; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/inputs" "$scratch/work"
"$build/tools/make_sample_image" "$scratch/inputs/scene.png" 24 64 48 >/dev/null
"$build/tools/make_hostile_files" "$scratch/inputs"
# 30000 x 30000 pixels declared, 64 given: refused before decoding (the PGM
# decoder would read on for ~30 s).
{ printf 'P5\n30000 30000\n255\n'; head -c 64 /dev/zero; } >"$scratch/inputs/slow.pgm"
# 4000 x 3000 pixels of noise as a BMP: read in a moment, and a good part of
# a second to save as TIFF, since noise does not compress (for the kernpix
# that writes beside a stopped run; the stopped runs' saves never end).
little_endian() {
    local i
    for ((i = 0; i < $2; i++)); do printf "\\$(printf %03o $((($1 >> (8 * i)) & 255)))"; done
}
{
    pixel_bytes=$((4000 * 3000 * 3))
    printf BM
    for field in "$((54 + pixel_bytes)) 4" "0 4" "54 4" "40 4" "4000 4" "3000 4" "1 2" "24 2" \
        "0 4" "$pixel_bytes 4" "2835 4" "2835 4" "0 4" "0 4"; do
        little_endian $field
    done
    head -c "$pixel_bytes" /dev/urandom
} >"$scratch/inputs/noise.bmp"
cd "$scratch/work"

failures=0
# expect STATUS OUTPUT_PATTERN COMMAND...: the command's exit status and a
# grep -E pattern its standard output must match (an empty pattern: no output
# at all); nothing may reach stderr.
expect() {
    local expected="$1" pattern="$2" status=0 output_ok=1
    shift 2
    "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    if [ -z "$pattern" ]; then
        [ ! -s "$scratch/out" ] || output_ok=0
    else
        grep -Eq "$pattern" "$scratch/out" || output_ok=0
    fi
    if [ "$status" -ne "$expected" ] || [ "$output_ok" -eq 0 ] || [ -s "$scratch/err" ]; then
        echo "FAILED: $* (status $status, expected $expected)"
        cat "$scratch/out" "$scratch/err"
        failures=$((failures + 1))
    else
        echo "ok: $* (status $status)"
    fi
}

export KERNPIX="$build/kernpix"
stalled="$build/tests/kernpix_stalled_save"
# The input as named from the working folder, lying in it, and through a
# symbolic link in it: each gives the same picture as kernpix run directly.
(cd "$scratch/inputs" && "$KERNPIX" scene.png 3 && mv filtered.tif direct.tif)
cp "$scratch/inputs/scene.png" here.png
ln -s ../inputs/scene.png link.png
for input in ../inputs/scene.png here.png ./link.png "$scratch/work/link.png"; do
    rm -f filtered.tif
    expect 0 '' "$recipe" "$input" 3
    cmp -s filtered.tif "$scratch/inputs/direct.tif" ||
        { echo "FAILED: $input: filtered.tif is not kernpix's"; failures=$((failures + 1)); }
done
rm here.png link.png filtered.tif
if [ -n "$(ls -A)" ]; then
    echo "FAILED: the runs left in the working folder:"
    ls -lA
    failures=$((failures + 1))
fi

# Limits that are not whole numbers stop the recipe before anything runs; an
# array index would run its command if it reached $(( )).
for variable in KERNPIX_MEMORY_MB KERNPIX_TIME_LIMIT; do
    case "$variable" in
        KERNPIX_MEMORY_MB) line='^KERNPIX_MEMORY_MB must be whole megabytes$' ;;
        KERNPIX_TIME_LIMIT) line='^KERNPIX_TIME_LIMIT must be whole seconds$' ;;
    esac
    for value in 'BASH_VERSINFO[$(touch injected)]' 'x' '-1' '2e3' '1 ' '0x10' '9999999999'; do
        expect 125 "$line" env "$variable=$value" "$recipe" ../inputs/scene.png 3
    done
done
expect 125 '^KERNPIX_MEMORY_MB must be whole megabytes$' \
    env KERNPIX_MEMORY_MB=0 "$recipe" ../inputs/scene.png 3
if [ -n "$(ls -A)" ]; then
    echo "FAILED: refused limits left in the working folder (a command ran?):"
    ls -lA
    failures=$((failures + 1))
    rm -f injected
fi
# A leading zero is still base 10 (08 is no octal error).
expect 0 '' env KERNPIX_TIME_LIMIT=08 KERNPIX_MEMORY_MB=02048 "$recipe" ../inputs/scene.png 3

# A filtered.tif that a rename cannot replace: kernpix's own message.
rm -f filtered.tif
mkdir -p filtered.tif/inside
expect 1 '^Cannot write "filtered.tif": Is a directory\.$' "$recipe" ../inputs/scene.png 3
if [ "$(ls -A)" != filtered.tif ] || [ "$(ls -A filtered.tif)" != inside ]; then
    echo "FAILED: the failed rename left:"
    ls -lAR
    failures=$((failures + 1))
fi
rm -r filtered.tif
expect 1 'pixels, more than its 1.1 KB can hold\.$' "$recipe" ../inputs/huge.bmp 1
expect 1 '^Unsupported color mode\.$' "$recipe" ../inputs/throws.dds 1
KERNPIX_TIME_LIMIT=3 expect 1 'pixels, more than its 83 bytes can hold\.$' "$recipe" \
    ../inputs/slow.pgm 1
limit_line='^Time limit reached: kernpix was stopped after 3 s\.$'
# The limit strikes while the TIFF is written: nothing but the old file stays.
echo "the previous filtered.tif" >filtered.tif
KERNPIX="$stalled" KERNPIX_TIME_LIMIT=3 expect 124 "$limit_line" "$recipe" ../inputs/noise.bmp 1
if [ "$(cat filtered.tif)" != "the previous filtered.tif" ] || [ "$(ls -A | wc -l)" -ne 1 ] ||
    [ "$(wc -l <"$scratch/out")" -ne 1 ]; then
    echo "FAILED: the stopped save left the folder as:"
    ls -lA
    failures=$((failures + 1))
fi
# The recipe itself stopped by SIGTERM while the TIFF is written: it ends by
# that signal at once, leaving nothing but the old file.
KERNPIX="$stalled" KERNPIX_TIME_LIMIT=30 "$recipe" ../inputs/noise.bmp 1 >"$scratch/out" 2>&1 </dev/null &
recipe_pid=$!
# descends_from PID ANCESTOR: whether process PID is ANCESTOR or runs under
# it (the sandbox's processes have their parents here too, by this /proc).
descends_from() {
    local pid="$1" stat
    while [ "$pid" -gt 1 ]; do
        [ "$pid" -eq "$2" ] && return 0
        stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
        # "pid (name) state ppid ...", where the name may hold anything.
        stat="${stat##*) }"
        pid="${stat#* }"
        pid="${pid%% *}"
    done
    return 1
}
# writing_output RECIPE: true once a process of that recipe run holds an
# output file of this folder with bytes in it. kernpix's has no name until it
# is put in place (/proc shows it as "#<inode> (deleted)"), or where the file
# system cannot make an unnamed file, filtered.tif.XXXXXXXX.part; the sandbox
# shows its private folder at this folder's place. Files of other processes
# do not count: the image work of the run the time limit stopped just before
# can still hold its file (bubblewrap gives the status once the command in
# the sandbox has ended, while that killed work is still giving its memory
# back), and another kernpix writes here too; a signal sent on seeing either
# would stop the recipe while bubblewrap is still starting.
writing_output() {
    local fd pid
    while IFS= read -r fd; do
        pid="${fd#/proc/}"
        pid="${pid%%/*}"
        descends_from "$pid" "$1" || continue
        [ "$(stat -L -c %s "$fd" 2>/dev/null || echo 0)" -gt 0 ] && return 0
    done < <(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 \( -lname "$PWD/#* (deleted)" \
        -o -lname "$PWD/filtered.tif.*.part" -o -lname "$PWD/.kernpix-sandbox.*/filtered.tif.*.part" \) \
        2>/dev/null)
    return 1
}
# wait_for_output RECIPE: waits up to 30 s for writing_output RECIPE.
wait_for_output() {
    local _
    for _ in $(seq 300); do
        writing_output "$1" && return 0
        sleep 0.1
    done
    echo "FAILED: no output file was written"
    failures=$((failures + 1))
}
wait_for_output "$recipe_pid"
kill -TERM "$recipe_pid" 2>/dev/null || true
status=0
wait "$recipe_pid" || status=$?
if [ "$status" -ne 143 ] || [ -s "$scratch/out" ] || [ "$(ls -A)" != filtered.tif ] ||
    [ "$(cat filtered.tif)" != "the previous filtered.tif" ]; then
    echo "FAILED: the recipe stopped by SIGTERM (status $status) left:"
    ls -lA
    cat "$scratch/out"
    failures=$((failures + 1))
else
    echo "ok: the recipe stopped by SIGTERM (status $status) left nothing behind"
fi

# Another kernpix writing in the same folder while a sandboxed run is stopped
# keeps its temporary file and puts its result in place.
KERNPIX="$stalled" KERNPIX_TIME_LIMIT=30 "$recipe" ../inputs/noise.bmp 1 >"$scratch/out" 2>&1 </dev/null &
recipe_pid=$!
"$KERNPIX" ../inputs/noise.bmp 1 >"$scratch/other-out" 2>&1 </dev/null &
other_pid=$!
wait_for_output "$recipe_pid"
kill -TERM "$recipe_pid" 2>/dev/null || true
status=0
wait "$recipe_pid" || status=$?
other_status=0
wait "$other_pid" || other_status=$?
if [ "$status" -ne 143 ] || [ "$other_status" -ne 0 ] || [ -s "$scratch/other-out" ] ||
    [ "$(ls -A)" != filtered.tif ] || [ "$(head -c 2 filtered.tif)" != II ]; then
    echo "FAILED: the recipe stopped by SIGTERM (status $status) beside another kernpix" \
        "(status $other_status) left:"
    ls -lA
    cat "$scratch/out" "$scratch/other-out"
    failures=$((failures + 1))
else
    echo "ok: the recipe stopped beside another kernpix, which finished undisturbed"
fi

# The command for the same by hand, taken from docs/limits.md, with
# kernpix on the PATH in a folder under /tmp, which the command's own
# --tmpfs /tmp hides: as the program itself, and as a symbolic link to it.
by_hand=$(awk '/The same by( hand|$)/ { found = 1 } found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$(dirname "$recipe")/../docs/limits.md")
[ -n "$by_hand" ] || { echo "FAILED: no command by hand in docs/limits.md"; failures=$((failures + 1)); }
programs="$(mktemp -d /tmp/kernpix-programs.XXXXXXXX)"
trap 'rm -rf "$scratch" "$programs"' EXIT
mkdir "$programs/real" "$programs/link" "$scratch/by-hand"
cp "$build/kernpix" "$programs/real/kernpix"
ln -s ../real/kernpix "$programs/link/kernpix"
"$build/tools/make_sample_image" "$scratch/by-hand/photo.jpg" 24 40 30 >/dev/null
cd "$scratch/by-hand"
for folder in real link; do
    rm -f filtered.tif
    PATH="$programs/$folder:$PATH" expect 0 '' bash -c "$by_hand"
    [ -f filtered.tif ] || { echo "FAILED: by hand ($folder): no filtered.tif"; failures=$((failures + 1)); }
done
cd "$scratch/work"

# The same sandbox around a probe instead of kernpix.
cat >"$scratch/inputs/probe.sh" <<'PROBE'
#!/bin/sh
touch "$1/escaped" 2>/dev/null && echo "wrote outside the working folder"
touch ./inside || echo "cannot write the working folder"
interfaces=$(tail -n +3 /proc/net/dev | grep -cv ' lo:')
[ "$interfaces" -eq 0 ] || echo "network interfaces visible: $interfaces"
echo "probe done"
PROBE
chmod +x "$scratch/inputs/probe.sh"
KERNPIX="$scratch/inputs/probe.sh" expect 0 '^probe done$' "$recipe" "$scratch/inputs" x
if grep -v '^probe done$' "$scratch/out" | grep -q .; then
    echo "FAILED: the sandbox leaks:"
    cat "$scratch/out"
    failures=$((failures + 1))
fi
[ ! -e "$scratch/inputs/escaped" ] || { echo "FAILED: escaped"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures sandbox check(s) failed"; exit 1; }
echo "The sandbox recipe works."
