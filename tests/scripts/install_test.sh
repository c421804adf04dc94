#!/usr/bin/env bash
# Installs the build into a fresh prefix with `cmake --install` and checks what
# lands there: the program, which runs, the manual page, which renders
# without a warning, the sandbox script where the README and the manual page
# say it is, and the README, every relative link of which resolves among the
# installed documents.
#
#   tests/scripts/install_test.sh <build_folder> <source_man_page>
set -euo pipefail
build="$1"
man_page="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

# The component's own manifest (install_manifest_Unspecified.txt) leaves the
# build's install_manifest.txt, which the README's uninstall line reads, alone.
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null

fail() {
    echo "FAIL: $*"
    exit 1
}

[ -x "$prefix/bin/kernpix" ] || fail "bin/kernpix was not installed"
[ -f "$prefix/share/man/man1/kernpix.1" ] || fail "share/man/man1/kernpix.1 was not installed"
cmp -s "$man_page" "$prefix/share/man/man1/kernpix.1" || fail "the installed manual page differs"

status=0
usage="$(cd "$prefix" && ./bin/kernpix </dev/null 2>&1)" || status=$?
[ "$status" -eq 2 ] || fail "bin/kernpix without arguments exited with $status, not 2"
[ "$usage" = "Usage : kernpix <input_file> <filter_number>" ] || fail "bin/kernpix printed: $usage"

# kernpix-batch beside kernpix, which it runs from there: a PATH without
# kernpix filters a picture all the same.
batch="$prefix/bin/kernpix-batch"
[ -x "$batch" ] || fail "bin/kernpix-batch was not installed as a program"
cmp -s "$(dirname "$man_page")/kernpix-batch.1" "$prefix/share/man/man1/kernpix-batch.1" ||
    fail "share/man/man1/kernpix-batch.1 is not docs/kernpix-batch.1"
[ -f "$prefix/share/doc/kernpix/docs/batch.md" ] || fail "share/doc/kernpix/docs/batch.md was not installed"
mkdir "$prefix/try" "$prefix/try/out"
"$build/tools/make_sample_image" "$prefix/try/scene.png" 24 31 17 >/dev/null
status=0
summary="$(cd "$prefix/try" && PATH=/usr/bin:/bin "$batch" 4 out scene.png 2>&1 </dev/null)" || status=$?
[ "$status" -eq 0 ] && [ "$summary" = "1 of 1 file filtered." ] && [ -s "$prefix/try/out/scene.tif" ] ||
    fail "the installed kernpix-batch exited with $status: $summary"
rm -r "$prefix/try"

sandbox="$prefix/share/kernpix/sandboxed-kernpix.sh"
[ -x "$sandbox" ] || fail "share/kernpix/sandboxed-kernpix.sh was not installed as a program"
status=0
usage="$("$sandbox" </dev/null 2>&1)" || status=$?
[ "$status" -eq 2 ] && [ "$usage" = "Usage : sandboxed-kernpix.sh <input_file> <filter_number>" ] ||
    fail "the installed sandboxed-kernpix.sh without arguments exited with $status: $usage"

docs="$prefix/share/doc/kernpix"
[ -f "$docs/README.md" ] || fail "share/doc/kernpix/README.md was not installed"
links="$(bash "$(dirname "$0")/../../tools/check_readme_links.sh" "$docs/README.md" "$docs")" ||
    fail "the installed README's links: $links"
# And those of each document it links to, among the files installed beside it.
for document in "$docs"/docs/*.md; do
    document_links="$(bash "$(dirname "$0")/../../tools/check_readme_links.sh" "$document" "$docs/docs")" ||
        fail "the installed $(basename "$document")'s links: $document_links"
done

if command -v man >/dev/null; then
    for page in kernpix.1 kernpix-batch.1; do
        warnings="$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page" 2>&1 >/dev/null)"
        [ -z "$warnings" ] || fail "the manual page $page renders with warnings: $warnings"
    done
else
    echo "man is not installed: the manual page's rendering was not checked"
fi
# Uninstalled as docs/batch.md says: the files of the manifest, the folders
# of kernpix's own, and the empty folders that the install made.
xargs -d '\n' rm -- <"$build/install_manifest_Unspecified.txt"
rmdir "$prefix/share/doc/kernpix/docs/gallery" "$prefix/share/doc/kernpix/docs" \
    "$prefix/share/doc/kernpix" "$prefix/share/kernpix"
rmdir --ignore-fail-on-non-empty "$prefix/share/man/man1" "$prefix/share/doc"
left="$(cd "$prefix" && find . -mindepth 1 | LC_ALL=C sort | xargs echo)"
[ "$left" = "./bin ./share ./share/man" ] || fail "after uninstalling, the prefix holds: $left"

echo "Installed bin/kernpix, bin/kernpix-batch, share/man/man1/kernpix.1 and kernpix-batch.1, share/kernpix/sandboxed-kernpix.sh and share/doc/kernpix/ ($links); uninstalled"
