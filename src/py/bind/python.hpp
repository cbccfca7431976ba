#pragma once
// The one way into the CPython C API: always the stable ABI of CPython 3.9.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
