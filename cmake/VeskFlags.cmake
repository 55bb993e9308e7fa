# Hardening and warnings for the project's own targets (vesk_harden).
set(VESK_WARNINGS -Wall -Wextra -Werror)
set(VESK_HARDENING -fstack-protector-strong -ftrapv)

if(VESK_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VESK_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT VESK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VESK_SANITIZE must be address, thread or empty")
endif()
# GCC's flow analysis sees the sanitizers' instrumentation as uninitialised reads (in
# std::regex, for one), which -Werror would make fatal; plain builds still warn.
if(NOT VESK_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
endif()

# No built file names the folders of this machine: the compiler writes the source and build
# paths (in __FILE__, assertions and debug information) relative to the source and build
# folders, for every target NNG's included. A firmware image then holds no build path.
option(VESK_MAP_PREFIXES "Write source and build paths relative to the project's folders" ON)
if(VESK_MAP_PREFIXES)
    # The musl toolchain's folder holds Zig's C++ headers, whose assertions name themselves.
    set(_vesk_cross_dir "")
    if(VESK_MUSL_DIR)
        get_filename_component(_vesk_cross_dir "${VESK_MUSL_DIR}" DIRECTORY)
    endif()
    foreach(_vesk_dir "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}" "${_vesk_cross_dir}")
        if(_vesk_dir)
            add_compile_options("-ffile-prefix-map=${_vesk_dir}/=")
        endif()
    endforeach()
endif()

function(vesk_harden target)
    target_compile_options(${target} PRIVATE ${VESK_WARNINGS} ${VESK_HARDENING}
        $<$<AND:$<NOT:$<CONFIG:Debug>>,$<STREQUAL:${VESK_SANITIZE},>>:-D_FORTIFY_SOURCE=2>)
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endfunction()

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

# 32-bit MIPS has no 64-bit atomic instructions: std::atomic<uint64_t> then
# calls libatomic, which must be linked explicitly.
include(CheckCXXSourceCompiles)
set(_vesk_atomic_probe "#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> value{0};
int main() { return static_cast<int>(value.fetch_add(1)); }")
check_cxx_source_compiles("${_vesk_atomic_probe}" VESK_ATOMIC64_BUILTIN)
set(VESK_ATOMIC_LIBS "")
if(NOT VESK_ATOMIC64_BUILTIN)
    set(CMAKE_REQUIRED_LIBRARIES atomic)
    check_cxx_source_compiles("${_vesk_atomic_probe}" VESK_ATOMIC64_LIBATOMIC)
    unset(CMAKE_REQUIRED_LIBRARIES)
    if(NOT VESK_ATOMIC64_LIBATOMIC)
        message(FATAL_ERROR "64-bit atomics link neither alone nor with libatomic")
    endif()
    set(VESK_ATOMIC_LIBS atomic)
endif()
