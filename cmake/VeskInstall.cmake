# Install components:
#   runtime   what a device runs: libveskutils.so.1 and the bundled libnng.so.1, veskctl
#             with its manual page and completion, the licence;
#   devel     what a program is built with: the headers (NNG's too), the development links
#             and static archives, the pkg-config and CMake package files (NNG's too), man3,
#             the examples;
#   standins  in a stand-in build, the stand-ins and their headers, which a firmware image
#             leaves out.
# A firmware image takes `cmake --install BUILD --strip --component runtime` alone; a plain
# `cmake --install BUILD` installs all three.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/common/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT devel)
install(TARGETS veskutils EXPORT veskutilsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(VESK_NNG STREQUAL "bundled")
    # NNG's own rules name their components Library (the library and its CMake package)
    # and Headers: the shared library joins runtime, and devel runs NNG's rules.
    if(BUILD_SHARED_LIBS)
        install(TARGETS nng LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
    endif()
    # (An install of every component runs NNG's rules anyway.)
    install(CODE "
        if(CMAKE_INSTALL_COMPONENT STREQUAL \"devel\")
            foreach(_vesk_nng_component Library Headers)
                set(CMAKE_INSTALL_COMPONENT \${_vesk_nng_component})
                include(\"${nng_BINARY_DIR}/cmake_install.cmake\")
            endforeach()
            set(CMAKE_INSTALL_COMPONENT devel)
        endif()" COMPONENT devel)
endif()

if(VESK_PLATFORM STREQUAL "standins")
    # A stand-in never replaces the system's library of the same name: one
    # already at the destination must carry the stand-ins' mark
    # (platform/standin_mark.c), or the install stops before writing any stand-in.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        set(_vesk_standin_dir "\$ENV{DESTDIR}${CMAKE_INSTALL_LIBDIR}")
    else()
        set(_vesk_standin_dir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
    endif()
    set(_vesk_standin_files "")
    foreach(standin lumivane whorl pardex)
        list(APPEND _vesk_standin_files "$<TARGET_FILE_NAME:${standin}>")
        if(BUILD_SHARED_LIBS)
            list(APPEND _vesk_standin_files "$<TARGET_SONAME_FILE_NAME:${standin}>"
                "$<TARGET_LINKER_FILE_NAME:${standin}>")
        endif()
    endforeach()
    install(CODE "
        foreach(_vesk_file ${_vesk_standin_files})
            set(_vesk_path \"${_vesk_standin_dir}/\${_vesk_file}\")
            if(EXISTS \"\${_vesk_path}\")
                file(STRINGS \"\${_vesk_path}\" _vesk_mark LIMIT_COUNT 1 REGEX \"veskutils platform stand-in\")
                if(NOT _vesk_mark)
                    message(FATAL_ERROR \"\${_vesk_path} is the system's own library, not a stand-in: \"
                        \"not overwritten. Install without the component standins, or build with \"
                        \"-DVESK_PLATFORM=system.\")
                endif()
            endif()
        endforeach()" COMPONENT standins)
    install(FILES
        ${PROJECT_SOURCE_DIR}/platform/lumivane/lumivane.h
        ${PROJECT_SOURCE_DIR}/platform/whorl/whorl.h
        ${PROJECT_SOURCE_DIR}/platform/pardex/pardex.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veskutils/platform COMPONENT standins)
    install(TARGETS lumivane whorl pardex EXPORT veskutilsTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT standins
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT standins
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(EXPORT veskutilsTargets NAMESPACE veskutils:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/veskutils
    COMPONENT devel)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/veskutils-config.cmake.in
    ${PROJECT_BINARY_DIR}/veskutils-config.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/veskutils)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veskutils-config-version.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veskutils-config.cmake ${PROJECT_BINARY_DIR}/veskutils-config-version.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/veskutils COMPONENT devel)

# The .pc file finds its prefix from where it lies, so an install with --prefix
# points its users into that prefix and not to the one chosen at configure time.
file(RELATIVE_PATH VESK_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VESK_PC_UP "${VESK_PC_UP}")
set(VESK_PC_PREFIX "\${pcfiledir}/${VESK_PC_UP}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VESK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")  # not relocatable: the library lies outside the prefix
    set(VESK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
    set(VESK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
# What a static link would add: the private libraries, the C++ runtime that
# the C compiler does not link by itself (the shared one that VESK_CXX_RUNTIME
# asked for included), and libatomic where 64-bit atomics need it.
set(VESK_PC_PRIVATE "")
foreach(lib lumivane whorl pardex safec ${VESK_CXX_RUNTIME_LIBS} ${VESK_ATOMIC_LIBS})
    string(APPEND VESK_PC_PRIVATE " -l${lib}")
endforeach()
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
    if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES)
        string(APPEND VESK_PC_PRIVATE " -l${lib}")
    endif()
endforeach()
string(STRIP "${VESK_PC_PRIVATE}" VESK_PC_PRIVATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/veskutils.pc.in ${PROJECT_BINARY_DIR}/veskutils.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veskutils.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

# The library's manual page (built into the tree, where the tests render it),
# the examples and the licence under the package's documentation.
configure_file(${PROJECT_SOURCE_DIR}/docs/man/libveskutils.3.in ${PROJECT_BINARY_DIR}/man/libveskutils.3 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/libveskutils.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT devel)
install(FILES ${PROJECT_SOURCE_DIR}/examples/client.c ${PROJECT_SOURCE_DIR}/examples/daemon.c
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT devel)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
