# API documentation: `cmake --build <build> --target docs` runs Doxygen
# (Debian: doxygen) over the public headers of every layer (base, transport,
# core, api, protocols, services) and the guide pages docs/*.md, and writes
# <build>/docs/html/index.html.
# A warning fails the target (the test "docs" builds it).
# Only for the top-level project: an embedding project keeps its own "docs".
if(NOT ZEL_MASTER_PROJECT)
  return()
endif()
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "No docs target: Doxygen not found (Debian: doxygen)")
  return()
endif()

set(ZEL_DOCS_LAYERS base transport core api protocols services)
set(ZEL_DOCS_INPUT ${PROJECT_SOURCE_DIR}/docs)
set(ZEL_DOCS_STRIP)
foreach(layer IN LISTS ZEL_DOCS_LAYERS)
  list(APPEND ZEL_DOCS_INPUT ${PROJECT_SOURCE_DIR}/${layer}/include)
  list(APPEND ZEL_DOCS_STRIP ${PROJECT_SOURCE_DIR}/${layer}/include)
endforeach()
# Doxygen lists: quoted paths separated by blanks.
list(JOIN ZEL_DOCS_INPUT "\" \"" ZEL_DOCS_INPUT)
list(JOIN ZEL_DOCS_STRIP "\" \"" ZEL_DOCS_STRIP)
set(ZEL_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${ZEL_DOCS_OUTPUT}/Doxyfile @ONLY)

add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_DOCS_OUTPUT}
  COMMAND Doxygen::doxygen ${ZEL_DOCS_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "API documentation: ${ZEL_DOCS_OUTPUT}/html/index.html"
  VERBATIM)
