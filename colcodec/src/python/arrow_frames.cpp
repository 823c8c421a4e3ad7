// Polars DataFrames and pyarrow Tables in and out. Each column is exported by
// its own library through the Arrow C stream interface (a polars Series has
// __arrow_c_stream__ without pyarrow; so has a Table's chunked array) and
// read from its buffers, numbers and texts alike, with no per-cell Python
// access; polars' to_numpy would serve numbers only, and copy them. The
// result is made of the very same buffers with new validity bitmaps and
// handed back to the library the same way, so every column keeps its dtype
// and its values bit for bit (an integer column stays integer, a float NaN
// stays NaN) and only the cells the generator blanked turn null.
#include "arrow_frames.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow_columns.hpp"
#include "python/py_gil.hpp"
#include "python/py_text.hpp"
#include "storage.hpp"

namespace colcodec {

enum class FrameKind { Polars, Pyarrow };

struct ArrowFrame {
    FrameKind kind = FrameKind::Polars;
    // A pyarrow Table's schema: its fields' and its own metadata go to the
    // result.
    py::Ref schema;
    std::size_t rows = 0;
    std::vector<ArrowColumn> columns;
};

namespace {

// `dtype` names the attribute that describes the column's type.
[[noreturn]] void unsupported(PyObject* column, const std::string& name, const char* dtype) {
    const py::Ref type = py::check(PyObject_GetAttrString(column, dtype));
    const py::Ref text = py::check(PyObject_Str(type.get()));
    PyErr_Format(PyExc_TypeError,
                 "column '%s' has the dtype %U, which cannot be punched: integer (up to 64 "
                 "bits), float, boolean, temporal, text and categorical columns can",
                 name.c_str(), text.get());
    throw py::ErrorAlreadySet();
}

[[noreturn]] void malformed(ArrowArrayStream& stream, const std::string& name) {
    const char* error = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    PyErr_Format(PyExc_ValueError, "column '%s' could not be read: %s", name.c_str(),
                 error != nullptr ? error : "its Arrow export is malformed");
    throw py::ErrorAlreadySet();
}

std::size_t column_rows(const ArrowColumn& column) {
    return column.starts.back();
}

void drop_stream(PyObject* capsule) {
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
}

// The __arrow_c_stream__ of a produced column: hands out its capsule, whose
// stream the consumer then moves out.
PyObject* hand_over_stream(PyObject* capsule, PyObject*, PyObject*) {
    return py::Ref::borrow(capsule).release();
}

PyMethodDef kHandOver = {
    "__arrow_c_stream__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(hand_over_stream)),
    METH_VARARGS | METH_KEYWORDS, "The column as an Arrow C stream."};

// A polars Series from a produced column: polars takes any object with an
// __arrow_c_stream__ method, here a namespace holding one.
py::Ref to_series(std::unique_ptr<Produced> produced, PyObject* series_type,
                  PyObject* namespace_type) {
    StreamPtr stream = produced_stream(std::move(produced));
    const py::Ref capsule =
        py::check(PyCapsule_New(stream.get(), "arrow_array_stream", drop_stream));
    static_cast<void>(stream.release());
    const py::Ref method = py::check(PyCFunction_New(&kHandOver, capsule.get()));
    const py::Ref args = py::check(PyTuple_New(0));
    const py::Ref kwargs = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(kwargs.get(), "__arrow_c_stream__", method.get()));
    const py::Ref holder = py::check(PyObject_Call(namespace_type, args.get(), kwargs.get()));
    return py::check(PyObject_CallFunctionObjArgs(series_type, holder.get(), nullptr));
}

// Label-encodes the text columns (for Encoding::Missingness, only finds
// which of their cells are missing) and writes every column into the
// matrix, noting which cells were missing on input. Throws ColumnError.
EncodingInfo fill_matrix(ArrowFrame& frame, nanpunch::Matrix& matrix, Encoding encoding) {
    const std::size_t rows = frame.rows;
    const std::size_t cols = frame.columns.size();
    EncodingInfo info;
    std::vector<std::size_t> text_columns;
    for (std::size_t c = 0; c < cols; ++c) {
        const Layout::Kind kind = frame.columns[c].layout.kind;
        if (kind == Layout::Kind::Text || kind == Layout::Kind::Dictionary)
            text_columns.push_back(c);
    }
    // One column after another, each listed and encoded on the whole pool.
    // Only the exported buffers are read, and polars never changes a buffer
    // it has handed out: other Python threads run meanwhile.
    std::vector<ListedTexts> listed;
    std::vector<ListedCodes> encoded;
    {
        const py::Unlocked unlocked;
        for (const std::size_t c : text_columns) {
            const ArrowColumn& column = frame.columns[c];
            if (encoding == Encoding::Missingness) {
                listed.push_back(column.layout.kind == Layout::Kind::Text
                                     ? list_missing(column, rows)
                                     : list_dictionary(column, rows));
                ListedCodes marks{{c, {}, {}}, {}};
                for (const std::string& text : listed.back().texts)
                    marks.codes.push_back(
                        is_missing_text(text) ? std::numeric_limits<double>::quiet_NaN() : 0.0);
                encoded.push_back(std::move(marks));
                continue;
            }
            listed.push_back(column.layout.kind == Layout::Kind::Text
                                 ? list_texts(column, rows)
                                 : list_dictionary(column, rows));
            encoded.push_back(encode_listed(c, listed.back().texts));
        }
    }
    std::vector<TextCodes> texts(cols);
    for (std::size_t i = 0; i < text_columns.size(); ++i)
        texts[text_columns[i]] = {&encoded[i].codes, &listed[i].entry};
    for (ArrowColumn& column : frame.columns) column.missing.assign((rows + 63) / 64, 0);
    // Chunks of whole tiles: each owns the words of its rows' bits. As for
    // the array copy, the lock is kept, and given up only while one thread
    // takes the page faults alone.
    fill_new_storage(matrix, tile_rows(cols) * 16, [&](std::size_t begin, std::size_t end) {
        write_rows(frame.columns, texts, matrix, begin, end);
    });
    if (encoding == Encoding::Missingness) return info;
    for (ListedCodes& column : encoded) {
        const std::size_t c = column.maps.column;
        info.object_columns.push_back(c);
        info.encoders.emplace(c, std::move(column.maps.encoder));
        info.decoders.emplace(c, std::move(column.maps.decoder));
    }
    return info;
}

}  // namespace

ArrowColumn export_column(PyObject* series, std::string name, const char* dtype) {
    ArrowColumn column;
    column.name = std::move(name);
    const py::Ref capsule =
        py::Ref::steal(PyObject_CallMethod(series, "__arrow_c_stream__", nullptr));
    if (!capsule) {
        if (!error_is_ordinary()) throw py::ErrorAlreadySet();
        const std::string why = take_error_description();
        PyErr_Format(PyExc_TypeError, "column '%s' could not be exported: %s", column.name.c_str(),
                     why.c_str());
        throw py::ErrorAlreadySet();
    }
    if (PyCapsule_IsValid(capsule.get(), "arrow_array_stream") == 0) {
        PyErr_Format(PyExc_TypeError,
                     "column '%s' could not be exported: __arrow_c_stream__ gave %.200s, not an "
                     "Arrow stream capsule",
                     column.name.c_str(), Py_TYPE(capsule.get())->tp_name);
        throw py::ErrorAlreadySet();
    }
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
    if (stream == nullptr) throw py::ErrorAlreadySet();
    if (stream->release == nullptr) malformed(*stream, column.name);
    ArrowSchema schema{};
    if (stream->get_schema(stream, &schema) != 0) malformed(*stream, column.name);
    column.schema = adopt(schema);
    const auto layout = layout_of(*column.schema);
    if (!layout) unsupported(series, column.name, dtype);
    column.layout = *layout;
    std::size_t rows = 0;
    for (;;) {
        ArrowArray array{};
        if (stream->get_next(stream, &array) != 0) malformed(*stream, column.name);
        if (array.release == nullptr) break;
        ArrayPtr chunk = adopt(array);
        if (!well_formed(*chunk, column.layout)) malformed(*stream, column.name);
        column.starts.push_back(rows);
        rows += static_cast<std::size_t>(chunk->length);
        column.chunks.push_back(std::move(chunk));
    }
    column.starts.push_back(rows);  // a sentinel for the search in for_rows
    return column;
}

namespace {

// Which kind of Arrow-backed frame `data` is, by its type's name and module;
// neither library is imported.
std::optional<FrameKind> frame_kind(PyObject* data) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(data));
    const py::Ref name = py::check(PyObject_GetAttrString(type, "__name__"));
    if (!PyUnicode_Check(name.get())) return std::nullopt;
    const bool frame = PyUnicode_CompareWithASCIIString(name.get(), "DataFrame") == 0;
    const bool table = PyUnicode_CompareWithASCIIString(name.get(), "Table") == 0;
    if (!frame && !table) return std::nullopt;
    const py::Ref module = py::Ref::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module || !PyUnicode_Check(module.get())) {
        discard_ordinary_error();
        return std::nullopt;
    }
    const std::string text = utf8_text(module.get());
    const auto in_package = [&](std::string_view package) {
        return text.compare(0, package.size(), package) == 0 &&
               (text.size() == package.size() || text[package.size()] == '.');
    };
    if (frame && in_package("polars")) return FrameKind::Polars;
    if (table && in_package("pyarrow")) return FrameKind::Pyarrow;
    return std::nullopt;
}

// The row count the frame itself gives: a polars DataFrame's height, a
// pyarrow Table's num_rows.
std::size_t frame_rows(PyObject* data, FrameKind kind) {
    const py::Ref count =
        py::check(PyObject_GetAttrString(data, kind == FrameKind::Polars ? "height" : "num_rows"));
    const std::size_t rows = py::as_size_t(count.get());
    if (rows == static_cast<std::size_t>(-1) && PyErr_Occurred() != nullptr)
        throw py::ErrorAlreadySet();
    return rows;
}

// Every column of the frame, exported, with its name.
void export_columns(PyObject* data, ArrowFrame& frame) {
    if (frame.kind == FrameKind::Polars) {
        const py::Ref series = py::check(PyObject_CallMethod(data, "get_columns", nullptr));
        const py::Ref items = py::check(PyObject_GetIter(series.get()));
        while (const py::Ref item = py::Ref::steal(PyIter_Next(items.get()))) {
            const py::Ref name = py::check(PyObject_GetAttrString(item.get(), "name"));
            frame.columns.push_back(export_column(item.get(), utf8_text(name.get()), "dtype"));
        }
        if (PyErr_Occurred() != nullptr) throw py::ErrorAlreadySet();
        return;
    }
    const py::Ref columns = py::check(PyObject_GetAttrString(data, "columns"));
    const py::Ref names = py::check(PyObject_GetAttrString(data, "column_names"));
    frame.schema = py::check(PyObject_GetAttrString(data, "schema"));
    const py::Ref column_items = py::check(PyObject_GetIter(columns.get()));
    const py::Ref name_items = py::check(PyObject_GetIter(names.get()));
    while (const py::Ref item = py::Ref::steal(PyIter_Next(column_items.get()))) {
        const py::Ref name = py::Ref::steal(PyIter_Next(name_items.get()));
        if (!name) {
            if (PyErr_Occurred() == nullptr)
                PyErr_SetString(PyExc_ValueError, "the table has more columns than names");
            throw py::ErrorAlreadySet();
        }
        frame.columns.push_back(export_column(item.get(), utf8_text(name.get()), "type"));
    }
    if (PyErr_Occurred() != nullptr) throw py::ErrorAlreadySet();
}

// A new frame of the input's kind from its produced columns: a polars
// DataFrame of Series, or a pyarrow Table of chunked arrays with the input's
// schema, every field now nullable, as the produced columns are.
py::Ref build_frame(const ArrowFrame& frame, std::vector<std::unique_ptr<Produced>> produced) {
    const bool polars = frame.kind == FrameKind::Polars;
    const py::Ref library = py::check(PyImport_ImportModule(polars ? "polars" : "pyarrow"));
    const py::Ref column_type =
        py::check(PyObject_GetAttrString(library.get(), polars ? "Series" : "chunked_array"));
    const py::Ref types = py::check(PyImport_ImportModule("types"));
    const py::Ref namespace_type =
        py::check(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
    const py::Ref columns = py::check(PyList_New(0));
    for (auto& column : produced) {
        const py::Ref made = to_series(std::move(column), column_type.get(), namespace_type.get());
        py::check_status(PyList_Append(columns.get(), made.get()));
    }
    if (polars) {
        const py::Ref frame_type = py::check(PyObject_GetAttrString(library.get(), "DataFrame"));
        return py::check(PyObject_CallFunctionObjArgs(frame_type.get(), columns.get(), nullptr));
    }
    // The chunked arrays carry types only: names and metadata come from the
    // input's fields.
    const py::Ref fields = py::check(PyList_New(0));
    const py::Ref items = py::check(PyObject_GetIter(frame.schema.get()));
    while (const py::Ref field = py::Ref::steal(PyIter_Next(items.get()))) {
        const py::Ref nullable =
            py::check(PyObject_CallMethod(field.get(), "with_nullable", "O", Py_True));
        py::check_status(PyList_Append(fields.get(), nullable.get()));
    }
    if (PyErr_Occurred() != nullptr) throw py::ErrorAlreadySet();
    const py::Ref metadata = py::check(PyObject_GetAttrString(frame.schema.get(), "metadata"));
    const py::Ref schema =
        py::check(PyObject_CallMethod(library.get(), "schema", "OO", fields.get(), metadata.get()));
    const py::Ref table_type = py::check(PyObject_GetAttrString(library.get(), "Table"));
    const py::Ref from_arrays = py::check(PyObject_GetAttrString(table_type.get(), "from_arrays"));
    const py::Ref args = py::check(PyTuple_Pack(1, columns.get()));
    const py::Ref kwargs = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(kwargs.get(), "schema", schema.get()));
    return py::check(PyObject_Call(from_arrays.get(), args.get(), kwargs.get()));
}

}  // namespace

bool is_arrow_frame(PyObject* data) {
    return frame_kind(data).has_value();
}

Converted arrow_to_vec(PyObject* data, Encoding encoding) {
    auto frame = std::make_shared<ArrowFrame>();
    const auto kind = frame_kind(data);
    if (!kind) throw Failure("not a polars DataFrame or pyarrow Table");
    frame->kind = *kind;
    export_columns(data, *frame);
    const std::size_t cols = frame->columns.size();
    // A frame without columns still has its rows, which the generators must
    // see as they see those of an empty-width array.
    const std::size_t rows =
        cols == 0 ? frame_rows(data, frame->kind) : column_rows(frame->columns.front());
    for (const ArrowColumn& column : frame->columns) {
        if (column_rows(column) != rows) {
            PyErr_Format(PyExc_ValueError, "column '%s' has %zu rows where the frame has %zu",
                         column.name.c_str(), column_rows(column), rows);
            throw py::ErrorAlreadySet();
        }
    }
    frame->rows = rows;

    OUT out;
    out.kind = OUT::Kind::ArrowFrame;
    for (const ArrowColumn& column : frame->columns) out.columns.push_back(column.name);
    ensure_numpy();
    auto [storage, matrix] = new_storage(rows, cols, false);
    out.storage = std::move(storage);
    EncodingInfo info;
    try {
        info = fill_matrix(*frame, matrix, encoding);
    } catch (const ColumnError& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
        throw py::ErrorAlreadySet();
    }
    nanpunch::MissingMap missing{true, {}};
    for (const ArrowColumn& column : frame->columns) missing.columns.push_back(column.missing);
    out.arrow = std::move(frame);
    return {std::move(out), std::move(matrix), std::move(info), std::move(missing)};
}

py::Ref arrow_to_out(const nanpunch::Matrix& matrix, const ArrowFrame& frame,
                     const nanpunch::MissingMap& missing) {
    if (matrix.rows() != frame.rows || matrix.cols() != frame.columns.size())
        throw Failure("the frame's columns do not match the matrix");
    std::vector<std::unique_ptr<Produced>> produced;
    {
        // Plain C++ over the matrix and the held buffers.
        const py::Unlocked unlocked;
        produced = punch_columns(matrix, frame.columns, missing);
    }
    return build_frame(frame, std::move(produced));
}

}  // namespace colcodec
