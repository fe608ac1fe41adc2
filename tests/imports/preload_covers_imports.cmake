# Checks that the virtual board's preload library defines every call through
# which PROGRAM can reach the I2C bus, pause or read the clock its pauses are
# timed on: each open, close, read, write, ioctl, tcflush, sleep and
# clock_gettime symbol that PROGRAM imports, in whatever variant the target's
# C library gives it (open64 and fstat64 with 64-bit file offsets, __read_chk
# with fortified calls, __nanosleep64, __clock_nanosleep_time64,
# __clock_gettime64 or __ioctl_time64 with 64-bit time on 32-bit ARM). A call
# the library does not define would reach the real device and the real clock
# in the end-to-end tests, the demo and the benchmark.
#
#   cmake -DNM=<nm for the target> -DPROGRAM=<executable> -DPRELOAD=<library>
#         -P preload_covers_imports.cmake

cmake_minimum_required(VERSION 3.25)

foreach(variable NM PROGRAM PRELOAD)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

# The dynamic symbols of `file` that nm lists with `option`, without versions.
function(dynamic_symbols file option result)
  execute_process(COMMAND "${NM}" -D ${option} "${file}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${option} ${file} failed: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F ]* [A-Za-z] ([^@ ]+)")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${result} "${names}" PARENT_SCOPE)
endfunction()

dynamic_symbols("${PROGRAM}" --undefined-only imported)
dynamic_symbols("${PRELOAD}" --defined-only defined)
if(NOT imported)
  message(FATAL_ERROR "${PROGRAM} imports no symbol; is it a dynamic executable?")
endif()

set(bus_or_clock
    "^_*(open|openat|close|read|readv|pread|write|writev|pwrite|ioctl|tcflush|nanosleep|clock_nanosleep|usleep|sleep|clock_gettime)(64)?(_2|_chk|_time64)?$")
set(used "")
set(missing "")
foreach(name IN LISTS imported)
  if(name MATCHES "${bus_or_clock}")
    list(APPEND used "${name}")
    if(NOT name IN_LIST defined)
      list(APPEND missing "${name}")
    endif()
  endif()
endforeach()

# Without these the program could not talk to the bus at all: the listing
# was not understood.
foreach(essential open read write)
  if(NOT used MATCHES "(^|;)_*${essential}")
    message(FATAL_ERROR "no ${essential} call found among the imports of ${PROGRAM}: ${imported}")
  endif()
endforeach()

if(missing)
  message(FATAL_ERROR
    "${PROGRAM} imports ${missing}, which ${PRELOAD} does not define; "
    "those calls would bypass the virtual board")
endif()
message(STATUS "the preload library defines all of: ${used}")
