#!/usr/bin/env bash
# Builds the Debian package and installs it with the README's own commands
# (those of its "Installing" section, as a root shell runs them), checks it
# with lintian (hardening notes included), checks that every relative link of
# the packaged README (and of the reports it links to) resolves inside the
# package, and checks the installed kernpix from PATH on generated images,
# along with its manual page, README, changelog and sandbox script; then packs
# the build again with another contact. The package is removed again at the
# end.
#
#   .ci/package-check.sh          (from the repository root, as root)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
export KERNPIX_BUILD="$PWD/build-package"
source scripts/prepare.sh
# What the README's package commands need (CPack finds the program to hand to
# dpkg-shlibdeps with `file`), man to read the installed page, lintian.
# bubblewrap runs the packaged sandbox script.
kernpix_install_packages "${KERNPIX_PACKAGES[@]}" dpkg-dev file man-db lintian bubblewrap

CHECKS_NAME=package-check
source .ci/checks.sh

# The README's block of package commands: the fenced block of its
# "Installing" section that runs cpack.
commands="$(installing_block 'cpack -G DEB')"
[ -n "$commands" ] || fail "no package commands in the README's Installing section"

# Start from no package at all, and take it away again whatever happens next.
status=0
kernpix_package_installed kernpix || status=$?
[ "$status" -le 1 ] || fail "dpkg-query cannot tell whether kernpix is installed"
if [ "$status" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kernpix >/dev/null
fi
work="$(mktemp -d)"
cleanup() {
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kernpix >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
rm -f "$KERNPIX_BUILD"/kernpix_*.deb

# apt-get would ask before installing anything the commands pull in; CI has
# no one to answer, so it is told yes beforehand.
printf 'APT::Get::Assume-Yes "true";\n' >"$work/apt.conf"
if ! APT_CONFIG="$work/apt.conf" DEBIAN_FRONTEND=noninteractive \
    bash -euo pipefail -c "$commands" >"$work/commands.log" 2>&1 </dev/null; then
    tail -n 30 "$work/commands.log"
    fail "the README's package commands failed"
fi
version="$(sed -n 's/^project(kernpix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb="$KERNPIX_BUILD/kernpix_${version}_amd64.deb"
[ -f "$deb" ] || fail "the README's commands made no $(basename "$deb")"
pass "the README's commands built $(basename "$deb") and installed it"

contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/kernpix ./usr/share/man/man1/kernpix.1.gz ./usr/share/doc/kernpix/README.md.gz \
    ./usr/bin/kernpix-batch ./usr/share/man/man1/kernpix-batch.1.gz ./usr/share/doc/kernpix/docs/batch.md \
    ./usr/share/doc/kernpix/copyright ./usr/share/doc/kernpix/changelog.gz \
    ./usr/share/kernpix/sandboxed-kernpix.sh; do
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
grep -q '^-rwxr-xr-x .* ./usr/share/kernpix/sandboxed-kernpix.sh$' <<<"$contents" ||
    fail "the package's sandboxed-kernpix.sh is not a program"
grep -q '^-rwxr-xr-x .* ./usr/bin/kernpix-batch$' <<<"$contents" ||
    fail "the package's kernpix-batch is not a program"
depends="$(dpkg-deb -f "$deb" Depends)"
grep -q 'libfreeimage3' <<<"$depends" || fail "Depends does not name libfreeimage3: $depends"
# The vector code is compiled in from Highway's headers: nothing links libhwy.
if grep -q 'libhwy' <<<"$depends"; then
    fail "Depends names libhwy, which kernpix does not link: $depends"
fi
# The seccomp filter is a BPF program kernpix builds itself: nothing links libseccomp.
if grep -q 'libseccomp' <<<"$depends"; then
    fail "Depends names libseccomp, which kernpix does not link: $depends"
fi
# The sandbox script needs bubblewrap, kernpix-batch's --sshlogin GNU
# parallel and the ssh client; the package suggests them.
suggests="bubblewrap, parallel, openssh-client"
[ "$(dpkg-deb -f "$deb" Suggests)" = "$suggests" ] ||
    fail "Suggests is not $suggests: $(dpkg-deb -f "$deb" Suggests)"
pass "the package holds the program, kernpix-batch, the manual pages, the sandbox script, the README, copyright and changelog; Depends: $depends; Suggests: $suggests"

latest="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kernpix/changelog.gz | zcat | head -n 1)"
[[ "$latest" == "kernpix ($version) "* ]] || fail "the changelog's latest entry is not $version: $latest"
# (grep without -q reads to the end: tar must not meet a closed pipe.)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kernpix/copyright |
    grep '^License: Expat$' >/dev/null || fail "the copyright file names no Expat (MIT) licence"
pass "the changelog starts at $version and the copyright file gives the MIT licence"
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
signature="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kernpix/changelog.gz | zcat |
    sed -n 's/^ -- \(.*\)  [A-Z][a-z][a-z], .*/\1/p' | head -n 1)"
[ "$signature" = "$maintainer" ] || fail "the changelog is signed by $signature, the package by $maintainer"
pass "the changelog is signed by the Maintainer, $maintainer"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kernpix/README.md.gz | zcat |
    cmp -s - README.md || fail "/usr/share/doc/kernpix/README.md.gz is not README.md"
pass "/usr/share/doc/kernpix/README.md.gz is this README"

# Every relative link of the packaged README, and of each report it links to,
# leads to a file of the package (or to a heading of its own).
dpkg-deb -x "$deb" "$work/package"
docs="$work/package/usr/share/doc/kernpix"
zcat "$docs/README.md.gz" >"$work/README.md"
links="$(tools/check_readme_links.sh "$work/README.md" "$docs")" ||
    fail "the packaged README's links: $links"
for report in "$docs"/docs/*.md; do
    tools/check_readme_links.sh "$report" "$(dirname "$report")" >"$work/links.txt" ||
        fail "the links of the packaged $(basename "$report"): $(cat "$work/links.txt")"
done
pass "in the package, the README's $links, and so do those of the reports it links to"

# --display-info shows the notes too, among them those on missing hardening
# flags and on sections a stripped program need not carry.
if ! lintian --display-info --fail-on error "$deb" >"$work/lintian.txt" 2>&1; then
    cat "$work/lintian.txt"
    fail "lintian reports errors"
fi
if grep -Eq '^I: .* (hardening-|binary-has-unneeded-section)' "$work/lintian.txt"; then
    cat "$work/lintian.txt"
    fail "lintian notes missing hardening or unneeded sections"
fi
pass "lintian reports no errors, no missing hardening and no unneeded section ($(grep -c '^W:' "$work/lintian.txt" || true) warnings, $(grep -c '^I:' "$work/lintian.txt" || true) notes)"

[ "$(command -v kernpix)" = /usr/bin/kernpix ] || fail "kernpix on PATH is $(command -v kernpix || echo missing)"
pass "kernpix on PATH is /usr/bin/kernpix"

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

# The sandbox script where the README and the manual page say it is, with
# the installed kernpix from PATH: the same bytes.
sandbox=/usr/share/kernpix/sandboxed-kernpix.sh
rm -f filtered.tif
status=0
"$sandbox" ramp.pgm 4 >out.txt 2>err.txt </dev/null || status=$?
[ "$status" -eq 0 ] && [ ! -s out.txt ] && [ ! -s err.txt ] ||
    fail "$sandbox ramp.pgm 4 exited with $status: $(cat out.txt err.txt)"
"$KERNPIX_BUILD/tools/convert_image" filtered.tif sandboxed.pgm
cmp -s edges.pgm sandboxed.pgm || fail "$sandbox gave other bytes than kernpix"
pass "$sandbox filters with the installed kernpix"

# kernpix-batch from PATH, with the installed kernpix: the same bytes.
mkdir batch-out
status=0
"$(command -v kernpix-batch)" 4 batch-out ramp.pgm no-such-file >out.txt 2>err.txt </dev/null || status=$?
[ "$status" -eq 1 ] && [ ! -s err.txt ] &&
    [ "$(cat out.txt)" = $'1 of 2 files filtered; 1 failed:\nno-such-file failed (status 1): (no message: kernpix could not identify it as an image)' ] ||
    fail "kernpix-batch exited with $status: $(cat out.txt err.txt)"
"$KERNPIX_BUILD/tools/convert_image" batch-out/ramp.tif batch.pgm
cmp -s edges.pgm batch.pgm || fail "kernpix-batch gave other bytes than kernpix"
pass "kernpix-batch filters with the installed kernpix and sums up"

expect_run 2 "Usage : kernpix <input_file> <filter_number>"
expect_run 2 "" scene.png 7
expect_run 1 "" no-such-file 1
pass "the command-line errors give their messages and exit statuses"

page=/usr/share/man/man1/kernpix-batch.1.gz
zcat "$page" | cmp -s - "$root/docs/kernpix-batch.1" || fail "$page is not docs/kernpix-batch.1"
warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man -l $page warns: $warnings"
rendered="$(MANWIDTH=80 man -P cat kernpix-batch 2>&1)"
for heading in NAME SYNOPSIS NAMES OPTIONS OUTPUT 'EXIT STATUS' EXAMPLES; do
    grep -q "^$heading\$" <<<"$rendered" || fail "man kernpix-batch lacks $heading"
done
page=/usr/share/man/man1/kernpix.1.gz
zcat "$page" | cmp -s - "$root/docs/kernpix.1" || fail "$page is not docs/kernpix.1"
warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man -l $page warns: $warnings"
rendered="$(MANWIDTH=80 man -P cat kernpix 2>&1)"
for heading in NAME SYNOPSIS FILTERS MESSAGES 'EXIT STATUS' EXAMPLES LIMITS; do
    grep -q "^$heading\$" <<<"$rendered" || fail "man kernpix lacks $heading"
done
pass "man -l and man kernpix render the manual page"

# The same build packed again for another publisher: the Maintainer field and
# the changelog's signature both name the contact given. Only the packaging
# changes, so nothing is compiled again; the default is put back afterwards.
cd "$root"
contact="Pat Publisher <pat@publisher.example>"
cmake -S . -B "$KERNPIX_BUILD" -DKERNPIX_PACKAGE_CONTACT="$contact" >/dev/null
rm -f "$deb"
(cd "$KERNPIX_BUILD" && cpack -G DEB >"$work/cpack-contact.log" 2>&1) ||
    { cat "$work/cpack-contact.log"; fail "cpack with -DKERNPIX_PACKAGE_CONTACT failed"; }
cmake -S . -B "$KERNPIX_BUILD" -UKERNPIX_PACKAGE_CONTACT >/dev/null
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$contact" ] ||
    fail "with -DKERNPIX_PACKAGE_CONTACT the Maintainer is $(dpkg-deb -f "$deb" Maintainer)"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kernpix/changelog.gz | zcat |
    grep "^ -- $contact  " >/dev/null || fail "with -DKERNPIX_PACKAGE_CONTACT the changelog is not signed by $contact"
rm -f "$deb"
pass "-DKERNPIX_PACKAGE_CONTACT names $contact as Maintainer and in the changelog"

echo "package-check: $checks passed, 0 failed"
