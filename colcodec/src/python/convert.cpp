// Placeholder: the float64 fast road only (the full conversion is in progress).
#include "convert.hpp"

#include <cstring>

#include "numpy_api.hpp"

namespace colcodec {

Converted pyany_to_vec(PyObject* data, Encoding) {
    ensure_numpy();
    if (!PyArray_Check(data)) throw Failure("not implemented");
    auto* array = reinterpret_cast<PyArrayObject*>(data);
    if (PyArray_NDIM(array) != 2 || PyArray_TYPE(array) != NPY_DOUBLE)
        throw Failure("not implemented");
    const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
    Converted out{OUT{}, nanpunch::Matrix(rows, cols), std::nullopt};
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            std::memcpy(&out.matrix(r, c),
                        base + static_cast<npy_intp>(r) * PyArray_STRIDE(array, 0) +
                            static_cast<npy_intp>(c) * PyArray_STRIDE(array, 1),
                        sizeof(double));
    return out;
}

py::Ref arr_to_out(const nanpunch::Matrix& matrix, OUT, std::optional<EncodingInfo>) {
    ensure_numpy();
    npy_intp dims[2] = {static_cast<npy_intp>(matrix.rows()),
                        static_cast<npy_intp>(matrix.cols())};
    py::Ref array = py::check(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (matrix.size() > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), matrix.data(),
                    matrix.size() * sizeof(double));
    return array;
}

}  // namespace colcodec
