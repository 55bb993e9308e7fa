# How the C++ runtime is linked into the library, veskctl and every other C++ program of the
# build (VESK_CXX_RUNTIME):
#   empty   as the compiler does by itself. GCC and Clang load a shared runtime
#           (libstdc++.so.6, or libc++.so.1 with -stdlib=libc++); the musl triples' compiler
#           (scripts/musl-cc) links Zig's libc++, libc++abi and libunwind into each, hidden.
#   static  linked into each (-static-libstdc++), hidden there, so that the target needs no
#           C++ runtime library; every program and library pays for it once more.
#   shared  one runtime library that they all load, as a firmware with its own C++ runtime
#           package wants: libstdc++.so.6 with libstdc++, libc++.so.1 (-lc++) with libc++.
#           The musl triples take the libc++.so.1 that scripts/build-cross-deps builds into
#           their sysroot (for mips-linux-musl always, for the others with
#           VESK_SHARED_CXX_RUNTIME=1); a firmware SDK's libc++ takes its own.
# Only C++ links get the flag: NNG and the C programs stay as they are.
set(VESK_CXX_RUNTIME "" CACHE STRING
    "How the C++ runtime is linked: empty (the compiler's default), static or shared")
set_property(CACHE VESK_CXX_RUNTIME PROPERTY STRINGS "" static shared)
set(VESK_CXX_RUNTIME_LIBS "")

if(VESK_CXX_RUNTIME STREQUAL "static")
    add_link_options($<$<LINK_LANGUAGE:CXX>:-static-libstdc++>)
elseif(VESK_CXX_RUNTIME STREQUAL "shared")
    include(CheckCXXSourceCompiles)
    check_cxx_source_compiles("#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() { return 0; }" VESK_CXX_IS_LIBCXX)
    if(VESK_CXX_IS_LIBCXX)
        # A driver that links libc++ shared by itself takes the second -lc++ as the same library.
        set(VESK_CXX_RUNTIME_LIBS c++)
        set(CMAKE_REQUIRED_LIBRARIES c++)
        check_cxx_source_compiles("#include <string>
int main(int argc, char** argv) { return static_cast<int>(std::string(argv[0]).size()) + argc; }"
            VESK_CXX_SHARED_LIBCXX_LINKS)
        unset(CMAKE_REQUIRED_LIBRARIES)
        if(NOT VESK_CXX_SHARED_LIBCXX_LINKS)
            message(FATAL_ERROR "VESK_CXX_RUNTIME=shared: the compiler uses libc++, but a program "
                "does not link with -lc++; the target's sysroot needs libc++.so (for the musl "
                "triples: VESK_SHARED_CXX_RUNTIME=1 scripts/install-cross-deps DIR TRIPLE builds it)")
        endif()
        # At the end of every C++ link, after the objects that need it (with --as-needed a
        # library named before them would be dropped).
        string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lc++")
    endif()
    # libstdc++: shared is what GCC and Clang do by themselves.
elseif(NOT VESK_CXX_RUNTIME STREQUAL "")
    message(FATAL_ERROR "VESK_CXX_RUNTIME must be static, shared or empty, not '${VESK_CXX_RUNTIME}'")
endif()
