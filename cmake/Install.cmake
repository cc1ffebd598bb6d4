# What `cmake --install` puts where, by component: the server package takes the server and
# the command-line client, the updater package the updater, the dev package the engine's
# headers, static libraries, CMake package and pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nsengine)
set(NS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nsengine)

# Installed headers keep their "layer/File.h" paths under include/nsengine.
set(NS_ENGINE_TARGETS nsengine)
foreach(layer ${NS_LAYERS})
  if(TARGET ns_${layer})
    list(APPEND NS_ENGINE_TARGETS ns_${layer})
    set_property(TARGET ns_${layer} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
                 $<INSTALL_INTERFACE:${NS_INSTALL_INCLUDEDIR}>)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${layer} DESTINATION ${NS_INSTALL_INCLUDEDIR}
            COMPONENT dev FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()

install(TARGETS ${NS_ENGINE_TARGETS} EXPORT nsengineTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT nsengineTargets NAMESPACE nsengine:: DESTINATION ${NS_INSTALL_CMAKEDIR}
        COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nsengineConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/nsengineConfig.cmake
                              INSTALL_DESTINATION ${NS_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nsengineConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nsengineConfig.cmake
              ${PROJECT_BINARY_DIR}/nsengineConfigVersion.cmake
        DESTINATION ${NS_INSTALL_CMAKEDIR} COMPONENT dev)
file(RELATIVE_PATH NS_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/nsengine.pc.in ${PROJECT_BINARY_DIR}/nsengine.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nsengine.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/architecture.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/nsengine-dev COMPONENT dev)

if(TARGET request-server)
  install(TARGETS request-server ns-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/server.md ${PROJECT_SOURCE_DIR}/docs/deploy.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/request-server COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/request-server.service
          DESTINATION lib/systemd/system COMPONENT server)
  # The example config and the logrotate rule go where the system looks for them, whatever
  # the prefix: install this component with DESTDIR (or through the package).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/request-server.ini
          DESTINATION /etc/request-server COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/request-server.logrotate
          DESTINATION /etc/logrotate.d RENAME request-server
          COMPONENT server)
endif()
if(TARGET lumox-updater)
  install(TARGETS lumox-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/updater.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumox-updater COMPONENT updater)
endif()
