# vav_add_plugin(<target> SOURCES <src>... [LIBS <lib>...] [OUTPUT_NAME <name>]
#                [OUTPUT_DIRECTORY <dir>])
#
# Builds a plug-in module: a shared object loaded with dlopen that exports
# exactly DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
# DllUnregisterServer. Everything else, including the static libraries linked
# into it (each plug-in carries its own copy of core and the COM runtime), is
# hidden by -fvisibility=hidden and a version script, so two plug-ins with
# clashing internal names never see each other's symbols.
#
# The file is <OUTPUT_NAME>.so (default: the target name, no "lib" prefix) in
# OUTPUT_DIRECTORY (default: ${CMAKE_BINARY_DIR}/plugins).
include_guard(GLOBAL)

set(VAV_PLUGIN_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/vav_plugin.map)
file(CONFIGURE OUTPUT ${VAV_PLUGIN_VERSION_SCRIPT} CONTENT [[
{
  global:
    DllGetClassObject;
    DllCanUnloadNow;
    DllRegisterServer;
    DllUnregisterServer;
  local:
    *;
};
]])

function(vav_add_plugin target)
  set(VAV_PLUGIN_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/vav_plugin.map)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vav_add_plugin(${target}): SOURCES required")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins)
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${VAV_PLUGIN_VERSION_SCRIPT})
  # The version script localises every symbol but the four entry points, also
  # those of static libraries compiled with default visibility; -Bsymbolic keeps
  # the module's own references inside it.
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${VAV_PLUGIN_VERSION_SCRIPT}
    -Wl,--exclude-libs,ALL
    -Wl,-Bsymbolic)
endfunction()
