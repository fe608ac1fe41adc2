# Warnings, hardening and sanitizers, as interface targets that each of our
# own targets links; third-party code (GoogleTest) is left alone.

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wcast-qual -Wformat=2 -Wundef -Wold-style-cast
  -Werror)

# Hardening for the shipped programs: stack protector, fortified libc calls,
# position-independent executable, full RELRO.
add_library(project_hardening INTERFACE)
target_compile_options(project_hardening INTERFACE -fstack-protector-strong)
target_link_options(project_hardening INTERFACE -pie LINKER:-z,relro,-z,now)
if(NOT BRIMVEX_SANITIZE)
  # Fortified calls need optimisation and hide accesses from the sanitizers.
  target_compile_options(project_hardening INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
endif()

# 64-bit file offsets on 32-bit ARM too, so an image size is measured exactly.
add_compile_definitions(_FILE_OFFSET_BITS=64)

if(BRIMVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
