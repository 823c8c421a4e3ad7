// Output reconstruction: a new NumPy array or DataFrame from the Matrix, with
// the texts put back into the label-encoded columns.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "arrow_frames.hpp"
#include "convert.hpp"
#include "python/numpy_api.hpp"
#include "python/py_gil.hpp"
#include "python/py_text.hpp"
#include "utils/pool.hpp"

namespace colcodec {
namespace {

py::Ref text_object(const std::string& text) {
    return py::check(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A new float64 array with the matrix's values: the conversion's own array
// when the matrix lives in its buffer, a copy otherwise.
py::Ref float_array(const nanpunch::Matrix& matrix, OUT& out) {
    ensure_numpy();
    if (out.storage && PyArray_CheckExact(out.storage.get())) {
        auto* storage = reinterpret_cast<PyArrayObject*>(out.storage.get());
        if (PyArray_TYPE(storage) == NPY_DOUBLE && PyArray_NDIM(storage) == 2 &&
            PyArray_IS_C_CONTIGUOUS(storage) && PyArray_DATA(storage) == matrix.data() &&
            static_cast<std::size_t>(PyArray_DIM(storage, 0)) == matrix.rows() &&
            static_cast<std::size_t>(PyArray_DIM(storage, 1)) == matrix.cols())
            return std::move(out.storage);
    }
    npy_intp dims[2] = {static_cast<npy_intp>(matrix.rows()), static_cast<npy_intp>(matrix.cols())};
    py::Ref array = py::check(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (matrix.size() > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), matrix.data(),
                    matrix.size() * sizeof(double));
    return array;
}

// Stores an owned reference into an empty slot of a new object array.
void put(char* slot, py::Ref object) {
    PyObject* incoming = object.release();
    std::memcpy(slot, &incoming, sizeof(incoming));
}

// The code a cell holds: the fraction dropped, saturated to the unsigned
// 64-bit range; none for NaN.
std::optional<std::uint64_t> code_of(double value) {
    if (std::isnan(value)) return std::nullopt;
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Decoded cells of one text column as Python objects; each distinct text
// becomes one str, shared by every cell that holds it: the column's own str
// of that text when it was read from strs, else one made here. Codes run
// from 0 without gaps, so the strs are kept by code in vectors.
class ColumnDecoder {
public:
    ColumnDecoder(const Decoder* decoder, PyObject* missing, std::vector<py::Ref>* strs)
        : decoder_(decoder), missing_(missing), made_(decoder ? decoder->size() : 0) {
        if (strs != nullptr && strs->size() == made_.size()) strs_ = strs;
    }

    [[nodiscard]] py::Ref operator()(double value) {
        const auto code = code_of(value);
        if (!code || decoder_ == nullptr) return py::Ref::borrow(missing_);
        if (strs_ != nullptr && *code < strs_->size() && (*strs_)[*code])
            return py::Ref::borrow((*strs_)[*code].get());
        if (*code < made_.size() && made_[*code]) return py::Ref::borrow(made_[*code].get());
        const std::string* text = decoder_->find(*code);
        if (text == nullptr) return py::Ref::borrow(missing_);
        py::Ref object = text_object(*text);
        if (*code >= made_.size()) return object;
        made_[*code] = std::move(object);
        return py::Ref::borrow(made_[*code].get());
    }

    // The object of every code, made now; null for a code the decoder does
    // not hold. Kept by the decoder (or the strs it was given) for as long
    // as it lives.
    [[nodiscard]] std::vector<PyObject*> every_code() {
        std::vector<PyObject*> objects(made_.size(), nullptr);
        for (std::size_t code = 0; code < made_.size(); ++code) {
            if (strs_ != nullptr && (*strs_)[code]) {
                objects[code] = (*strs_)[code].get();
                continue;
            }
            if (!made_[code]) {
                const std::string* text = decoder_->find(code);
                if (text == nullptr) continue;
                made_[code] = text_object(*text);
            }
            objects[code] = made_[code].get();
        }
        return objects;
    }
    // Lets go of the reference it holds to the object of every code marked
    // in `given` (made by every_code), without dropping it: a cell took it
    // over.
    void hand_over(const std::vector<std::uint8_t>& given) noexcept {
        for (std::size_t code = 0; code < given.size() && code < made_.size(); ++code) {
            if (given[code] == 0) continue;
            py::Ref& held = strs_ != nullptr && (*strs_)[code] ? (*strs_)[code] : made_[code];
            static_cast<void>(held.release());
        }
    }
    [[nodiscard]] PyObject* missing() const noexcept { return missing_; }
    [[nodiscard]] std::size_t codes() const noexcept { return made_.size(); }

private:
    const Decoder* decoder_;
    PyObject* missing_;
    std::vector<py::Ref> made_;
    std::vector<py::Ref>* strs_ = nullptr;  // kept by the caller's EncodingInfo
};

const Decoder* decoder_for(const EncodingInfo& info, std::size_t column) {
    const auto found = info.decoders.find(column);
    return found == info.decoders.end() ? nullptr : &found->second;
}

// The text columns in ascending order, each with its decoder.
std::vector<std::pair<std::size_t, ColumnDecoder>> text_decoders(EncodingInfo& info,
                                                                 PyObject* missing) {
    std::vector<std::pair<std::size_t, ColumnDecoder>> decoders;
    decoders.reserve(info.object_columns.size());
    for (const std::size_t c : info.object_columns) {
        const auto strs = info.strs.find(c);
        decoders.emplace_back(c, ColumnDecoder(decoder_for(info, c), missing,
                                               strs == info.strs.end() ? nullptr : &strs->second));
    }
    return decoders;
}

// Fills a text column's cells, in row order, with the decoded values of
// matrix column c. Reading one column of a tall row-major matrix reads all of
// its memory, so that is done on the pool without the interpreter lock: with
// an object made beforehand for every code, the cells receive their objects
// there, and the references are taken afterwards, under the lock. Until then
// nobody else sees the array, and the decoder keeps every object alive.
// Cells whose code the decoder does not hold stay empty there and are
// decoded one by one at the end.
void fill_text_column(char* cells, const nanpunch::Matrix& matrix, std::size_t c,
                      ColumnDecoder& decode) {
    constexpr std::size_t kGrain = std::size_t{1} << 15;
    constexpr std::size_t kMostCounted = std::size_t{1} << 16;
    const std::size_t rows = matrix.rows();
    const auto slot = [&](std::size_t r) { return cells + r * sizeof(PyObject*); };
    if (rows < 2 * kGrain) {
        // A cell left empty by Ctrl-C is read as None by NumPy, and the
        // array is let go.
        for (std::size_t r = 0; r < rows; ++r) {
            if ((r & 4095) == 0) nanpunch::checkpoint();
            put(slot(r), decode(matrix(r, c)));
        }
        return;
    }
    const std::vector<PyObject*> objects = decode.every_code();
    // With few codes, each stretch of rows counts how many cells hold each
    // code's object (the last count is the missing object's), and each
    // object's reference count is raised by its counts. With many (a column
    // of identifiers), the counts would outgrow the column: each row notes
    // its code instead, the first cell of each code takes over the decoder's
    // own reference and only the others raise the count, so that an object
    // held by one cell is not touched at all.
    const bool counted = objects.size() <= kMostCounted;
    // Codes fit 32 bits: label encoding refuses a column of more texts.
    constexpr std::uint32_t kNoCode = std::numeric_limits<std::uint32_t>::max();
    const std::size_t stretches = (rows + kGrain - 1) / kGrain;
    const std::size_t width = objects.size() + 1;
    std::vector<std::size_t> counts(counted ? stretches * width : 0, 0);
    std::vector<std::uint32_t> code_at(counted ? 0 : rows);
    std::vector<std::vector<std::uint32_t>> odd(stretches);
    PyObject* const missing = decode.missing();
    try {
        const py::Unlocked unlocked;
        // The column's cells are a whole matrix row apart: the processor's
        // own prefetching starts over at every page, so the cells some rows
        // ahead are asked for early.
        constexpr std::size_t kAhead = 32;
        const double* ahead = matrix.data() + kAhead * matrix.cols() + c;
        nanpunch::pool::for_chunks(rows, kGrain, [&](std::size_t begin, std::size_t end) {
            std::size_t* count = counted ? &counts[(begin / kGrain) * width] : nullptr;
            for (std::size_t r = begin; r < end; ++r) {
                if (r + kAhead < end) __builtin_prefetch(ahead + r * matrix.cols());
                const auto code = code_of(matrix(r, c));
                PyObject* object = nullptr;
                std::uint32_t noted = kNoCode;
                if (!code) {
                    object = missing;
                    if (counted) ++count[width - 1];
                } else if (*code < objects.size() && objects[*code] != nullptr) {
                    object = objects[*code];
                    if (counted) ++count[*code];
                    noted = static_cast<std::uint32_t>(*code);
                } else {
                    odd[begin / kGrain].push_back(static_cast<std::uint32_t>(r - begin));
                }
                if (!counted) code_at[r] = noted;
                std::memcpy(slot(r), &object, sizeof(object));
            }
        });
    } catch (...) {
        // The cells own nothing yet.
        std::memset(cells, 0, rows * sizeof(PyObject*));
        throw;
    }
    // Every filled cell owns its object before anything else can fail.
    if (counted) {
        for (std::size_t k = 0; k < stretches; ++k) {
            const std::size_t* count = &counts[k * width];
            for (std::size_t code = 0; code < width; ++code) {
                PyObject* object = code + 1 == width ? missing : objects[code];
                for (std::size_t n = count[code]; n > 0; --n) Py_INCREF(object);
            }
        }
    } else {
        std::vector<std::uint8_t> given(objects.size(), 0);
        for (std::size_t r = 0; r < rows; ++r) {
            PyObject* object;
            std::memcpy(&object, slot(r), sizeof(object));
            const std::uint32_t code = code_at[r];
            if (code != kNoCode && given[code] == 0) {
                given[code] = 1;
            } else {
                Py_XINCREF(object);
            }
        }
        decode.hand_over(given);
    }
    for (std::size_t k = 0; k < stretches; ++k)
        for (const std::uint32_t i : odd[k]) {
            const std::size_t r = k * kGrain + i;
            put(slot(r), decode(matrix(r, c)));
        }
}

py::Ref label_list(const OUT& out) {
    py::Ref labels = py::check(PyList_New(static_cast<Py_ssize_t>(out.columns.size())));
    for (std::size_t c = 0; c < out.columns.size(); ++c)
        PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(c),
                        text_object(out.columns[c]).release());
    return labels;
}

// pandas.DataFrame(numbers, columns=labels), taking the array as it is.
py::Ref numeric_frame(PyObject* pandas, py::Ref numbers, PyObject* labels) {
    const py::Ref kwargs = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(kwargs.get(), "columns", labels));
    py::check_status(PyDict_SetItemString(kwargs.get(), "copy", Py_False));
    const py::Ref frame_type = py::check(PyObject_GetAttrString(pandas, "DataFrame"));
    const py::Ref args = py::check(PyTuple_Pack(1, numbers.get()));
    numbers = py::Ref();
    return py::check(PyObject_Call(frame_type.get(), args.get(), kwargs.get()));
}

// The frame built column by column, for a pandas without a way to build it
// from blocks: every column is keyed by its position while the frame is made
// (labels may repeat), and the labels are put on afterwards.
py::Ref frame_by_columns(PyObject* pandas, PyObject* numbers, const nanpunch::Matrix& matrix,
                         PyObject* labels, EncodingInfo& info) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const py::Ref columns = py::check(PyDict_New());
    const py::Ref everything = py::check(PySlice_New(nullptr, nullptr, nullptr));
    const py::Ref series_type = py::check(PyObject_GetAttrString(pandas, "Series"));
    for (std::size_t c = 0; c < cols; ++c) {
        const py::Ref position = py::check(PyLong_FromSize_t(c));
        const py::Ref key = py::check(PyTuple_Pack(2, everything.get(), position.get()));
        const py::Ref column = py::check(PyObject_GetItem(numbers, key.get()));
        py::check_status(PyDict_SetItem(columns.get(), position.get(), column.get()));
    }
    for (auto& [c, decode] : text_decoders(info, Py_None)) {
        npy_intp dims[1] = {static_cast<npy_intp>(rows)};
        py::Ref objects = py::check(PyArray_SimpleNew(1, dims, NPY_OBJECT));
        fill_text_column(
            static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(objects.get()))),
            matrix, c, decode);
        // A Series of dtype object, so that pandas keeps the column's cells
        // as they are instead of inferring a text dtype from them.
        const py::Ref kwargs = py::check(Py_BuildValue("{s:s}", "dtype", "object"));
        const py::Ref args = py::check(PyTuple_Pack(1, objects.get()));
        const py::Ref column =
            py::check(PyObject_Call(series_type.get(), args.get(), kwargs.get()));
        const py::Ref position = py::check(PyLong_FromSize_t(c));
        py::check_status(PyDict_SetItem(columns.get(), position.get(), column.get()));
    }
    const py::Ref frame_type = py::check(PyObject_GetAttrString(pandas, "DataFrame"));
    py::Ref frame =
        py::check(PyObject_CallFunctionObjArgs(frame_type.get(), columns.get(), nullptr));
    const py::Ref index = py::check(PyObject_CallMethod(pandas, "Index", "O", labels));
    py::check_status(PyObject_SetAttrString(frame.get(), "columns", index.get()));
    return frame;
}

py::Ref index_array(const std::vector<std::size_t>& positions) {
    npy_intp dims[1] = {static_cast<npy_intp>(positions.size())};
    py::Ref array = py::check(PyArray_SimpleNew(1, dims, NPY_INTP));
    auto* data =
        static_cast<npy_intp*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (std::size_t i = 0; i < positions.size(); ++i)
        data[i] = static_cast<npy_intp>(positions[i]);
    return array;
}

// Columns [first, last) of the row-major numbers as a (columns, rows) view:
// the layout of a pandas block, sharing the numbers' buffer.
py::Ref column_block(PyObject* numbers, std::size_t first, std::size_t last) {
    auto* array = reinterpret_cast<PyArrayObject*>(numbers);
    npy_intp dims[2] = {static_cast<npy_intp>(last - first), PyArray_DIM(array, 0)};
    npy_intp strides[2] = {PyArray_STRIDE(array, 1), PyArray_STRIDE(array, 0)};
    char* data = static_cast<char*>(PyArray_DATA(array)) +
                 static_cast<npy_intp>(first) * PyArray_STRIDE(array, 1);
    py::Ref view =
        py::check(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), 2, dims,
                                       strides, data, NPY_ARRAY_WRITEABLE, nullptr));
    Py_INCREF(numbers);  // the view's base takes this reference
    py::check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), numbers));
    return view;
}

py::Ref block(py::Ref values, const std::vector<std::size_t>& positions) {
    const py::Ref placement = index_array(positions);
    return py::check(PyTuple_Pack(2, values.get(), placement.get()));
}

// The frame built from its blocks at once: one float block per run of numeric
// columns, viewing the numbers, and one object block holding every text
// column's decoded cells. The same frame as the column-by-column road, in
// time linear in the columns. Null when pandas offers no way to do it.
py::Ref frame_from_blocks(PyObject* pandas, PyObject* numbers, const nanpunch::Matrix& matrix,
                          PyObject* labels, EncodingInfo& info) {
    const py::Ref internals = py::Ref::steal(PyImport_ImportModule("pandas.api.internals"));
    if (!internals) {
        discard_ordinary_error();
        return {};
    }
    const py::Ref make =
        py::Ref::steal(PyObject_GetAttrString(internals.get(), "create_dataframe_from_blocks"));
    if (!make) {
        discard_ordinary_error();
        return {};
    }

    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const std::vector<std::size_t>& text = info.object_columns;
    const py::Ref blocks = py::check(PyList_New(0));
    std::size_t next_text = 0;
    for (std::size_t first = 0; first < cols;) {
        if (next_text < text.size() && text[next_text] == first) {
            ++first;
            ++next_text;
            continue;
        }
        const std::size_t last = next_text < text.size() ? text[next_text] : cols;
        std::vector<std::size_t> positions(last - first);
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = first + i;
        py::check_status(PyList_Append(blocks.get(),
                                       block(column_block(numbers, first, last), positions).get()));
        first = last;
    }

    npy_intp dims[2] = {static_cast<npy_intp>(text.size()), static_cast<npy_intp>(rows)};
    py::Ref objects = py::check(PyArray_SimpleNew(2, dims, NPY_OBJECT));
    char* base = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(objects.get())));
    std::size_t k = 0;
    for (auto& [c, decode] : text_decoders(info, Py_None)) {
        fill_text_column(base + k * rows * sizeof(PyObject*), matrix, c, decode);
        ++k;
    }
    py::check_status(PyList_Append(blocks.get(), block(std::move(objects), text).get()));

    const py::Ref index =
        py::check(PyObject_CallMethod(pandas, "RangeIndex", "n", static_cast<Py_ssize_t>(rows)));
    const py::Ref columns = py::check(PyObject_CallMethod(pandas, "Index", "O", labels));
    return py::check(PyObject_CallFunctionObjArgs(make.get(), blocks.get(), index.get(),
                                                  columns.get(), nullptr));
}

py::Ref rebuild_frame(const nanpunch::Matrix& matrix, OUT& out, std::optional<EncodingInfo>& info) {
    const py::Ref pandas = py::check(PyImport_ImportModule("pandas"));
    const py::Ref labels = label_list(out);
    py::Ref numbers = float_array(matrix, out);
    if (!info || info->object_columns.empty())
        return numeric_frame(pandas.get(), std::move(numbers), labels.get());
    if (py::Ref frame = frame_from_blocks(pandas.get(), numbers.get(), matrix, labels.get(), *info))
        return frame;
    return frame_by_columns(pandas.get(), numbers.get(), matrix, labels.get(), *info);
}

// Without text the numbers come back as they are; otherwise a new object
// array holds a Python float for every numeric cell and the decoded text
// ("NaN" for a missing one) for every cell of a text column, filled through
// its buffer, row by row.
py::Ref rebuild_array(const nanpunch::Matrix& matrix, OUT& out, std::optional<EncodingInfo>& info) {
    if (!info) return float_array(matrix, out);
    ensure_numpy();
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    py::Ref objects = py::check(PyArray_SimpleNew(2, dims, NPY_OBJECT));
    char* base = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(objects.get())));

    const py::Ref missing = py::check(PyUnicode_FromString("NaN"));
    auto decoders = text_decoders(*info, missing.get());
    std::vector<ColumnDecoder*> decoder_of(cols, nullptr);
    for (auto& [c, decode] : decoders) decoder_of[c] = &decode;
    for (std::size_t r = 0; r < rows; ++r) {
        char* row = base + r * cols * sizeof(PyObject*);
        for (std::size_t c = 0; c < cols; ++c) {
            const double value = matrix(r, c);
            put(row + c * sizeof(PyObject*), decoder_of[c] != nullptr
                                                 ? (*decoder_of[c])(value)
                                                 : py::check(PyFloat_FromDouble(value)));
        }
    }
    return objects;
}

}  // namespace

py::Ref arr_to_out(const nanpunch::Matrix& matrix, OUT out,
                   std::optional<EncodingInfo> encoding_info, const nanpunch::MissingMap& missing) {
    if (encoding_info) {
        for (const std::size_t c : encoding_info->object_columns)
            if (c >= matrix.cols())
                throw Failure("encoded column " + std::to_string(c) + " lies outside the matrix");
    }
    if (out.kind == OUT::Kind::ArrowFrame) return arrow_to_out(matrix, *out.arrow, missing);
    if (out.kind == OUT::Kind::DataFrame) {
        if (out.columns.size() != matrix.cols())
            throw Failure("the DataFrame labels do not match the matrix columns");
        return rebuild_frame(matrix, out, encoding_info);
    }
    return rebuild_array(matrix, out, encoding_info);
}

}  // namespace colcodec
