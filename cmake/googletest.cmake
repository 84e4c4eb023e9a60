# GoogleTest: the system's package for native builds; for cross builds, the
# same sources (Debian's googletest package) compiled with the cross
# compiler, so the unit tests also run as Windows programs under Wine.
find_package(GTest QUIET)
if(NOT GTest_FOUND)
  set(GPUTRACE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${GPUTRACE_GOOGLETEST_SOURCE}/CMakeLists.txt)
    if(CMAKE_CROSSCOMPILING)
      set(gtestPackage googletest)
    else()
      set(gtestPackage libgtest-dev)
    endif()
    message(FATAL_ERROR "The tests need GoogleTest, and neither an installed GoogleTest nor its "
      "sources (${GPUTRACE_GOOGLETEST_SOURCE}) are here. Install the Debian package ${gtestPackage} "
      "(scripts/install-missing.sh ${gtestPackage}), or build without the tests: "
      "-DGPUTRACE_BUILD_TESTS=OFF.")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GPUTRACE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
include(GoogleTest)

# Registers a GoogleTest program with CTest: test by test natively, as one
# program under the cross-compiling emulator, where every start costs time.
function(gputrace_add_gtest target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
  else()
    gtest_discover_tests(${target})
  endif()
endfunction()
