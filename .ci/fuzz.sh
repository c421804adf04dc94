#!/usr/bin/env bash
# CI: builds the libFuzzer targets with clang in ./build-fuzz and runs each
# one for a bounded time (FUZZ_SECONDS, 60 by default) from the seed corpus the
# build generates. Any finding (a difference from the reference, a sanitizer
# report, a crash, a time-out) fails the step; the input that caused it is
# kept in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages clang-14 libclang-rt-14-dev

build="$KERNPIX_ROOT/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
KERNPIX_BUILD="$build" kernpix_build -DCMAKE_CXX_COMPILER=clang++-14 -DKERNPIX_FUZZ=ON

findings="$build/findings"
mkdir -p "$findings"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
# Each target with its seeds: the parsers of image files share one set.
for target in convolve:convolve filter_number:filter_number ceiling:ceiling records:records \
    survey:files jpeg_layout:files tiff_layout:files; do
    seeds="${target#*:}"
    target="${target%%:*}"
    # The corpus grows while fuzzing; the generated seeds stay as they are.
    corpus="$build/corpus-$target"
    mkdir -p "$corpus"
    echo "Fuzzing ${target}_fuzz for $seconds s ..."
    if ! "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
        "$corpus" "$build/tests/fuzz/corpus/$seeds" >"$findings/$target.log" 2>&1; then
        echo "${target}_fuzz found a fault:"
        tail -n 40 "$findings/$target.log"
        status=1
        continue
    fi
    grep -E '^(Done|stat::number_of_executed_units)' "$findings/$target.log" || true
done
exit "$status"
