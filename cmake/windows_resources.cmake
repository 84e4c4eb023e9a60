# The resources of gputrace's Windows files: a version resource for each
# (file description, product name and version, copyright: what Explorer's
# Properties and Task Manager show), and for the program its manifest
# (packaging/windows/gputrace.exe.manifest), compiled by windres.

enable_language(RC)

set(GPUTRACE_VENDOR "The gputrace developers")
# The licence's own copyright line, so that the two never differ.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE GPUTRACE_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)

# gputrace_windows_resources(TARGET DESCRIPTION [MANIFEST file])
function(gputrace_windows_resources target description)
  cmake_parse_arguments(PARSE_ARGV 2 RES "" "MANIFEST" "")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(GPUTRACE_RC_FILE_TYPE VFT_APP)
  else()
    set(GPUTRACE_RC_FILE_TYPE VFT_DLL)
  endif()
  get_target_property(outputName ${target} OUTPUT_NAME)
  if(NOT outputName)
    set(outputName ${target})
  endif()
  set(GPUTRACE_RC_INTERNAL_NAME ${outputName})
  if(type STREQUAL "EXECUTABLE")
    set(GPUTRACE_RC_FILE_NAME ${outputName}.exe)
  else()
    set(GPUTRACE_RC_FILE_NAME ${outputName}.dll)
  endif()
  set(GPUTRACE_RC_DESCRIPTION "${description}")
  set(GPUTRACE_RC_MANIFEST "")
  if(RES_MANIFEST)
    # 1 is the program's own manifest, 24 the manifest resource type.
    set(GPUTRACE_RC_MANIFEST "1 24 \"${RES_MANIFEST}\"")
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  if(RES_MANIFEST)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${RES_MANIFEST})
    if(MSVC)
      # The manifest is the resource's: the linker must not add one of its own.
      target_link_options(${target} PRIVATE /MANIFEST:NO)
    endif()
  endif()
endfunction()
