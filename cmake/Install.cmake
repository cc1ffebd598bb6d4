# What `cmake --install` puts where, by component: the server package takes the server and
# the command-line client, the updater package the updater, the dev package the engine's
# headers, static libraries, CMake package and pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${PROJECT_SOURCE_DIR}/cmake/ManPages.cmake)

# Where a system keeps architecture-dependent libraries: Debian's multiarch folder
# (lib/x86_64-linux-gnu) where the compiler names one, whatever the prefix, so that the
# static libraries and nsengine.pc sit where pkg-config and CMake look for this
# architecture.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(NS_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(NS_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()

set(NS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nsengine)
set(NS_INSTALL_CMAKEDIR ${NS_INSTALL_LIBDIR}/cmake/nsengine)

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
        ARCHIVE DESTINATION ${NS_INSTALL_LIBDIR} COMPONENT dev)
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
file(RELATIVE_PATH NS_PC_UP /prefix/${NS_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/nsengine.pc.in ${PROJECT_BINARY_DIR}/nsengine.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nsengine.pc
        DESTINATION ${NS_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/architecture.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/nsengine-dev COMPONENT dev)

# Every package's copyright file, changelog and lintian overrides, where Debian wants them.
set(NS_DEB_RELEASE 1)
function(ns_package_documents package component)
  set(NS_DEB_PACKAGE ${package})
  set(NS_DEB_VERSION ${PROJECT_VERSION}-${NS_DEB_RELEASE})
  set(changelog ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${changelog} @ONLY)
  execute_process(COMMAND gzip -9nf ${changelog})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  set(overrides ${PROJECT_BINARY_DIR}/debian/${package}/lintian-overrides)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/lintian/overrides.in ${overrides} @ONLY)
  install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${package} COMPONENT ${component})
endfunction()
ns_package_documents(nsengine-dev dev)

if(TARGET request-server)
  install(TARGETS request-server ns-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT server)
  ns_man_page(request-server server)
  ns_man_page(ns-cli server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/ns-cli
                ${PROJECT_SOURCE_DIR}/packaging/completion/request-server
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/server.md ${PROJECT_SOURCE_DIR}/docs/deploy.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/request-server COMPONENT server)
  ns_package_documents(request-server server)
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
  # The updater reads CliConfig.ini and writes lumox.exe beside itself, so it cannot run from
  # a system folder: the program goes to lib/lumox, and bin/lumox-updater is a launcher that
  # runs a copy of it in the user's own client folder (lumox-updater(1), docs/updater.md).
  # The configuration new client folders start with goes to /etc, as the server's does.
  install(TARGETS lumox-updater RUNTIME DESTINATION lib/lumox COMPONENT updater)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/lumox-updater.sh
          DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME lumox-updater COMPONENT updater)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/CliConfig.ini DESTINATION /etc/lumox
          COMPONENT updater)
  ns_man_page(lumox-updater updater)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/updater.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumox-updater COMPONENT updater)
  ns_package_documents(lumox-updater updater)
endif()
