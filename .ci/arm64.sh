#!/usr/bin/env bash
# CI: kernpix for arm64, cross-built on this amd64 machine and run under
# qemu-aarch64:
#
# 1. the README's "Building for arm64" commands, taken from README.md: a
#    folder of Debian's arm64 libraries, the cross build and the arm64 .deb,
#    whose Depends must be the amd64 package's, which lintian must accept and
#    dpkg install among Debian's arm64 packages;
# 2. the test suite cross-built with warnings as errors and run under
#    qemu-aarch64, the tests that start kernpix or a tool included: a private
#    binfmt_misc (in a user and mount namespace of its own; the machine's is
#    left alone) hands every arm64 program to qemu;
# 3. the engine's tests under emulated arm64 processors with and without SVE,
#    each of which must pick NEON, as Highway's library would, and run its
#    per-target tests;
# 4. the arm64 kernpix against the amd64 one on generated pictures (odd
#    sizes, 8 and 24 bits, PNG and TIFF, all six filters, and a few failing
#    runs): filtered.tif, standard output and exit status the same.
#
#   .ci/arm64.sh          (from the repository root, as root)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/prepare.sh
jobs="${KERNPIX_JOBS:-$(nproc)}"
# (bubblewrap for the sandbox recipe test, which the suite runs too.)
kernpix_install_packages g++-aarch64-linux-gnu qemu-user dpkg-dev file lintian util-linux bubblewrap
kernpix_build >/dev/null
native="$KERNPIX_BUILD"

sysroot="$root/build-arm64-sysroot"
package_build="$root/build-arm64"
test_build="$root/build-arm64-tests"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

CHECKS_NAME=arm64
CHECKS_TIMED=1
source .ci/checks.sh

# 1. The README's block: the fenced block of its "Installing" section that
# names the arm64 toolchain file.
commands="$(installing_block 'cmake/aarch64-linux-gnu[.]cmake')"
[ -n "$commands" ] || fail "no arm64 commands in the README's Installing section"
printf 'APT::Get::Assume-Yes "true";\n' >"$work/apt.conf"
# CXXFLAGS makes warnings errors in this build too (its first configure reads it).
rm -rf "$package_build"
if ! APT_CONFIG="$work/apt.conf" DEBIAN_FRONTEND=noninteractive CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
    CXXFLAGS=-Werror bash -euo pipefail -c "$commands" >"$work/commands.log" 2>&1 </dev/null; then
    tail -n 30 "$work/commands.log"
    fail "the README's arm64 commands failed"
fi
version="$(sed -n 's/^project(kernpix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb="$package_build/kernpix_${version}_arm64.deb"
[ -f "$deb" ] || fail "the README's arm64 commands made no $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$(basename "$deb") is not for arm64"
[[ "$(file -b "$package_build/kernpix")" == *"ARM aarch64"* ]] || fail "build-arm64/kernpix is not an arm64 program"
pass "the README's arm64 commands built $(basename "$deb")"

# The amd64 package of the native build, for its Depends line.
cpack --config "$native/CPackConfig.cmake" -G DEB -B "$work/amd64" >"$work/cpack-amd64.log" 2>&1 ||
    { cat "$work/cpack-amd64.log"; fail "cpack of the amd64 build failed"; }
amd64_depends="$(dpkg-deb -f "$work/amd64/kernpix_${version}_amd64.deb" Depends)"
arm64_depends="$(dpkg-deb -f "$deb" Depends)"
[ "$arm64_depends" = "$amd64_depends" ] ||
    fail "the arm64 package depends on \"$arm64_depends\", the amd64 one on \"$amd64_depends\""
pass "the arm64 package's Depends are the amd64 package's: $arm64_depends"
# As for the amd64 package: no errors, and no notes on missing hardening or
# on sections that a stripped program need not carry.
if ! lintian --display-info --fail-on error "$deb" >"$work/lintian.txt" 2>&1; then
    cat "$work/lintian.txt"
    fail "lintian reports errors on $(basename "$deb")"
fi
if grep -Eq '^I: .* (hardening-|binary-has-unneeded-section)' "$work/lintian.txt"; then
    cat "$work/lintian.txt"
    fail "lintian notes missing hardening or unneeded sections in $(basename "$deb")"
fi
pass "lintian reports no errors, no missing hardening and no unneeded section in" \
    "$(basename "$deb") ($(grep -c '^W:' "$work/lintian.txt" || true) warnings," \
    "$(grep -c '^I:' "$work/lintian.txt" || true) notes)"
# dpkg installs it into a copy of the folder, Debian's arm64 packages, whose
# small database must satisfy its Depends.
arm64_root="$work/root"
mkdir "$arm64_root"
tar -C "$sysroot" --exclude=./.apt -cf - . | tar -C "$arm64_root" -xf -
dpkg --root="$arm64_root" --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg cannot install $(basename "$deb") among Debian's arm64 packages"; }
pass "dpkg installs $(basename "$deb") among Debian's arm64 packages"

# 2. The test suite, cross-built with warnings as errors (its tests are
# listed by running the arm64 test programs under qemu at build time).
cmake -S . -B "$test_build" --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_SYSROOT="$sysroot" \
    -DKERNPIX_WERROR=ON >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$test_build" --parallel "$jobs" >"$work/build.log" 2>&1 ||
    { grep -E -B2 -A8 'error|warning' "$work/build.log" | head -60; fail "the arm64 test build"; }
pass "the test suite cross-built for arm64 with warnings as errors"

# Left out under emulation, each for a reason of its own:
# - the test labelled "large" (a 50000 x 45000 picture through the real
#   program) takes about eight minutes under qemu; engine_beyond_2gb_test
#   still checks the engine's indexing beyond 2 GB;
# - EndToEnd.ResultThatCannotBeAllocatedIsReportedWithoutOutput runs kernpix
#   under `ulimit -v 150000`, in which qemu cannot reserve its own code buffer.
excluded='^EndToEnd\.ResultThatCannotBeAllocatedIsReportedWithoutOutput$'
echo "left out under qemu: the test labelled large (about eight minutes emulated)," \
    "and EndToEnd.ResultThatCannotBeAllocatedIsReportedWithoutOutput (qemu cannot start" \
    "under its 150 MB address-space limit)"
# In a user and mount namespace of its own, a binfmt_misc instance of its own
# (Linux 6.7 and later) runs every arm64 ELF program with qemu-aarch64, which
# the F flag opens once, here; QEMU_LD_PREFIX makes qemu take the programs'
# libraries from the sysroot, which is mounted outside /tmp for that (the
# sandbox recipe's test hides /tmp, where a clone may be, from the programs
# it runs).
library_prefix=/var/tmp/kernpix-arm64-prefix
mkdir -p "$library_prefix"
# shellcheck disable=SC2016
if ! unshare --user --map-root-user --mount bash -euo pipefail -c '
    mount --bind "$1" "$5"
    set -- "$5" "$2" "$3" "$4"
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    magic="\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00"
    mask="\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    echo ":kernpix-aarch64:M::$magic:$mask:$(command -v qemu-aarch64):F" \
        >/proc/sys/fs/binfmt_misc/register
    export QEMU_LD_PREFIX="$1"
    ctest --test-dir "$2" --output-on-failure --parallel "$3" --no-tests=error \
        -LE large -E "$4"' arm64 "$sysroot" "$test_build" "$jobs" "$excluded" "$library_prefix" \
    >"$work/ctest.log" 2>&1; then
    grep -E -A40 'Failed|\*\*\*|The following tests' "$work/ctest.log" | tail -n 80
    fail "the test suite under qemu-aarch64"
fi
# A test that skips itself (for want of memory, say) is named, not hidden.
skipped="$(sed -n 's/^ *[0-9]* - \(.*\) (Skipped)$/\1/p' "$work/ctest.log" | paste -sd, -)"
pass "the test suite under qemu-aarch64: $(grep -E '^[0-9]+% tests passed' "$work/ctest.log")${skipped:+; skipped by the tests themselves: $skipped}"

# 3. The engine's tests under emulated processors, each of which must pick
# NEON: one without SVE, and with SVE of 512, 128 bits and qemu's default
# (the SVE, SVE2_128 and SVE2 that Highway would pick there are not built).
# The tests were listed under qemu's default processor, so each run here names
# its tests itself and must run the four per-target ones for NEON: a run that
# matched no test would pass with nothing done.
engine_run() {
    local cpu="$1" log="$work/cpu-$1.log"
    if ! KERNPIX_EXPECTED_TARGET=NEON qemu-aarch64 -cpu "$cpu" -L "$sysroot" \
        "$test_build/tests/engine_test" \
        --gtest_filter='Convolve3x3.*:VectorEngine.*:Targets/*/NEON' >"$log" 2>&1; then
        echo "FAIL: qemu -cpu $cpu:"
        grep -E 'vector target|Failure|Expected|Which is|FAILED' "$log" | head -20
        return 1
    fi
    local chosen targeted
    chosen="$(sed -n 's/^vector target: //p' "$log")"
    targeted="$(grep -c '^\[       OK \] Targets/.*/NEON' "$log" || true)"
    if [ "$chosen" != NEON ] || [ "$targeted" -lt 4 ]; then
        echo "FAIL: qemu -cpu $cpu picks \"$chosen\" and ran $targeted NEON tests"
        return 1
    fi
    # The engine's choice against that of Highway's library, which sees SVE.
    if ! qemu-aarch64 -cpu "$cpu" -L "$sysroot" "$test_build/tests/dispatch_test" \
        --gtest_filter='VectorDispatch.*' >"$log.dispatch" 2>&1 ||
        ! grep -q '^\[  PASSED  \] [1-9]' "$log.dispatch"; then
        echo "FAIL: qemu -cpu $cpu: the dispatch test"
        grep -E 'Failure|Expected|Which is|FAILED|tests ran' "$log.dispatch" | head -20
        return 1
    fi
    echo "qemu -cpu $cpu picks $chosen; $(grep -c '^\[       OK \]' "$log") engine tests pass," \
        "$targeted of them on NEON; the dispatch tests agree with Highway's library"
}
cpus=(cortex-a72 a64fx "max,sve-default-vector-length=16" max)
pids=()
for cpu in "${cpus[@]}"; do
    engine_run "$cpu" >"$work/cpu-$cpu.out" &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
for cpu in "${cpus[@]}"; do
    cat "$work/cpu-$cpu.out"
done >"$work/cpus.log"
[ "$status" -eq 0 ] || { cat "$work/cpus.log"; fail "the engine's tests under emulated arm64 processors"; }
sed 's/^/    /' "$work/cpus.log"
pass "every emulated arm64 processor runs the engine on NEON"

# 4. The arm64 kernpix as dpkg installed it against the amd64 one, each in a
# fresh folder of its own.
images="$work/images"
mkdir -p "$images"
for size in 1x1 3x2 17x5 31x33 101x67 639x479; do
    for depth in 8 24; do
        "$native/tools/make_sample_image" "$images/$size-$depth.png" "$depth" "${size%x*}" "${size#*x}"
        "$native/tools/convert_image" "$images/$size-$depth.png" "$images/$size-$depth.tif"
    done
done
# compare_run NAME ARG...: both programs with the same arguments.
compare_run() {
    local name="$1" side status
    shift
    for side in amd64 arm64; do
        rm -rf "${work:?}/$side" && mkdir "$work/$side"
        status=0
        if [ "$side" = amd64 ]; then
            (cd "$work/$side" && "$native/kernpix" "$@" >stdout.txt 2>stderr.txt </dev/null) || status=$?
        else
            (cd "$work/$side" && qemu-aarch64 -L "$arm64_root" "$arm64_root/usr/bin/kernpix" "$@" \
                >stdout.txt 2>stderr.txt </dev/null) || status=$?
        fi
        echo "$status" >"$work/$side/status.txt"
    done
    for file in status.txt stdout.txt stderr.txt filtered.tif; do
        if [ -e "$work/amd64/$file" ] || [ -e "$work/arm64/$file" ]; then
            if ! cmp -s "$work/amd64/$file" "$work/arm64/$file"; then
                fail "$name: $file differs between the amd64 and the arm64 kernpix"
                # Which side went wrong, and what it said.
                for side in amd64 arm64; do
                    echo "    $side: status $(cat "$work/$side/status.txt"):" \
                        "$(head -c 500 "$work/$side/stdout.txt" "$work/$side/stderr.txt" | tr '\n' ' ')"
                done
            fi
        fi
    done
}
runs=0
for image in "$images"/*; do
    for number in 1 2 3 4 5 6; do
        compare_run "$(basename "$image"), filter $number" "$image" "$number"
        [ -s "$work/arm64/filtered.tif" ] || fail "$(basename "$image"), filter $number wrote nothing"
        runs=$((runs + 1))
    done
done
compare_run "filter 7" "$images/17x5-24.png" 7
compare_run "a missing file" "$images/no-such-file.png" 1
compare_run "no arguments"
compare_run "a text file" "$root/README.md" 1
runs=$((runs + 4))
pass "the installed arm64 kernpix and the amd64 one agree on $runs runs: filtered.tif, output and exit status"

echo "arm64: $checks passed, 0 failed"
