# Run by CPack after it made the Debian package: takes out the postinst and
# postrm scripts that CPack adds, which only run ldconfig.
#
# CPack adds them for any shared object in a folder below /usr/lib, so also
# for /usr/lib/gputrace, which ldconfig never reads: the library is found
# through the program's RUNPATH alone. Without them the package has no
# maintainer script at all. dpkg-deb unpacks and rebuilds the package with
# everything else as it was, owned by root.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
