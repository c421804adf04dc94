#!/usr/bin/env bash
# Installs the build into a fresh prefix with `cmake --install` and checks what
# lands there: the program, which runs, and the manual page, which renders
# without a warning.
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

if command -v man >/dev/null; then
    warnings="$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/kernpix.1" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
else
    echo "man is not installed: the manual page's rendering was not checked"
fi
echo "Installed bin/kernpix and share/man/man1/kernpix.1"
