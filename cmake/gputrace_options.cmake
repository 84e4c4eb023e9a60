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
  # Hardened as Debian hardens its own programs, as far as Windows has it:
  # stack protection (its runtime, libssp, linked statically as above), the
  # C library's checked functions where the build optimises (they need the
  # optimiser's object sizes), and address space randomisation (with 64-bit
  # addresses on win64) and no execution from data pages, asked for by name
  # rather than left to the linker's defaults. scripts/check-package.sh
  # checks the last two in the release.
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:--dynamicbase LINKER:--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(LINKER:--high-entropy-va)
  endif()
endif()

# Warnings as errors on the project's own targets (not on third-party code).
function(gputrace_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  endif()
endfunction()
