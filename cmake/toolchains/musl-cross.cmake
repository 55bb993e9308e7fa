# Shared part of the musl cross toolchains (the target's C library). The
# including file sets VESK_CROSS_TRIPLE first; its qemu and the Debian cross
# tools that link it come from the triple table (cmake/toolchains/triples).
#
# scripts/build-cross-deps builds everything into VESK_MUSL_DIR (given by the
# initial cache that scripts/install-cross-deps writes): musl in sysroot/, the
# compiler wrappers in bin/ (scripts/musl-cc: Zig's clang to compile, GNU ld
# through Debian's MIPS cross driver to link), the Safe C Library and
# GoogleTest in prefix/. Programs run under qemu-user with musl's loader from
# the sysroot, passed by environment so that the programs a test starts (death
# tests re-execute themselves, through binfmt_misc) find it too.
set(CMAKE_SYSTEM_NAME Linux)
include(${CMAKE_CURRENT_LIST_DIR}/../VeskTriples.cmake)
vesk_triple(${VESK_CROSS_TRIPLE} _vesk_triple)
set(VESK_CROSS_QEMU ${_vesk_triple_QEMU})
set(VESK_MUSL_DIR "$ENV{VESK_MUSL_DIR}" CACHE PATH
    "Folder of the musl toolchain built by scripts/build-cross-deps (bin, sysroot, runtime, prefix)")
if(NOT VESK_MUSL_DIR OR NOT EXISTS "${VESK_MUSL_DIR}/bin/cc")
    message(FATAL_ERROR "VESK_MUSL_DIR ('${VESK_MUSL_DIR}') holds no musl toolchain: "
        "run scripts/install-cross-deps DIR ${VESK_CROSS_TRIPLE} and configure with -C DIR/${VESK_CROSS_TRIPLE}-init.cmake")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_MUSL_DIR VESK_CROSS_TRIPLE VESK_CROSS_QEMU)

string(REGEX REPLACE "^g\\+\\+-" "" _vesk_binutils ${_vesk_triple_COMPILER})
set(CMAKE_C_COMPILER ${VESK_MUSL_DIR}/bin/cc)
set(CMAKE_CXX_COMPILER ${VESK_MUSL_DIR}/bin/c++)
set(CMAKE_AR /usr/bin/${_vesk_binutils}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_vesk_binutils}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${_vesk_binutils}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${VESK_MUSL_DIR}/prefix ${VESK_MUSL_DIR}/sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${VESK_MUSL_DIR}/prefix/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# The guest never sees the caller's LD_LIBRARY_PATH: musl's loader would take the host's
# libraries named there and fail on the foreign ELF.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env -u LD_LIBRARY_PATH QEMU_LD_PREFIX=${VESK_MUSL_DIR}/sysroot
    /usr/bin/${VESK_CROSS_QEMU})
