#!/usr/bin/env bash
# Draws the sample scene in colour (24-bit) and greyscale (8-bit), filters each
# with all six filters through the real kernpix, and writes the pictures as
# PNG for the README:
#
#   scripts/gallery.sh [output_folder]      (default: docs/gallery)
#
# scene-<depth>.png is the input, filter-<number>-<depth>.png kernpix's output.
# With KERNPIX_SKIP_BUILD=1 the programs already built in $KERNPIX_BUILD are
# used as they are.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
if [ "${KERNPIX_SKIP_BUILD:-}" != 1 ]; then
    kernpix_build -DKERNPIX_TESTS=OFF
fi

out="${1:-$KERNPIX_ROOT/docs/gallery}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

for depth in 24 8; do
    "$KERNPIX_BUILD/tools/make_sample_image" scene.png "$depth" 320 200
    "$KERNPIX_BUILD/tools/convert_image" scene.png "$out/scene-$depth.png"
    for number in 1 2 3 4 5 6; do
        "$KERNPIX_BUILD/kernpix" scene.png "$number"
        "$KERNPIX_BUILD/tools/convert_image" filtered.tif "$out/filter-$number-$depth.png"
    done
done
echo "Wrote the gallery to $out"
