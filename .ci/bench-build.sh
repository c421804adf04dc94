#!/usr/bin/env bash
# CI: builds the benchmark tools with warnings as errors and gives each a short
# run, so that they keep compiling and working. Measures nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages "${KERNPIX_PACKAGES[@]}" libbenchmark-dev

build="${KERNPIX_BENCH_CI_BUILD:-$KERNPIX_ROOT/build-ci-bench}"
cmake -S . -B "$build" -DKERNPIX_WERROR=ON -DKERNPIX_TESTS=OFF -DKERNPIX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --parallel "${BENCH_JOBS:-6}" \
    --target engine_benchmark floor_copy add_grain make_sample_image

# One quick pass over the small engine cases.
"$build/bench/engine_benchmark" --benchmark_filter='width:640' --benchmark_min_time=0.01

# The helpers must load a picture and write one that loads again.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tools/make_sample_image" "$work/scene.png" 24 64 48
"$build/tools/add_grain" "$work/scene.png" "$work/in.png" 6
"$build/bench/floor_copy" "$work/in.png" "$work/out.tif"
"$build/bench/floor_copy" "$work/out.tif" "$work/again.tif"
echo "bench tools built and ran"
