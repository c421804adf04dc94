#!/usr/bin/env bash
# CI: builds the benchmark tools with warnings as errors and gives each a short
# run, so that they keep compiling and working. Measures nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages "${KERNPIX_PACKAGES[@]}" libbenchmark-dev

build="${KERNPIX_BENCH_CI_BUILD:-$KERNPIX_ROOT/build-ci-bench}"
# The shared build helper, with $KERNPIX_JOBS jobs like every other step; this
# folder is the step's own, so warnings are errors here whether or not CI is set.
KERNPIX_BUILD="$build" kernpix_build -DKERNPIX_WERROR=ON -DKERNPIX_TESTS=OFF -DKERNPIX_BENCHMARKS=ON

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
