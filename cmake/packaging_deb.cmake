# The Debian package (`cpack --preset deb`): the program and gputrace-exporter
# in /usr/bin, the kernel-backed display library in a folder of its own,
# /usr/lib/gputrace, their man pages, the copyright and changelog Debian asks
# for, and for gputrace-exporter its systemd service, its flags in
# /etc/default, alert rules and a dashboard in /usr/share/gputrace.
#
# Only the deb preset turns this on. The program finds its library through a
# RUNPATH, and CMake would give every other build tree's program a padded
# placeholder RUNPATH to rewrite at install time; glibc reads that
# placeholder's empty entries as the current folder, so a build-tree program
# would load a libatiadlxx.so lying in whatever folder it is started from.
option(GPUTRACE_DEB_PACKAGE "Lay out the install for the Debian package and set up CPack's DEB generator" OFF)
if(NOT GPUTRACE_DEB_PACKAGE)
  return()
endif()
if(NOT TARGET linux_display_library)
  message(FATAL_ERROR "The Debian package needs the kernel-backed display library, "
    "which needs libpci (Debian: pkg-config, libpci-dev)")
endif()

# The program's own library folder comes after LD_LIBRARY_PATH in the
# loader's search (a RUNPATH, not the older RPATH that would come before it),
# so a user or scripts/run.sh can still point gputrace at another library.
foreach(program gputrace gputrace_exporter)
  set_target_properties(${program} PROPERTIES
    INSTALL_RPATH "\$ORIGIN/../lib/gputrace"
    BUILD_WITH_INSTALL_RPATH ON)
  target_link_options(${program} PRIVATE "LINKER:--enable-new-dtags")
endforeach()

install(TARGETS gputrace gputrace_exporter RUNTIME DESTINATION bin)
# Debian wants shared objects without the executable bit.
install(TARGETS linux_display_library
  LIBRARY DESTINATION lib/gputrace
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian ships the changelog and the man page compressed with gzip -9n (no
# name or time stamp inside, so the same sources give the same bytes).
set(GPUTRACE_DEB_SOURCE "${PROJECT_SOURCE_DIR}/packaging/debian")
set(GPUTRACE_DEB_STAGE "${CMAKE_BINARY_DIR}/doc")
configure_file(${PROJECT_SOURCE_DIR}/doc/gputrace.1.in ${GPUTRACE_DEB_STAGE}/gputrace.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/gputrace-exporter.1.in
  ${GPUTRACE_DEB_STAGE}/gputrace-exporter.1 @ONLY)
configure_file(${GPUTRACE_DEB_SOURCE}/changelog ${GPUTRACE_DEB_STAGE}/changelog COPYONLY)
foreach(name gputrace.1 gputrace-exporter.1 changelog)
  add_custom_command(OUTPUT ${GPUTRACE_DEB_STAGE}/${name}.gz
    COMMAND gzip -9nkf ${name}
    DEPENDS ${GPUTRACE_DEB_STAGE}/${name}
    WORKING_DIRECTORY ${GPUTRACE_DEB_STAGE}
    VERBATIM)
endforeach()
add_custom_target(deb_documents ALL
  DEPENDS ${GPUTRACE_DEB_STAGE}/gputrace.1.gz ${GPUTRACE_DEB_STAGE}/gputrace-exporter.1.gz
    ${GPUTRACE_DEB_STAGE}/changelog.gz)
install(FILES ${GPUTRACE_DEB_STAGE}/gputrace.1.gz ${GPUTRACE_DEB_STAGE}/gputrace-exporter.1.gz
  DESTINATION share/man/man1)
install(FILES ${GPUTRACE_DEB_SOURCE}/copyright ${GPUTRACE_DEB_STAGE}/changelog.gz
  DESTINATION share/doc/gputrace)

# gputrace-exporter's service, which installing the package neither enables
# nor starts (packaging/debian's maintainer scripts stop it on a removal or
# an upgrade and have systemd read its unit again), its flags in
# /etc/default, which dpkg keeps as the administrator left them (a
# conffile), and the alert rules and the dashboard for Prometheus and
# Grafana.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/gputrace-exporter.service
  DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/gputrace-exporter.default
  DESTINATION /etc/default RENAME gputrace-exporter)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/gputrace-rules.yml
  ${PROJECT_SOURCE_DIR}/packaging/grafana/gputrace-dashboard.json
  DESTINATION share/gputrace)

# The changelog's latest entry names the version the package is built as.
file(STRINGS ${GPUTRACE_DEB_SOURCE}/changelog latestEntry LIMIT_COUNT 1)
if(NOT latestEntry MATCHES "^gputrace \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the latest entry, '${latestEntry}', "
    "is not for version ${PROJECT_VERSION}; add an entry for it")
endif()

execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE GPUTRACE_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gputrace)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "gputrace_${PROJECT_VERSION}_${GPUTRACE_DEB_ARCHITECTURE}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${GPUTRACE_DEB_ARCHITECTURE})
set(GPUTRACE_DEB_MAINTAINER "The gputrace developers <gputrace@example.org>"
  CACHE STRING "The Debian package's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GPUTRACE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is what dpkg-shlibdeps finds the program and the library linked to.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts are the service's alone: with a postinst and a
# postrm of the package's own, CPack adds none that run ldconfig, which
# would be of no use (the library in /usr/lib/gputrace is found through the
# programs' RUNPATH, and ldconfig never reads that folder).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${GPUTRACE_DEB_SOURCE}/conffiles
  ${GPUTRACE_DEB_SOURCE}/preinst ${GPUTRACE_DEB_SOURCE}/prerm
  ${GPUTRACE_DEB_SOURCE}/postinst ${GPUTRACE_DEB_SOURCE}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[report graphics adapters and watch their temperatures
gputrace lists the graphics adapters that the kernel publishes (PCI
identity, names, connected output, kernel driver), reads each adapter's
temperature sensor once, then shows every adapter's latest, lowest and
highest temperature every 2 seconds until a key is pressed. It keeps a
trace log, Ati.log, in the folder it is started from.

It never wakes an adapter that runtime power management has put to sleep:
that adapter's reading is reported as unavailable instead.

gputrace-exporter gives the same adapters and temperatures to Prometheus,
over HTTP or as a textfile for node_exporter's textfile collector.]=])
include(CPack)
