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
