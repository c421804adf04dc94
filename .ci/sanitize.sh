#!/usr/bin/env bash
# CI: builds kernpix and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in ./build-asan and runs the whole test suite
# there; the first sanitizer report fails its test. Tests labelled "large"
# are left out: they need more memory than the sanitizers' shadow allows.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages "${KERNPIX_PACKAGES[@]}"

build="$KERNPIX_ROOT/build-asan"
cmake -S . -B "$build" -DKERNPIX_SANITIZE=ON -DKERNPIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "${KERNPIX_JOBS:-$(nproc)}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" --output-on-failure --parallel "${KERNPIX_JOBS:-$(nproc)}" -LE large
