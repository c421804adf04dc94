#!/usr/bin/env bash
# Builds the Debian package with CPack in its own build folder, installs it
# with apt-get, and checks the installed kernpix from PATH on generated
# images, along with its manual page. The package is removed again at the end.
#
#   .ci/package-check.sh          (from the repository root, as root)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
export KERNPIX_BUILD="$PWD/build-package"
source scripts/prepare.sh
# CPack finds the program to hand to dpkg-shlibdeps with `file`.
kernpix_install_packages dpkg-dev file man-db

checks=0
pass() {
    checks=$((checks + 1))
    echo "ok: $*"
}
fail() {
    echo "FAIL: $*"
    echo "package-check: $checks passed, 1 failed"
    exit 1
}

# A release build without the test suite, as the README builds the package;
# tools/make_sample_image and tools/convert_image make and read the check's
# images.
kernpix_build -DCMAKE_BUILD_TYPE=Release -DKERNPIX_TESTS=OFF
rm -f "$KERNPIX_BUILD"/kernpix_*.deb
(cd "$KERNPIX_BUILD" && cpack -G DEB >/dev/null)
debs=("$KERNPIX_BUILD"/kernpix_*_amd64.deb)
deb="${debs[0]}"
version="$(sed -n 's/^project(kernpix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ "$(basename "$deb")" = "kernpix_${version}_amd64.deb" ] || fail "package name $(basename "$deb")"
pass "built $(basename "$deb")"

contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/kernpix ./usr/share/man/man1/kernpix.1.gz; do
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
depends="$(dpkg-deb -f "$deb" Depends)"
grep -q 'libfreeimage3' <<<"$depends" || fail "Depends does not name libfreeimage3: $depends"
pass "the package holds the program and the manual page; Depends: $depends"

# Install it as a user would, and take it away again whatever happens next.
if dpkg-query -W -f='${Status}' kernpix 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kernpix >/dev/null
fi
work="$(mktemp -d)"
cleanup() {
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kernpix >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
[ "$(command -v kernpix)" = /usr/bin/kernpix ] || fail "kernpix on PATH is $(command -v kernpix || echo missing)"
pass "installed with apt-get; kernpix is /usr/bin/kernpix"

cd "$work"

# expect_run STATUS STDOUT ARG...: runs the installed kernpix and compares.
expect_run() {
    local want_status="$1" want_out="$2" status=0
    shift 2
    kernpix "$@" >out.txt 2>err.txt </dev/null || status=$?
    [ "$status" -eq "$want_status" ] || fail "kernpix $* exited with $status, not $want_status"
    [ "$(cat out.txt)" = "$want_out" ] || fail "kernpix $* printed: $(cat out.txt)"
    [ ! -s err.txt ] || fail "kernpix $* wrote to standard error: $(cat err.txt)"
}

# A 3x3 greyscale ramp (rows 70 80 90 / 40 50 60 / 10 20 30, top first)
# through the edge filter gives known bytes.
printf 'P5\n3 3\n255\n\x46\x50\x5a\x28\x32\x3c\x0a\x14\x1e' >ramp.pgm
expect_run 0 "" ramp.pgm 4
"$KERNPIX_BUILD/tools/convert_image" filtered.tif edges.pgm
bytes="$(tail -c 9 edges.pgm | od -An -tu1 | xargs)"
[ "$bytes" = "188 218 248 98 128 158 8 38 68" ] || fail "filter 4 of the ramp gave $bytes"
pass "filter 4 of a greyscale ramp gives the expected bytes"

# The sample scene in both depths: the installed program makes the same
# pixels as the one just built.
for depth in 24 8; do
    "$KERNPIX_BUILD/tools/make_sample_image" scene.png "$depth" 161 101
    for number in 1 2 3 4 5 6; do
        expect_run 0 "" scene.png "$number"
        "$KERNPIX_BUILD/tools/convert_image" filtered.tif installed.bmp
        (mkdir -p built && cd built && "$KERNPIX_BUILD/kernpix" ../scene.png "$number")
        "$KERNPIX_BUILD/tools/convert_image" built/filtered.tif built.bmp
        cmp -s installed.bmp built.bmp || fail "filter $number of the $depth-bit scene differs"
    done
done
pass "every filter of the 8- and 24-bit scene matches the build"

expect_run 2 "Usage : kernpix <input_file> <filter_number>"
expect_run 2 "" scene.png 7
expect_run 1 "" no-such-file 1
pass "the command-line errors give their messages and exit statuses"

page=/usr/share/man/man1/kernpix.1.gz
zcat "$page" | cmp -s - "$root/docs/kernpix.1" || fail "$page is not docs/kernpix.1"
warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man -l $page warns: $warnings"
rendered="$(MANWIDTH=80 man -P cat kernpix 2>&1)"
for heading in NAME SYNOPSIS FILTERS MESSAGES 'EXIT STATUS' EXAMPLES LIMITS; do
    grep -q "^$heading\$" <<<"$rendered" || fail "man kernpix lacks $heading"
done
pass "man -l and man kernpix render the manual page"

echo "package-check: $checks passed, 0 failed"
