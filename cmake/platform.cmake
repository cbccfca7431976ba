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
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
else()
  add_library(plovan_platform STATIC ${PROJECT_SOURCE_DIR}/src/platform/posix.cpp)
endif()
target_include_directories(plovan_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
if(CMAKE_CROSSCOMPILING AND (WIN32 OR APPLE) AND PLOVAN_PYTHON AND NOT PLOVAN_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/cross_python.cmake)
endif()

# An extension module on Windows and macOS (plovan_exports_only_init in CMakeLists.txt does Linux).
# Windows: a DLL exports only what is marked dllexport, PyInit_<name> (PyMODINIT_FUNC) alone; its
# name is <name>.pyd (CPython's stable-ABI extensions on Windows carry no ABI tag). macOS: the
# Python API stays undefined until the interpreter that loads the module provides it (no Python
# framework is linked), and Apple's linker exports _PyInit_<name> alone; zig's (the cross build)
# cannot restrict the exports: symbols of default visibility in the C++ and Boost headers (type
# information of exception classes, a few Boost.JSON classes) are exported beside it.
function(plovan_platform_module target)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".pyd")
  elseif(APPLE)
    target_link_options(${target} PRIVATE "-Wl,-undefined,dynamic_lookup")
    if(NOT PLOVAN_ZIG)  # zig's linker does not take -exported_symbol (cmake/zig-macos.cmake)
      target_link_options(${target} PRIVATE "-Wl,-exported_symbol,_PyInit_${target}")
    endif()
  endif()
endfunction()
