# 32-bit MIPS (o32), big-endian: the target's architecture itself, with the
# target's 64-bit time_t and off_t. Debian no longer packages safeclib or
# GoogleTest for it: scripts/build-cross-deps builds both from source into a
# prefix (VESK_CROSS_DEPS_PREFIX) over the cross toolchain's own glibc in
# /usr/mips-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VESK_CROSS_TRIPLE mips-linux-gnu)
set(VESK_TIME64 ON CACHE BOOL "Build with 64-bit time_t and off_t on a 32-bit target")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
