# Installation and the Debian package for the unit (armhf, from the armhf
# preset) or for this machine. Layout under /usr:
#   bin/velko-host, bin/meter-sim
#   lib/velko/libsmdhost.so         the host stand-in velko-host and the plug-in link
#   lib/velko/plugins/libvelko.so   the plug-in; velko-host finds it from bin/
#   share/doc/velko/README.md, copyright, changelog.gz, examples/site.json
#   share/man/man1/velko-host.1.gz
# and for the service: /lib/systemd/system/velko-host.service, the site file
# /etc/velko/site.json (a conffile) and the state directory /var/lib/velko.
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
install(FILES tools/examples/site.json DESTINATION share/doc/velko/examples)

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/tools/examples/site.json
             ${pkg_src}/changelog.in)

# The unit's site file: the example, with the history in the state directory.
file(READ ${PROJECT_SOURCE_DIR}/tools/examples/site.json example)
string(REPLACE "\"history\": \"velko-history.db\"" "\"history\": \"/var/lib/velko/history.db\""
       unit_site "${example}")
if(unit_site STREQUAL example)
    message(FATAL_ERROR "tools/examples/site.json: no \"history\": \"velko-history.db\" to point at /var/lib/velko")
endif()
file(WRITE ${pkg_out}/site.json "${unit_site}")
file(WRITE ${pkg_out}/conffiles "/etc/velko/site.json\n")

# The packaged README: what a unit needs, without the sections on the source
# tree (demo, tests, building, layout) and with the installed paths.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
set(readme_kept "")
set(rest "${readme}")
set(first TRUE)
while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n## " next)
    if(next EQUAL -1)
        set(section "${rest}")
        set(rest "")
    else()
        math(EXPR after "${next} + 1")
        string(SUBSTRING "${rest}" 0 ${after} section)
        string(SUBSTRING "${rest}" ${after} -1 rest)
    endif()
    if(first OR section MATCHES "^## (Run it as a service|Point it at a real meter|Read the history|Poke the simulator)")
        string(APPEND readme_kept "${section}")
    endif()
    set(first FALSE)
endwhile()
string(REPLACE "build/native/velko-host" "velko-host" readme_kept "${readme_kept}")
string(REPLACE "build/native/meter-sim" "meter-sim" readme_kept "${readme_kept}")
string(REPLACE "tools/examples/site.json" "/usr/share/doc/velko/examples/site.json" readme_kept
       "${readme_kept}")
file(WRITE ${pkg_out}/README.md "${readme_kept}")
install(FILES ${pkg_out}/README.md DESTINATION share/doc/velko)

# Debian wants the changelog and manual page compressed, reproducibly (-n).
configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${pkg_out}/changelog.gz
                   COMMAND ${GZIP} -9nc ${pkg_out}/changelog > ${pkg_out}/changelog.gz
                   DEPENDS ${pkg_out}/changelog)
add_custom_command(OUTPUT ${pkg_out}/velko-host.1.gz
                   COMMAND ${GZIP} -9nc ${pkg_src}/velko-host.1 > ${pkg_out}/velko-host.1.gz
                   DEPENDS ${pkg_src}/velko-host.1)
add_custom_target(velko_package_docs ALL DEPENDS ${pkg_out}/changelog.gz ${pkg_out}/velko-host.1.gz)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz DESTINATION share/doc/velko)
install(FILES ${pkg_out}/velko-host.1.gz DESTINATION share/man/man1)

# The service. Absolute destinations: the package puts them outside /usr.
install(FILES ${pkg_src}/velko-host.service DESTINATION /lib/systemd/system)
install(FILES ${pkg_out}/site.json DESTINATION /etc/velko)
install(DIRECTORY DESTINATION /var/lib/velko)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velko)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velko developers <velko-developers@example.org>")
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
# postinst makes the user velko; the page draws its trends with the
# charting library of libjs-dygraphs (Architecture: all), which velko-host
# serves from /usr/share/javascript.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libjs-dygraphs")
# Our own maintainer scripts: the user, the state directory and the unit.
# They stand in for CPack's, which run ldconfig for libraries that are in a
# private directory, where ldconfig never looks.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_out}/conffiles ${pkg_src}/postinst ${pkg_src}/prerm
                                       ${pkg_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# libsmdhost.so is ours and ships in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
include(CPack)
