#!/usr/bin/env bash
# Regenerates the gallery into a fresh folder with the programs of this build
# and checks that the committed pictures in docs/gallery show the same pixels,
# so that a change to a filter or to the sample scene cannot leave the README
# showing old results.
#
#   tests/docs/gallery_test.sh <build_folder> <source_folder>
set -euo pipefail
build="$1"
source_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

KERNPIX_BUILD="$build" KERNPIX_SKIP_BUILD=1 "$source_dir/scripts/gallery.sh" "$work/new" >/dev/null

committed="$source_dir/docs/gallery"
if [ "$(cd "$committed" && ls)" != "$(cd "$work/new" && ls)" ]; then
    echo "FAIL: docs/gallery does not hold the pictures that scripts/gallery.sh makes"
    exit 1
fi
stale=()
for picture in "$work"/new/*.png; do
    name="$(basename "$picture" .png)"
    # PNG bytes depend on the compressor; the pixels, as plain BMP, do not.
    "$build/tools/convert_image" "$picture" "$work/$name-new.bmp"
    "$build/tools/convert_image" "$committed/$name.png" "$work/$name-committed.bmp"
    cmp -s "$work/$name-new.bmp" "$work/$name-committed.bmp" || stale+=("$name.png")
done
if [ ${#stale[@]} -gt 0 ]; then
    echo "FAIL: out of date in docs/gallery: ${stale[*]}; run scripts/gallery.sh"
    exit 1
fi
echo "docs/gallery is up to date"
