# 32-bit ARM, hard-float ABI: Debian's g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BRIMVEX_TARGET_TRIPLET arm-linux-gnueabihf)
set(BRIMVEX_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes on every std::set iterator passed by value that its ABI changed
# in GCC 7.1; nothing here links code built by an older compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
