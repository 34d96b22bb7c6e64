# Installation and the Debian package for the unit (armhf, from the armhf
# preset) or for this machine. Layout under /usr:
#   bin/velko-host, bin/meter-sim
#   lib/velko/libsmdhost.so         the host stand-in velko-host and the plug-in link
#   lib/velko/plugins/libvelko.so   the plug-in; velko-host finds it from bin/
#   share/doc/velko/README.md, share/doc/velko/examples/site.json
# The rpaths are relative, so the tree also works unpacked elsewhere.

set(VELKO_PLUGIN_DIR lib/velko/plugins)
set(VELKO_LIB_DIR lib/velko)

set_target_properties(smdhost PROPERTIES INSTALL_RPATH "")
set_target_properties(velko PROPERTIES INSTALL_RPATH "$ORIGIN/..")
install(TARGETS smdhost LIBRARY DESTINATION ${VELKO_LIB_DIR})
install(TARGETS velko LIBRARY DESTINATION ${VELKO_PLUGIN_DIR})
if(TARGET velko-host)
    set_target_properties(velko-host meter-sim PROPERTIES INSTALL_RPATH "$ORIGIN/../${VELKO_LIB_DIR}")
    install(TARGETS velko-host meter-sim RUNTIME DESTINATION bin)
endif()
install(FILES README.md DESTINATION share/doc/velko)
install(FILES tools/examples/site.json DESTINATION share/doc/velko/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velko)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velko developers <velko@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "three-phase meter driver plug-in with its runner and simulated meter")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "libvelko.so polls a three-phase electrical meter over Modbus-RTU for the\n\
site-monitoring host. velko-host runs it against a real or simulated meter and\n\
keeps the history in SQLite; meter-sim is the simulated meter.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_STRIP_FILES ON)
# dpkg --print-architecture names the build machine, not the target.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libsmdhost.so is ours and ships in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
include(CPack)
