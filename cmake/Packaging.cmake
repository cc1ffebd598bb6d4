# `cpack -G DEB` in the build folder makes one Debian package per component:
# request-server (server, ns-cli, unit, example config), lumox-updater and nsengine-dev.
set(CPACK_PACKAGE_NAME nsengine)
set(CPACK_PACKAGE_VENDOR "Lumox")
set(CPACK_PACKAGE_CONTACT "Lumox maintainers <maintainers@lumox.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lumox request engine, updater and request server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server updater dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision (1.0.0-1): the packages are built from the project, not by Debian's
# tools from a source package of their own.
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NS_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library dependencies of the programs come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME request-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "Reference request server\n Serves logins, business-object calls and files to clients of the\n request engine; with a systemd unit and an example configuration.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME lumox-updater)
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
    "Lumox updater\n Keeps the Lumox client up to date from a request server, then starts it.\n Each user runs it from a client folder of their own (~/.local/share/lumox),\n which the launcher lumox-updater sets up at the first start.")
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/lumox-updater/conffiles)
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME nsengine-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libglib2.0-dev, zlib1g-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Request engine development files\n Headers, static libraries, a CMake package (nsengine::nsengine) and a\n pkg-config file for the request protocol's client engine.")

include(CPack)
