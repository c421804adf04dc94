#!/usr/bin/env bash
# Builds kernpix and its tests, then runs the test suite with CTest:
#
#   ./scripts/test.sh              every test but the one labelled "large"
#   ./scripts/test.sh -L large     that test alone (about 5 GB of memory)
#
# Options are passed on to ctest; the "large" test is left out unless they
# select tests by label with -L.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
kernpix_build

exclude=(-LE large)
for option in "$@"; do
    case "$option" in
        -LE* | --label-exclude*) ;;
        -L* | --label-regex*) exclude=() ;;
    esac
done
# --no-tests=error: a build that made no tests, or options that select none,
# fail instead of passing.
ctest --test-dir "$KERNPIX_BUILD" --no-tests=error --output-on-failure \
    --parallel "${KERNPIX_JOBS:-$(nproc)}" "${exclude[@]}" "$@"
