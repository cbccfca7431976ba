# CPython for a cross build (Windows with MinGW-w64, macOS with zig), where FindPython would find
# the build machine's CPython only. The extensions use the stable ABI alone, whose declarations
# are the same on every system: the build machine's CPython headers (Python_EXECUTABLE's) serve,
# copied with the pyconfig.h of the target system. This file stands in for FindPython: it makes
# the target Python::SABIModule and the function Python_add_library (MODULE only, as this project
# uses it).
#
# - Windows: pyconfig.h is cmake/windows/pyconfig.h (64-bit Windows, Python in a DLL). The import
#   library of python3.dll (there is no Windows CPython here to take python3.lib from) is made by
#   dlltool from a module definition listing every function and data item the headers declare
#   under Py_LIMITED_API=0x03090000 (cmake/windows/python3_def.py over the preprocessed headers).
# - macOS: the build machine's pyconfig.h (64-bit Linux: type sizes as on 64-bit macOS, LP64; the
#   limited API consults nothing else that differs); nothing is linked: the interpreter that
#   loads the module provides the API (-undefined dynamic_lookup, cmake/platform.cmake).
if(NOT Python_EXECUTABLE)
  find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
endif()
set(_plovan_py ${CMAKE_BINARY_DIR}/python-target)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_paths()['include'])"
  OUTPUT_VARIABLE _plovan_py_host_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# Copied with their times kept, and pyconfig.h and the import library replaced only when they
# differ: configuring again recompiles nothing.
if(WIN32)
  file(COPY ${_plovan_py_host_include}/ DESTINATION ${_plovan_py}/include PATTERN pyconfig.h EXCLUDE)
else()
  file(COPY ${_plovan_py_host_include}/ DESTINATION ${_plovan_py}/include)
endif()
set(_plovan_py_link "")
if(WIN32)
  find_program(PLOVAN_DLLTOOL NAMES ${PLOVAN_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
  file(COPY_FILE ${PROJECT_SOURCE_DIR}/cmake/windows/pyconfig.h ${_plovan_py}/include/pyconfig.h ONLY_IF_DIFFERENT)
  file(WRITE ${_plovan_py}/stable_abi.cpp "#include <Python.h>\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -E -P -DPy_LIMITED_API=0x03090000 -I${_plovan_py}/include
            ${_plovan_py}/stable_abi.cpp -o ${_plovan_py}/stable_abi.i
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" ${PROJECT_SOURCE_DIR}/cmake/windows/python3_def.py
            ${_plovan_py}/stable_abi.i ${_plovan_py}/python3.def
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND ${PLOVAN_DLLTOOL} --input-def ${_plovan_py}/python3.def --dllname python3.dll
            --output-lib ${_plovan_py}/libpython3.dll.a.new
    COMMAND_ERROR_IS_FATAL ANY)
  file(COPY_FILE ${_plovan_py}/libpython3.dll.a.new ${_plovan_py}/libpython3.dll.a ONLY_IF_DIFFERENT)
  set(_plovan_py_link ${_plovan_py}/libpython3.dll.a)
endif()

add_library(Python::SABIModule INTERFACE IMPORTED)
set_target_properties(Python::SABIModule PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_plovan_py}/include
  INTERFACE_LINK_LIBRARIES "${_plovan_py_link}")
message(STATUS "Python for ${CMAKE_SYSTEM_NAME}: headers of ${_plovan_py_host_include} ${_plovan_py_link}")

function(Python_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "MODULE;WITH_SOABI" "USE_SABI" "")
  if(APPLE AND PLOVAN_ZIG)
    # zig 0.15's Mach-O linker crashes (segmentation fault) linking a bundle (-bundle, CMake's
    # MODULE): a dynamic library instead, which CPython loads the same way (dlopen).
    add_library(${name} SHARED ${_arg_UNPARSED_ARGUMENTS})
  else()
    add_library(${name} MODULE ${_arg_UNPARSED_ARGUMENTS})
  endif()
  target_link_libraries(${name} PRIVATE Python::SABIModule)
  if(APPLE)
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".abi3.so")
  else()
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
endfunction()
