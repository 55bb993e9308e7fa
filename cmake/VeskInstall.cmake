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

configure_file(${PROJECT_SOURCE_DIR}/cmake/veskutils.pc.in ${PROJECT_BINARY_DIR}/veskutils.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veskutils.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
