# The Windows download: a zip holding one folder, gputrace-<version>-win32,
# so that "Extract here" in Downloads makes a folder of its own to open a
# console in; in it the program, gputrace's own display library
# (atiadlxy.dll: it answers from Windows itself where the vendor's library is
# not installed, and hands over to it where it is), the program's own short
# page for the person who downloads it (README.txt, not the developers'
# README) and the licence side by side, and gputrace-exporter's alert rules
# and Grafana dashboard. The two texts get Windows line ends
# and a .txt name, so that a double click opens them in Notepad. The program
# is linked statically (gputrace_options.cmake) and stripped here, which
# leaves a few hundred KiB instead of the build's copy with its debug
# information, kept for the tests.
if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_deb.cmake)
  return()
endif()

install(TARGETS gputrace gputrace_exporter RUNTIME DESTINATION .)
install(TARGETS windows_display_library LIBRARY DESTINATION .)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
               ${PROJECT_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE
               ${PROJECT_BINARY_DIR}/package/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/package/README.txt ${PROJECT_BINARY_DIR}/package/LICENSE.txt
        DESTINATION .)
# gputrace-exporter's alert rules and dashboard, as Prometheus and Grafana
# read them.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/gputrace-rules.yml
              ${PROJECT_SOURCE_DIR}/packaging/grafana/gputrace-dashboard.json
        DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(GPUTRACE_PACKAGE_PLATFORM win32)
else()
  set(GPUTRACE_PACKAGE_PLATFORM win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "gputrace-${PROJECT_VERSION}-${GPUTRACE_PACKAGE_PLATFORM}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VENDOR "${GPUTRACE_VENDOR}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# The 32-bit release has an installer too, made from the zip's files: the MSI
# installs into Program Files (x86) on 64-bit Windows, as a 32-bit program's
# folder is.
if(GPUTRACE_PACKAGE_PLATFORM STREQUAL win32)
  set(CPACK_GPUTRACE_MAKE_MSI ${PROJECT_SOURCE_DIR}/scripts/make-msi.sh)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/make_msi.cmake)
endif()
include(CPack)
