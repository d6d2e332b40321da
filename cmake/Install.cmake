# Installs the public header, the library, a CMake package (find_package(cmdProcess) gives
# cmdProcess::cmdProcess) and, on Linux, a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS cmdProcess EXPORT cmdProcessTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/cmdProcess.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET cmdp-launch)
  # The platform layer looks for its launch gate beside the library.
  install(TARGETS cmdp-launch RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET ktChildChannel)
  install(TARGETS ktChildChannel EXPORT cmdProcessTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES include/ktChildChannel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(EXPORT cmdProcessTargets NAMESPACE cmdProcess::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cmdProcess)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/cmdProcessConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmdProcessConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cmdProcess)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmdProcessConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmdProcessConfig.cmake ${PROJECT_BINARY_DIR}/cmdProcessConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/cmdProcess)
if(NOT WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/cmdProcess.pc.in ${PROJECT_BINARY_DIR}/cmdProcess.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/cmdProcess.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
