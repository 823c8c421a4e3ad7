/*
 * Loads NumPy's C API table once; later calls find it set.
 */
#define COLCODEC_NUMPY_IMPORT
#include "numpy_api.hpp"

namespace colcodec {

void ensure_numpy() {
    if (PyArray_API == nullptr && _import_array() < 0) throw py::ErrorAlreadySet();
}

}  // namespace colcodec
