#!/usr/bin/env bash
# Tests scripts/sandboxed-kernpix.sh, the recipe for untrusted input:
#   tests/sandbox_recipe_test.sh <build folder>
# A normal file is filtered into the working folder; a header declaring a
# 10 GB image fails at once under the memory cap; a header whose decoder grinds
# for half a minute is killed by the time limit; and a program run in the same
# sandbox can write nothing outside the working folder and has no network.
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
KERNPIX_TIME_LIMIT=3 expect 124 '' "$recipe" ../inputs/slow.pgm 1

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
