# The Debian package of the board tools, built by CPack for the target of
# this build (armhf, arm64, or the build machine's own architecture):
#   cpack --preset armhf        (or: cd build/armhf && cpack -G DEB)
# Its files are the install rules of cmake/Install.cmake under /usr.

# Debian's name for the target's architecture, from the compiler's triplet.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE _triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_triplet MATCHES "^arm.*-linux-gnueabihf$")
  set(_deb_arch armhf)
elseif(_triplet MATCHES "^aarch64-.*linux-gnu$")
  set(_deb_arch arm64)
elseif(_triplet MATCHES "^x86_64-.*linux-gnu$")
  set(_deb_arch amd64)
else()
  message(WARNING "no Debian architecture known for ${_triplet}; packages will say 'unknown'")
  set(_deb_arch unknown)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimvex-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brimvex")
set(CPACK_PACKAGE_DESCRIPTION
    "flasher replaces the firmware of the add-on board's STM32 microcontroller\n"
    "over I2C (/dev/i2c-1) through the chip's system bootloader.")
if(TARGET launcher)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "firmware flasher and command-line launcher for the Brimvex add-on board")
  list(APPEND CPACK_PACKAGE_DESCRIPTION
       "\nlauncher is the set-user-ID entry point of the board's command-line tool.")
else()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware flasher for the Brimvex add-on board")
endif()
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(BRIMVEX_PACKAGE_MAINTAINER "Brimvex board tools maintainers <tools@brimvex.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRIMVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# DESTDIR staging, so that install code can tell a package from a live system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg-shlibdeps cannot work out a cross build's libraries (the target's
# libc is not a dpkg package here), so the dependencies are declared. The
# package test checks them against what the programs load and import:
# glibc 2.34 is the newest symbol version they use (__libc_start_main); the
# flasher's report (nlohmann-json: strings and exceptions) needs libstdc++
# (GLIBCXX_3.4.29, GCC 11) and libgcc_s for unwinding, which 32-bit ARM code
# needs anyway for its personality routines (GCC_3.5).
set(_depends "libc6 (>= 2.34)" "libstdc++6 (>= 11)")
if(_deb_arch STREQUAL "armhf")
  list(APPEND _depends "libgcc-s1 (>= 3.5)")
else()
  list(APPEND _depends "libgcc-s1 (>= 3.0)")
endif()
if(TARGET launcher)
  # The launcher replaces itself with /usr/bin/python3; its postinst makes
  # the access group with addgroup.
  list(APPEND _depends python3 adduser)
  configure_file(cmake/deb/postinst.in deb/postinst @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  configure_file(cmake/deb/postrm.in deb/postrm @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${CMAKE_BINARY_DIR}/deb/postinst;${CMAKE_BINARY_DIR}/deb/postrm")
endif()
list(JOIN _depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

# What Debian asks of every package beside its programs: the changelog
# (compressed, as the package is native), the copyright file, and the
# launcher's answer to lintian's set-user-ID warnings, which says why.
set(_doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME}")
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/deb/changelog.gz"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/cmake/deb/changelog"
                                   "${CMAKE_BINARY_DIR}/deb/changelog"
  # -n: no name or time stamp inside, so that packages are reproducible.
  COMMAND ${BRIMVEX_GZIP} -9 -n -f "${CMAKE_BINARY_DIR}/deb/changelog"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/deb/changelog"
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/deb/changelog.gz")
install(FILES "${CMAKE_BINARY_DIR}/deb/changelog.gz" cmake/deb/copyright DESTINATION "${_doc_dir}")
if(TARGET launcher)
  configure_file(cmake/deb/lintian-overrides.in deb/lintian-overrides @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/deb/lintian-overrides"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
          RENAME "${CPACK_PACKAGE_NAME}")
endif()

include(CPack)
