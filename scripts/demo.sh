#!/usr/bin/env bash
# Builds kernpix, draws a sample picture and filters it with every filter.
# The results land in ./sample/.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
# The program and the sample drawer need no test framework.
kernpix_build -DKERNPIX_TESTS=OFF

sample="$KERNPIX_ROOT/sample"
mkdir -p "$sample"
cd "$sample"
"$KERNPIX_BUILD/tools/make_sample_image" scene.png 24 640 400
for number in 1 2 3 4 5 6; do
    "$KERNPIX_BUILD/kernpix" scene.png "$number"
    mv filtered.tif "filter-$number.tif"
done
echo "Filtered $sample/scene.png with filters 1 to 6:"
ls -1 "$sample"/filter-*.tif
