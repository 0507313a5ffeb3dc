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

# A pkg-config file per layer (zelbase.pc, zeltransport.pc, ...), made from
# ZEL_LAYERS and each layer's dependencies, so a new layer gets one too.
# A layer's lower layers are in Requires, at this version (their headers
# are part of its own). The system libraries are in Requires/Libs for a static build, so a
# plain `pkg-config --libs` links, and in Requires.private/Libs.private for a
# shared one. Paths are relative to the .pc file: the prefix may move.
set(zel_pc_description_base "JSON model, encoding, hashing, time and URL helpers")
set(zel_pc_description_transport "TCP with a read thread, TLS (OpenSSL), proxies")
set(zel_pc_description_core "the WebSocket client (RFC 6455)")
set(zel_pc_description_api "bases for REST clients and WebSocket service components")
set(zel_pc_description_protocols "subprotocol clients (MQTT, STOMP)")
set(zel_pc_description_services "service clients")
set(zel_pc_module_OpenSSL::Crypto libcrypto)
set(zel_pc_module_OpenSSL::SSL libssl)
set(zel_pc_module_ZLIB::ZLIB zlib)
set(zel_pc_module_CURL::libcurl libcurl)
set(zel_pc_flags_Threads::Threads -pthread)

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(zel_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(zel_pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(zel_pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  string(REGEX REPLACE "[^/]+" ".." zel_pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(zel_pc_prefix "\${pcfiledir}/${zel_pc_up}")
  set(zel_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(zel_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

foreach(layer IN LISTS ZEL_LAYERS)
  string(REGEX REPLACE "^zel_" "" name ${layer})
  get_property(deps GLOBAL PROPERTY ZEL_DEPS_${layer})
  get_target_property(type ${layer} TYPE)
  set(requires)
  set(system)
  set(flags)
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^zel_(.+)$")
      list(APPEND requires "zel${CMAKE_MATCH_1} = ${PROJECT_VERSION}")
    elseif(DEFINED zel_pc_module_${dep})
      list(APPEND system ${zel_pc_module_${dep}})
    elseif(DEFINED zel_pc_flags_${dep})
      list(APPEND flags ${zel_pc_flags_${dep}})
    else()
      message(WARNING "zelInstall.cmake: no pkg-config name for ${dep} (a dependency of ${layer}): add one")
    endif()
  endforeach()
  set(libs)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set(libs "-L\${libdir} -lzel${name}")
  endif()
  if(BUILD_SHARED_LIBS)
    set(requires_private ${system})
    set(libs_private ${flags})
  else()
    list(APPEND requires ${system})
    list(APPEND libs ${flags})
    set(requires_private)
    set(libs_private)
  endif()
  set(description "${zel_pc_description_${name}}")
  if(NOT description)
    set(description "the ${name} layer")
  endif()
  list(JOIN requires ", " requires)
  list(JOIN requires_private ", " requires_private)
  list(JOIN libs " " libs)
  list(JOIN libs_private " " libs_private)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/zel${name}.pc CONTENT [[
prefix=@zel_pc_prefix@
libdir=@zel_pc_libdir@
includedir=@zel_pc_includedir@

Name: zel@name@
Description: zelWebSockets @name@ layer, @description@
Version: @PROJECT_VERSION@
Requires: @requires@
Requires.private: @requires_private@
Cflags: -I${includedir}
Libs: @libs@
Libs.private: @libs_private@
]] @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/zel${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT zelWebSockets)
endforeach()
