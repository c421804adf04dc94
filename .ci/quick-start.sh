#!/usr/bin/env bash
# CI: runs the README's Quick start block as it stands in README.md (the demo,
# then the test suite), from the repository root, and checks that the demo
# left its six filtered pictures in ./sample/.
#
# The block runs with a PATH that offers only what a fresh Debian machine has
# once the scripts have installed their packages: the programs of Debian's
# essential packages and of the packages that scripts/prepare.sh lists (its
# KERNPIX_*_PACKAGES arrays) with what they depend on, so a program that the
# scripts or the tests use without installing it fails here, whatever else
# this machine has. Since that PATH can only be made from installed packages,
# those lists are installed first, by the scripts' own installer; the scripts
# then find them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
block="$(awk '$0 == "## Quick start" { found = 1; next }
              found && /^```/ { if (inside) exit; inside = 1; next }
              inside { print }' README.md)"
grep -q '^\./scripts/test\.sh' <<<"$block" || { echo "no ./scripts/test.sh under \"## Quick start\""; exit 1; }

source scripts/prepare.sh
packages=()
for list in $(compgen -A variable KERNPIX_ | grep '_PACKAGES$'); do
    declare -n named="$list"
    packages+=("${named[@]}")
    unset -n named
done
kernpix_install_packages "${packages[@]}"
# The folder stays after the run: the build's CMake cache names the compiler
# by its path there, and the later CI steps build in the same folder. Never
# under /tmp (where a clone may be), which the sandbox recipe's tests hide
# behind a private one. One folder for each clone, named after its path.
fresh="/var/tmp/kernpix-fresh-path-$(pwd -P | md5sum | cut -c 1-12)"
rm -rf "$fresh"
mkdir "$fresh"
tests/scripts/fresh_machine_path.sh "$fresh" "${packages[@]}"
echo "Quick start with the programs of the essential packages and of: ${packages[*]}"

rm -rf sample
PATH="$fresh" bash -euo pipefail -c "$block" </dev/null
for number in 1 2 3 4 5 6; do
    [ -s "sample/filter-$number.tif" ] || { echo "the demo left no sample/filter-$number.tif"; exit 1; }
done
echo "ok: the Quick start commands ran and the demo filtered its picture six times"
