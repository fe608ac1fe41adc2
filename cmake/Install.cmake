# Where the programs go on a board, with which modes, and their manual pages.
#
# Both programs go to the binary directory under the prefix: /usr/bin in the
# Debian package, /usr/local/bin for a manual `cmake --install` with the
# default prefix. They are commands that users of the board run by name:
#   flasher   runs as its caller, who needs read and write access to
#             /dev/i2c-1 (root, or a member of the access group): 0755.
#   launcher  set-user-ID root, so that the board's command-line script runs
#             as root; executable by root and the access group only, and
#             never writable but by root: 4750 root:<access group>.
# CMake can set modes but not a group; the package's postinst hands the
# launcher to the group with dpkg-statoverride, and the README shows the
# same for a manual install. Until then it stays 4750 root:root, which lets
# no one but root run it.

include(GNUInstallDirs)

# The group whose members may run the launcher: the one that owns the I2C
# bus devices, which the launcher also grants to a superuser caller.
if(DEFINED LAUNCHER_GROUP)
  set(BRIMVEX_ACCESS_GROUP "${LAUNCHER_GROUP}")
else()
  set(BRIMVEX_ACCESS_GROUP i2c)
endif()

if(TARGET flasher)
  install(TARGETS flasher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET launcher)
  get_target_property(BRIMVEX_LAUNCHER_NAME launcher OUTPUT_NAME)
  if(NOT BRIMVEX_LAUNCHER_NAME)
    set(BRIMVEX_LAUNCHER_NAME launcher)
  endif()
  install(TARGETS launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE SETUID)
  # A manual install leaves the group to the administrator (see above).
  string(CONFIGURE [[
    if("$ENV{DESTDIR}" STREQUAL "")
      set(_launcher "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/@BRIMVEX_LAUNCHER_NAME@")
      message(STATUS "${_launcher} is set-user-ID root, mode 4750, group root: only root "
                     "can run it until it is given to the access group: "
                     "chgrp @BRIMVEX_ACCESS_GROUP@ ${_launcher} && chmod 4750 ${_launcher}")
    endif()
  ]] _launcher_note @ONLY)
  install(CODE "${_launcher_note}")
endif()

# Manual pages, compressed as Debian installs them; only for programs that
# are built.
find_program(BRIMVEX_GZIP gzip REQUIRED)
set(_pages "")
if(TARGET flasher)
  list(APPEND _pages flasher.1)
endif()
if(TARGET launcher)
  list(APPEND _pages launcher.8)
endif()
set(_compressed "")
foreach(page IN LISTS _pages)
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" _section "${page}")
  set(_out "${CMAKE_BINARY_DIR}/man/${page}.gz")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/man/${page}" "${CMAKE_BINARY_DIR}/man/${page}"
    # -n: no name or time stamp inside, so that packages are reproducible.
    COMMAND ${BRIMVEX_GZIP} -9 -n -f "${CMAKE_BINARY_DIR}/man/${page}"
    DEPENDS "${CMAKE_SOURCE_DIR}/man/${page}"
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND _compressed "${_out}")
  install(FILES "${_out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${_section}")
endforeach()
add_custom_target(manpages ALL DEPENDS ${_compressed})
