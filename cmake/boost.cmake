# Boost::headers: only header-only libraries are used (Asio, Beast, JSON, Regex).
#
# A system Boost >= 1.81 with its CMake package is preferred. Without one, the headers come from the
# boost-headers package on PyPI (a build requirement in pyproject.toml), which ships the include
# tree but no CMake package. -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON skips the system Boost, as the
# portable wheel build does: its toolchain must not see the build machine's /usr/include.
find_package(Boost 1.81 CONFIG QUIET)
if(Boost_FOUND)
  message(STATUS "Boost ${Boost_VERSION} (system): ${Boost_DIR}")
  return()
endif()

if(NOT Python_EXECUTABLE)
  find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
endif()
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import boost_headers; print(boost_headers.get_include().as_posix()); print(boost_headers.__version__)"
  OUTPUT_VARIABLE _plovan_boost_out
  RESULT_VARIABLE _plovan_boost_rc
  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _plovan_boost_rc EQUAL 0)
  message(FATAL_ERROR
    "Boost >= 1.81 was not found. Install the Python package boost-headers into the build "
    "environment (pip install boost-headers; `pip install .` does it by itself) or a system Boost "
    "(Debian: apt-get install libboost1.81-dev).")
endif()
string(REPLACE "\n" ";" _plovan_boost_out "${_plovan_boost_out}")
list(GET _plovan_boost_out 0 _plovan_boost_include)
list(GET _plovan_boost_out 1 _plovan_boost_version)
if(NOT EXISTS "${_plovan_boost_include}/boost/version.hpp")
  message(FATAL_ERROR "boost-headers ${_plovan_boost_version} has no boost/version.hpp under ${_plovan_boost_include}")
endif()
file(STRINGS "${_plovan_boost_include}/boost/version.hpp" _plovan_boost_line REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" _plovan_boost_number "${_plovan_boost_line}")
if(_plovan_boost_number LESS 108100)
  message(FATAL_ERROR "boost-headers ${_plovan_boost_version} is older than Boost 1.81: pip install 'boost-headers>=1.81'")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_plovan_boost_include}")
message(STATUS "Boost ${_plovan_boost_version} (boost-headers from PyPI): ${_plovan_boost_include}")
