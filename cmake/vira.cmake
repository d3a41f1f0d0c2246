# Drops from the list named `var` the files written for the other system:
# x_posix.cpp (and x_posix_test.cpp) builds everywhere but on Windows,
# x_windows.cpp (and x_windows_test.cpp) only there.
function(vira_keep_host_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# The standard and third-party headers that most files include, parsed once
# for the whole build instead of once per file: parsing them was about a
# third of the build's compile time. Only headers outside the project, so
# that a change to our own rebuilds no more than it did. One header for the
# libraries and programs, one with GoogleTest and GoogleMock for the tests;
# every target reuses one of the two (a header per target took 96 MB and six
# seconds each). The flags the headers depend on are the same for every
# target: the build's own, fmt's (every package links base, base links fmt).
set(vira_pch_headers <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility> <vector> <fmt/format.h>)
# The tests' own code is compiled at -O1: optimizing their many assertions
# took a third of their compile time, and the code under test keeps the
# build's level.
# Not on Windows, whose Release suites run under Wine as they were measured.
if(WIN32)
  set(vira_test_optimization "")
else()
  set(vira_test_optimization $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endif()

if(VIRA_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/pch_empty.cpp "")
  add_library(vira_pch OBJECT ${CMAKE_BINARY_DIR}/pch_empty.cpp)
  target_link_libraries(vira_pch PRIVATE fmt::fmt)
  target_precompile_headers(vira_pch PRIVATE ${vira_pch_headers})
  if(VIRA_TESTS)
    add_library(vira_test_pch OBJECT ${CMAKE_BINARY_DIR}/pch_empty.cpp)
    target_link_libraries(vira_test_pch PRIVATE fmt::fmt GTest::gtest GTest::gmock)
    target_compile_options(vira_test_pch PRIVATE ${vira_test_optimization})
    target_precompile_headers(vira_test_pch PRIVATE ${vira_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# vira_precompile(<target> [TEST])
function(vira_precompile target)
  if(NOT VIRA_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM vira_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM vira_pch)
  endif()
endfunction()

# vira_package(<name> [DEPS <targets>...])
# Builds src/<name>/*.cpp into the static library vira_<name>, alias vira::<name>.
# Includes are rooted at src/, so code writes #include "base/error.h".
function(vira_package name)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  vira_keep_host_sources(sources)
  if(NOT sources)  # a package still being started
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
  endif()
  add_library(vira_${name} STATIC ${sources})
  add_library(vira::${name} ALIAS vira_${name})
  target_include_directories(vira_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vira_${name} PUBLIC ${arg_DEPS})
  vira_precompile(vira_${name})
endfunction()

# vira_test(<name> [DEPS <targets>...])
# Builds tests/<name>/*.cpp into one GoogleTest binary registered with ctest.
function(vira_test name)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  vira_keep_host_sources(sources)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_test ${sources})
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name}_test PRIVATE ${arg_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name}_test PRIVATE ${vira_test_optimization})
  vira_precompile(${name}_test TEST)
  # Tests that run the real binary find it through this variable.
  target_compile_definitions(${name}_test PRIVATE VIRA_BINARY="$<TARGET_FILE:vira>"
                             VIRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Listing the tests would run each program under the emulator at build
    # time; one ctest entry per program, run under it, reports the same.
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    return()
  endif()
  include(GoogleTest)
  # A sanitizer report fails the test that caused it (UBSan and TSan only
  # print by default, so a run could pass with findings). Children that the
  # tests start, the real binary among them, inherit the setting.
  set(sanitizer_env "")
  if(VIRA_SANITIZE MATCHES "thread")
    set(sanitizer_env ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
  elseif(VIRA_SANITIZE MATCHES "undefined")
    set(sanitizer_env ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1 print_stacktrace=1")
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${sanitizer_env})
endfunction()

# vira_bench(<name> [DEPS <targets>...])
# Builds bench/<name>/*.cpp into the executable bench_<name>. Benchmarks are
# run by hand (each says how); ctest does not run them.
function(vira_bench name)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(bench_${name} ${sources})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(bench_${name} PRIVATE ${arg_DEPS})
  vira_precompile(bench_${name})
endfunction()
