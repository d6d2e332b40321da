# Installs the public headers, the library, the child library, a CMake package
# (find_package(cmdProcess) gives cmdProcess::cmdProcess, cmdProcess::ktChildChannel and, with the
# tools, cmdProcess::samplechild) and, on Linux, pkg-config files for both libraries.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS cmdProcess EXPORT cmdProcessTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/cmdProcess.h include/cmdp.h include/ktChannelLimits.h include/ktFrameConvention.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(TARGET cmdp-launch)
  # The platform layer looks for its launch gate beside the library, in CMDP_LAUNCHER_INSTALL_DIR
  # and in ../libexec from there.
  install(TARGETS cmdp-launch RUNTIME DESTINATION ${CMDP_LAUNCHER_INSTALL_DIR})
endif()
if(TARGET ktChildChannel)
  install(TARGETS ktChildChannel EXPORT cmdProcessTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES include/ktChildChannel.h include/ktChannelCodes.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

# pkg-config files that find the prefix from where they are (${pcfiledir}), so that an installed
# tree can be moved; absolute install folders can only be written as they are.
if(NOT WIN32)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(CMDP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(CMDP_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(CMDP_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  else()
    file(RELATIVE_PATH up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(CMDP_PC_PREFIX "\${pcfiledir}/${up}")
    set(CMDP_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(CMDP_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/cmdProcess.pc.in ${PROJECT_BINARY_DIR}/cmdProcess.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/cmdProcess.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(TARGET ktChildChannel)
    # A static library: its users link the platform layer's system libraries themselves.
    find_package(Threads REQUIRED)
    get_target_property(childLibs ktChildChannel INTERFACE_LINK_LIBRARIES)
    set(CMDP_PC_CHILD_SYSTEM_LIBS "")
    foreach(lib ${childLibs})
      if(lib STREQUAL "Threads::Threads")
        list(APPEND CMDP_PC_CHILD_SYSTEM_LIBS ${CMAKE_THREAD_LIBS_INIT})
      elseif(lib MATCHES "^[A-Za-z0-9_]+$")
        list(APPEND CMDP_PC_CHILD_SYSTEM_LIBS -l${lib})
      else()
        message(FATAL_ERROR "ktChildChannel.pc: no pkg-config form for the system library '${lib}'")
      endif()
    endforeach()
    list(JOIN CMDP_PC_CHILD_SYSTEM_LIBS " " CMDP_PC_CHILD_SYSTEM_LIBS)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/ktChildChannel.pc.in ${PROJECT_BINARY_DIR}/ktChildChannel.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/ktChildChannel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()
endif()
