#!/usr/bin/env bash
# Checks the project's includes against include-rules.txt:
#
#   tools/check_include_rules.sh [ROOT]
#
# include-rules.txt names each source folder and the folders its files may
# include from ("folder: lower lower ..."). A file may include its own
# folder's headers and those of the folders its line names, each written as
# "folder/name.h" from the root; nothing else of the project's. The rules
# themselves must run one way: no folder reaches itself again through them.
# tests/, tools/ and bench/ sit above every folder and may include any.
#
# Prints one line for each include against the rules, then a count, and
# exits 1 when there is any; 0 with "include rules: N includes, all allowed".
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
rules="$root/include-rules.txt"
[ -f "$rules" ] || { echo "no include-rules.txt in $root"; exit 1; }

declare -A allowed
folders=()
edges=""
while IFS= read -r line; do
    line="${line%%#*}"
    [[ "$line" =~ ^[[:space:]]*$ ]] && continue
    if [[ ! "$line" =~ ^[[:space:]]*([A-Za-z0-9_]+):(.*)$ ]]; then
        echo "include-rules.txt: cannot read the line: $line"
        exit 1
    fi
    folder="${BASH_REMATCH[1]}"
    folders+=("$folder")
    allowed[$folder]=" ${BASH_REMATCH[2]} "
    edges+="$folder $folder"$'\n'
    for lower in ${BASH_REMATCH[2]}; do
        edges+="$folder $lower"$'\n'
    done
done <"$rules"

problems=0
for folder in "${folders[@]}"; do
    for lower in ${allowed[$folder]}; do
        if [ -z "${allowed[$lower]+set}" ]; then
            echo "include-rules.txt: $folder may include $lower, which has no line of its own"
            problems=$((problems + 1))
        fi
    done
done
# tsort reports a loop on its standard error; the order itself is not needed.
if ! loop="$(tsort <<<"$edges" 2>&1 >/dev/null)" || [ -n "$loop" ]; then
    echo "include-rules.txt: the rules run in a circle:"
    sed 's/^/  /' <<<"$loop"
    problems=$((problems + 1))
fi

includes=0
check_file() {
    local file="$1" own="$2" number=0 text target folder
    while IFS= read -r text; do
        number=$((number + 1))
        [[ "$text" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
        target="${BASH_REMATCH[1]}"
        includes=$((includes + 1))
        if [[ "$target" != */* ]]; then
            # Above the folders, a bare name is a header of the program's own
            # folder (a tool's, a test's), found through its include path.
            [ -z "$own" ] && continue
            echo "${file#"$root"/}:$number: \"$target\" names no folder (write \"folder/$target\")"
            problems=$((problems + 1))
            continue
        fi
        folder="${target%%/*}"
        if [ -z "$own" ] && [ -z "${allowed[$folder]+set}" ]; then
            continue
        elif [ ! -f "$root/$target" ]; then
            echo "${file#"$root"/}:$number: \"$target\" is no file of the project"
            problems=$((problems + 1))
        elif [ -z "$own" ] || [ "$folder" = "$own" ]; then
            :
        elif [ -z "${allowed[$folder]+set}" ]; then
            echo "${file#"$root"/}:$number: \"$target\" is in $folder/, which sources may not include"
            problems=$((problems + 1))
        elif [[ "${allowed[$own]}" != *" $folder "* ]]; then
            echo "${file#"$root"/}:$number: $own/ may not include $folder/ (\"$target\")"
            problems=$((problems + 1))
        fi
    done <"$file"
}

for folder in "${folders[@]}"; do
    [ -d "$root/$folder" ] || { echo "include-rules.txt: no folder $folder/"; problems=$((problems + 1)); continue; }
    while IFS= read -r -d '' file; do
        check_file "$file" "$folder"
    done < <(find "$root/$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
done
for top in tests tools bench; do
    [ -d "$root/$top" ] || continue
    while IFS= read -r -d '' file; do
        check_file "$file" ""
    done < <(find "$root/$top" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
done
# Every source folder has its line: a new folder is placed in the order
# before its first file lands.
while IFS= read -r -d '' file; do
    folder="${file#"$root"/}"
    folder="${folder%%/*}"
    case "$folder" in tests | tools | bench | build* | .*) continue ;; esac
    if [ -z "${allowed[$folder]+set}" ]; then
        echo "${file#"$root"/}: its folder $folder/ has no line in include-rules.txt"
        problems=$((problems + 1))
    fi
done < <(find "$root" -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) \
    -not -path "$root/build*" -not -path "$root/.git/*" -print0 | sort -z)

if [ "$problems" -ne 0 ]; then
    echo "include rules: $problems against the rules"
    exit 1
fi
echo "include rules: $includes includes, all allowed"
