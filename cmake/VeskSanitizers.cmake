# The sanitizers of the whole build, NNG's included (VESK_SANITIZE: address, thread or empty).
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
