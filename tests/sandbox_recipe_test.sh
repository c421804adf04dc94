#!/usr/bin/env bash
# Tests scripts/sandboxed-kernpix.sh, the recipe for untrusted input:
#   tests/sandbox_recipe_test.sh <build folder>
# A normal file is filtered into the working folder; a header declaring a
# 10 GB image fails at once under the memory cap; a header whose decoder grinds
# for half a minute is stopped by the time limit, and so is the save of a large
# picture, leaving no temporary file and the previous filtered.tif as it was,
# as does stopping the recipe itself; and a program run in the same sandbox can write nothing outside the working
# folder and has no network.
# Exits 77 (skipped) when bubblewrap is not installed.
set -euo pipefail
build="$(cd "$1" && pwd)"
recipe="$(cd "$(dirname "$0")/.." && pwd)/scripts/sandboxed-kernpix.sh"
command -v bwrap >/dev/null || { echo "bubblewrap is not installed: skipped"; exit 77; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/inputs" "$scratch/work"
"$build/tools/make_sample_image" "$scratch/inputs/scene.png" 24 64 48 >/dev/null
"$build/tools/make_hostile_files" "$scratch/inputs"
# 30000 x 30000 pixels declared, 64 given: the PGM decoder reads on for ~30 s.
{ printf 'P5\n30000 30000\n255\n'; head -c 64 /dev/zero; } >"$scratch/inputs/slow.pgm"
# 8000 x 8000 pixels of noise as a BMP: read in a moment, but seconds to save
# as TIFF, since noise does not compress.
little_endian() {
    local i
    for ((i = 0; i < $2; i++)); do printf "\\$(printf %03o $((($1 >> (8 * i)) & 255)))"; done
}
{
    pixel_bytes=$((8000 * 8000 * 3))
    printf BM
    for field in "$((54 + pixel_bytes)) 4" "0 4" "54 4" "40 4" "8000 4" "8000 4" "1 2" "24 2" \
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
expect 0 '' "$recipe" ../inputs/scene.png 3
[ -f filtered.tif ] || { echo "FAILED: no filtered.tif in the working folder"; failures=$((failures + 1)); }
expect 1 'DIB allocation failed' "$recipe" ../inputs/huge.bmp 1
expect 1 'not found' "$recipe" ../inputs/throws.dds 1
limit_line='^Time limit reached: kernpix was stopped after 3 s\.$'
KERNPIX_TIME_LIMIT=3 expect 124 "$limit_line" "$recipe" ../inputs/slow.pgm 1
# The limit strikes while the TIFF is written: nothing but the old file stays.
echo "the previous filtered.tif" >filtered.tif
KERNPIX_TIME_LIMIT=3 expect 124 "$limit_line" "$recipe" ../inputs/noise.bmp 1
if [ "$(cat filtered.tif)" != "the previous filtered.tif" ] || [ "$(ls -A | wc -l)" -ne 1 ] ||
    [ "$(wc -l <"$scratch/out")" -ne 1 ]; then
    echo "FAILED: the stopped save left the folder as:"
    ls -lA
    failures=$((failures + 1))
fi
# The recipe itself stopped by SIGTERM while the TIFF is written: it ends by
# that signal at once, leaving nothing but the old file.
KERNPIX_TIME_LIMIT=30 "$recipe" ../inputs/noise.bmp 1 >"$scratch/out" 2>&1 </dev/null &
recipe_pid=$!
for _ in $(seq 300); do
    [ -z "$(ls filtered.tif.*.part 2>/dev/null)" ] || break
    sleep 0.1
done
kill -TERM "$recipe_pid"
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

# The README's command for the same by hand, taken from the README, with
# kernpix on the PATH (outside /tmp, which the sandbox hides).
by_hand=$(awk '/The same by$/ { found = 1 } found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$(dirname "$recipe")/../README.md")
mkdir "$scratch/by-hand"
"$build/tools/make_sample_image" "$scratch/by-hand/photo.jpg" 24 40 30 >/dev/null
[ -n "$by_hand" ] || { echo "FAILED: no command by hand in the README"; failures=$((failures + 1)); }
if [[ "$build" == /tmp/* ]]; then
    echo "skipped: the command by hand, since the build in /tmp is hidden in its sandbox"
else
    cd "$scratch/by-hand"
    PATH="$build:$PATH" expect 0 '' bash -c "$by_hand"
    [ -f filtered.tif ] || { echo "FAILED: by hand: no filtered.tif"; failures=$((failures + 1)); }
    cd "$scratch/work"
fi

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
