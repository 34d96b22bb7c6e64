# cmake -P script: packs the build tree and checks the package. Fails with
# the first thing that is not as the unit needs it.

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${ARGN}: exit ${rc}\n${out}\n${err}")
    endif()
    set(run_out "${out}" PARENT_SCOPE)
endfunction()

function(expect_match text regex what)
    if(NOT text MATCHES "${regex}")
        message(FATAL_ERROR "${what}: no match for \"${regex}\" in:\n${text}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CPACK} --config ${BINARY_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out)

set(deb ${WORK_DIR}/out/velko_${VERSION}_${ARCH}.deb)
file(GLOB debs ${WORK_DIR}/out/*.deb)
if(NOT debs STREQUAL deb)
    message(FATAL_ERROR "expected exactly ${deb}, got: ${debs}")
endif()

run(${DPKG_DEB} -I ${deb})
set(info "${run_out}")
expect_match("${info}" "\n Package: velko\n" "control")
expect_match("${info}" "\n Version: ${VERSION}\n" "control")
expect_match("${info}" "\n Architecture: ${ARCH}\n" "control")
foreach(dep libmodbus5 libsqlite3-0 libjsoncpp25 libstdc\\+\\+6 libc6)
    expect_match("${info}" "\n Depends: [^\n]*${dep}" "Depends")
endforeach()

run(${DPKG_DEB} -c ${deb})
set(listing "${run_out}")
set(expected
    ./usr/bin/velko-host
    ./usr/bin/meter-sim
    ./usr/lib/velko/libsmdhost.so
    ./usr/lib/velko/plugins/libvelko.so
    ./usr/share/doc/velko/README.md
    ./usr/share/doc/velko/copyright
    ./usr/share/doc/velko/changelog.gz
    ./usr/share/doc/velko/examples/site.json
    ./usr/share/man/man1/velko-host.1.gz
    ./lib/systemd/system/velko-host.service
    ./etc/velko/site.json)
foreach(f ${expected})
    expect_match("${listing}" " ${f}\n" "contents")
endforeach()
# Files only: tests, benchmarks or static libraries do not belong on the unit.
string(REGEX MATCHALL " \\./[^\n]*[^/]\n" files "${listing}")
list(LENGTH files count)
list(LENGTH expected want)
if(NOT count EQUAL want)
    message(FATAL_ERROR "the package holds ${count} files, not ${want}:\n${listing}")
endif()
expect_match("${listing}" "-rwxr-xr-x [^\n]* ./usr/bin/velko-host\n" "velko-host is executable")
expect_match("${listing}" "\ndrwxr-xr-x [^\n]* ./var/lib/velko/\n" "the state directory")

# The maintainer scripts: the site file is a conffile; the libraries are in a
# private directory, so no ldconfig; the service user is made on configure.
set(control ${WORK_DIR}/control)
run(${DPKG_DEB} -e ${deb} ${control})
file(READ ${control}/conffiles conffiles)
if(NOT conffiles STREQUAL "/etc/velko/site.json\n")
    message(FATAL_ERROR "conffiles: \"${conffiles}\"")
endif()
foreach(script postinst prerm postrm)
    file(READ ${control}/${script} text)
    if(text MATCHES "ldconfig")
        message(FATAL_ERROR "${script} runs ldconfig:\n${text}")
    endif()
endforeach()
file(READ ${control}/postinst postinst)
expect_match("${postinst}" "adduser --system [^\n]* velko" "postinst makes the user")
expect_match("${info}" "\n Depends: [^\n]*adduser" "Depends")
# The page's charting library, which velko-host serves from its package.
expect_match("${info}" "\n Depends: [^\n]*libjs-dygraphs" "Depends")

set(root ${WORK_DIR}/root)
run(${DPKG_DEB} -x ${deb} ${root})

# The unit's own files as installed.
file(READ ${root}/etc/velko/site.json site)
expect_match("${site}" "\"history\": \"/var/lib/velko/history.db\"" "site.json history")
file(READ ${root}/lib/systemd/system/velko-host.service unit)
foreach(line "Type=notify" "ExecStart=/usr/bin/velko-host --config /etc/velko/site.json"
             "WatchdogSec=" "Restart=on-failure" "RestartPreventExitStatus=2" "User=velko"
             "StateDirectory=velko" "RuntimeDirectory=velko-host" "RuntimeDirectoryPreserve=yes"
             "WantedBy=multi-user.target")
    expect_match("${unit}" "\n${line}" "velko-host.service")
endforeach()
# systemd sets the state directory's mode at every start: the one postinst gives it.
string(REGEX MATCH "chmod (0[0-7]+) /var/lib/velko" chmod "${postinst}")
expect_match("${unit}" "\nStateDirectoryMode=${CMAKE_MATCH_1}\n" "the state directory's mode as postinst sets it")

# The sandbox, rated by systemd-analyze: at most 4.0 (of 10), and every line
# of the unit understood (a misspelt directive is ignored with a warning, and
# the protection it names is silently missing).
set(unit_file ${root}/lib/systemd/system/velko-host.service)
if(NOT SYSTEMD_ANALYZE)
    message(STATUS "SKIPPED: the unit's exposure is not rated: systemd-analyze not found "
                   "(Debian package systemd)")
else()
    execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=true ${unit_file}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(err MATCHES "unrecognized option|Unknown command verb")
        message(STATUS "SKIPPED: the unit's exposure is not rated: this systemd-analyze has no "
                       "offline security check (systemd 250 or later has it):\n${err}")
    else()
        if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
            message(FATAL_ERROR "systemd-analyze security: exit ${rc}\n${err}\n${out}")
        endif()
        string(REGEX MATCH "Overall exposure level for velko-host.service: ([0-9]+\\.[0-9]+)"
               overall "${out}")
        if(NOT overall)
            message(FATAL_ERROR "systemd-analyze security gave no overall exposure:\n${out}")
        endif()
        set(exposure ${CMAKE_MATCH_1})
        message(STATUS "systemd-analyze security: exposure ${exposure}")
        if(exposure GREATER 4.0)
            message(FATAL_ERROR "the unit's exposure is ${exposure}, above 4.0:\n${out}")
        endif()
    endif()
endif()

file(READ ${root}/usr/share/doc/velko/copyright copyright)
expect_match("${copyright}" "\nLicense: MIT\n" "copyright")
expect_match("${copyright}" "Copyright: [0-9]+ the velko developers" "copyright")
find_program(GZIP gzip REQUIRED)
foreach(gz usr/share/doc/velko/changelog.gz usr/share/man/man1/velko-host.1.gz)
    run(${GZIP} -dc ${root}/${gz})
    set(text_${gz} "${run_out}")
endforeach()
expect_match("${text_usr/share/doc/velko/changelog.gz}" "^velko \\(${VERSION}\\) " "changelog version")
expect_match("${text_usr/share/man/man1/velko-host.1.gz}" "^\\.TH VELKO-HOST 1" "manual page")
file(READ ${root}/usr/share/doc/velko/README.md readme)
foreach(path "build/" "scripts/" "tools/examples")
    string(FIND "${readme}" "${path}" at)
    if(NOT at EQUAL -1)
        message(FATAL_ERROR "the packaged README names the source tree's ${path}")
    endif()
endforeach()
expect_match("${readme}" "\n## Run it as a service\n" "the packaged README")
if(DEFINED exposure)
    expect_match("${readme}" "rates it \\*\\*${exposure} " "the README's figure of the unit's exposure")
endif()
foreach(f usr/bin/velko-host usr/bin/meter-sim usr/lib/velko/libsmdhost.so
          usr/lib/velko/plugins/libvelko.so)
    run(${READELF} -h ${root}/${f})
    expect_match("${run_out}" "Machine: +[^\n]*${MACHINE}" "${f} target")
endforeach()
run(${READELF} -d ${root}/usr/bin/velko-host)
expect_match("${run_out}" "(RUNPATH|RPATH)[^\n]*\\[\\$ORIGIN/../lib/velko\\]" "velko-host rpath")
run(${READELF} -d ${root}/usr/lib/velko/plugins/libvelko.so)
expect_match("${run_out}" "(RUNPATH|RPATH)[^\n]*\\[\\$ORIGIN/..\\]" "plug-in rpath")
expect_match("${run_out}" "NEEDED[^\n]*libsmdhost.so" "plug-in links the host stand-in")
run(${READELF} --dyn-syms -W ${root}/usr/lib/velko/plugins/libvelko.so)
expect_match("${run_out}" "FUNC +GLOBAL +DEFAULT +[0-9]+ get_providers\n" "plug-in entry")

# The unpacked tree runs as installed: velko-host finds the plug-in in
# lib/velko/plugins and libsmdhost.so through its rpath, from any directory.
string(REPLACE "|" ";" emulator "${EMULATOR}")
run(${emulator} ${root}/usr/bin/velko-host --simulate --rounds 2 --interval 1
    --history ${WORK_DIR}/history.db --driver-log ${WORK_DIR}/driver.log)
expect_match("${run_out}" "device 1 round 2 at " "velko-host from the package")
run(${emulator} ${root}/usr/bin/velko-host --version)
if(NOT run_out STREQUAL "velko-host ${VERSION}\n")
    message(FATAL_ERROR "velko-host --version: \"${run_out}\"")
endif()
run(${emulator} ${root}/usr/bin/meter-sim --help)
expect_match("${run_out}" "usage: meter-sim" "meter-sim from the package")

# No lintian error (warnings are listed, not fatal).
if(LINTIAN)
    execute_process(COMMAND ${LINTIAN} --fail-on error --tag-display-limit 0 ${deb}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "lintian:\n${out}")
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "lintian reports errors:\n${out}\n${err}")
    endif()
endif()
message(STATUS "package ${deb} checked")
