# Read by cpack for an arm64 build (see aarch64-linux-gnu.cmake): dpkg-shlibdeps
# inspects the program with aarch64-linux-gnu-objdump and looks its libraries
# up in the arm64 folder's own dpkg database rather than this machine's.
set(ENV{DEB_HOST_ARCH} arm64)
set(ENV{DPKG_ADMINDIR} "${CPACK_KERNPIX_SYSROOT}/var/lib/dpkg")
