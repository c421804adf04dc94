#!/usr/bin/env bash
# Installs the build into a fresh prefix with `cmake --install` and checks what
# lands there: the program, which runs, the manual page, which renders
# without a warning, the sandbox script where the README and the manual page
# say it is, and the README, every relative link of which resolves among the
# installed documents.
#
#   tests/install_test.sh <build_folder> <source_man_page>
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

sandbox="$prefix/share/kernpix/sandboxed-kernpix.sh"
[ -x "$sandbox" ] || fail "share/kernpix/sandboxed-kernpix.sh was not installed as a program"
status=0
usage="$("$sandbox" </dev/null 2>&1)" || status=$?
[ "$status" -eq 2 ] && [ "$usage" = "Usage : sandboxed-kernpix.sh <input_file> <filter_number>" ] ||
    fail "the installed sandboxed-kernpix.sh without arguments exited with $status: $usage"

docs="$prefix/share/doc/kernpix"
[ -f "$docs/README.md" ] || fail "share/doc/kernpix/README.md was not installed"
links="$(bash "$(dirname "$0")/../tools/check_readme_links.sh" "$docs/README.md" "$docs")" ||
    fail "the installed README's links: $links"
# And those of each document it links to, among the files installed beside it.
for document in "$docs"/docs/*.md; do
    document_links="$(bash "$(dirname "$0")/../tools/check_readme_links.sh" "$document" "$docs/docs")" ||
        fail "the installed $(basename "$document")'s links: $document_links"
done

if command -v man >/dev/null; then
    warnings="$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/kernpix.1" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
else
    echo "man is not installed: the manual page's rendering was not checked"
fi
echo "Installed bin/kernpix, share/man/man1/kernpix.1, share/kernpix/sandboxed-kernpix.sh and share/doc/kernpix/ ($links)"
