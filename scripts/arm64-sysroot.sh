#!/usr/bin/env bash
# Makes a folder holding Debian's arm64 builds of the libraries kernpix and its
# tests build against, for cross-building with cmake/aarch64-linux-gnu.cmake:
#
#   scripts/arm64-sysroot.sh <folder>
#
# Nothing is installed for arm64 on this machine, and its dpkg architectures
# stay as they are: apt-get works out and downloads the arm64 packages with a
# state of its own (arm64 its only architecture, nothing installed, its own
# package lists, cache and locks under <folder>/.apt), and each package is
# unpacked into the folder with `dpkg-deb -x`. (Installing the arm64
# development packages beside the amd64 ones through multiarch would upgrade
# amd64 packages that have no arm64 build of the same version.)
#
# The folder also gets a small dpkg database of its own, var/lib/dpkg, that
# lists those packages with their files under the folder, their shlibs and
# symbols files: dpkg-shlibdeps reads it (through DPKG_ADMINDIR) to name the
# arm64 package's dependencies. Run again, it starts over.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <folder>" >&2; exit 2; }
source "$(dirname "$0")/prepare.sh"

# The development packages of prepare.sh's lists: the libraries and GoogleTest.
wanted=()
for package in "${KERNPIX_PACKAGES[@]}" "${KERNPIX_TEST_PACKAGES[@]}"; do
    [[ "$package" == lib*-dev ]] && wanted+=("$package")
done

# Starting over empties the folder: take only a new, empty or earlier one.
if [ -d "$1" ] && [ ! -d "$1/.apt" ] && [ -n "$(ls -A "$1")" ]; then
    echo "$1 holds other files than an arm64 sysroot made by this script" >&2
    exit 1
fi
mkdir -p "$1"
sysroot="$(cd "$1" && pwd)"
find "$sysroot" -mindepth 1 -maxdepth 1 ! -name .apt -exec rm -rf {} +
state="$sysroot/.apt"
mkdir -p "$state/lists/partial" "$state/archives/partial"
: >"$state/status"
apt=(apt-get -q -o Dir::State="$state" -o Dir::State::Lists="$state/lists"
    -o Dir::State::status="$state/status" -o Dir::Cache="$state"
    -o Dir::Cache::archives="$state/archives" -o APT::Architecture=arm64
    -o APT::Architectures::=arm64)
"${apt[@]}" update >/dev/null
rm -f "$state/archives/"*.deb
"${apt[@]}" install --download-only --no-install-recommends -y "${wanted[@]}" >/dev/null

admin="$sysroot/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
printf 'amd64\narm64\n' >"$admin/arch"
# Format 1: the files of Multi-Arch "same" packages carry the architecture.
echo 1 >"$admin/info/format"
: >"$admin/status"
control="$(mktemp -d)"
trap 'rm -rf "$control"' EXIT
for deb in "$state/archives/"*.deb; do
    dpkg-deb -x "$deb" "$sysroot"
    package="$(dpkg-deb -f "$deb" Package)"
    # dpkg names the files of a Multi-Arch "same" package with its architecture.
    name="$package"
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] && name="$package:arm64"
    dpkg-deb -f "$deb" | awk '{ print } /^Package:/ { print "Status: install ok installed" }' \
        >>"$admin/status"
    echo >>"$admin/status"
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' -e "s|^|$sysroot|" \
        >"$admin/info/$name.list"
    rm -rf "${control:?}"/*
    dpkg-deb -e "$deb" "$control"
    for file in shlibs symbols; do
        [ -f "$control/$file" ] && cp "$control/$file" "$admin/info/$name.$file"
    done
done

# Links that point to an absolute path (libm.so -> /lib/...) would lead out of
# the folder into this machine's own files: make them relative.
find "$sysroot" -path "$state" -prune -o -type l -lname '/*' -print | while read -r link; do
    ln -sfn "$(realpath -s -m --relative-to="$(dirname "$link")" "$sysroot$(readlink "$link")")" \
        "$link"
done
echo "arm64 sysroot in $sysroot: $(find "$state/archives" -name '*.deb' | wc -l) packages," \
    "$(du -sm --exclude=.apt "$sysroot" | cut -f1) MB"
