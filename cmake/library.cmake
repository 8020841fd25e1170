# libkeg for other programs: `cmake --install` puts the one public header, the static libraries
# (libkeg.a with the engine and host layer it needs), a CMake package (find_package(keg), target
# keg::keg) and a pkg-config file (keg.pc) under the prefix, as the component library, which
# cpack makes the libkeg-dev package of. Off by default, so that a plain install is the program
# alone; whatever it says, the keg package holds only the program's component.
#
# Both the CMake package and keg.pc find the prefix from where they are installed, so the tree
# may be installed under any prefix (cmake --install --prefix) or moved. Clients are asked for
# no language standard beyond the one the header needs.
option(KEG_INSTALL_LIBRARY "Install libkeg: header, static libraries, CMake package, pkg-config" OFF)
# The lowest C++ standard keg/keg.h compiles with.
set(KEG_HEADER_CXX_STANDARD 17)
if(KEG_INSTALL_LIBRARY)
  include(GNUInstallDirs)
  include(CMakePackageConfigHelpers)
  # Libraries of one architecture go into its own directory where the system has them
  # (lib/x86_64-linux-gnu on Debian), which pkg-config and find_package both search.
  set(keg_libdir ${CMAKE_INSTALL_LIBDIR})
  if(CMAKE_LIBRARY_ARCHITECTURE AND NOT keg_libdir MATCHES "/${CMAKE_LIBRARY_ARCHITECTURE}$")
    set(keg_libdir ${keg_libdir}/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  set_target_properties(keg_engine PROPERTIES EXPORT_NAME engine)
  set_target_properties(keg_platform PROPERTIES EXPORT_NAME platform)
  set_target_properties(keg_warnings PROPERTIES EXPORT_NAME warnings)
  target_compile_features(keg_archive INTERFACE cxx_std_${KEG_HEADER_CXX_STANDARD})
  install(TARGETS keg_archive keg_platform keg_engine keg_warnings EXPORT kegTargets
    ARCHIVE DESTINATION ${keg_libdir} COMPONENT library)
  install(FILES ${PROJECT_SOURCE_DIR}/src/archive/include/keg/keg.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keg COMPONENT library)
  set(keg_cmake_dir ${keg_libdir}/cmake/keg)
  install(EXPORT kegTargets NAMESPACE keg:: DESTINATION ${keg_cmake_dir} COMPONENT library)
  file(WRITE ${PROJECT_BINARY_DIR}/library/kegConfig.cmake.in
    "@PACKAGE_INIT@\ninclude(CMakeFindDependencyMacro)\nfind_dependency(Threads)\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/kegTargets.cmake\")\n")
  configure_package_config_file(${PROJECT_BINARY_DIR}/library/kegConfig.cmake.in
    ${PROJECT_BINARY_DIR}/library/kegConfig.cmake INSTALL_DESTINATION ${keg_cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/library/kegConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/library/kegConfig.cmake
    ${PROJECT_BINARY_DIR}/library/kegConfigVersion.cmake DESTINATION ${keg_cmake_dir}
    COMPONENT library)
  # The prefix as seen from the pkg-config file's own directory: ${pcfiledir} and as many ".."
  # as the directory is deep, whatever the prefix.
  set(keg_pc_dir ${keg_libdir}/pkgconfig)
  file(RELATIVE_PATH keg_pc_to_prefix /prefix/${keg_pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" keg_pc_to_prefix "${keg_pc_to_prefix}")
  # The libraries in link order: each needs only those after it.
  file(WRITE ${PROJECT_BINARY_DIR}/library/keg.pc.in [=[
prefix=${pcfiledir}/@keg_pc_to_prefix@
libdir=${prefix}/@keg_libdir@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: keg
Description: @PROJECT_DESCRIPTION@: read and write archives (C++@KEG_HEADER_CXX_STANDARD@ or later)
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -lkeg -lkeg_platform -lkeg_engine -pthread
]=])
  configure_file(${PROJECT_BINARY_DIR}/library/keg.pc.in ${PROJECT_BINARY_DIR}/library/keg.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/library/keg.pc DESTINATION ${keg_pc_dir}
    COMPONENT library)
  # Debian wants the terms and the changelog beside every package's files.
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkeg-dev COMPONENT library)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides-dev
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME libkeg-dev COMPONENT library)
  if(KEG_GZIP)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkeg-dev COMPONENT library)
  endif()
endif()
