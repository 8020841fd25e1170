# libkeg for other programs: `cmake --install` puts the one public header, the static libraries
# (libkeg.a with the engine and host layer it needs), a CMake package (find_package(keg), target
# keg::keg) and a pkg-config file (keg.pc) under the prefix (component library). Off by default, so that the Debian
# package stays the program alone.
option(KEG_INSTALL_LIBRARY "Install libkeg: header, static libraries, CMake package, pkg-config" OFF)
if(KEG_INSTALL_LIBRARY)
  include(GNUInstallDirs)
  include(CMakePackageConfigHelpers)
  set_target_properties(keg_engine PROPERTIES EXPORT_NAME engine)
  set_target_properties(keg_platform PROPERTIES EXPORT_NAME platform)
  set_target_properties(keg_warnings PROPERTIES EXPORT_NAME warnings)
  install(TARGETS keg_archive keg_platform keg_engine keg_warnings EXPORT kegTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
  install(FILES ${PROJECT_SOURCE_DIR}/src/archive/include/keg/keg.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keg COMPONENT library)
  set(keg_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/keg)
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
  # The libraries in link order: each needs only those after it.
  file(WRITE ${PROJECT_BINARY_DIR}/library/keg.pc.in [=[
prefix=@CMAKE_INSTALL_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: keg
Description: @PROJECT_DESCRIPTION@: read and write archives
Version: @PROJECT_VERSION@
Cflags: -I${includedir} -std=c++20
Libs: -L${libdir} -lkeg -lkeg_platform -lkeg_engine -pthread
]=])
  configure_file(${PROJECT_BINARY_DIR}/library/keg.pc.in ${PROJECT_BINARY_DIR}/library/keg.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/library/keg.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT library)
endif()
