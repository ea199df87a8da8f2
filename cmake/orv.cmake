# Helpers shared by every module's CMakeLists.txt.

set(ORV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  # Under ThreadSanitizer GCC warns that TSan does not model the fences Asio
  # uses, and its inlining in that build raises null-dereference warnings
  # inside Asio's scheduler; both come from system headers, not our code.
  list(APPEND ORV_WARNINGS -Wno-tsan -Wno-null-dereference)
endif()
if(ORV_WERROR)
  list(APPEND ORV_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> behind a feature macro that clang 16 does
  # not raise although it implements what the header needs.
  list(APPEND ORV_WARNINGS -Wno-macro-redefined -Wno-unused-command-line-argument)
  # clang knows only the plain -Wshadow.
  list(REMOVE_ITEM ORV_WARNINGS -Wshadow=local)
  add_compile_definitions(__cpp_concepts=202002L)
endif()

# Every include is written from the repository root:
#   #include "local-providers/core/error.hpp"
set(ORV_INCLUDE_ROOT "${PROJECT_SOURCE_DIR}")

# Adds every immediate sub-folder of the calling folder that holds a
# CMakeLists.txt, in name order, so that modules can be added without touching
# their parent's list.
function(orv_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# orv_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of one module.
function(orv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${ORV_INCLUDE_ROOT}" "${PROJECT_BINARY_DIR}/generated")
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# orv_executable(NAME SOURCES ... [DEPS ...])
function(orv_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${ORV_INCLUDE_ROOT}" "${PROJECT_BINARY_DIR}/generated")
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# orv_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TSAN] [TIMEOUT seconds])
# A GoogleTest executable whose tests CTest runs one process per test.
# TSAN marks suites that the ThreadSanitizer build runs as well.
add_custom_target(tsan_tests)
function(orv_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  orv_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  # gtest_discover_tests loses every property after a list-valued one, so the
  # labels travel as one label joined with "+"; `ctest -L` matches labels by
  # regular expression, so `-L tsan` still finds "sandbox+tsan".
  # An empty value would swallow the next property name, so LABELS is given
  # only when there are labels.
  list(JOIN labels "+" labels)
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties}
    EXTRA_ARGS --gtest_color=no)
endfunction()

# orv_benchmark(NAME SOURCES ... [DEPS ...])
# A benchmark program: it prints its figures and is never run as a test.
function(orv_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  orv_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# orv_fuzzer(NAME SOURCES ... [DEPS ...] CORPUS dir)
# A libFuzzer target; CI replays its corpus for a few seconds.
add_custom_target(fuzz_targets)
function(orv_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ORV_FUZZ)
    return()
  endif()
  orv_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
  set_property(GLOBAL APPEND PROPERTY ORV_FUZZERS "$<TARGET_FILE:${name}>|${ARG_CORPUS}")
endfunction()
