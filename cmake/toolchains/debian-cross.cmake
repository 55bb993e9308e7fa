# Shared part of the Debian cross toolchains. The including file sets
# VESK_CROSS_TRIPLE first; this one picks the triple's cross compiler and qemu
# from the triple table (cmake/toolchains/triples), finds the triple's libraries
# and runs target programs under qemu-user, so that CTest runs the suite as on
# the target.
#
# Libraries come from one of three places:
# - the multiarch packages in /usr/lib/<triple> (libsafec-dev:ARCH,
#   libgtest-dev:ARCH): the default;
# - VESK_CROSS_SYSROOT: the same packages unpacked there with dpkg -x, for a
#   host whose libc6 is newer than any libc6:ARCH the archive still has;
# - VESK_CROSS_DEPS_PREFIX: libraries built from source (scripts/build-cross-deps)
#   for a triple that Debian no longer packages.
set(CMAKE_SYSTEM_NAME Linux)
include(${CMAKE_CURRENT_LIST_DIR}/../VeskTriples.cmake)
vesk_triple(${VESK_CROSS_TRIPLE} _vesk_triple)
set(VESK_CROSS_QEMU ${_vesk_triple_QEMU})
string(REGEX REPLACE "^g\\+\\+-" "" _vesk_tools ${_vesk_triple_COMPILER})
set(CMAKE_C_COMPILER ${_vesk_tools}-gcc)
set(CMAKE_CXX_COMPILER ${_vesk_tools}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VESK_CROSS_TRIPLE})

# try_compile projects read this file again and must see the same sysroot.
set(VESK_CROSS_SYSROOT "$ENV{VESK_CROSS_SYSROOT}" CACHE PATH
    "Folder with the target's packages unpacked, instead of the multiarch install")
set(VESK_CROSS_DEPS_PREFIX "$ENV{VESK_CROSS_DEPS_PREFIX}" CACHE PATH
    "Prefix of the libraries built from source for a triple that Debian no longer packages")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_CROSS_DEPS_PREFIX VESK_CROSS_SYSROOT VESK_CROSS_TRIPLE VESK_CROSS_QEMU)

# The guest never sees the caller's LD_LIBRARY_PATH: its loader would try the host's
# libraries named there (musl's takes them and fails on the foreign ELF).
set(VESK_GUEST_ENV -u LD_LIBRARY_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
if(VESK_CROSS_DEPS_PREFIX)
    # Libraries built from source into a prefix of the build tree, over the
    # cross toolchain's libc; the programs find the prefix's libraries through
    # their build RPATH and the loader under qemu's -L.
    set(CMAKE_FIND_ROOT_PATH ${VESK_CROSS_DEPS_PREFIX})
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
    set(ENV{PKG_CONFIG_LIBDIR} "${VESK_CROSS_DEPS_PREFIX}/lib/pkgconfig")
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${VESK_GUEST_ENV} QEMU_LD_PREFIX=/usr/${VESK_CROSS_TRIPLE}
        /usr/bin/${VESK_CROSS_QEMU})
elseif(VESK_CROSS_SYSROOT)
    # Only the sysroot: a library that is not there must not come from the host.
    set(CMAKE_FIND_ROOT_PATH ${VESK_CROSS_SYSROOT})
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VESK_CROSS_SYSROOT})
    set(ENV{PKG_CONFIG_LIBDIR} "${VESK_CROSS_SYSROOT}/usr/lib/${VESK_CROSS_TRIPLE}/pkgconfig:${VESK_CROSS_SYSROOT}/usr/share/pkgconfig")
    # The unpacked libraries' own dependencies are found at link time through this.
    set(_vesk_libdirs "${VESK_CROSS_SYSROOT}/usr/lib/${VESK_CROSS_TRIPLE}:${VESK_CROSS_SYSROOT}/lib/${VESK_CROSS_TRIPLE}")
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_vesk_libdirs}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_vesk_libdirs}")
    # Loader, libc and libstdc++ all from the sysroot: never mix them with the
    # cross toolchain's own copies, which crashes threaded programs. The
    # prefix goes by environment, not -L, so that the programs a test starts
    # (death tests re-execute themselves, through binfmt_misc) get it too.
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${VESK_GUEST_ENV} QEMU_LD_PREFIX=${VESK_CROSS_SYSROOT}
        /usr/bin/${VESK_CROSS_QEMU})
else()
    # Without this pkg-config hands back the host's libraries.
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VESK_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
    unset(ENV{PKG_CONFIG_PATH})
    # No prefix: the multiarch loader and libc are where the binaries look for them.
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${VESK_GUEST_ENV} /usr/bin/${VESK_CROSS_QEMU})
endif()
