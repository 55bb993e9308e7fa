# Install: headers, the library, the stand-ins, pkg-config and CMake package files.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/common/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/platform/lumivane/lumivane.h
    ${PROJECT_SOURCE_DIR}/platform/whorl/whorl.h
    ${PROJECT_SOURCE_DIR}/platform/pardex/pardex.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veskutils/platform)
install(TARGETS veskutils lumivane whorl pardex EXPORT veskutilsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT veskutilsTargets NAMESPACE veskutils:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/veskutils)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/veskutils-config.cmake.in
    ${PROJECT_BINARY_DIR}/veskutils-config.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/veskutils)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veskutils-config-version.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veskutils-config.cmake ${PROJECT_BINARY_DIR}/veskutils-config-version.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/veskutils)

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
configure_file(${PROJECT_SOURCE_DIR}/cmake/veskutils.pc.in ${PROJECT_BINARY_DIR}/veskutils.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veskutils.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The library's manual page (built into the tree, where the tests render it),
# the examples and the licence under the package's documentation.
configure_file(${PROJECT_SOURCE_DIR}/docs/man/libveskutils.3.in ${PROJECT_BINARY_DIR}/man/libveskutils.3 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/libveskutils.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/examples/client.c ${PROJECT_SOURCE_DIR}/examples/daemon.c
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
