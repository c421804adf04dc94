#!/usr/bin/env bash
# CI: runs the real kernpix binary under valgrind memcheck over the
# end-to-end paths: success at both depths (and filtering filtered.tif in
# place), every refusal, and the write failure. Any invalid access, use of
# uninitialised memory, or memory definitely or indirectly lost fails the step.
# The image work runs in a child process: --trace-children=yes follows it
# (valgrind cannot run a process that installs a system-call filter, so under
# valgrind that child goes on unconfined, doing the same work).
# Out of reach under valgrind: "Not enough memory" (valgrind cannot be given
# an address-space limit).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages valgrind
kernpix_build

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$KERNPIX_BUILD/tools/make_format_seeds" "$work/seeds" >/dev/null
"$KERNPIX_BUILD/tools/make_hostile_files" "$work/hostile"
# Large enough that its TIFF passes the 64 KB file-size limit below.
"$KERNPIX_BUILD/tools/make_sample_image" "$work/scene.png" 24 1000 800 >/dev/null
cd "$work"
cp seeds/png-8.png grey.png
cp seeds/png-24.png colour.png
cp seeds/xbm-1.xbm one-bit.xbm
cp seeds/dds-dxt1.dds rgba.dds
cp hostile/throws.dds throws.dds
head -c 100 colour.png >damaged.png
echo "not an image" >notes.txt

failures=0
# check STATUS LEAKS PREFIX ARG...: runs kernpix under memcheck after the shell
# commands PREFIX; the run must end with STATUS and, when LEAKS is "no-leaks",
# lose no memory.
check() {
    local expected="$1" leaks="$2" prefix="$3"
    shift 3
    local leak_errors=definite,indirect
    [ "$leaks" = "no-leaks" ] || leak_errors=none
    local status=0
    rm -f memcheck.*.log
    bash -c "$prefix exec valgrind -q --trace-children=yes --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite,indirect --errors-for-leak-kinds=$leak_errors \
        --track-origins=yes --log-file=memcheck.%p.log \"\$@\"" kernpix \
        "$KERNPIX_BUILD/kernpix" "$@" >stdout.txt 2>stderr.txt </dev/null || status=$?
    if [ "$status" -ne "$expected" ] || [ -s stderr.txt ] || [ -n "$(ls ./*.part 2>/dev/null)" ]; then
        echo "FAILED: kernpix $* (status $status, expected $expected)"
        cat memcheck.*.log stderr.txt
        failures=$((failures + 1))
    else
        echo "ok: kernpix $* (status $status)"
    fi
}

check 0 no-leaks "" grey.png 1
check 0 no-leaks "" colour.png 4
check 0 no-leaks "" scene.png 3
check 0 no-leaks "" filtered.tif 2
check 2 no-leaks ""
check 2 no-leaks "" grey.png
check 2 no-leaks "" grey.png 7
check 2 no-leaks "" grey.png abc
check 1 no-leaks "" notes.txt 1
check 1 no-leaks "" missing.png 1
check 1 no-leaks "" damaged.png 1
check 1 no-leaks "" one-bit.xbm 1
check 1 no-leaks "" rgba.dds 1
check 1 no-leaks "ulimit -f 64;" scene.png 1
# The library leaks the bitmap it was decoding when its exception escapes;
# that block is out of kernpix's reach, so only invalid accesses count here.
check 1 library-leaks "" throws.dds 1

if [ "$failures" -ne 0 ]; then
    echo "$failures memcheck run(s) failed"
    exit 1
fi
echo "All memcheck runs clean."
