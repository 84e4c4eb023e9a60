# Run by CPack after it made the win32 zip (CPACK_POST_BUILD_SCRIPTS): the
# Windows installer, gputrace-<version>-win32.msi, built by
# scripts/make-msi.sh from the zip's own files, into the folder where CPack
# then puts the zip (the zip is still in CPack's work folder here). A failure
# fails the packaging.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.zip$")
    get_filename_component(name ${package} NAME_WLE)
    execute_process(COMMAND ${CPACK_GPUTRACE_MAKE_MSI} ${package} ${CPACK_PACKAGE_DIRECTORY}/${name}.msi
                            ${CPACK_PACKAGE_VERSION} ${CPACK_PACKAGE_VENDOR}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "scripts/make-msi.sh ${package} failed (${status})")
    endif()
  endif()
endforeach()
