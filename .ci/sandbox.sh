#!/usr/bin/env bash
# CI: installs bubblewrap and checks the sandbox recipe for untrusted input
# (scripts/sandboxed-kernpix.sh) against the normal build in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
kernpix_install_packages bubblewrap
kernpix_build
tests/scripts/sandbox_recipe_test.sh "$KERNPIX_BUILD"
