# GoogleTest and GoogleMock as the targets GTest::gtest, GTest::gtest_main,
# GTest::gmock and GTest::gmock_main.
#
# Natively they come from the system (libgtest-dev, libgmock-dev). A cross
# build needs them for the target, which Debian ships as sources only: they
# are built here from /usr/src/googletest (package googletest) with the
# target's compiler, without our warning settings and never installed.

set(BRIMVEX_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built for the target in cross builds")

if(CMAKE_CROSSCOMPILING)
  if(NOT EXISTS "${BRIMVEX_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR
      "A cross build with tests needs GoogleTest's sources in "
      "${BRIMVEX_GOOGLETEST_SOURCE_DIR} (Debian package googletest), "
      "or -DBUILD_TESTING=OFF.")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "GoogleTest is built for the tests only" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${BRIMVEX_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest"
                   EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()

include(GoogleTest)

# Registers the tests of the GoogleTest executable `target` with CTest; the
# arguments after it are gtest_discover_tests' own (PROPERTIES, timeouts).
#
# Natively every test is a CTest test of its own, in a process of its own,
# so that a failure names its test and no test leans on another's leftovers.
# Under the emulator a process costs about half a CPU-second before its first
# test (qemu-user translating the loader, the C++ library and the tests'
# registration), which a thousand one-test processes would pay a thousand
# times, and discovery once more at build time: there the executable runs in
# BRIMVEX_EMULATED_SHARDS parts by GoogleTest's own sharding, each a CTest
# test that leaves GoogleTest's report in gtest-reports/, from which
# scripts/test_summary.py counts and names the tests.
set(BRIMVEX_EMULATED_SHARDS 3 CACHE STRING
    "Parts each test executable runs in under the emulator")
set(BRIMVEX_EMULATED_SHARD_TIMEOUT 1500 CACHE STRING
    "Seconds one part of a test executable may take under the emulator")

function(brimvex_gtest target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    gtest_discover_tests(${target} NO_PRETTY_VALUES ${ARGN})
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVERY_TIMEOUT" "PROPERTIES")
  # A part's timeout is its own; the other properties (cost, locks) carry over.
  set(properties "")
  set(skip_value FALSE)
  foreach(item IN LISTS arg_PROPERTIES)
    if(skip_value)
      set(skip_value FALSE)
    elseif(item STREQUAL "TIMEOUT")
      set(skip_value TRUE)
    else()
      list(APPEND properties "${item}")
    endif()
  endforeach()
  set(reports ${CMAKE_BINARY_DIR}/gtest-reports)
  math(EXPR last "${BRIMVEX_EMULATED_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(name "${target}.part${index}of${BRIMVEX_EMULATED_SHARDS}")
    add_test(NAME ${name}
             COMMAND ${target} --gtest_output=xml:${reports}/${name}.xml)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${BRIMVEX_EMULATED_SHARDS};GTEST_SHARD_INDEX=${index}"
      TIMEOUT ${BRIMVEX_EMULATED_SHARD_TIMEOUT}
      ${properties})
  endforeach()
endfunction()
