# 32-bit MIPS (o32), little-endian: the target's record layout, with the
# target's 64-bit time_t and off_t. cmake -DCMAKE_TOOLCHAIN_FILE=<this file>
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(VESK_CROSS_TRIPLE mipsel-linux-gnu)
set(VESK_TIME64 ON CACHE BOOL "Build with 64-bit time_t and off_t on a 32-bit target")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
