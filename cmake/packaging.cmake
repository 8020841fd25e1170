# Installs the manual page, the terms, the Debian changelog, the README and the bash completion:
# the program's component, besides the program itself. The Debian packages that `cpack -G DEB`
# makes of the components are described in debian_packages.cmake.
include(GNUInstallDirs)

set(KEG_PACKAGE_MAINTAINER "KEG developers <keg@example.org>"
    CACHE STRING "Maintainer of the Debian package and contact in its copyright file")
set(KEG_PACKAGE_HOMEPAGE "https://example.org/keg/"
    CACHE STRING "Homepage of the Debian package and source in its copyright file")
set(KEG_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")
set(KEG_PACKAGE_VERSION ${PROJECT_VERSION}-${KEG_PACKAGE_RELEASE})

# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time stamp,
# so the package is reproducible); without gzip they are installed as they are.
find_program(KEG_GZIP gzip)
function(keg_install_compressed source destination name)
  if(KEG_GZIP)
    set(compressed ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
    add_custom_command(
      OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
      COMMAND ${KEG_GZIP} -9n -c ${source} > ${compressed}
      DEPENDS ${source}
      COMMENT "Compressing ${name}"
      VERBATIM)
    list(APPEND KEG_COMPRESSED_FILES ${compressed})
    set(KEG_COMPRESSED_FILES ${KEG_COMPRESSED_FILES} PARENT_SCOPE)
    install(FILES ${compressed} DESTINATION ${destination})
  else()
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
  endif()
endfunction()

# The terms in Debian's machine-readable form: the licence's permission text as the body of
# its License paragraph (each line indented, an empty line written as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" start)
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
set(KEG_LICENSE_TEXT " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
               ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)

keg_install_compressed(${PROJECT_SOURCE_DIR}/man/keg.1 ${CMAKE_INSTALL_MANDIR}/man1 keg.1)
keg_install_compressed(${PROJECT_BINARY_DIR}/packaging/changelog.Debian ${CMAKE_INSTALL_DOCDIR}
                       changelog.Debian)
if(KEG_GZIP)
  add_custom_target(keg_man_page ALL DEPENDS ${KEG_COMPRESSED_FILES})
else()
  add_custom_target(keg_man_page)
endif()
# The terms go where Debian looks for them; the usage screen points at the README for them.
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Tags of lintian that do not apply to this package, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME keg)
# bash-completion loads a command's completion on its first use from this directory.
install(FILES ${PROJECT_SOURCE_DIR}/completion/keg.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME keg)
