# Toolchain file: 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread and std::mutex need). Tests run under Wine (the emulator below).
# Used by `make test-windows`: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLOVAN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLOVAN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLOVAN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PLOVAN_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PLOVAN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs Wine's 64-bit launcher outside PATH.
find_program(PLOVAN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(PLOVAN_WINE NAMES wine64 wine)
if(PLOVAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLOVAN_WINE})
endif()
