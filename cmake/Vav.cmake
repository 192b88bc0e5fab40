# Helpers shared by every folder's CMakeLists.txt.

# What a test binary and the shared precompiled header must agree on.
function(vav_gtest_compile_settings target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  # Test code needs no -O3: the libraries under test keep the build's level.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# vav_add_gtest(<target> LABELS <label>... SOURCES <src>... [LIBS <lib>...] [THREADED])
# Builds a GoogleTest binary and registers its cases with CTest under the labels
# (`unit`, `e2e`). THREADED also labels it `threads` so the ThreadSanitizer build
# runs it. Every test target joins the aggregate target named after each label
# (`unit_tests`, `e2e_tests`, `threads_tests`), so a sanitizer build can build
# just what it runs.
function(vav_add_gtest target)
  cmake_parse_arguments(ARG "THREADED" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "vav_add_gtest(${target}): LABELS required (unit or e2e)")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  vav_gtest_compile_settings(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  # One precompiled GoogleTest header for every test binary: a copy per binary
  # took about 86 MB each, over 4 GB a build tree.
  if(NOT TARGET vav_gtest_pch)
    file(WRITE ${PROJECT_BINARY_DIR}/vav_gtest_pch.cpp "// Builds the shared precompiled GoogleTest header.\n")
    # An executable, so that it is compiled exactly as the test binaries are.
    add_executable(vav_gtest_pch ${PROJECT_BINARY_DIR}/vav_gtest_pch.cpp)
    vav_gtest_compile_settings(vav_gtest_pch)
    target_precompile_headers(vav_gtest_pch PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM vav_gtest_pch)
  set(labels ${ARG_LABELS})
  if(ARG_THREADED)
    list(APPEND labels threads)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # gtest_discover_tests flattens a list-valued property, so the labels are
  # set by a script that CTest runs after the discovered tests are defined.
  gtest_discover_tests(${target}
    TEST_LIST ${target}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 120)
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_script}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  foreach(label IN LISTS labels)
    set_property(GLOBAL APPEND PROPERTY VAV_TESTS_${label} ${target})
  endforeach()
endfunction()

function(vav_finish_test_groups)
  foreach(label unit e2e threads)
    get_property(targets GLOBAL PROPERTY VAV_TESTS_${label})
    add_custom_target(${label}_tests)
    if(targets)
      add_dependencies(${label}_tests ${targets})
    endif()
  endforeach()
endfunction()

# vav_fuzzer(<name> LIBS <lib>...): the libFuzzer target fuzz_<name> from
# fuzz_<name>.cpp in the calling folder, built only by clang (the fuzz build of
# tools/fuzz-smoke.sh); seeds/ beside it is replayed by every run.
function(vav_fuzzer name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(fuzz_${name} fuzz_${name}.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/common)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# vav_folder_library(<name> [STATIC|SHARED|INTERFACE] SOURCES ... ) is plain
# add_library; kept out on purpose: each folder names its own targets.

# Adds every direct subfolder of the current folder that has a CMakeLists.txt,
# in name order: each area keeps its tests, benchmark or fuzz target in one.
function(vav_add_area_subdirs)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT dirs)
  foreach(dir IN LISTS dirs)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
