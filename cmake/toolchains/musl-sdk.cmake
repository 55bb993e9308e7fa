# An external cross compiler, as a firmware's SDK has it: no Zig, nothing built here.
#   cmake -DCMAKE_TOOLCHAIN_FILE=<this file> -DVESK_CROSS_COMPILE=/sdk/bin/mips-linux-musl- \
#         -DVESK_SYSROOT=/sdk/staging [-DVESK_TIME64=ON] ...
# VESK_CROSS_COMPILE is the tools' common prefix (PREFIXgcc, PREFIXg++, PREFIXar,
# PREFIXranlib, PREFIXstrip), VESK_SYSROOT the target's sysroot with the C library, the Safe
# C Library and, with VESK_PLATFORM=system, the system's own libraries. Both may also come
# from the environment. CMAKE_SYSTEM_PROCESSOR defaults to the prefix's first word. Made for
# musl, whose time_t and off_t are 64-bit; with a glibc or uClibc SDK on a 32-bit target add
# -DVESK_TIME64=ON, which asks for them and stops when the C library cannot give them.
set(CMAKE_SYSTEM_NAME Linux)
set(VESK_CROSS_COMPILE "$ENV{VESK_CROSS_COMPILE}" CACHE STRING "Common prefix of the cross tools, e.g. /sdk/bin/mips-linux-musl-")
set(VESK_SYSROOT "$ENV{VESK_SYSROOT}" CACHE PATH "The target's sysroot")
if(NOT VESK_CROSS_COMPILE OR NOT EXISTS "${VESK_CROSS_COMPILE}gcc" OR NOT IS_DIRECTORY "${VESK_SYSROOT}")
    message(FATAL_ERROR "musl-sdk.cmake needs VESK_CROSS_COMPILE, the prefix of the SDK's tools "
        "('${VESK_CROSS_COMPILE}': ${VESK_CROSS_COMPILE}gcc must exist), and VESK_SYSROOT, its sysroot "
        "('${VESK_SYSROOT}')")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_CROSS_COMPILE VESK_SYSROOT)
if(NOT CMAKE_SYSTEM_PROCESSOR)
    get_filename_component(_vesk_tool_prefix "${VESK_CROSS_COMPILE}" NAME)
    string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${_vesk_tool_prefix}")
endif()

set(CMAKE_C_COMPILER ${VESK_CROSS_COMPILE}gcc)
set(CMAKE_CXX_COMPILER ${VESK_CROSS_COMPILE}g++)
set(CMAKE_AR ${VESK_CROSS_COMPILE}ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VESK_CROSS_COMPILE}ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${VESK_CROSS_COMPILE}strip CACHE FILEPATH "")
set(CMAKE_SYSROOT ${VESK_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${VESK_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VESK_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${VESK_SYSROOT}/usr/lib/pkgconfig:${VESK_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
