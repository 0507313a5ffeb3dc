# Installs the libraries and headers as an exported package:
#   find_package(zelWebSockets) gives zel::base, zel::transport, ...
# Only the layers' public headers (<layer>/include/) are installed; everything
# here is the install component zelWebSockets (the tools are component tools).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

foreach(layer IN LISTS ZEL_LAYERS)
  string(REGEX REPLACE "^zel_" "" name ${layer})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${name}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT zelWebSockets OPTIONAL)
endforeach()
install(TARGETS ${ZEL_LAYERS} EXPORT zelWebSocketsTargets COMPONENT zelWebSockets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT zelWebSocketsTargets NAMESPACE zel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelWebSockets
  COMPONENT zelWebSockets)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelWebSocketsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelWebSocketsConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelWebSockets)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelWebSocketsConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelWebSocketsConfig.cmake
  ${PROJECT_BINARY_DIR}/zelWebSocketsConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelWebSockets COMPONENT zelWebSockets)
