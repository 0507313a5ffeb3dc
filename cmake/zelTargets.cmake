# Common compile settings and the layer helper.

add_library(zel_warnings INTERFACE)
target_compile_options(zel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
if(ZEL_WERROR)
  target_compile_options(zel_warnings INTERFACE -Werror)
  # g++ 12 at -O3 reports impossible sizes inside std::string's own memcpy
  # (GCC bugs 105329, 105651): keep the warnings visible, but do not let these
  # false positives fail a Release build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    target_compile_options(zel_warnings INTERFACE -Wno-error=restrict -Wno-error=stringop-overread
      -Wno-error=array-bounds -Wno-error=stringop-overflow)
  endif()
endif()

if(ZEL_SANITIZE)
  add_compile_options(-fsanitize=${ZEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZEL_SANITIZE})
endif()

set(ZEL_LAYERS "" CACHE INTERNAL "")

# zel_add_layer(<name> DEPS <targets...>)
# A layer lives in <name>/: public headers under <name>/include/zel/<name>/,
# sources under <name>/src/. It becomes the library zel_<name> (alias
# zel::<name>). A layer without a folder yet is skipped.
function(zel_add_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${name})
  if(NOT EXISTS ${dir}/include AND NOT EXISTS ${dir}/src)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${dir}/include/*.h ${dir}/src/*.h)
  set(deps)
  foreach(d IN LISTS L_DEPS)
    if(TARGET ${d})
      list(APPEND deps ${d})
    elseif(d MATCHES "^zel_")
      # A missing lower layer: link what it would have linked.
      get_property(lower GLOBAL PROPERTY ZEL_DEPS_${d})
      list(APPEND deps ${lower})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY ZEL_DEPS_zel_${name} ${deps})
  if(srcs)
    add_library(zel_${name} ${srcs} ${hdrs})
    target_include_directories(zel_${name} PUBLIC
      $<BUILD_INTERFACE:${dir}/include> $<INSTALL_INTERFACE:include>)
    target_link_libraries(zel_${name} PUBLIC ${deps})
    # The warnings are the build's own: copied as compile options, so that
    # no installed target names zel_warnings.
    target_compile_options(zel_${name} PRIVATE $<TARGET_PROPERTY:zel_warnings,INTERFACE_COMPILE_OPTIONS>)
    target_compile_features(zel_${name} PUBLIC cxx_std_20)
    # Shared (BUILD_SHARED_LIBS): libzel<name>.so.MAJOR.MINOR is the SONAME,
    # as releases of one minor version keep the same ABI.
    # Installed, each finds the layers below it beside itself ($ORIGIN).
    # Every symbol is visible (no export macro), so no <target>_EXPORTS
    # define: static and shared builds compile the same objects.
    set_target_properties(zel_${name} PROPERTIES VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} INSTALL_RPATH "$ORIGIN" DEFINE_SYMBOL "")
  else()
    add_library(zel_${name} INTERFACE)
    target_include_directories(zel_${name} INTERFACE
      $<BUILD_INTERFACE:${dir}/include> $<INSTALL_INTERFACE:include>)
    target_link_libraries(zel_${name} INTERFACE ${deps})
    target_compile_features(zel_${name} INTERFACE cxx_std_20)
  endif()
  set_target_properties(zel_${name} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME zel${name})
  add_library(zel::${name} ALIAS zel_${name})
  set(ZEL_LAYERS ${ZEL_LAYERS} zel_${name} CACHE INTERNAL "")
endfunction()
