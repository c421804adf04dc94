#!/usr/bin/env bash
# CI: runs the README's Quick start block as it stands in README.md (the demo,
# then the test suite), from the repository root, and checks that the demo
# left its six filtered pictures in ./sample/.
set -euo pipefail
cd "$(dirname "$0")/.."
block="$(awk '$0 == "## Quick start" { found = 1; next }
              found && /^```/ { if (inside) exit; inside = 1; next }
              inside { print }' README.md)"
grep -q '^\./scripts/test\.sh' <<<"$block" || { echo "no ./scripts/test.sh under \"## Quick start\""; exit 1; }
rm -rf sample
bash -euo pipefail -c "$block" </dev/null
for number in 1 2 3 4 5 6; do
    [ -s "sample/filter-$number.tif" ] || { echo "the demo left no sample/filter-$number.tif"; exit 1; }
done
echo "ok: the Quick start commands ran and the demo filtered its picture six times"
