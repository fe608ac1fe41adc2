# 64-bit ARM: Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BRIMVEX_TARGET_TRIPLET aarch64-linux-gnu)
set(BRIMVEX_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
