# 32-bit MIPS (o32, MIPS32r2), big-endian, musl, soft-float: the float ABI of many
# big-endian MIPS routers (musl's loader /lib/ld-musl-mips-sf.so.1). Everything,
# musl and the C++ runtime included, is built with -msoft-float.
# cmake -DCMAKE_TOOLCHAIN_FILE=<this file> -C <init cache>
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VESK_CROSS_TRIPLE mips-linux-muslsf)
set(VESK_TIME64 ON CACHE BOOL "Check that time_t and off_t are 64-bit")
include(${CMAKE_CURRENT_LIST_DIR}/musl-cross.cmake)
