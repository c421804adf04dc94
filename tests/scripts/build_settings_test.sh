#!/usr/bin/env bash
# The project's scripts keep a build folder's own settings. Each case
# configures a fresh folder by hand, as a developer would, then configures it
# again the way scripts/prepare.sh does (or with CMake alone), and checks the
# cache and the compiler flags of the program:
#   - KERNPIX_WERROR set by hand, either way, outlives the scripts' configure;
#     under CI the scripts turn it on;
#   - a folder configured for fuzzing builds unsanitized again once
#     KERNPIX_FUZZ is turned off (skipped without clang++-14).
#
#   tests/scripts/build_settings_test.sh
set -euo pipefail
# shellcheck source=../scripts/prepare.sh
source "$(dirname "$0")/../../scripts/prepare.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
unset CI

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# cached FOLDER NAME prints the value FOLDER's cache holds for NAME.
cached() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# program_flags FOLDER prints the flags the program's sources are compiled with.
program_flags() {
    cat "$1/CMakeFiles/kernpix.dir/flags.make"
}

# by_hand FOLDER OPTION...: the developer's own configure.
by_hand() {
    local folder="$1"
    shift
    cmake -S "$KERNPIX_ROOT" -B "$folder" -DKERNPIX_TESTS=OFF "$@" >"$scratch/configure.log" 2>&1 ||
        { cat "$scratch/configure.log"; fail "configure $*"; return 1; }
}

# Warnings as errors: what the developer chose, then what the scripts make of it.
#   own choice (empty: none) | CI | expected
cases="ON||ON
OFF||OFF
|true|ON
OFF|true|ON
||OFF"
while IFS='|' read -r own ci expected; do
    before=$failures
    folder="$scratch/werror-${own:-none}-${ci:-local}"
    if [ -n "$own" ]; then
        by_hand "$folder" -DKERNPIX_WERROR="$own" || continue
    fi
    KERNPIX_BUILD="$folder" CI="$ci" kernpix_configure -DKERNPIX_TESTS=OFF ||
        { fail "kernpix_configure in $folder"; continue; }
    actual="$(cached "$folder" KERNPIX_WERROR)"
    [ "$actual" = "$expected" ] ||
        fail "configured by hand with '${own:-nothing}', CI='$ci': KERNPIX_WERROR is $actual, not $expected"
    if [ "$expected" = ON ]; then
        grep -q -- '-Werror' <(program_flags "$folder") || fail "KERNPIX_WERROR=ON without -Werror in $folder"
    else
        ! grep -q -- '-Werror' <(program_flags "$folder") || fail "-Werror without KERNPIX_WERROR in $folder"
    fi
    [ "$failures" -ne "$before" ] || echo "ok: KERNPIX_WERROR by hand '${own:-none}', CI '${ci}': $actual"
done <<<"$cases"

# A fuzzing build turned back into a normal one.
if command -v clang++-14 >/dev/null; then
    folder="$scratch/fuzz"
    before=$failures
    if by_hand "$folder" -DCMAKE_CXX_COMPILER=clang++-14 -DKERNPIX_TESTS=ON -DKERNPIX_FUZZ=ON; then
        grep -q -- '-fsanitize=address' <(program_flags "$folder") ||
            fail "KERNPIX_FUZZ=ON builds the program without AddressSanitizer"
        if by_hand "$folder" -DKERNPIX_TESTS=ON -DKERNPIX_FUZZ=OFF; then
            [ "$(cached "$folder" KERNPIX_SANITIZE)" = OFF ] ||
                fail "after KERNPIX_FUZZ=OFF the cache holds KERNPIX_SANITIZE=$(cached "$folder" KERNPIX_SANITIZE)"
            ! grep -q -- '-fsanitize' <(program_flags "$folder") ||
                fail "after KERNPIX_FUZZ=OFF the program is still built with the sanitizers"
            [ "$failures" -ne "$before" ] || echo "ok: KERNPIX_FUZZ turned off builds unsanitized again"
        fi
    fi
else
    echo "clang++-14 is not installed: the fuzzing build was not checked"
fi

[ "$failures" -eq 0 ] || { echo "$failures build-setting check(s) failed"; exit 1; }
echo "The scripts keep the build's own settings."
