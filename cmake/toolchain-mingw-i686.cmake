# Cross build for 32-bit Windows (the release) with the MinGW-w64
# toolchain, in its POSIX-threads flavour: GoogleTest needs std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
# Found here, so that a machine without it is told which package to install.
find_program(GPUTRACE_MINGW_CXX i686-w64-mingw32-g++-posix)
if(NOT GPUTRACE_MINGW_CXX)
  message(FATAL_ERROR "The cross compiler i686-w64-mingw32-g++-posix is not here. Install the "
    "Debian package g++-mingw-w64-i686-posix (scripts/install-missing.sh g++-mingw-w64-i686-posix).")
endif()
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
