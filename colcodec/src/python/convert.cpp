// Input conversion: the caller's NumPy array or DataFrame becomes a row-major
// Matrix, with the records that let arr_to_out give back the same kind. This
// file chooses the road; storage.cpp, object_cells.cpp and frames.cpp take it.
#include "convert.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "arrow_frames.hpp"
#include "frames.hpp"
#include "object_cells.hpp"
#include "python/numpy_api.hpp"
#include "python/py_text.hpp"
#include "storage.hpp"

namespace colcodec {

// Replaces the pending Python error by a Failure that describes it, unless
// it is one that must reach the caller unchanged (KeyboardInterrupt, say).
void fail(std::string_view what) {
    if (PyErr_Occurred() != nullptr && !error_is_ordinary()) throw py::ErrorAlreadySet();
    throw Failure(std::string(what) + ": " + take_error_description());
}

namespace {

std::string type_name(PyObject* data) {
    const py::Ref name =
        py::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(data)), "__name__"));
    return utf8_text(name.get());
}

// Straight to file descriptor 1, past Python's sys.stdout.
void print_line(std::string line) {
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report it; the TypeError still follows
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void refuse(const std::string& name) {
    print_line(name);
    const std::string message =
        "Unsupported type: '" + name + "'. Supported types are: numpy.ndarray, pandas.DataFrame";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::ErrorAlreadySet();
}

}  // namespace

Converted pyany_to_vec(PyObject* data, Encoding encoding, bool note_missing) {
    if (is_arrow_frame(data)) return arrow_to_vec(data, encoding);
    const std::string name = type_name(data);
    const bool frame = name == "DataFrame";
    if (!frame && name != "ndarray" && name != "memmap") refuse(name);

    OUT out;
    if (frame) {
        out.kind = OUT::Kind::DataFrame;
        out.columns = column_labels(data);
    }

    ensure_numpy();
    if (!frame && PyArray_Check(data)) {
        auto* array = reinterpret_cast<PyArrayObject*>(data);
        if (PyArray_NDIM(array) == 2 && is_native_float64(array)) {
            auto [storage, matrix] =
                new_storage(static_cast<std::size_t>(PyArray_DIM(array, 0)),
                            static_cast<std::size_t>(PyArray_DIM(array, 1)), false);
            nanpunch::MissingMap missing;
            copy_float64(array, matrix, note_missing ? &missing : nullptr);
            out.storage = std::move(storage);
            return {std::move(out), std::move(matrix), std::nullopt, std::move(missing)};
        }
    }

    const auto [rows, cols] = read_shape(data);
    check_size(rows, cols);
    if (frame) {
        if (auto columns = frame_columns(data, rows, cols)) {
            auto [storage, matrix] = new_storage(rows, cols, false);
            nanpunch::MissingMap missing;
            EncodingInfo info = encode_frame_columns(*columns, matrix, missing);
            out.storage = std::move(storage);
            return {std::move(out), std::move(matrix), std::move(info), std::move(missing)};
        }
    }
    py::Ref source;
    if (frame) {
        source = py::Ref::steal(PyObject_GetAttrString(data, "values"));
        if (!source) fail("cant read values");
    } else {
        source = py::Ref::borrow(data);
    }
    auto [storage, matrix] = new_storage(rows, cols);
    EncodingInfo info = encode_object_array(source.get(), matrix);
    out.storage = std::move(storage);
    return {std::move(out), std::move(matrix), std::move(info), {}};
}

}  // namespace colcodec
