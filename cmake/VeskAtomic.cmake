# VESK_ATOMIC_LIBS: what the library links for its 64-bit atomics. 32-bit MIPS has no
# 64-bit atomic instructions: std::atomic<uint64_t> then calls libatomic, which must be
# linked explicitly.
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
