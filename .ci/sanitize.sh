#!/usr/bin/env bash
# CI: builds kernpix and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in ./build-asan and runs the whole test suite
# there; the first sanitizer report fails its test. Tests labelled "large"
# are left out: they need more memory than the sanitizers' shadow allows.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
KERNPIX_BUILD="$KERNPIX_ROOT/build-asan"
kernpix_build -DKERNPIX_SANITIZE=ON

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$KERNPIX_BUILD" --no-tests=error --output-on-failure \
    --parallel "${KERNPIX_JOBS:-$(nproc)}" -LE large
