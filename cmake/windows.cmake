# A Windows build from Linux (cmake/mingw-w64.cmake): GoogleTest compiled from its sources
# (PLOVAN_GTEST_SOURCE_DIR, Debian's googletest package: /usr/src/googletest) with the cross
# compiler. CPython for Windows: cmake/cross_python.cmake.
set(PLOVAN_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest sources to build with the cross compiler (Debian: /usr/src/googletest)")
if(PLOVAN_DEV AND PLOVAN_GTEST_SOURCE_DIR)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PLOVAN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
