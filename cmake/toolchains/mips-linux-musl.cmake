# 32-bit MIPS (o32), big-endian, musl: the target itself (musl's time_t and
# off_t are 64-bit). cmake -DCMAKE_TOOLCHAIN_FILE=<this file> -C <init cache>
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VESK_CROSS_TRIPLE mips-linux-musl)
set(VESK_TIME64 ON CACHE BOOL "Check that time_t and off_t are 64-bit")
include(${CMAKE_CURRENT_LIST_DIR}/musl-cross.cmake)
