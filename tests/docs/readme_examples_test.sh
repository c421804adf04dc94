#!/usr/bin/env bash
# Runs command blocks of README.md, taking their text from the README itself,
# each in a fresh folder:
#   - "Usage": the two example runs, on a generated photo.jpg and scan.png,
#     and a CMYK JPEG, which the list of colour modes says is filtered as RGB;
#   - "Converting a picture that kernpix refuses" (in docs/usage.md): one picture of each kind
#     is generated, refused by kernpix (the 256-colour palette is filtered on
#     its indices instead), converted by the README's command, and the
#     result filtered;
#   - "Installing": `cmake --install`, `man kernpix` and the uninstall
#     commands, with a temporary prefix instead of /usr/local.
#
#   tests/docs/readme_examples_test.sh <build_folder> <source_folder>
#
# Exits 77 (skipped) when GraphicsMagick is not installed.
set -euo pipefail
build="$(cd "$1" && pwd)"
readme="$(cd "$2" && pwd)/README.md"
usage_doc="$(cd "$2" && pwd)/docs/usage.md"
command -v gm >/dev/null || { echo "GraphicsMagick (gm) is not installed: skipped"; exit 77; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export PATH="$build:$PATH"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# readme_block HEADING [N [FILE]]: the lines of the Nth fenced block (the
# first by default) after HEADING in FILE (the README by default).
readme_block() {
    awk -v heading="$1" -v wanted="${2:-1}" '
        $0 == heading { found = 1; next }
        found && /^```/ { inside = !inside; if (inside) ++block; else if (block == wanted) exit; next }
        inside && block == wanted { print }' "${3:-$readme}"
}

# run_block FOLDER TEXT: runs TEXT with bash in FOLDER, stopping at the first
# failing command; its output goes to FOLDER/out.txt and FOLDER/err.txt.
run_block() {
    (cd "$1" && bash -euo pipefail -c "$2" >out.txt 2>err.txt </dev/null)
}

# --- Usage
usage="$(readme_block "## Usage")"
[ -n "$usage" ] || fail "no command block under \"## Usage\""
mkdir "$scratch/usage"
"$build/tools/make_sample_image" "$scratch/usage/photo.jpg" 24 96 64
"$build/tools/make_sample_image" "$scratch/usage/scan.png" 8 96 64
if ! run_block "$scratch/usage" "$usage"; then
    fail "the Usage examples: $(cat "$scratch/usage/out.txt" "$scratch/usage/err.txt")"
elif [ ! -s "$scratch/usage/filtered.tif" ] || [ -s "$scratch/usage/out.txt" ]; then
    fail "the Usage examples left no filtered.tif or printed: $(cat "$scratch/usage/out.txt")"
else
    echo "ok: the Usage examples"
fi

# --- The colour modes: a CMYK JPEG is filtered as the RGB picture that
# GraphicsMagick reads from it (within rounding: under 1% mean difference) and
# written as RGB.
mkdir "$scratch/cmyk"
if (
    cd "$scratch/cmyk"
    "$build/tools/make_sample_image" scene.png 24 61 37
    gm convert scene.png -colorspace CMYK cmyk.jpg
    gm convert cmyk.jpg -colorspace RGB rgb.ppm
    [ "$(gm identify -format '%r' cmyk.jpg)" = ColorSeparation ] || exit 1
    out="$(kernpix cmyk.jpg 1 2>&1 </dev/null)" && [ -z "$out" ] && mv filtered.tif from-cmyk.tif &&
        kernpix rgb.ppm 1 </dev/null && [ "$(gm identify -format '%r' from-cmyk.tif)" = TrueColor ] &&
        gm compare -metric MAE from-cmyk.tif filtered.tif | awk '/Total:/ { exit !($2 < 0.01) }'
) >"$scratch/cmyk/log.txt" 2>&1; then
    echo "ok: a CMYK JPEG is filtered and written as RGB"
else
    fail "a CMYK JPEG: $(cat "$scratch/cmyk/log.txt")"
fi

# --- Converting a picture that kernpix refuses
conversions="$(readme_block "## Converting a picture that kernpix refuses" 1 "$usage_doc")"
[ -n "$conversions" ] || fail "no command block under the conversions heading"
work="$scratch/convert"
mkdir "$work"
"$build/tools/make_sample_image" "$work/colour.png" 24 96 64
"$build/tools/make_sample_image" "$work/grey.png" 8 96 64
count=0
while read -r tool verb input rest; do
    [ -n "$tool" ] || continue
    count=$((count + 1))
    output="$(sed 's/ *#.*//' <<<"$rest" | awk '{ print $NF }')"
    # Pictures of the kind each command is written for.
    case "$input" in
        photo16.png) gm convert "$work/colour.png" -depth 16 "$work/$input" ;;
        scan16.png) gm convert "$work/grey.png" -depth 16 "$work/$input" ;;
        logo.png) gm convert "$work/colour.png" -type TrueColorMatte "$work/$input" ;;
        mask.png) gm convert "$work/grey.png" -type GrayscaleMatte "$work/$input" ;;
        fax.tif) gm convert "$work/grey.png" -monochrome "$work/$input" ;;
        icon.bmp) gm convert "$work/colour.png" -colors 16 -type Palette "BMP3:$work/$input" ;;
        # GIF and PNG write the fewest bits a pixel that their colours
        # allow: 16 colours load as 4 bits, 2 colours as 1 bit.
        chart.gif) gm convert "$work/colour.png" -colors 16 "$work/$input" ;;
        diagram.png) gm convert "$work/colour.png" -colors 2 "$work/$input" ;;
        poster.gif) [ -f "$work/$input" ] || gm convert "$work/colour.png" -colors 256 "$work/$input" ;;
        *) fail "the test makes no picture for \"$tool $verb $input\""; continue ;;
    esac
    status=0
    out="$(cd "$work" && kernpix "$input" 1 2>&1 </dev/null)" || status=$?
    if [ "$input" = poster.gif ]; then
        # Admitted as 8 bits, and filtered on its palette indices.
        [ "$status" -eq 0 ] && [ -z "$out" ] ||
            fail "$input was not filtered as an 8-bit palette (status $status): $out"
    else
        [ "$status" -eq 1 ] && [ "$out" = "Unsupported color mode." ] ||
            fail "$input was not refused (status $status): $out"
    fi
done <<<"$conversions"
[ "$count" -ge 10 ] || fail "only $count conversion commands"
if ! run_block "$work" "$conversions"; then
    fail "the conversions: $(cat "$work/out.txt" "$work/err.txt")"
fi
while read -r tool verb input rest; do
    [ -n "$tool" ] || continue
    output="$(sed 's/ *#.*//' <<<"$rest" | awk '{ print $NF }')"
    case "$output" in
        *.ppm) magic=P6 ;;
        *.pgm) magic=P5 ;;
        *) fail "$output is neither PPM nor PGM"; continue ;;
    esac
    [ "$(head -c 2 "$work/$output" 2>/dev/null)" = "$magic" ] || fail "$output is not a binary $magic file"
    status=0
    out="$(cd "$work" && rm -f filtered.tif && kernpix "$output" 1 2>&1 </dev/null)" || status=$?
    if [ "$status" -ne 0 ] || [ -n "$out" ] || [ ! -s "$work/filtered.tif" ]; then
        fail "kernpix $output 1 (from $input) ended with $status: $out"
    else
        echo "ok: $input -> $output, filtered"
    fi
done <<<"$conversions"

# --- Installing: the install block and the uninstall block, with a
# temporary prefix in place of /usr/local and an apt-get that only checks
# that the packages it is asked for are installed. The build's own
# install_manifest.txt is put back afterwards.
install="$(readme_block "## Installing")"
uninstall="$(readme_block "## Installing" 2)"
[ -n "$install" ] || fail "no command block under \"## Installing\""
grep -q 'install_manifest' <<<"$uninstall" || fail "no uninstall block under \"## Installing\""
mkdir "$scratch/install" "$scratch/prefix" "$scratch/bin"
ln -s "$build" "$scratch/install/build"
cat >"$scratch/bin/apt-get" <<'APT'
#!/bin/sh
[ "$1" = install ] || { echo "apt-get $*: only install is expected"; exit 1; }
shift
for package in "$@"; do
    # Options such as --no-install-recommends are not packages.
    case "$package" in -*) continue ;; esac
    # "ii ", "hi " (held), "it " or "iW " (triggers pending) is installed;
    # dpkg-query's own error, if any, is shown.
    abbrev="$(dpkg-query -W -f='${db:Status-Abbrev}' "$package")" || exit 1
    case "$abbrev" in
        ?[itW]*) ;;
        *) echo "$package is not installed"; exit 1 ;;
    esac
done
APT
chmod +x "$scratch/bin/apt-get"
prefix="$scratch/prefix"
manifest="$build/install_manifest.txt"
[ ! -e "$manifest" ] || cp -p "$manifest" "$scratch/manifest.saved"
if ! PATH="$scratch/bin:$PATH" MANPATH="$prefix/share/man" MANPAGER=cat MANWIDTH=80 \
    run_block "$scratch/install" "${install//\/usr\/local/$prefix}"; then
    fail "the install commands: $(cat "$scratch/install/out.txt" "$scratch/install/err.txt")"
elif [ ! -x "$prefix/bin/kernpix" ] || ! grep -q "^SYNOPSIS" "$scratch/install/out.txt"; then
    fail "the install commands installed no program or showed no manual page"
elif readelf -S "$prefix/bin/kernpix" | grep -Eq '\.symtab|\.debug_'; then
    fail "the installed program is not stripped"
elif [ ! -f "$prefix/share/doc/kernpix/README.md" ]; then
    fail "the install commands installed no README"
else
    echo "ok: the install commands"
fi
if ! run_block "$scratch/install" "${uninstall//\/usr\/local/$prefix}"; then
    fail "the uninstall commands: $(cat "$scratch/install/out.txt" "$scratch/install/err.txt")"
elif [ -n "$(find "$prefix" ! -type d)" ] || [ -e "$prefix/share/doc/kernpix" ] ||
    [ -e "$prefix/share/kernpix" ]; then
    fail "the uninstall commands left: $(find "$prefix" ! -type d; ls -d "$prefix/share/doc/kernpix" "$prefix/share/kernpix" 2>&1)"
else
    echo "ok: the uninstall commands"
fi
if [ -e "$scratch/manifest.saved" ]; then
    cp -p "$scratch/manifest.saved" "$manifest"
else
    rm -f "$manifest"
fi

[ "$failures" -eq 0 ] || { echo "$failures README check(s) failed"; exit 1; }
echo "The README's commands work."
