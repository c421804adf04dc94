#!/usr/bin/env bash
# Makes a folder that, as the whole PATH, offers only the programs a fresh
# Debian machine would have after installing the named packages: those of the
# packages every Debian system has (Essential: yes or Priority: required) and
# those of PACKAGE... and of the packages they depend on:
#   tests/scripts/fresh_machine_path.sh <folder> [PACKAGE...]
# Each program is a symbolic link in <folder>; a name that only the
# alternatives system or a symbolic link of its own gives (awk for mawk, cc for
# gcc) is there when what it leads to is. A named package that is not
# installed is an error, so that nothing is left out unnoticed. Whatever else
# this machine has installed stays out of sight.
set -euo pipefail
folder="$1"
shift
for package in "$@"; do
    # "ii ", "hi " (held), "it " or "iW " (triggers pending) is installed;
    # dpkg-query's own error, if any, is shown.
    status=0
    abbrev="$(dpkg-query -W -f='${db:Status-Abbrev}' "$package")" || status=$?
    [ "$status" -le 1 ] ||
        { echo "fresh_machine_path: dpkg-query cannot tell whether $package is installed" >&2; exit 1; }
    [ "$status" -eq 0 ] && [[ "${abbrev:1:1}" == [itW] ]] ||
        { echo "fresh_machine_path: $package is not installed" >&2; exit 1; }
done
mkdir -p "$folder"

# Those packages and, as apt-get always brings them along, what they depend on
# (Depends and Pre-Depends, through virtual packages and any one installed
# alternative), but not what they only recommend.
mapfile -t packages < <(
    dpkg-query -W -f='${db:Status-Status}\t${Package}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}, ${Depends}\n' |
        awk -F '\t' -v named="$*" '
            $1 !~ /^(installed|triggers-pending|triggers-awaited)$/ { next }
            {
                ok[$2] = 1
                needs[$2] = $6
                if ($3 == "yes" || $4 == "required") queue[++last] = $2
                count = split($5, provided, /, */)
                for (i = 1; i <= count; i++) {
                    sub(/ .*/, "", provided[i])
                    if (provided[i] != "") provider[provided[i]] = $2
                }
            }
            END {
                count = split(named, list, " ")
                for (i = 1; i <= count; i++) queue[++last] = list[i]
                for (at = 1; at <= last; at++) {
                    package = queue[at]
                    if (package in seen) continue
                    seen[package] = 1
                    print package
                    count = split(needs[package], each, /, */)
                    for (i = 1; i <= count; i++) {
                        choices = split(each[i], choice, / *\| */)
                        for (j = 1; j <= choices; j++) {
                            name = choice[j]
                            sub(/^ */, "", name)
                            sub(/[ :(].*/, "", name)
                            if (!(name in ok) && (name in provider)) name = provider[name]
                            if (name in ok) { queue[++last] = name; break }
                        }
                    }
                }
            }')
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
