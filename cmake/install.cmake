# What `cmake --install` puts in place for an application: the helper, the application
# and wire libraries with their headers, a CMake package (find_package(OrvanePluginHost)
# gives orvane::app, orvane::wire and the helper as orvane::plugin-host) and a pkg-config
# file (orvane-plugin-host.pc). Both are relocatable: the tree may be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVANE_VERSION 0.1.0)
set(ORVANE_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/orvane-plugin-host)
set(ORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvanePluginHost)

install(TARGETS orvane-plugin-host orvane_app orvane_wire
  EXPORT OrvanePluginHostTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The headers keep the source tree's folders, so "orvane/session.h" includes
# "wire/protocol.h" the same way inside and outside this tree. The two folders are the
# two libraries; nothing of the helper's own folders is installed.
install(DIRECTORY src/orvane src/wire DESTINATION ${ORVANE_INCLUDE_DIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT OrvanePluginHostTargets NAMESPACE orvane:: DESTINATION ${ORVANE_CMAKE_DIR})
configure_package_config_file(cmake/OrvanePluginHostConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginHostConfig.cmake
  INSTALL_DESTINATION ${ORVANE_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginHostConfigVersion.cmake
  VERSION ${ORVANE_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginHostConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvanePluginHostConfigVersion.cmake
  DESTINATION ${ORVANE_CMAKE_DIR})

configure_file(cmake/orvane-plugin-host.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/orvane-plugin-host.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvane-plugin-host.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
