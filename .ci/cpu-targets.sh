#!/usr/bin/env bash
# CI: runs the engine's tests under qemu-user as older processors, to check
# that the engine's run-time dispatch picks the instruction set each one has
# and that the chosen code gives the reference bytes there:
#
#   processor (qemu -cpu)   what it has                      expected target
#   Opteron_G1              SSE2 only                         SCALAR (the scalar loop)
#   qemu64                  SSE2 and SSE3, no SSSE3           SCALAR
#   core2duo                SSSE3                             SSSE3
#   Nehalem                 SSE4.2 without AES or CLMUL       SSSE3
#   Westmere                SSE4.2 with AES and CLMUL         SSE4
#   Haswell                 AVX2                              AVX2
#   Haswell without LZCNT, F16C or BMI2                        SSE4
#   Haswell without XSAVE   (the YMM registers not saved)     SSE4
#
# (Highway's SSE4 target also needs AES and CLMUL, hence Nehalem's SSSE3; its
# AVX2 target also needs BMI1, BMI2, FMA, F16C and LZCNT. Without OSXSAVE,
# Highway 1.0.3 would still take AVX2; the engine takes SSE4.)
# Each run takes the engine tests that do not force a target, and the
# per-target ones for the expected target only: every target is also tested
# natively by the test suite, as far as this processor has it.
# Then the engine's choice is compared with that of Highway's own library on
# these and more processors, each lacking one feature that a target needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages qemu-user
kernpix_build >/dev/null

status=0
while read -r cpu target; do
    started=$SECONDS
    log="$KERNPIX_BUILD/cpu-$cpu.log"
    if KERNPIX_EXPECTED_TARGET="$target" qemu-x86_64 -cpu "$cpu" "$KERNPIX_BUILD/tests/engine_test" \
        --gtest_filter="Convolve3x3.*:VectorEngine.*:Targets/*/$target" >"$log" 2>&1; then
        chosen="$(sed -n 's/^vector target: //p' "$log")"
        # grep -c exits 1 when it counts nothing, which set -e would take
        # for a failure of the script: a run with no passed test is a FAIL.
        tests="$(grep -c '^\[       OK \]' "$log" || true)"
        if [ "$tests" -eq 0 ]; then
            echo "FAIL: qemu -cpu $cpu (expected $target): no engine test ran"
            status=1
            continue
        fi
        echo "ok: qemu -cpu $cpu picks $chosen; $tests engine tests pass ($((SECONDS - started)) s)"
    else
        echo "FAIL: qemu -cpu $cpu (expected $target):"
        grep -E 'vector target|Failure|Expected|Which is|FAILED' "$log" | head -20 || true
        status=1
    fi
done <<'TABLE'
Opteron_G1 SCALAR
qemu64 SCALAR
core2duo SSSE3
Nehalem SSSE3
Westmere SSE4
Haswell AVX2
Haswell,-abm SSE4
Haswell,-f16c SSE4
Haswell,-bmi2 SSE4
Haswell,-xsave SSE4
TABLE

# The engine's choice against that of Highway's own library, which only
# tests/filter/vector_dispatch_test.cpp links: the processors above, and more that
# lack one feature of a group each. (Not BMI1 alone: with BMI2 left, glibc
# itself takes code with BMI1 instructions there, and even ls fails.)
for cpu in Opteron_G1 qemu64 core2duo Nehalem Westmere Haswell Haswell,-abm Haswell,-f16c \
    Haswell,-bmi2 Haswell,-xsave Haswell,-fma Haswell,-avx Haswell,-movbe \
    Broadwell,-avx2 Westmere,-aes Westmere,-pclmulqdq Westmere,-sse4.1 Westmere,-sse4.2 \
    core2duo,-ssse3 core2duo,-sse3 Skylake-Client EPYC; do
    log="$KERNPIX_BUILD/cpu-dispatch-$cpu.log"
    if qemu-x86_64 -cpu "$cpu" "$KERNPIX_BUILD/tests/dispatch_test" >"$log" 2>&1 &&
        grep -q '^\[       OK \]' "$log"; then
        echo "ok: qemu -cpu $cpu: the engine and Highway's library agree"
    else
        echo "FAIL: qemu -cpu $cpu: the engine's choice against Highway's library:"
        grep -E 'Failure|targets|Expected|Which is|FAILED' "$log" | head -20 || true
        status=1
    fi
done
exit "$status"
