# Sourced by the project's scripts: installs what kernpix needs from the
# system's packages when something is missing, then configures and builds it
# in ./build. Safe to run again: installed packages and an up-to-date build are
# left as they are.

KERNPIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KERNPIX_BUILD="${KERNPIX_BUILD:-$KERNPIX_ROOT/build}"
# What the program and its tools need to build, and what the test suite adds
# (GraphicsMagick and man run the README's commands, bubblewrap the sandbox
# recipe and a read-only folder for kernpix-batch, GNU parallel one of
# kernpix-batch's two ways to run its jobs), so that no test skips for want
# of a program.
KERNPIX_PACKAGES=(g++ make cmake libfreeimage-dev libtiff-dev libhwy-dev)
KERNPIX_TEST_PACKAGES=(libgtest-dev graphicsmagick man-db bubblewrap parallel)

# kernpix_package_installed NAME succeeds when the Debian package NAME is
# installed (held or not, of any architecture, its triggers run or still
# pending, as they are while another package is being installed) and fails
# when it is not. When dpkg-query itself cannot answer (its database
# unreadable, dpkg-query missing), its error is shown and the status is 2, so
# that a broken query is never taken for a missing package.
kernpix_package_installed() {
    local abbrev error status=0
    error="$(mktemp)"
    # ${db:Status-Abbrev} is "ii " for an installed package, "hi " when it is
    # held too, "it " or "iW " while its triggers wait, "rc " or "un " when it
    # is gone; dpkg-query exits 1 for a name it has never heard of and 2 when
    # it failed.
    abbrev="$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>"$error")" || status=$?
    if [ "$status" -eq 0 ]; then
        rm -f "$error"
        [[ "${abbrev:1:1}" == [itW] ]]
        return
    fi
    if [ "$status" -eq 1 ] && grep -q '^dpkg-query: no packages found matching' "$error"; then
        rm -f "$error"
        return 1
    fi
    echo "dpkg-query could not tell whether $1 is installed (status $status): $(cat "$error")" >&2
    rm -f "$error"
    return 2
}

# kernpix_install_packages NAME... installs the named Debian/Ubuntu packages
# that are not installed yet, with sudo when not running as root; it fails,
# installing nothing, when dpkg-query cannot tell.
kernpix_install_packages() {
    local missing=() package status
    for package in "$@"; do
        status=0
        kernpix_package_installed "$package" || status=$?
        case "$status" in
            0) ;;
            1) missing+=("$package") ;;
            *) return 1 ;;
        esac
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

# kernpix_configure [CMAKE_OPTION...] configures $KERNPIX_BUILD, keeping what
# its cache already holds: warnings are errors under CI (CI set), and
# otherwise whatever the build was configured with before (off in a new
# build), so that a developer's own configure of the folder stands.
kernpix_configure() {
    local settings=()
    if [ -n "${CI:-}" ]; then
        settings+=(-DKERNPIX_WERROR=ON)
    elif ! grep -q '^KERNPIX_WERROR:' "$KERNPIX_BUILD/CMakeCache.txt" 2>/dev/null; then
        settings+=(-DKERNPIX_WERROR=OFF)
    fi
    cmake -S "$KERNPIX_ROOT" -B "$KERNPIX_BUILD" "${settings[@]}" "$@" >/dev/null
}

# kernpix_build [CMAKE_OPTION...] installs what the build needs, configures
# $KERNPIX_BUILD with kernpix_configure and builds everything there, with
# $KERNPIX_JOBS jobs if set. The test suite is built too unless an option says
# -DKERNPIX_TESTS=OFF, in which case GoogleTest is not needed.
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
    kernpix_configure -DKERNPIX_TESTS="$tests" "$@"
    cmake --build "$KERNPIX_BUILD" --parallel "${KERNPIX_JOBS:-$(nproc)}"
}
