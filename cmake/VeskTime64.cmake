# 64-bit time_t and off_t everywhere, the libraries' own headers included, so
# that no record or call mixes the two widths; the check makes a C library
# that ignores the request fail here rather than in a test.
if(VESK_TIME64)
    add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
    include(CheckTypeSize)
    set(CMAKE_REQUIRED_DEFINITIONS -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64)
    set(CMAKE_EXTRA_INCLUDE_FILES time.h)
    check_type_size(time_t VESK_SIZEOF_TIME_T LANGUAGE C)
    unset(CMAKE_EXTRA_INCLUDE_FILES)
    unset(CMAKE_REQUIRED_DEFINITIONS)
    if(NOT VESK_SIZEOF_TIME_T EQUAL 8)
        message(FATAL_ERROR "VESK_TIME64: time_t is ${VESK_SIZEOF_TIME_T} bytes, not 8")
    endif()
endif()
