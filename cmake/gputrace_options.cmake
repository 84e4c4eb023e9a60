# Compiler settings shared by every gputrace target.

# Calling conventions of the display library's interface: the entry points use
# the C convention and the memory callback the system convention. Only 32-bit
# Windows tells them apart, but naming them everywhere keeps MSVC and MinGW
# builds of all widths correct.
if(WIN32)
  set(GPUTRACE_CDECL __cdecl)
  set(GPUTRACE_STDCALL __stdcall)
else()
  set(GPUTRACE_CDECL "")
  set(GPUTRACE_STDCALL "")
endif()

if(MSVC)
  # fopen and strerror are used on purpose: they are the portable calls.
  add_compile_definitions(_CRT_SECURE_NO_WARNINGS)
endif()

if(MINGW)
  # Self-contained executables and DLLs: no MinGW runtime DLLs to ship.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# Warnings as errors on the project's own targets (not on third-party code).
function(gputrace_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  endif()
endfunction()
