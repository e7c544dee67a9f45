# Each package is one library. Its public headers are reached as "pkg/name.h"
# through a folder of links made here; its internal headers (internal.h,
# *_internal.h and those listed after INTERNAL) are not: the package's own
# files and tests include them by their bare name ("internal.h").

# velmora_public_headers(TARGET DIR INCLUDE_ROOT INTERNAL...) : links the public
# headers of DIR into a folder of TARGET's own and puts that folder on its
# include path.
function(velmora_public_headers target dir)
  cmake_parse_arguments(A "" "" "INTERNAL" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
  if(rel MATCHES "^\\.\\.")
    return()  # programs under cmd/ have no public headers
  endif()
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${rel})
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  foreach(h IN LISTS headers)
    get_filename_component(n ${h} NAME)
    if(n STREQUAL "internal.h" OR n MATCHES "_internal\\.h$" OR n IN_LIST A_INTERNAL)
      continue()
    endif()
    file(CREATE_LINK ${h} ${root}/${rel}/${n} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# velmora_library(NAME SOURCES... DEPS... INTERNAL...) : a package library named velmora_NAME.
function(velmora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INTERNAL" ${ARGN})
  if(VELMORA_SHARED_LIBS)
    add_library(velmora_${name} SHARED ${A_SOURCES})
  else()
    add_library(velmora_${name} STATIC ${A_SOURCES})
  endif()
  target_link_libraries(velmora_${name} PUBLIC ${A_DEPS})
  velmora_public_headers(velmora_${name} ${CMAKE_CURRENT_SOURCE_DIR} INTERNAL ${A_INTERNAL})
endfunction()

# velmora_testing_library(PKG SOURCES... DEPS...) : the fakes and fixtures in the
# package's testing/ folder, as velmora_PKG_testing. Only tests and benchmarks
# link it; nothing builds it unless they do.
function(velmora_testing_library pkg)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep IN LISTS A_DEPS)
    if(dep MATCHES "^[A-Za-z0-9_]+::" AND NOT TARGET ${dep})
      return()  # a library only tests need is not installed, and no test is built
    endif()
  endforeach()
  if(A_SOURCES)
    add_library(velmora_${pkg}_testing STATIC EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(velmora_${pkg}_testing PUBLIC ${A_DEPS})
    # The package's internal headers by their bare name ("internal.h"), never
    # in place of a system header of the same name (<archive.h>).
    target_compile_options(velmora_${pkg}_testing PRIVATE -iquote ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    add_library(velmora_${pkg}_testing INTERFACE)
    target_link_libraries(velmora_${pkg}_testing INTERFACE ${A_DEPS})
  endif()
  velmora_public_headers(velmora_${pkg}_testing ${CMAKE_CURRENT_SOURCE_DIR}/testing)
endfunction()

# velmora_test(NAME SOURCES... DEPS...) : a GoogleTest program registered with CTest.
# It reaches the internal headers of the package it stands in.
function(velmora_test name)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${A_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name}_test PRIVATE -iquote ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name}_test PRIVATE VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                  VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${A_LABELS}")
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(tsan_tests ${name}_test)
  endif()
endfunction()

include(GoogleTest)

# velmora_fuzz(NAME SOURCES... DEPS... SEEDS DIR) : a libFuzzer program NAME_fuzz in the build's fuzz/
# folder, built only in a VELMORA_FUZZ tree (clang) by the target "fuzz". DIR (beside the sources)
# holds its seed inputs, one file each. The build writes fuzz-targets.txt, a line "NAME SEEDS" per
# program, from which scripts/test runs each one for a bounded time.
function(velmora_fuzz name)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${A_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE ${A_DEPS})
  target_compile_options(${name}_fuzz PRIVATE -iquote ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz ${name}_fuzz)
  set_property(GLOBAL APPEND_STRING PROPERTY VELMORA_FUZZ_LIST "${name} ${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS}\n")
endfunction()
