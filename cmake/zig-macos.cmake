# Toolchain file: macOS with zig's clang (the ziglang package on PyPI), from Linux. zig ships the
# macOS libc headers and links Mach-O itself; no Apple SDK is needed for what this project uses.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DPLOVAN_ZIG=/path/to/zig \
#         -DPLOVAN_ZIG_TARGET=aarch64-macos|x86_64-macos ...
# Used by `make check-macos`. Compiler, archiver and ranlib are small wrapper scripts written into
# the build tree (CMake takes a compiler path, not a command with arguments).
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT PLOVAN_ZIG OR NOT PLOVAN_ZIG_TARGET)
  message(FATAL_ERROR "zig-macos.cmake needs -DPLOVAN_ZIG=<zig executable> -DPLOVAN_ZIG_TARGET=<x86_64-macos|aarch64-macos>")
endif()
# try_compile projects read this file again: hand the two settings on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLOVAN_ZIG PLOVAN_ZIG_TARGET)
string(REGEX MATCH "^[^-]+" _plovan_arch "${PLOVAN_ZIG_TARGET}")
if(_plovan_arch STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR ${_plovan_arch})
endif()

set(_plovan_tools ${CMAKE_BINARY_DIR}/zig-tools)
foreach(tool IN ITEMS c++ ar ranlib)
  if(tool STREQUAL "c++")
    set(_plovan_cmd "c++ -target ${PLOVAN_ZIG_TARGET}")
  else()
    set(_plovan_cmd "${tool}")
  endif()
  file(WRITE ${_plovan_tools}/${tool} "#!/bin/sh\nexec \"${PLOVAN_ZIG}\" ${_plovan_cmd} \"$@\"\n")
  file(CHMOD ${_plovan_tools}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CXX_COMPILER ${_plovan_tools}/c++)
set(CMAKE_AR ${_plovan_tools}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${_plovan_tools}/ranlib CACHE FILEPATH "" FORCE)
# No Apple SDK: zig brings the headers and libraries.
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
