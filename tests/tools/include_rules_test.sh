#!/usr/bin/env bash
# Tests tools/check_include_rules.sh on small trees of its own: an allowed
# tree passes; an include upward, an include without its folder, one of a
# file that does not exist, a folder without a line, and rules that run in a
# circle each fail with their line.
set -euo pipefail
checker="$(cd "$(dirname "$0")/../.." && pwd)/tools/check_include_rules.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

# tree RULES: a fresh tree with low/ below high/ and the given rules.
tree() {
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree/low" "$scratch/tree/high" "$scratch/tree/tests"
    printf '%s\n' "$@" >"$scratch/tree/include-rules.txt"
    printf '#pragma once\n#include <cstdio>\n' >"$scratch/tree/low/base.h"
    printf '#include "low/base.h"\n#include "high/top.h"\n' >"$scratch/tree/high/top.cpp"
    printf '#pragma once\n#include "low/base.h"\n' >"$scratch/tree/high/top.h"
    printf '#include "high/top.h"\n#include "low/base.h"\n' >"$scratch/tree/tests/top_test.cpp"
}

# expect STATUS EXPECTED-OUTPUT: the checker on the tree.
expect() {
    local status=0 output
    output="$("$checker" "$scratch/tree" 2>&1)" || status=$?
    if [ "$status" -ne "$1" ] || [ "$output" != "$2" ]; then
        echo "FAIL ($3): status $status, output:"
        echo "$output"
        echo "expected status $1 and:"
        echo "$2"
        failures=$((failures + 1))
    else
        echo "ok: $3"
    fi
}

tree 'low:' 'high: low'
expect 0 'include rules: 5 includes, all allowed' "a tree within its rules"

tree 'low:' 'high: low'
printf '#include "high/top.h"\n' >>"$scratch/tree/low/base.h"
expect 1 'low/base.h:3: low/ may not include high/ ("high/top.h")
include rules: 1 against the rules' "an include upward"

tree 'low:' 'high: low'
printf '#include "top.h"\n#include "high/gone.h"\n' >>"$scratch/tree/high/top.cpp"
expect 1 'high/top.cpp:3: "top.h" names no folder (write "folder/top.h")
high/top.cpp:4: "high/gone.h" is no file of the project
include rules: 2 against the rules' "an include without its folder, and one of no file"

tree 'low:' 'high: low'
mkdir "$scratch/tree/stray"
printf '#include "low/base.h"\n' >"$scratch/tree/stray/loose.cpp"
expect 1 'stray/loose.cpp: its folder stray/ has no line in include-rules.txt
include rules: 1 against the rules' "a folder without a line"

tree 'low: high' 'high: low'
expect 1 'include-rules.txt: the rules run in a circle:
  tsort: -: input contains a loop:
  tsort: high
  tsort: low
include rules: 1 against the rules' "rules in a circle"

tree 'low:' 'high: low middle'
expect 1 'include-rules.txt: high may include middle, which has no line of its own
include rules: 1 against the rules' "a rule naming no folder"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
