# Cross-building kernpix for arm64 (aarch64) Linux on another Debian machine,
# with Debian's g++-aarch64-linux-gnu and a folder holding Debian's arm64
# libraries (made by scripts/arm64-sysroot.sh):
#
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake \
#         -DCMAKE_SYSROOT="$PWD/sysroot-arm64"
#
# The tests' discovery at build time and CTest run the arm64 programs with
# qemu-aarch64 (package qemu-user). CPack makes an arm64 Debian package whose
# dependencies dpkg-shlibdeps takes from the folder's libraries and its small
# dpkg database.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
if(NOT CMAKE_SYSROOT)
    message(FATAL_ERROR "Name the folder of arm64 libraries: -DCMAKE_SYSROOT=<folder> "
                        "(scripts/arm64-sysroot.sh <folder> makes one)")
endif()

# Libraries, headers and CMake packages come from the folder only; programs
# (the host's tools) never do.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${CMAKE_SYSROOT}")

# The Debian package: its architecture, and where dpkg-shlibdeps finds the
# libraries the program links and the packages they come from
# (aarch64-cpack.cmake hands those to it when cpack runs).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_SYSROOT}/lib/aarch64-linux-gnu" "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(CPACK_KERNPIX_SYSROOT "${CMAKE_SYSROOT}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/aarch64-cpack.cmake")
