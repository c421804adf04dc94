#!/usr/bin/env bash
# Builds kernpix and its tests, then runs the whole test suite with CTest.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
kernpix_build
ctest --test-dir "$KERNPIX_BUILD" --output-on-failure --parallel "$(nproc)" "$@"
