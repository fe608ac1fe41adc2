# Shared part of the toolchain files for Debian's cross compilers. The file
# that includes this one sets CMAKE_SYSTEM_PROCESSOR, BRIMVEX_TARGET_TRIPLET
# (the GNU triplet, which names the compilers and the target's root under
# /usr) and BRIMVEX_QEMU (qemu-user's program for the target).
#
# Programs built here run on this machine under qemu-user: CMake prepends
# CMAKE_CROSSCOMPILING_EMULATOR to every test command and to test discovery,
# and -L points qemu at the target's loader and libraries, which Debian's
# cross packages put under /usr/<triplet> rather than at /lib.

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${BRIMVEX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BRIMVEX_TARGET_TRIPLET}-g++)

# Libraries, headers and CMake packages only from the target's root: the
# host's GoogleTest or libc must never end up in a target program. Programs
# (gzip, qemu, dpkg-deb) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${BRIMVEX_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without qemu the programs still build (for packages), but nothing runs.
find_program(BRIMVEX_QEMU_PROGRAM ${BRIMVEX_QEMU})
if(BRIMVEX_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${BRIMVEX_QEMU_PROGRAM} -L /usr/${BRIMVEX_TARGET_TRIPLET})
endif()
