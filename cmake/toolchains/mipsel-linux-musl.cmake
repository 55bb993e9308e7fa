# 32-bit MIPS (o32), little-endian, musl: the target's C library and record
# layout in the other byte order. cmake -DCMAKE_TOOLCHAIN_FILE=<this file> -C <init cache>
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(VESK_CROSS_TRIPLE mipsel-linux-musl)
set(VESK_TIME64 ON CACHE BOOL "Check that time_t and off_t are 64-bit")
include(${CMAKE_CURRENT_LIST_DIR}/musl-cross.cmake)
