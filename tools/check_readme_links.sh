#!/usr/bin/env bash
# Checks that every relative link of a Markdown file resolves: a link to a
# file (a picture, a document) names one that exists in FOLDER, and a link
# to a heading of the file itself (#limits-and-safety) names a heading it
# has, as GitHub writes its anchors. Links with a scheme (https:, mailto:)
# and whatever stands inside fenced code blocks are left alone.
#
#   tools/check_readme_links.sh <markdown_file> <folder>
#
# Prints each link that does not resolve and exits 1 if there is one; prints
# how many links it checked otherwise.
set -euo pipefail
markdown="$1"
folder="$2"

# Each link target on a line of its own, then "anchor <name>" for each
# heading. Outside fenced blocks only.
mapfile -t entries < <(awk '
    /^```/ { fenced = !fenced; next }
    fenced { next }
    /^#+ / {
        anchor = tolower($0)
        sub(/^#+ /, "", anchor)
        gsub(/[^a-z0-9 _-]/, "", anchor)
        gsub(/ /, "-", anchor)
        print "anchor " anchor
    }
    {
        line = $0
        while (match(line, /\]\([^)]+\)/)) {
            print "link " substr(line, RSTART + 2, RLENGTH - 3)
            line = substr(line, RSTART + RLENGTH)
        }
    }' "$markdown")

declare -A anchors=()
for entry in "${entries[@]}"; do
    [[ "$entry" == "anchor "* ]] && anchors["${entry#anchor }"]=1
done

checked=0
broken=0
for entry in "${entries[@]}"; do
    [[ "$entry" == "link "* ]] || continue
    target="${entry#link }"
    target="${target%% *}"  # a link's title, if any, follows a blank
    [[ "$target" =~ ^[a-zA-Z][a-zA-Z0-9+.-]*: ]] && continue
    checked=$((checked + 1))
    if [[ "$target" == "#"* ]]; then
        [ -n "${anchors[${target#\#}]:-}" ] || { echo "no heading for the link $target"; broken=$((broken + 1)); }
    elif [ ! -e "$folder/${target%%#*}" ]; then
        echo "the link $target leads to nothing in $folder"
        broken=$((broken + 1))
    fi
done
[ "$broken" -eq 0 ] || exit 1
echo "$checked relative links resolve"
