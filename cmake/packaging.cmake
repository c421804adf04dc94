# Installs the manual page, the sandbox script, the README with the documents
# and pictures it links to, the copyright file and the changelog, and builds a
# Debian package of everything that `cmake --install` puts under the prefix
# (the package holds the manual page, the README and the changelog
# compressed):
#
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DKERNPIX_TESTS=OFF
#   cmake --build build-package
#   (cd build-package && cpack -G DEB)
#
# which writes build-package/kernpix_<version>_amd64.deb.

include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/docs/kernpix.1 ${PROJECT_SOURCE_DIR}/docs/kernpix-batch.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian copyright file: LICENSE in the machine-readable format, its text
# indented by one blank and its empty lines written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${licence}")
set(KERNPIX_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n" "" licence "${licence}")
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " KERNPIX_LICENCE_TEXT " ${licence}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
               ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
# The Maintainer field and the changelog's signature: the default is a
# placeholder for whoever publishes the package to set with
# -DKERNPIX_PACKAGE_CONTACT="Name <address>".
set(KERNPIX_PACKAGE_CONTACT "kernpix developers <kernpix@example.org>"
    CACHE STRING "Maintainer of the Debian package: name <address>")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What the README links to, at the same places beside it: the documents, the
# reports and the gallery. The reports stay uncompressed, so that the README's links to them
# work. Its LICENSE is the copyright file, which holds the same licence (a
# link, as Debian keeps licences in the copyright file alone).
install(FILES ${PROJECT_SOURCE_DIR}/docs/batch.md ${PROJECT_SOURCE_DIR}/docs/usage.md
              ${PROJECT_SOURCE_DIR}/docs/limits.md ${PROJECT_SOURCE_DIR}/docs/building.md
              ${PROJECT_SOURCE_DIR}/docs/development.md ${PROJECT_SOURCE_DIR}/docs/architecture.md
              ${PROJECT_SOURCE_DIR}/docs/benchmarks.md ${PROJECT_SOURCE_DIR}/docs/benchmarks.svg
              ${PROJECT_SOURCE_DIR}/docs/confinement.md ${PROJECT_SOURCE_DIR}/docs/robustness.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/gallery DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.png")
file(CREATE_LINK copyright ${PROJECT_BINARY_DIR}/debian/LICENSE SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/debian/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The sandbox recipe for untrusted input, which the README and the manual
# page name (it needs bubblewrap, which the package suggests).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/sandboxed-kernpix.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kernpix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kernpix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "kernpix reads an image with FreeImage, filters it with one of six fixed\n"
    "3x3 integer convolution kernels (blur, smoothing, sharpening, edges and\n"
    "two reliefs) and writes filtered.tif in the current directory.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KERNPIX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_CONTACT "${KERNPIX_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# strip keeps the compiler's .comment section, which Debian's own packages go
# without (dh_strip removes it); the pre-build script below removes it too.
set(CPACK_KERNPIX_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress_for_debian.cmake)

# kernpix_<version>_<architecture>.deb, the name Debian's tools expect.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# dpkg-shlibdeps derives Depends from the libraries the binary links to
# (libfreeimage3, libtiff6, libstdc++6, libc6, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sandbox script needs bubblewrap; kernpix-batch runs its jobs through
# GNU parallel when it is there (xargs otherwise) and needs it, with the ssh
# client, for --sshlogin. Neither is needed to filter, so they are suggested
# rather than recommended (apt-get installs recommended packages by default).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bubblewrap, parallel, openssh-client")

include(CPack)
