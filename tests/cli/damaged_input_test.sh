#!/usr/bin/env bash
# What kernpix makes of damaged, cut-short and otherwise unloadable files, as
# the README's "Messages" section and the manual page tell it:
#   tests/cli/damaged_input_test.sh <build folder> [ON if built with sanitizers]
# - cut to two thirds of its length, a JPEG is filtered with the library's
#   "Premature end of JPEG file" and status 0, its missing lower part grey;
#   an uncompressed 24-bit BMP, a TGA or a PNM is filtered silently, status 0;
#   a PNG, TIFF, GIF, WebP, JPEG 2000 or 8-bit BMP gives a library message
#   and `File "…" not found.`, status 1;
# - a missing, a damaged and an unreadable file, one whose picture does not
#   fit in the memory there is, and the 32-bit BMP version 4 that
#   GraphicsMagick writes all give the library's message and the not-found
#   line, status 1.
# Each run is the real program in a fresh folder. Exits 77 (skipped) without
# GraphicsMagick. The memory case is left out under the sanitizers, whose
# shadow memory does not fit under an address-space limit.
set -euo pipefail
build="$(cd "$1" && pwd)"
sanitized="${2:-OFF}"
command -v gm >/dev/null || { echo "GraphicsMagick (gm) is not installed: skipped"; exit 77; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# Others must be able to enter it for the unreadable-file case run as nobody.
chmod 755 "$scratch"
kernpix="$build/kernpix"
generator="$build/tools/make_sample_image"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# attempt LABEL FILE [COMMAND PREFIX...]: runs kernpix FILE 1 in a fresh
# folder (through the prefix if one is given); sets $output (stdout, with a
# last line break kept as "." so that it compares exactly), $status, $folder.
attempt() {
    local label="$1" file="$2"
    shift 2
    folder="$scratch/run-$label"
    mkdir "$folder"
    chmod 777 "$folder"
    status=0
    (cd "$folder" && "$@" "$kernpix" "$file" 1 >"$folder.out" 2>"$folder.err" </dev/null) || status=$?
    output=$(cat "$folder.out"; echo .)
    [ ! -s "$folder.err" ] || fail "$label: wrote to standard error: $(cat "$folder.err")"
}

# not_found LABEL FILE FORMAT LIBRARY-TEXT [PREFIX...]: kernpix printed the
# framed FORMAT message holding LIBRARY-TEXT, then the not-found line, wrote
# nothing and ended with 1.
not_found() {
    local label="$1" file="$2" format="$3" text="$4"
    shift 4
    attempt "$label" "$file" "$@"
    [ "$status" -eq 1 ] || fail "$label: status $status, expected 1"
    [[ "$output" == $'\n'"*** $format Format"$'\n'*"$text"*$' ***\n'"File \"$file\" not found."$'\n.' ]] ||
        fail "$label: printed: ${output%.}"
    [ ! -e "$folder/filtered.tif" ] || fail "$label: wrote filtered.tif"
}

# cut NAME DEPTH: a 60 x 40 sample picture of DEPTH bits written as NAME
# (format by its extension), then cut to two thirds of its length as cut-NAME.
cut() {
    "$generator" "$scratch/$1" "$2" 60 40 >/dev/null
    head -c $(($(stat -c %s "$scratch/$1") * 2 / 3)) "$scratch/$1" >"$scratch/cut-$1"
}

# Cut short, filtered all the same: the JPEG with the library's warning and a
# grey lower part (box blur keeps a flat 128 as it is; a PGM lists the rows
# from the top), the others without a word.
cut photo.jpg 24
attempt jpeg "$scratch/cut-photo.jpg"
[ "$status" -eq 0 ] || fail "jpeg: status $status, expected 0"
[ "$output" = $'\n*** JPEG Format\nPremature end of JPEG file ***\n.' ] || fail "jpeg: printed: ${output%.}"
if [ -f "$folder/filtered.tif" ]; then
    "$build/tools/convert_image" "$folder/filtered.tif" "$folder/grey.ppm" >/dev/null
    [ "$(tail -c 180 "$folder/grey.ppm" | od -An -v -tu1 | tr -s ' \n' '\n' | sort -u | grep .)" = 128 ] ||
        fail "jpeg: the missing lower part is not flat grey"
else
    fail "jpeg: no filtered.tif"
fi
for case in bmp:24 tga:24 tga:8 ppm:24 pgm:8; do
    name="picture-${case#*:}.${case%:*}"
    cut "$name" "${case#*:}"
    attempt "$name" "$scratch/cut-$name"
    [ "$status" -eq 0 ] || fail "$name cut short: status $status, expected 0"
    [ "$output" = . ] || fail "$name cut short: printed: ${output%.}"
    [ -s "$folder/filtered.tif" ] || fail "$name cut short: no filtered.tif"
done

# Cut short and refused.
for case in png:24:PNG png:8:PNG tif:24:TIFF gif:8:GIF webp:24:WebP j2k:24:J2K jp2:24:JP2 bmp:8:BMP; do
    IFS=: read -r extension depth format <<<"$case"
    name="picture-$depth.$extension"
    cut "$name" "$depth"
    not_found "$name" "$scratch/cut-$name" "$format" ""
done

# A missing file, and a PNG with eight bytes in its middle overwritten (the
# chunk's checksum no longer matches).
not_found missing "$scratch/missing.png" PNG "failed to open file"
cp "$scratch/picture-24.png" "$scratch/damaged.png"
printf '\0\0\0\0\0\0\0\0' |
    dd of="$scratch/damaged.png" bs=1 seek=$(($(stat -c %s "$scratch/damaged.png") / 2)) conv=notrunc status=none
not_found damaged "$scratch/damaged.png" PNG ""

# A file that cannot be read, here by the user nobody (root reads anything).
cp "$scratch/picture-24.png" "$scratch/locked.png"
chmod 000 "$scratch/locked.png"
if [ "$(id -u)" -eq 0 ] && setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
    not_found unreadable "$scratch/locked.png" PNG "failed to open file" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups
elif [ "$(id -u)" -eq 0 ]; then
    # Root of a user namespace that maps no other user (the emulated runs):
    # every file is readable and there is nobody else to be.
    echo "skipped: the unreadable file, as no other user can be taken here"
else
    not_found unreadable "$scratch/locked.png" PNG "failed to open file"
fi

# A run-length BMP of 30000 x 30000 pixels, all of them skipped by its one
# end-of-picture code (a legitimate 1080-byte file), under an address-space
# limit smaller than its picture.
if [ "$sanitized" != ON ]; then
    {
        printf 'BM\x38\x04\0\0\0\0\0\0\x36\x04\0\0'
        printf '\x28\0\0\0\x30\x75\0\0\x30\x75\0\0\x01\0\x08\0\x01\0\0\0\x02\0\0\0'
        printf '\x13\x0b\0\0\x13\x0b\0\0\0\x01\0\0\0\0\0\0'
        head -c 1024 /dev/zero
        printf '\0\x01'
    } >"$scratch/huge.bmp"
    not_found memory "$scratch/huge.bmp" BMP "DIB allocation failed" prlimit --as=$((400 * 1024 * 1024))
fi

# The BMP that `gm convert` writes for a picture with alpha: version 4, 32 bits.
gm convert "$scratch/picture-24.png" -type TrueColorMatte "bmp:$scratch/gm.bmp"
[ "$(od -An -j 14 -N 4 -tu4 "$scratch/gm.bmp" | tr -d ' ')" = 108 ] &&
    [ "$(od -An -j 28 -N 2 -tu2 "$scratch/gm.bmp" | tr -d ' ')" = 32 ] ||
    fail "gm did not write a 32-bit BMP version 4"
not_found gm-bmp-v4 "$scratch/gm.bmp" BMP "Invalid file format"

[ "$failures" -eq 0 ] || { echo "$failures damaged-input check(s) failed"; exit 1; }
echo "Damaged and unloadable files give what the README says."
