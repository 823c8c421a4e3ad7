// Input conversion: the caller's NumPy array or DataFrame becomes a row-major
// Matrix, with the records that let arr_to_out give back the same kind.
#include "convert.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "numpy_api.hpp"
#include "py_text.hpp"
#include "utils/float_text.hpp"
#include "utils/pool.hpp"

namespace colcodec {
namespace {

// About this many elements per pool chunk when copying a float64 array;
// below it a copy is done on the calling thread.
constexpr std::size_t kCopyGrain = std::size_t{1} << 16;
// Rows per tile when the source is column-major.
constexpr std::size_t kTile = 32;

[[noreturn]] void fail(std::string_view what) {
    throw Failure(std::string(what) + ": " + take_error_description());
}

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

// The labels when `columns` is a sequence (a str does not count) whose every
// item is a str; nullopt, with no error left set, otherwise.
std::optional<std::vector<std::string>> text_labels(PyObject* columns) {
    if (PyUnicode_Check(columns) || !PySequence_Check(columns)) return std::nullopt;
    const py::Ref items = py::Ref::steal(PyObject_GetIter(columns));
    if (!items) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<std::string> labels;
    while (const py::Ref item = py::Ref::steal(PyIter_Next(items.get()))) {
        if (!PyUnicode_Check(item.get())) return std::nullopt;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        labels.emplace_back(text, static_cast<std::size_t>(size));
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return labels;
}

// columns.tolist() read as signed 64-bit integers, written in decimal.
std::vector<std::string> integer_labels(PyObject* columns) {
    const py::Ref list = py::check(PyObject_CallMethod(columns, "tolist", nullptr));
    if (PyUnicode_Check(list.get()) || !PySequence_Check(list.get())) {
        PyErr_Format(PyExc_TypeError, "column labels must be a sequence of integers, not %.200s",
                     Py_TYPE(list.get())->tp_name);
        throw py::ErrorAlreadySet();
    }
    const py::Ref items = py::check(PyObject_GetIter(list.get()));
    std::vector<std::string> labels;
    while (const py::Ref item = py::Ref::steal(PyIter_Next(items.get()))) {
        const py::Ref index = py::check(PyNumber_Index(item.get()));
        const long long value = PyLong_AsLongLong(index.get());
        if (value == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet();
        labels.push_back(std::to_string(value));
    }
    if (PyErr_Occurred()) throw py::ErrorAlreadySet();
    return labels;
}

std::vector<std::string> column_labels(PyObject* frame) {
    const py::Ref columns = py::check(PyObject_GetAttrString(frame, "columns"));
    if (auto labels = text_labels(columns.get())) return std::move(*labels);
    return integer_labels(columns.get());
}

std::size_t shape_item(PyObject* item) {
    const py::Ref index = py::Ref::steal(PyNumber_Index(item));
    if (!index) fail("cant read shape");
    const std::size_t value = py::as_size_t(index.get());
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) fail("cant read shape");
    return value;
}

std::pair<std::size_t, std::size_t> read_shape(PyObject* data) {
    const py::Ref shape = py::Ref::steal(PyObject_GetAttrString(data, "shape"));
    if (!shape) fail("cant read shape");
    if (!PyTuple_Check(shape.get())) {
        PyErr_Format(PyExc_TypeError, "expected a tuple, not %.200s",
                     Py_TYPE(shape.get())->tp_name);
        fail("cant read shape");
    }
    if (PyTuple_GET_SIZE(shape.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 dimensions, got %zd",
                     PyTuple_GET_SIZE(shape.get()));
        fail("cant read shape");
    }
    const std::size_t rows = shape_item(PyTuple_GET_ITEM(shape.get(), 0));
    const std::size_t cols = shape_item(PyTuple_GET_ITEM(shape.get(), 1));
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols / sizeof(double))
        throw std::bad_alloc();
    return {rows, cols};
}

bool is_native_float64(PyArrayObject* array) {
    const py::Ref float64 =
        py::check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
    return PyArray_EquivTypes(PyArray_DESCR(array),
                              reinterpret_cast<PyArray_Descr*>(float64.get())) != 0;
}

// Rows [r0, r1) of a 2-D float64 array (any strides, any alignment) into the
// row-major storage `out`.
void copy_rows(const char* base, npy_intp s0, npy_intp s1, std::size_t cols, double* out,
               std::size_t r0, std::size_t r1) {
    constexpr auto item = static_cast<npy_intp>(sizeof(double));
    const auto at = [&](std::size_t r, std::size_t c) {
        return base + static_cast<npy_intp>(r) * s0 + static_cast<npy_intp>(c) * s1;
    };
    if (s1 == item) {
        for (std::size_t r = r0; r < r1; ++r) std::memcpy(out + r * cols, at(r, 0), cols * item);
    } else if (s0 == item) {
        // Column-major: read short runs down each column so that the source
        // lines and the destination rows of a tile both stay in cache.
        for (std::size_t tile = r0; tile < r1; tile += kTile) {
            const std::size_t end = std::min(r1, tile + kTile);
            for (std::size_t c = 0; c < cols; ++c)
                for (std::size_t r = tile; r < end; ++r)
                    std::memcpy(out + r * cols + c, at(r, c), item);
        }
    } else {
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t c = 0; c < cols; ++c) std::memcpy(out + r * cols + c, at(r, c), item);
    }
}

nanpunch::Matrix copy_float64(PyArrayObject* array) {
    const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
    nanpunch::Matrix matrix(rows, cols);
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp s0 = PyArray_STRIDE(array, 0);
    const npy_intp s1 = PyArray_STRIDE(array, 1);
    double* out = matrix.data();
    const std::size_t grain =
        (std::max<std::size_t>(kCopyGrain / std::max<std::size_t>(cols, 1), 1) + kTile - 1) /
        kTile * kTile;
    nanpunch::pool::for_chunks(rows, grain, [&](std::size_t r0, std::size_t r1) {
        copy_rows(base, s0, s1, cols, out, r0, r1);
    });
    return matrix;
}

// The source itself when it is exactly a NumPy array (no subclass, whose item
// access could differ) of the expected shape; null otherwise.
PyArrayObject* exact_array(PyObject* source, std::size_t rows, std::size_t cols) {
    if (!PyArray_CheckExact(source)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(source);
    if (PyArray_NDIM(array) != 2 || static_cast<std::size_t>(PyArray_DIM(array, 0)) != rows ||
        static_cast<std::size_t>(PyArray_DIM(array, 1)) != cols)
        return nullptr;
    return array;
}

// Element types whose every scalar converts to float exactly as the array
// cast to float64 does, so the cast can stand in for one float conversion
// per cell.
bool casts_like_scalars(PyArrayObject* array) {
    const int type = PyArray_TYPE(array);
    return PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || type == NPY_HALF ||
           type == NPY_FLOAT || type == NPY_DOUBLE;
}

void cast_into(PyArrayObject* array, nanpunch::Matrix& matrix) {
    if (matrix.size() == 0) return;
    npy_intp dims[2] = {static_cast<npy_intp>(matrix.rows()), static_cast<npy_intp>(matrix.cols())};
    const py::Ref view = py::check(PyArray_SimpleNewFromData(2, dims, NPY_DOUBLE, matrix.data()));
    py::check_status(PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(view.get()), array));
}

// Cell (r, c) of the source: straight from the buffer of an exact object
// array, by item access with the key (r, c) otherwise.
class Cells {
public:
    Cells(PyObject* source, std::size_t rows, std::size_t cols) : source_(source) {
        PyArrayObject* array = exact_array(source, rows, cols);
        if (array != nullptr && PyArray_TYPE(array) == NPY_OBJECT) {
            objects_ = static_cast<const char*>(PyArray_DATA(array));
            s0_ = PyArray_STRIDE(array, 0);
            s1_ = PyArray_STRIDE(array, 1);
        }
    }

    [[nodiscard]] py::Ref get(std::size_t r, std::size_t c) const {
        if (objects_ != nullptr) {
            PyObject* item;
            std::memcpy(&item,
                        objects_ + static_cast<npy_intp>(r) * s0_ + static_cast<npy_intp>(c) * s1_,
                        sizeof(item));
            // An empty slot reads as None through item access too.
            return py::Ref::borrow(item != nullptr ? item : Py_None);
        }
        const py::Ref key = py::check(
            Py_BuildValue("(nn)", static_cast<Py_ssize_t>(r), static_cast<Py_ssize_t>(c)));
        py::Ref cell = py::Ref::steal(PyObject_GetItem(source_, key.get()));
        if (!cell) fail("cant get cell (" + std::to_string(r) + ", " + std::to_string(c) + ")");
        return cell;
    }

private:
    PyObject* source_;
    const char* objects_ = nullptr;
    npy_intp s0_ = 0;
    npy_intp s1_ = 0;
};

std::string cell_text(PyObject* cell) {
    const py::Ref text = py::Ref::steal(PyObject_Str(cell));
    if (!text) fail("cant convert to str");
    return utf8_text(text.get());
}

struct TextColumn {
    std::size_t column;
    std::vector<std::string> texts;
};

// The cell-by-cell road. Numbers go straight into the matrix as they are
// read; a column that meets a cell without a float conversion turns to text
// and is label-encoded afterwards, one pool task per text column.
std::pair<nanpunch::Matrix, EncodingInfo> encode_object_array(PyObject* source, std::size_t rows,
                                                              std::size_t cols) {
    nanpunch::Matrix matrix(rows, cols);
    EncodingInfo info;

    PyArrayObject* array = exact_array(source, rows, cols);
    if (array != nullptr && casts_like_scalars(array)) {
        cast_into(array, matrix);
        return {std::move(matrix), std::move(info)};
    }

    const Cells cells(source, rows, cols);
    std::vector<TextColumn> text_columns;
    for (std::size_t c = 0; c < cols; ++c) {
        bool is_text = false;
        std::vector<std::string> texts;
        for (std::size_t r = 0; r < rows; ++r) {
            const py::Ref cell = cells.get(r, c);
            if (is_text) {
                texts.push_back(cell_text(cell.get()));
                continue;
            }
            const double value = PyFloat_AsDouble(cell.get());
            if (value != -1.0 || !PyErr_Occurred()) {
                matrix(r, c) = value;
                continue;
            }
            PyErr_Clear();
            is_text = true;
            texts.reserve(rows);
            for (std::size_t earlier = 0; earlier < r; ++earlier)
                texts.push_back(nanpunch::format_float(matrix(earlier, c)));
            texts.push_back(cell_text(cell.get()));
        }
        if (is_text) text_columns.push_back({c, std::move(texts)});
    }

    const nanpunch::SendPtr<double> storage(matrix.data());
    auto encoded = nanpunch::pool::parallel_map(text_columns.size(), [&](std::size_t i) {
        return encode_column(text_columns[i].column, text_columns[i].texts, storage, rows, cols);
    });
    info.object_columns.reserve(encoded.size());
    for (auto& column : encoded) {
        info.object_columns.push_back(column.column);
        info.encoders.emplace(column.column, std::move(column.encoder));
        info.decoders.emplace(column.column, std::move(column.decoder));
    }
    return {std::move(matrix), std::move(info)};
}

}  // namespace

Converted pyany_to_vec(PyObject* data, Encoding) {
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
        if (PyArray_NDIM(array) == 2 && is_native_float64(array))
            return {std::move(out), copy_float64(array), std::nullopt};
    }

    const auto [rows, cols] = read_shape(data);
    py::Ref source;
    if (frame) {
        source = py::Ref::steal(PyObject_GetAttrString(data, "values"));
        if (!source) fail("cant read values");
    } else {
        source = py::Ref::borrow(data);
    }
    auto [matrix, info] = encode_object_array(source.get(), rows, cols);
    return {std::move(out), std::move(matrix), std::move(info)};
}

}  // namespace colcodec
