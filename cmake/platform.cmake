# The platform layer (src/platform): the one library that calls the operating system directly,
# posix.cpp on Linux and macOS, windows.cpp on Windows. Everything else builds on it, Asio and the
# C++ standard library. Also what each system needs of every target (Windows: the Windows 10 API
# level for Asio, Winsock; a static C++ runtime so that the test binary and the extensions need no
# MinGW DLLs beside them).
if(WIN32)
  add_library(plovan_platform STATIC ${PROJECT_SOURCE_DIR}/src/platform/windows.cpp)
  target_link_libraries(plovan_platform PUBLIC ws2_32 mswsock bcrypt)
  target_compile_definitions(plovan_platform PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  if(MINGW)
    add_link_options(-static -static-libgcc -static-libstdc++)
  endif()
else()
  add_library(plovan_platform STATIC ${PROJECT_SOURCE_DIR}/src/platform/posix.cpp)
endif()
target_include_directories(plovan_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
