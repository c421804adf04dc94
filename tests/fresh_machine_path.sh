#!/usr/bin/env bash
# Makes a folder that, as the whole PATH, offers only the programs a fresh
# Debian machine would have after installing the named packages: those of the
# packages every Debian system has (Essential: yes or Priority: required) and
# those of PACKAGE...:
#   tests/fresh_machine_path.sh <folder> [PACKAGE...]
# Each program is a symbolic link in <folder>; a name that only the
# alternatives system or a symbolic link of its own gives (awk for mawk, cc for
# gcc) is there when what it leads to is. A named package that is not
# installed is an error, so that nothing is left out unnoticed. Whatever else
# this machine has installed stays out of sight.
set -euo pipefail
folder="$1"
shift
for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        { echo "fresh_machine_path: $package is not installed" >&2; exit 1; }
done
mkdir -p "$folder"

mapfile -t packages < <(
    dpkg-query -W -f='${Package}\t${Essential}\t${Priority}\t${Status}\n' |
        awk -F '\t' '$4 ~ /installed$/ && ($2 == "yes" || $3 == "required") { print $1 }'
    printf '%s\n' "$@")
# Every file of those packages in a program folder that is a program (Debian
# 12 merges /bin into /usr/bin, and the lists name either).
programs=()
while IFS= read -r file; do
    case "$file" in
        /bin/* | /sbin/* | /usr/bin/* | /usr/sbin/* | /usr/games/*) ;;
        *) continue ;;
    esac
    [ -f "$file" ] && [ -x "$file" ] || continue
    programs+=("$file")
    ln -sf -- "$file" "$folder/${file##*/}"
done < <(dpkg -L "${packages[@]}" 2>/dev/null | sort -u)

# Names that lead to one of those programs by a symbolic link that no package
# lists (the alternatives: awk, pager, c++ ...).
declare -A wanted=()
while IFS= read -r -d '' real; do
    wanted["$real"]=1
done < <(realpath -ez -- "${programs[@]}")
links=()
for link in /usr/bin/* /usr/sbin/*; do
    [ -L "$link" ] && [ ! -e "$folder/${link##*/}" ] && [ -e "$link" ] && links+=("$link")
done
if [ "${#links[@]}" -gt 0 ]; then
    mapfile -d '' -t targets < <(realpath -ez -- "${links[@]}")
    for at in "${!links[@]}"; do
        [ -n "${wanted[${targets[$at]}]:-}" ] && ln -s -- "${links[$at]}" "$folder/${links[$at]##*/}"
    done
fi
exit 0
