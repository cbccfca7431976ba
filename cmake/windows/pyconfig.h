/* pyconfig.h for extension modules of 64-bit CPython on Windows, built with MinGW-w64 against
 * the stable ABI (python3.dll). CPython's own headers are the build machine's (any CPython >= 3.9:
 * the stable ABI's declarations do not depend on the system); this file replaces the build
 * machine's pyconfig.h with what CPython's Windows build (PC/pyconfig.h) states about the
 * system: 64-bit Windows (LLP64: long is 4 bytes), Windows threads, a shared Python whose
 * functions and data are imported from a DLL. Only what the headers consult under Py_LIMITED_API
 * is here. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this pyconfig.h describes 64-bit Windows (x86-64) only"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define Py_WINVER 0x0A00

/* Python lives in a DLL: PyAPI_FUNC / PyAPI_DATA are __declspec(dllimport), PyMODINIT_FUNC is
 * __declspec(dllexport). */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define PLATFORM "win32"
#define COMPILER "[GCC (MinGW-w64)]"

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_HKEY 8
#define SIZEOF__BOOL 1
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define HAVE_LONG_LONG 1

typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1

#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define HAVE_WCHAR_H 1
#define HAVE_IO_H 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_STDDEF_H 1
#define HAVE_PROCESS_H 1
#define HAVE_DIRECT_H 1

#endif /* Py_CONFIG_H */
