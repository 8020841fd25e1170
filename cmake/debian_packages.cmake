# The Debian packages that `cpack -G DEB` builds from a configured build tree, one per
# component: keg (the program, its manual page, completion and documentation) always, and
# libkeg-dev (header, static libraries, CMake package, pkg-config file) when the library is
# installed too (KEG_INSTALL_LIBRARY). The project version is the upstream version of both.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KEG developers")
set(CPACK_PACKAGE_CONTACT "${KEG_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_KEG_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_date.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program)
if(KEG_INSTALL_LIBRARY)
  list(APPEND CPACK_COMPONENTS_ALL library)
endif()
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME keg)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
# Each package's description: its summary line, then the text. The package-wide summary is left
# at the generator's default, which it never puts before a package's own text (the project's
# description would stand before both packages' texts).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
    "command-line archiver for DOS 8.3 files
KEG keeps many files in one archive file (.KEG). Each entry holds the
file's name, date, time, length and CRC-16, and its contents stored,
run-length packed, squeezed (run-length plus a static Huffman code) or
crunched (run-length plus 12-bit LZW codes), whichever is smallest.
.
It adds, updates, moves, deletes, extracts, prints, lists, tests and
converts entries, and can run programs stored in an archive through the
interpreter named by COMSPEC. Names follow the DOS 8.3 rules and are
found on disk regardless of case.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libkeg-dev)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "static library and header for reading and writing KEG archives
libkeg reads and writes the archives of keg, the command-line archiver for
DOS 8.3 files: walk an archive's entries and unpack them, or write a new
archive whose entries are packed exactly as keg packs them.
.
This package holds the C++ header keg/keg.h, the static libraries, a CMake
package (find_package(keg), target keg::keg) and a pkg-config file (keg).")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KEG_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KEG_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Static libraries depend on no shared library of their own.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
