# Sourced by the project's scripts: installs what kernpix needs from the
# system's packages when something is missing, then configures and builds it
# in ./build. Safe to run again: installed packages and an up-to-date build are
# left as they are.

KERNPIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KERNPIX_BUILD="${KERNPIX_BUILD:-$KERNPIX_ROOT/build}"
# What the program and its tools need to build, and what the test suite adds
# (GraphicsMagick and man run the README's commands, bubblewrap the sandbox
# recipe), so that no test skips for want of a program.
KERNPIX_PACKAGES=(g++ make cmake libfreeimage-dev libtiff-dev libhwy-dev)
KERNPIX_TEST_PACKAGES=(libgtest-dev graphicsmagick man-db bubblewrap)

# kernpix_install_packages NAME... installs the named Debian/Ubuntu packages
# that are not installed yet, with sudo when not running as root.
kernpix_install_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "Please run as root to install: ${missing[*]}"; return 1; }
        sudo=(sudo)
    fi
    echo "Installing ${missing[*]} ..."
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# kernpix_build [CMAKE_OPTION...] configures (warnings are errors under CI)
# and builds everything in $KERNPIX_BUILD, with $KERNPIX_JOBS jobs if set.
# The test suite is built too unless an option says -DKERNPIX_TESTS=OFF, in
# which case GoogleTest is not needed.
kernpix_build() {
    local tests=ON option
    for option in "$@"; do
        [ "$option" = -DKERNPIX_TESTS=OFF ] && tests=OFF
    done
    if [ "$tests" = ON ]; then
        kernpix_install_packages "${KERNPIX_PACKAGES[@]}" "${KERNPIX_TEST_PACKAGES[@]}"
    else
        kernpix_install_packages "${KERNPIX_PACKAGES[@]}"
    fi
    local werror=OFF
    [ -n "${CI:-}" ] && werror=ON
    cmake -S "$KERNPIX_ROOT" -B "$KERNPIX_BUILD" -DKERNPIX_WERROR="$werror" \
        -DKERNPIX_TESTS="$tests" "$@" >/dev/null
    cmake --build "$KERNPIX_BUILD" --parallel "${KERNPIX_JOBS:-$(nproc)}"
}
