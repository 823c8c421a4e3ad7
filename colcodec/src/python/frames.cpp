// pandas DataFrames: their column labels, and the road that reads a frame
// column by column instead of through `values`.
#include "frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

#include "arrow_frames.hpp"
#include "python/numpy_api.hpp"
#include "python/py_gil.hpp"
#include "python/py_text.hpp"
#include "storage.hpp"
#include "utils/pool.hpp"

namespace colcodec {
namespace {

// The labels when `columns` is a sequence (a str does not count) whose every
// item is a str; nullopt, with no error left set, otherwise.
std::optional<std::vector<std::string>> text_labels(PyObject* columns) {
    if (PyUnicode_Check(columns) || !PySequence_Check(columns)) return std::nullopt;
    const py::Ref items = py::Ref::steal(PyObject_GetIter(columns));
    if (!items) {
        discard_ordinary_error();
        return std::nullopt;
    }
    std::vector<std::string> labels;
    while (const py::Ref item = py::Ref::steal(PyIter_Next(items.get()))) {
        if (!PyUnicode_Check(item.get())) return std::nullopt;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (text == nullptr) {
            discard_ordinary_error();
            return std::nullopt;
        }
        labels.emplace_back(text, static_cast<std::size_t>(size));
    }
    if (PyErr_Occurred()) {
        discard_ordinary_error();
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

}  // namespace

std::vector<std::string> column_labels(PyObject* frame) {
    const py::Ref columns = py::check(PyObject_GetAttrString(frame, "columns"));
    if (auto labels = text_labels(columns.get())) return std::move(*labels);
    return integer_labels(columns.get());
}

namespace {

// Clears an ordinary error and says the frame goes the cell-by-cell road.
std::nullopt_t not_by_columns() {
    discard_ordinary_error();
    return std::nullopt;
}

// A numeric column read in bulk: its element type and where its values lie.
struct NumberColumn {
    std::size_t column;
    int type;
    const char* data;
    npy_intp stride;
};

// Whether C++ converts this array's values to double just as NumPy's cast
// does (a plain conversion of each native value); float16 and byte-swapped
// or unaligned data are left to NumPy.
bool converts_natively(PyArrayObject* array) {
    switch (PyArray_TYPE(array)) {
        case NPY_BOOL:
        case NPY_BYTE:
        case NPY_UBYTE:
        case NPY_SHORT:
        case NPY_USHORT:
        case NPY_INT:
        case NPY_UINT:
        case NPY_LONG:
        case NPY_ULONG:
        case NPY_LONGLONG:
        case NPY_ULONGLONG:
        case NPY_FLOAT:
        case NPY_DOUBLE:
            return PyArray_ISNOTSWAPPED(array) && PyArray_ISALIGNED(array);
        default:
            return false;
    }
}

// Calls f with a value of the C type of a natively converted element type.
template <class F>
void with_element_type(int type, F&& f) {
    switch (type) {
        case NPY_BOOL:
            return f(npy_bool{});
        case NPY_BYTE:
            return f(npy_byte{});
        case NPY_UBYTE:
            return f(npy_ubyte{});
        case NPY_SHORT:
            return f(npy_short{});
        case NPY_USHORT:
            return f(npy_ushort{});
        case NPY_INT:
            return f(npy_int{});
        case NPY_UINT:
            return f(npy_uint{});
        case NPY_LONG:
            return f(npy_long{});
        case NPY_ULONG:
            return f(npy_ulong{});
        case NPY_LONGLONG:
            return f(npy_longlong{});
        case NPY_ULONGLONG:
            return f(npy_ulonglong{});
        case NPY_FLOAT:
            return f(npy_float{});
        default:
            return f(npy_double{});
    }
}

template <class T>
double element(const NumberColumn& from, std::size_t r) {
    T value;
    std::memcpy(&value, from.data + static_cast<npy_intp>(r) * from.stride, sizeof(T));
    return static_cast<double>(value);
}

// A text column's codes: row r holds codes[entry[r]].
struct CodeColumn {
    std::size_t column;
    const double* codes;
    const std::size_t* entry;
};

// Rows [r0, r1) of a numeric column as doubles: a float64 column with
// contiguous values in place, any other converted into `scratch`.
const double* number_values(const NumberColumn& from, std::size_t r0, std::size_t r1,
                            double* scratch) {
    if (from.type == NPY_DOUBLE && from.stride == static_cast<npy_intp>(sizeof(double)))
        return reinterpret_cast<const double*>(from.data) + r0;
    with_element_type(from.type, [&](auto zero) {
        using T = decltype(zero);
        for (std::size_t r = r0; r < r1; ++r) scratch[r - r0] = element<T>(from, r);
    });
    return scratch;
}

const double* code_values(const CodeColumn& from, std::size_t r0, std::size_t r1, double* scratch) {
    for (std::size_t r = r0; r < r1; ++r) scratch[r - r0] = from.codes[from.entry[r]];
    return scratch;
}

// Every column numbers or codes: the matrix is written a tile of whole rows
// at a time, in order, behind the page faults, and the missing cells are
// noted on the way.
void write_whole_rows(const std::vector<NumberColumn>& native, const std::vector<CodeColumn>& codes,
                      nanpunch::Matrix& matrix, nanpunch::MissingMap& missing) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    std::vector<const NumberColumn*> number_of(cols, nullptr);
    std::vector<const CodeColumn*> code_of(cols, nullptr);
    for (const NumberColumn& from : native) number_of[from.column] = &from;
    for (const CodeColumn& from : codes) code_of[from.column] = &from;
    missing = nanpunch::MissingMap::empty(rows, cols);
    missing.known = false;  // until every row is written
    std::vector<std::uint64_t*> words(cols);
    for (std::size_t c = 0; c < cols; ++c) words[c] = missing.columns[c].data();
    const ColumnValues values = [&](std::size_t c, std::size_t r0, std::size_t r1,
                                    double* scratch) {
        return number_of[c] != nullptr ? number_values(*number_of[c], r0, r1, scratch)
                                       : code_values(*code_of[c], r0, r1, scratch);
    };
    // Chunks of whole tiles: each owns the words of its rows' bits.
    fill_new_storage(matrix, tile_rows(cols) * 16, [&](std::size_t r0, std::size_t r1) {
        write_tiles(matrix, r0, r1, words, values);
    });
    missing.known = true;
}

// Some columns cast by NumPy or read cell by cell: those are written on
// their own, and the numbers and codes a tile of rows at a time.
void write_some_columns(std::vector<FrameColumn>& columns, const std::vector<NumberColumn>& native,
                        const std::vector<CodeColumn>& codes, const std::vector<std::size_t>& casts,
                        nanpunch::Matrix& matrix) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    // The pages are touched behind the pass over the rows below, unless
    // something else writes first.
    const bool rows_pass = !native.empty() || !codes.empty();
    const bool fresh = rows_pass && casts.empty();
    if (!fresh && wants_touch(matrix.size())) touch_pages(matrix.data(), matrix.size());
    npy_intp dims[1] = {static_cast<npy_intp>(rows)};
    npy_intp strides[1] = {static_cast<npy_intp>(cols * sizeof(double))};
    for (const std::size_t c : casts)
        cast_into(columns[c].numbers.get(), matrix.data() + c, 1, dims, strides);
    // Rows in tiles, every numeric column within a tile, so that the tile's
    // rows of the matrix stay in cache while its columns fill in.
    double* out = matrix.data();
    const std::size_t grain = std::max<std::size_t>(kCopyGrain / std::max<std::size_t>(cols, 1), 1);
    constexpr std::size_t kTileRows = kTile * 32;
    const std::function<void(std::size_t, std::size_t)> write = [&](std::size_t r0,
                                                                    std::size_t r1) {
        std::vector<double> scratch(kTileRows);
        const auto put = [&](std::size_t c, const double* values, std::size_t tile,
                             std::size_t end) {
            for (std::size_t r = tile; r < end; ++r) out[r * cols + c] = values[r - tile];
        };
        for (std::size_t tile = r0; tile < r1; tile += kTileRows) {
            const std::size_t end = std::min(r1, tile + kTileRows);
            for (const NumberColumn& from : native)
                put(from.column, number_values(from, tile, end, scratch.data()), tile, end);
            for (const CodeColumn& from : codes)
                put(from.column, code_values(from, tile, end, scratch.data()), tile, end);
        }
    };
    if (fresh) {
        fill_new_storage(matrix, grain, write);
    } else if (rows_pass) {
        nanpunch::pool::for_chunks(rows, grain, write);
    }
}

// How the texts of a column of an extension dtype are read: Python-stored
// strings through their objects, Arrow-stored ones (a StringDtype of storage
// "pyarrow", or an ArrowDtype) through their Arrow buffers.
enum class TextStorage { Python, Arrow, Neither };

TextStorage text_storage(PyObject* dtype, PyObject* string_dtype, PyObject* arrow_dtype) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(dtype));
    if (arrow_dtype != nullptr && type == arrow_dtype) return TextStorage::Arrow;
    if (string_dtype == nullptr || type != string_dtype) return TextStorage::Neither;
    const py::Ref storage = py::Ref::steal(PyObject_GetAttrString(dtype, "storage"));
    if (!storage || !PyUnicode_Check(storage.get())) {
        discard_ordinary_error();
        return TextStorage::Neither;
    }
    if (PyUnicode_CompareWithASCIIString(storage.get(), "python") == 0) return TextStorage::Python;
    // "pyarrow_numpy": pandas 2's name for what pandas 3 calls "pyarrow" with a
    // na_value of NaN.
    if (PyUnicode_CompareWithASCIIString(storage.get(), "pyarrow") == 0 ||
        PyUnicode_CompareWithASCIIString(storage.get(), "pyarrow_numpy") == 0)
        return TextStorage::Arrow;
    return TextStorage::Neither;
}

// An Arrow-stored text column as its array exports it (through the pyarrow
// protocol's __arrow_array__, which hands out the array's own chunks). In
// `values` such a column holds a str of every text and the dtype's na_value
// for every null; when that value's text marks a missing value (NaN, pd.NA)
// the texts list as on the cell-by-cell road: the same strs, and nulls that
// take a missing-value text there and here alike. A column without a single
// text (every cell null, or no rows) is left to that road, which reads it as
// numbers or as texts by its na_value; so is one of string views (`values`
// fails on those) or of anything but texts, and an array without the protocol.
std::optional<ArrowColumn> arrow_texts(PyObject* array, PyObject* dtype, std::size_t rows) {
    const py::Ref na_value = py::Ref::steal(PyObject_GetAttrString(dtype, "na_value"));
    if (!na_value) return not_by_columns();
    const py::Ref na_text = py::Ref::steal(PyObject_Str(na_value.get()));
    if (!na_text) return not_by_columns();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(na_text.get(), &size);
    if (text == nullptr) return not_by_columns();
    if (!is_missing_text(std::string_view(text, static_cast<std::size_t>(size))))
        return std::nullopt;
    const py::Ref chunks = py::Ref::steal(PyObject_CallMethod(array, "__arrow_array__", nullptr));
    if (!chunks) return not_by_columns();
    std::optional<ArrowColumn> column;
    try {
        column = export_column(chunks.get(), std::string(), "type");
    } catch (const py::ErrorAlreadySet&) {
        return not_by_columns();
    }
    const Layout& layout = column->layout;
    if (layout.kind != Layout::Kind::Text || layout.texts == Texts::View) return std::nullopt;
    if (column->starts.back() != rows || !has_values(*column)) return std::nullopt;
    return column;
}

// Lists the texts of the Arrow-stored columns from their buffers, without
// the interpreter lock, then lets their chunks go (a release may need the
// lock).
void list_arrow_texts(std::vector<FrameColumn>& columns, std::size_t rows) {
    if (std::none_of(columns.begin(), columns.end(),
                     [](const FrameColumn& column) { return column.arrow.has_value(); }))
        return;
    std::vector<std::optional<ListedTexts>> listed(columns.size());
    {
        const py::Unlocked unlocked;
        for (std::size_t c = 0; c < columns.size(); ++c)
            if (columns[c].arrow) listed[c] = list_texts(*columns[c].arrow, rows);
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (!listed[c]) continue;
        columns[c].texts =
            TextColumn{c, std::move(listed[c]->texts), std::move(listed[c]->entry), {}};
        columns[c].arrow.reset();
    }
}

}  // namespace

// The columns of an exact pandas DataFrame when each can be read on its own
// with the very cells `values` would give: every column holds NumPy numbers
// (bool, integer, float16/32/64), NumPy objects, or strings stored by Python
// or by Arrow (read from their Arrow buffers).
// With an object or string column present, `values` is an object array that
// holds each object column's own objects and every number as the Python
// scalar of its exact value; without, it is the numbers' common NumPy type,
// which holds each of them exactly or (float64) correctly rounded, as a cast
// straight to float64 does. Extension types, dates, complex numbers and
// subclasses stay on the cell-by-cell road: nullopt.
std::optional<std::vector<FrameColumn>> frame_columns(PyObject* frame, std::size_t rows,
                                                      std::size_t cols) {
    const py::Ref pandas = py::Ref::steal(PyImport_ImportModule("pandas"));
    if (!pandas) return not_by_columns();
    const py::Ref frame_type = py::Ref::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
    if (!frame_type) return not_by_columns();
    if (reinterpret_cast<PyObject*>(Py_TYPE(frame)) != frame_type.get()) return std::nullopt;
    const py::Ref string_dtype =
        py::Ref::steal(PyObject_GetAttrString(pandas.get(), "StringDtype"));
    if (!string_dtype) discard_ordinary_error();
    const py::Ref arrow_dtype = py::Ref::steal(PyObject_GetAttrString(pandas.get(), "ArrowDtype"));
    if (!arrow_dtype) discard_ordinary_error();

    const py::Ref arrays =
        py::Ref::steal(PyObject_CallMethod(frame, "_iter_column_arrays", nullptr));
    if (!arrays) return not_by_columns();
    const py::Ref items = py::Ref::steal(PyObject_GetIter(arrays.get()));
    if (!items) return not_by_columns();

    std::vector<FrameColumn> columns;
    columns.reserve(cols);
    while (py::Ref array = py::Ref::steal(PyIter_Next(items.get()))) {
        if (columns.size() == cols) return std::nullopt;
        if (PyArray_CheckExact(array.get())) {
            auto* numpy = reinterpret_cast<PyArrayObject*>(array.get());
            if (PyArray_NDIM(numpy) != 1 || static_cast<std::size_t>(PyArray_DIM(numpy, 0)) != rows)
                return std::nullopt;
            if (casts_like_scalars(PyArray_TYPE(numpy))) {
                columns.push_back({std::move(array), {}, std::nullopt, std::nullopt});
                continue;
            }
            if (auto texts = exact_texts(array.get(), columns.size(), rows)) {
                columns.push_back({py::Ref(), {}, std::move(texts), std::nullopt});
                continue;
            }
            auto objects = own_objects(array.get(), rows);
            if (!objects) return std::nullopt;
            columns.push_back({py::Ref(), std::move(*objects), std::nullopt, std::nullopt});
            continue;
        }
        const py::Ref dtype = py::Ref::steal(PyObject_GetAttrString(array.get(), "dtype"));
        if (!dtype) return not_by_columns();
        const TextStorage storage =
            text_storage(dtype.get(), string_dtype.get(), arrow_dtype.get());
        if (storage == TextStorage::Neither) return std::nullopt;
        if (storage == TextStorage::Arrow) {
            auto texts = arrow_texts(array.get(), dtype.get(), rows);
            if (!texts) return std::nullopt;
            columns.push_back({py::Ref(), {}, std::nullopt, std::move(texts)});
            continue;
        }
        // What `values` does with such a column among others: astype with
        // NumPy's object dtype (a dtype object, which skips parsing a name).
        // Without a copy it is the column's own array of cells, which is only
        // read here, or held cell by cell before any Python code runs.
        const py::Ref object_dtype =
            py::check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_OBJECT)));
        const py::Ref astype = py::Ref::steal(PyObject_GetAttrString(array.get(), "astype"));
        if (!astype) return not_by_columns();
        const py::Ref args = py::check(PyTuple_Pack(1, object_dtype.get()));
        const py::Ref kwargs = py::check(Py_BuildValue("{s:O}", "copy", Py_False));
        const py::Ref boxed = py::Ref::steal(PyObject_Call(astype.get(), args.get(), kwargs.get()));
        if (!boxed) return not_by_columns();
        if (auto texts = exact_texts(boxed.get(), columns.size(), rows)) {
            columns.push_back({py::Ref(), {}, std::move(texts), std::nullopt});
            continue;
        }
        auto objects = own_objects(boxed.get(), rows);
        if (!objects) return std::nullopt;
        columns.push_back({py::Ref(), std::move(*objects), std::nullopt, std::nullopt});
    }
    if (PyErr_Occurred() != nullptr) return not_by_columns();
    if (columns.size() != cols) return std::nullopt;
    return columns;
}

// The DataFrame road by columns: numbers converted straight into their
// matrix column from arrays the road holds (signal handlers may run at its
// checkpoints meanwhile, and cannot free them), then the object columns
// cell by cell in column order, as the cell-by-cell road would read them.
// `matrix` is new storage whose pages have not been touched yet.
EncodingInfo encode_frame_columns(std::vector<FrameColumn>& columns, nanpunch::Matrix& matrix,
                                  nanpunch::MissingMap& missing) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    list_arrow_texts(columns, rows);
    // Text columns of exact cells were read with the frame, and Arrow-stored
    // ones listed now: they are encoded first, and their codes go into the
    // matrix with the numbers.
    std::vector<std::size_t> early;
    for (std::size_t c = 0; c < cols; ++c)
        if (columns[c].texts) early.push_back(c);
    std::vector<ListedCodes> listed;
    {
        // Plain C++ on texts already read: other Python threads run meanwhile.
        const py::Unlocked unlocked;
        listed = nanpunch::pool::parallel_map(early.size(), [&](std::size_t i) {
            return encode_listed(early[i], columns[early[i]].texts->texts);
        });
    }
    std::vector<CodeColumn> codes;
    for (std::size_t i = 0; i < early.size(); ++i)
        codes.push_back({early[i], listed[i].codes.data(), columns[early[i]].texts->entry.data()});
    if (rows > 0) {
        std::vector<NumberColumn> native;
        std::vector<std::size_t> casts;
        for (std::size_t c = 0; c < cols; ++c) {
            if (!columns[c].numbers) continue;
            auto* array = reinterpret_cast<PyArrayObject*>(columns[c].numbers.get());
            if (converts_natively(array)) {
                native.push_back({c, PyArray_TYPE(array),
                                  static_cast<const char*>(PyArray_DATA(array)),
                                  PyArray_STRIDE(array, 0)});
            } else {
                casts.push_back(c);
            }
        }
        if (casts.empty() && native.size() + codes.size() == cols) {
            write_whole_rows(native, codes, matrix, missing);
        } else {
            write_some_columns(columns, native, codes, casts, matrix);
        }
    }
    std::vector<TextColumn> text_columns;
    for (std::size_t c = 0; c < cols; ++c) {
        if (columns[c].numbers || columns[c].texts) continue;
        std::vector<py::Ref>& objects = columns[c].objects;
        auto text = read_column([&](std::size_t r) { return py::Ref::borrow(objects[r].get()); }, c,
                                matrix);
        // The cells of a column are let go once it is read.
        objects = std::vector<py::Ref>();
        if (text) text_columns.push_back(std::move(*text));
    }
    EncodingInfo info = encode_texts(std::move(text_columns), matrix);
    if (early.empty()) return info;
    for (ListedCodes& column : listed) {
        const std::size_t c = column.maps.column;
        std::vector<py::Ref>& strs = columns[c].texts->strs;
        if (!strs.empty()) {
            std::vector<py::Ref> by_code(column.maps.decoder.size());
            for (std::size_t e = 0; e < strs.size(); ++e) {
                const double code = column.codes[e];
                if (!strs[e] || std::isnan(code)) continue;
                py::Ref& held = by_code[static_cast<std::size_t>(code)];
                if (!held) held = std::move(strs[e]);
            }
            info.strs.emplace(c, std::move(by_code));
        }
        info.object_columns.push_back(c);
        info.encoders.emplace(c, std::move(column.maps.encoder));
        info.decoders.emplace(c, std::move(column.maps.decoder));
    }
    std::sort(info.object_columns.begin(), info.object_columns.end());
    return info;
}

}  // namespace colcodec
