#pragma once

// Every translation unit that uses the NumPy C API includes this header; only
// numpy_api.cpp imports the API table, lazily on first use.
#include "py_ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL NANPUNCH_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef COLCODEC_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace colcodec {

// Imports NumPy's C API on first use; throws py::ErrorAlreadySet on failure.
void ensure_numpy();

}  // namespace colcodec
