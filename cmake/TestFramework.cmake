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
