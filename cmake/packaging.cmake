# Installs the manual page and describes the Debian package that `cpack -G DEB` builds from a
# configured build tree. The project version is the package version.
include(GNUInstallDirs)

set(KEG_MAN_PAGE ${PROJECT_SOURCE_DIR}/man/keg.1)

# Debian wants manual pages compressed with gzip -9n (no name, no time stamp, so the package is
# reproducible); without gzip the page is installed as it is.
find_program(KEG_GZIP gzip)
if(KEG_GZIP)
  set(KEG_MAN_PAGE_GZ ${PROJECT_BINARY_DIR}/man/keg.1.gz)
  add_custom_command(
    OUTPUT ${KEG_MAN_PAGE_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${KEG_GZIP} -9n -c ${KEG_MAN_PAGE} > ${KEG_MAN_PAGE_GZ}
    DEPENDS ${KEG_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(keg_man_page ALL DEPENDS ${KEG_MAN_PAGE_GZ})
  install(FILES ${KEG_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${KEG_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The terms go where Debian looks for them: /usr/share/doc/keg/copyright.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KEG developers")
set(CPACK_PACKAGE_CONTACT "KEG developers <keg@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line archiver for DOS 8.3 files")
set(CPACK_PACKAGE_DESCRIPTION
    "KEG keeps many files in one archive file (.KEG). Each entry holds the
file's name, date, time, length and CRC-16, and its contents stored,
run-length packed, squeezed (run-length plus a static Huffman code) or
crunched (run-length plus 12-bit LZW codes), whichever is smallest.
.
It adds, updates, moves, deletes, extracts, prints, lists, tests and
converts entries, and can run programs stored in an archive through the
interpreter named by COMSPEC. Names follow the DOS 8.3 rules and are
found on disk regardless of case.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME keg)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KEG developers <keg@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
