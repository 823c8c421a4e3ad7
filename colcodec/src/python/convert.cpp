// Input conversion: the caller's NumPy array or DataFrame becomes a row-major
// Matrix, with the records that let arr_to_out give back the same kind.
#include "convert.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "arrow_frames.hpp"
#include "numpy_api.hpp"
#include "py_gil.hpp"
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

// Replaces the pending Python error by a Failure that describes it, unless
// it is one that must reach the caller unchanged (KeyboardInterrupt, say).
[[noreturn]] void fail(std::string_view what) {
    if (PyErr_Occurred() != nullptr && !error_is_ordinary()) throw py::ErrorAlreadySet();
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
    return {rows, cols};
}

// Bytes of memory and swap together; a table beyond them cannot be built.
std::size_t memory_bytes() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return std::numeric_limits<std::size_t>::max();
    const unsigned __int128 total =
        (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * info.mem_unit;
    return total > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                           : static_cast<std::size_t>(total);
}

// Refuses, before anything of that size is allocated, a table whose cells or
// whose per-row or per-column records (a word each) could not fit in memory.
void check_size(std::size_t rows, std::size_t cols) {
    const std::size_t words = memory_bytes() / sizeof(double);
    if (rows <= words && cols <= words && (cols == 0 || rows <= words / cols)) return;
    PyErr_Format(PyExc_MemoryError, "cannot allocate a %zu x %zu table", rows, cols);
    throw py::ErrorAlreadySet();
}

// The system hands out the pages of a large new buffer only as they are first
// written, and clearing them can cost more than the copy that fills them.
// Pages of a buffer at least this large are therefore touched before they
// are filled. Faults taken by several threads at once can cost far more than
// the same faults taken in turn (seen on virtual machines), so one thread
// touches them.
constexpr std::size_t kPrefaultBytes = std::size_t{32} << 20;
// Pages touched between checkpoints (Ctrl-C).
constexpr std::size_t kPagesPerCheck = 1024;

std::size_t page_cells() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / sizeof(double);
}

bool wants_touch(std::size_t cells) {
    return cells >= kPrefaultBytes / sizeof(double);
}

// Writes the first cell of every page in order, passing a checkpoint every
// kPagesPerCheck pages; after(p) once cell p is written.
template <class After>
void touch_each_page(double* data, std::size_t cells, After&& after) {
    const std::size_t page = page_cells();
    for (std::size_t p = 0; p < cells; p += page) {
        if ((p / page) % kPagesPerCheck == 0) nanpunch::checkpoint();
        data[p] = 0.0;
        after(p);
    }
}

// Touches every page on one thread without the interpreter lock (the buffer
// is not yet visible to any Python code), so that other threads run meanwhile.
void touch_pages(double* data, std::size_t cells) {
    const py::Unlocked unlocked;
    touch_each_page(data, cells, [](std::size_t) {});
}

// A new C-ordered float64 array of the table's shape and the Matrix over its
// buffer. Every cell is written by the conversion before it is read. With
// `touch` false the caller touches a large buffer's pages itself.
std::pair<py::Ref, nanpunch::Matrix> new_storage(std::size_t rows, std::size_t cols,
                                                 bool touch = true) {
    check_size(rows, cols);
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    py::Ref array = py::check(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    if (touch && wants_touch(rows * cols)) touch_pages(data, rows * cols);
    return {std::move(array), nanpunch::Matrix::view(rows, cols, data)};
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
    if (s1 == item && s0 == static_cast<npy_intp>(cols) * item) {
        std::memcpy(out + r0 * cols, at(r0, 0), (r1 - r0) * cols * sizeof(double));
    } else if (s1 == item) {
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

// Runs body(r0, r1) over chunks of `grain` rows of new storage whose pages
// have not been touched yet, on the pool. Chunk 0 touches the pages in order
// and says how far it has got; the row chunks follow it, so the faults are
// taken by one thread while the others write. Chunks start in index order, so
// chunk 0 is running (or done) whenever a row chunk waits for it, and the
// thread that touched joins the writing once it is done.
void fill_new_storage(nanpunch::Matrix& matrix, std::size_t grain,
                      const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t rows = matrix.rows();
    const std::size_t cells = matrix.size();
    double* out = matrix.data();
    const bool touch = wants_touch(cells);
    if (!touch || nanpunch::pool::thread_count() == 1) {
        if (touch) touch_pages(out, cells);
        nanpunch::pool::for_chunks(rows, grain, body);
        return;
    }
    const std::size_t cols = matrix.cols();
    std::atomic<std::size_t> touched{0};
    const std::size_t chunks = (rows + grain - 1) / grain;
    nanpunch::pool::for_chunks(chunks + 1, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (i == 0) {
                try {
                    // Every cell up to p lies on a page touched by now.
                    touch_each_page(out, cells, [&](std::size_t p) {
                        touched.store(p + 1, std::memory_order_release);
                    });
                } catch (...) {
                    // The step is ending: nobody waits for the rest.
                    touched.store(cells, std::memory_order_release);
                    throw;
                }
                touched.store(cells, std::memory_order_release);
                continue;
            }
            const std::size_t r0 = (i - 1) * grain;
            const std::size_t r1 = std::min(rows, r0 + grain);
            while (touched.load(std::memory_order_acquire) < r1 * cols) {
                nanpunch::checkpoint();
                std::this_thread::yield();
            }
            body(r0, r1);
        }
    });
}

// No Python code runs while the pool copies, so the source buffer stays put.
// `matrix` is new storage whose pages have not been touched yet.
void copy_float64(PyArrayObject* array, nanpunch::Matrix& matrix) {
    // Nothing to copy; splitting the rows of a table without columns could
    // still make a huge number of empty chunks.
    if (matrix.size() == 0) return;
    const std::size_t cols = matrix.cols();
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp s0 = PyArray_STRIDE(array, 0);
    const npy_intp s1 = PyArray_STRIDE(array, 1);
    double* out = matrix.data();
    const std::size_t grain =
        (std::max<std::size_t>(kCopyGrain / std::max<std::size_t>(cols, 1), 1) + kTile - 1) /
        kTile * kTile;
    fill_new_storage(matrix, grain, [&](std::size_t r0, std::size_t r1) {
        copy_rows(base, s0, s1, cols, out, r0, r1);
    });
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
bool casts_like_scalars(int type) {
    return PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || type == NPY_HALF ||
           type == NPY_FLOAT || type == NPY_DOUBLE;
}

// NumPy's cast of `source` (any shape that broadcasts) into `target`, a
// float64 view of part of the matrix storage with the given shape and strides.
void cast_into(PyObject* source, double* target, int ndim, npy_intp* dims, npy_intp* strides) {
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
    const py::Ref view = py::check(PyArray_NewFromDescr(&PyArray_Type, float64, ndim, dims, strides,
                                                        target, NPY_ARRAY_WRITEABLE, nullptr));
    py::check_status(PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(view.get()),
                                      reinterpret_cast<PyArrayObject*>(source)));
}

// Cell (r, c) of the source: straight from the buffer of an exact object
// array, by item access with the key (r, c) otherwise. Python code run by an
// earlier cell may have resized the array, so its buffer and shape are looked
// up afresh for every cell; once the shape differs, item access decides.
class Cells {
public:
    Cells(PyObject* source, std::size_t rows, std::size_t cols)
        : source_(source), rows_(rows), cols_(cols) {
        PyArrayObject* array = exact_array(source, rows, cols);
        if (array != nullptr && PyArray_TYPE(array) == NPY_OBJECT) objects_ = array;
    }

    [[nodiscard]] py::Ref get(std::size_t r, std::size_t c) const {
        if (objects_ != nullptr && PyArray_TYPE(objects_) == NPY_OBJECT &&
            exact_array(source_, rows_, cols_) != nullptr) {
            const char* slot = static_cast<const char*>(PyArray_DATA(objects_)) +
                               static_cast<npy_intp>(r) * PyArray_STRIDE(objects_, 0) +
                               static_cast<npy_intp>(c) * PyArray_STRIDE(objects_, 1);
            PyObject* item;
            std::memcpy(&item, slot, sizeof(item));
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
    PyObject* source_;  // kept alive by the caller
    std::size_t rows_;
    std::size_t cols_;
    PyArrayObject* objects_ = nullptr;
};

std::string cell_text(PyObject* cell) {
    // str() of an exact str is that str itself.
    if (PyUnicode_CheckExact(cell)) return utf8_text(cell);
    const py::Ref text = py::Ref::steal(PyObject_Str(cell));
    if (!text) fail("cant convert to str");
    return utf8_text(text.get());
}

// A text column as read: its texts, each exact str listed once however many
// cells hold it, and for every row the entry of `texts` that is its text.
struct TextColumn {
    std::size_t column;
    std::vector<std::string> texts;
    std::vector<std::size_t> entry;
};

// Lists the texts of a column's cells in row order. An exact str is read once
// and found again by its address: the reader keeps a reference to every str
// it has listed, so that no address can be reused by another object (a cell's
// __str__ may change the column) while the column is read. Other cells are
// turned to text one by one, as str() may give a different text every time.
// A column whose strs are mostly distinct stops looking them up, which only
// saves the table's memory: the texts come out the same either way.
class TextReader {
public:
    TextReader(std::size_t column, std::size_t rows) : out_{column, {}, {}} {
        out_.entry.reserve(rows);
        slots_.assign(kFirstSlots, 0);
    }

    void add_text(std::string text) {
        ++seen_;
        out_.entry.push_back(list(std::move(text)));
    }

    void add(PyObject* cell) {
        ++seen_;
        out_.entry.push_back(entry_of(cell));
    }

    // The entry of a cell's text, listed first if it is new.
    std::size_t entry_of(PyObject* cell) {
        if (PyFloat_CheckExact(cell) || cell == Py_None) return plain_entry(cell);
        if (!PyUnicode_CheckExact(cell) || slots_.empty()) return list(cell_text(cell));
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash(cell) & mask;
        for (; slots_[at] != 0; at = (at + 1) & mask) {
            const std::size_t k = slots_[at] - 1;
            if (held_[k].get() == cell) return held_entry_[k];
        }
        const std::size_t entry = list(utf8_text(cell));
        held_entry_.push_back(entry);
        held_.push_back(py::Ref::borrow(cell));
        slots_[at] = static_cast<std::uint32_t>(held_.size());
        if (held_.size() * 2 > slots_.size()) grow();
        return entry;
    }

    // For cells whose entries the caller writes itself (into entries()).
    void count_cells(std::size_t n) noexcept { seen_ += n; }
    std::vector<std::size_t>& entries() noexcept { return out_.entry; }

    TextColumn take() && { return std::move(out_); }

private:
    static constexpr std::size_t kFirstSlots = 1024;
    // Once this many cells are read, a column with more distinct strs than
    // half its cells so far is read without the table.
    static constexpr std::size_t kJudgeAt = std::size_t{1} << 16;

    // At most this many distinct floats are remembered.
    static constexpr std::size_t kMostFloats = std::size_t{1} << 16;

    std::size_t list(std::string text) {
        out_.texts.push_back(std::move(text));
        return out_.texts.size() - 1;
    }

    // The text of an exact float depends on its bits alone and None's never
    // changes, so each is turned to text once: a column's missing cells are
    // mostly one NaN or None. Neither runs Python code (see exact_texts).
    std::size_t plain_entry(PyObject* cell) {
        if (cell == Py_None) {
            if (!none_entry_) none_entry_ = list("None");
            return *none_entry_;
        }
        const double value = PyFloat_AS_DOUBLE(cell);
        const auto bits = std::bit_cast<std::uint64_t>(value);
        if (const auto known = float_entry_.find(bits); known != float_entry_.end())
            return known->second;
        const std::size_t entry = list(float_str(value));
        if (float_entry_.size() < kMostFloats) float_entry_.emplace(bits, entry);
        return entry;
    }

    static std::size_t hash(PyObject* object) noexcept {
        const auto bits = reinterpret_cast<std::uintptr_t>(object);
        return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15u >> 16);
    }

    void stop_looking_up() {
        slots_ = std::vector<std::uint32_t>();
        held_ = std::vector<py::Ref>();
        held_entry_ = std::vector<std::size_t>();
    }

    void grow() {
        if ((seen_ >= kJudgeAt && held_.size() * 2 > seen_) ||
            held_.size() >= std::numeric_limits<std::uint32_t>::max() / 2) {
            stop_looking_up();
            return;
        }
        std::vector<std::uint32_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const std::uint32_t slot : old) {
            if (slot == 0) continue;
            std::size_t at = hash(held_[slot - 1].get()) & mask;
            while (slots_[at] != 0) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    TextColumn out_;
    std::vector<std::uint32_t> slots_;  // 0 for empty, else 1 + the str's place in held_
    std::vector<py::Ref> held_;
    std::vector<std::size_t> held_entry_;
    std::optional<std::size_t> none_entry_;
    std::unordered_map<std::uint64_t, std::size_t> float_entry_;
    std::size_t seen_ = 0;  // cells read so far
};

// Reads column c cell by cell: numbers go straight into the matrix; at the
// first cell without a float conversion the column turns to text, and its
// texts (the earlier numbers written out, then str() of every later cell)
// are returned. `cell(r)` gives an owned reference to the cell of row r.
template <class CellAt>
std::optional<TextColumn> read_column(CellAt&& cell, std::size_t c, nanpunch::Matrix& matrix) {
    const std::size_t rows = matrix.rows();
    for (std::size_t r = 0; r < rows; ++r) {
        const py::Ref item = cell(r);
        const double value = PyFloat_AsDouble(item.get());
        if (value != -1.0 || !PyErr_Occurred()) {
            matrix(r, c) = value;
            continue;
        }
        discard_ordinary_error();
        TextReader reader(c, rows);
        for (std::size_t earlier = 0; earlier < r; ++earlier)
            reader.add_text(nanpunch::format_float(matrix(earlier, c)));
        reader.add(item.get());
        for (++r; r < rows; ++r) reader.add(cell(r).get());
        return std::move(reader).take();
    }
    return std::nullopt;
}

// Label-encodes the text columns on the pool, one task per column, and files
// their maps in column order.
EncodingInfo encode_texts(std::vector<TextColumn> text_columns, nanpunch::Matrix& matrix) {
    const nanpunch::SendPtr<double> storage(matrix.data());
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    // Plain C++ on texts already read, into storage nobody else sees yet:
    // other Python threads run meanwhile.
    std::vector<EncodedColumn> encoded;
    {
        const py::Unlocked unlocked;
        encoded = nanpunch::pool::parallel_map(text_columns.size(), [&](std::size_t i) {
            const TextColumn& text = text_columns[i];
            return encode_column(text.column, text.texts, text.entry, storage, rows, cols);
        });
    }
    EncodingInfo info;
    info.object_columns.reserve(encoded.size());
    for (auto& column : encoded) {
        info.object_columns.push_back(column.column);
        info.encoders.emplace(column.column, std::move(column.encoder));
        info.decoders.emplace(column.column, std::move(column.decoder));
    }
    return info;
}

// The cell-by-cell road, over an array-like `source` of the matrix's shape.
EncodingInfo encode_object_array(PyObject* source, nanpunch::Matrix& matrix) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    PyArrayObject* array = exact_array(source, rows, cols);
    if (array != nullptr && casts_like_scalars(PyArray_TYPE(array))) {
        if (matrix.size() == 0) return {};
        npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
        npy_intp strides[2] = {static_cast<npy_intp>(cols * sizeof(double)), sizeof(double)};
        cast_into(source, matrix.data(), 2, dims, strides);
        return {};
    }

    const Cells cells(source, rows, cols);
    std::vector<TextColumn> text_columns;
    for (std::size_t c = 0; c < cols; ++c) {
        auto text = read_column([&](std::size_t r) { return cells.get(r, c); }, c, matrix);
        if (text) text_columns.push_back(std::move(*text));
    }
    return encode_texts(std::move(text_columns), matrix);
}

// One column of an exact DataFrame: an array of numbers NumPy casts, or the
// cells' objects, held here before any of them runs Python code.
struct FrameColumn {
    py::Ref numbers;
    std::vector<py::Ref> objects;
    // A text column of nothing but exact strs, exact floats and None, read
    // already.
    std::optional<TextColumn> texts;
};

// Clears an ordinary error and says the frame goes the cell-by-cell road.
std::nullopt_t not_by_columns() {
    discard_ordinary_error();
    return std::nullopt;
}

// The cells of an exact 1-D NumPy object array of `rows` cells, read in
// place (a cell may be null).
struct ObjectCells {
    const char* base;
    npy_intp stride;

    PyObject* operator()(std::size_t r) const noexcept {
        PyObject* object;
        std::memcpy(&object, base + static_cast<npy_intp>(r) * stride, sizeof(object));
        return object;
    }
};

std::optional<ObjectCells> object_cells(PyObject* source, std::size_t rows) {
    if (!PyArray_CheckExact(source)) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(source);
    if (PyArray_TYPE(array) != NPY_OBJECT || PyArray_NDIM(array) != 1 ||
        static_cast<std::size_t>(PyArray_DIM(array, 0)) != rows)
        return std::nullopt;
    return ObjectCells{static_cast<const char*>(PyArray_DATA(array)), PyArray_STRIDE(array, 0)};
}

// The objects of a 1-D object array of `rows` cells, as owned references.
std::optional<std::vector<py::Ref>> own_objects(PyObject* source, std::size_t rows) {
    const auto item = object_cells(source, rows);
    if (!item) return std::nullopt;
    std::vector<py::Ref> objects;
    objects.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        PyObject* cell = (*item)(r);
        objects.push_back(py::Ref::borrow(cell != nullptr ? cell : Py_None));
    }
    return objects;
}

// One stretch of a column's cells as scanned on the pool: its distinct cells
// in order of first appearance (strs and None by address, floats by their
// bits) and, for every row, its cell's place among them.
struct CellScan {
    std::vector<PyObject*> distinct;
    std::vector<std::uint32_t> place;
    std::size_t first_text;  // the first row holding a str or None, or the end
};

// A small open-addressing table from 64-bit keys to places.
class PlaceTable {
public:
    PlaceTable() : slots_(kFirstSlots) {}

    // The place of `key`, or `next` (then taken by it) if it has none yet.
    std::uint32_t find_or_add(std::uint64_t key, std::uint32_t next) {
        std::size_t mask = slots_.size() - 1;
        std::size_t at = hash(key) & mask;
        for (; slots_[at].used; at = (at + 1) & mask)
            if (slots_[at].key == key) return slots_[at].place;
        slots_[at] = {key, next, true};
        if (++size_ * 2 > slots_.size()) grow();
        return next;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t place = 0;
        bool used = false;
    };
    static constexpr std::size_t kFirstSlots = 256;

    static std::size_t hash(std::uint64_t key) noexcept {
        return static_cast<std::size_t>((key ^ (key >> 29)) * 0x9E3779B97F4A7C15u >> 16);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (!slot.used) continue;
            std::size_t at = hash(slot.key) & mask;
            while (slots_[at].used) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// Scans rows [begin, end); false at the first cell that is not an exact str,
// an exact float or None. Only reads the cells and their types. The scan is
// built in locals: stretches next to each other are scanned at once.
template <class ItemAt>
bool scan_cells(ItemAt&& item, std::size_t begin, std::size_t end, CellScan& out) {
    PlaceTable by_address;
    PlaceTable by_bits;
    std::vector<PyObject*> distinct;
    std::vector<std::uint32_t> place(end - begin);
    std::size_t first_text = end;
    for (std::size_t r = begin; r < end; ++r) {
        PyObject* cell = item(r);
        if (cell == nullptr) return false;
        const auto next = static_cast<std::uint32_t>(distinct.size());
        std::uint32_t at = 0;
        if (PyFloat_CheckExact(cell)) {
            at = by_bits.find_or_add(std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(cell)), next);
        } else if (PyUnicode_CheckExact(cell) || cell == Py_None) {
            first_text = std::min(first_text, r);
            at = by_address.find_or_add(reinterpret_cast<std::uintptr_t>(cell), next);
        } else {
            return false;
        }
        if (at == next) distinct.push_back(cell);
        place[r - begin] = at;
    }
    out = {std::move(distinct), std::move(place), first_text};
    return true;
}

// The texts of a 1-D object array of `rows` cells when every cell is an exact
// str, an exact float or None, and at least one is not a float: the text
// column the cell-by-cell road would read, read at once. Turning such cells to
// text runs no Python code, so nothing can change the array meanwhile and its
// cells need not be held. Floats before the first other cell are written out
// as the cell-by-cell road writes out the numbers it has read.
//
// Stretches of rows are first scanned on the pool; each distinct cell of a
// stretch is then turned to text once, in row order, and every row takes its
// cell's entry. The cells are read without references: the caller keeps the
// interpreter lock, the checkpoints run no signal handler and the texts are
// made without str(), so no Python code runs anywhere meanwhile.
std::optional<TextColumn> exact_texts(PyObject* source, std::size_t column, std::size_t rows) {
    // Without a cell the column is no text column (nothing failed to read as
    // a number).
    if (rows == 0) return std::nullopt;
    const py::NoPythonAtCheckpoints borrowed_cells;
    const auto cells = object_cells(source, rows);
    if (!cells) return std::nullopt;
    const ObjectCells item = *cells;
    constexpr std::size_t kStretch = std::size_t{1} << 16;
    const std::size_t stretches = (rows + kStretch - 1) / kStretch;
    std::vector<CellScan> scans(stretches);
    std::atomic<bool> other{false};
    nanpunch::pool::for_chunks(stretches, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end && !other.load(std::memory_order_relaxed); ++k)
            if (!scan_cells(item, k * kStretch, std::min(rows, (k + 1) * kStretch), scans[k]))
                other.store(true, std::memory_order_relaxed);
    });
    if (other.load()) return std::nullopt;
    std::size_t first_text = rows;
    for (const CellScan& scan : scans) first_text = std::min(first_text, scan.first_text);
    if (first_text == rows) return std::nullopt;

    TextReader reader(column, rows);
    // The stretch of the first text and those before it are read cell by
    // cell: floats before the first text are written out as numbers.
    const std::size_t lead = first_text / kStretch + 1;
    const std::size_t lead_end = std::min(rows, lead * kStretch);
    for (std::size_t r = 0; r < first_text; ++r)
        reader.add_text(nanpunch::format_float(PyFloat_AS_DOUBLE(item(r))));
    for (std::size_t r = first_text; r < lead_end; ++r) reader.add(item(r));
    std::vector<std::vector<std::size_t>> entries_of(stretches);
    for (std::size_t k = lead; k < stretches; ++k) {
        reader.count_cells(std::min(rows, (k + 1) * kStretch) - k * kStretch);
        entries_of[k].reserve(scans[k].distinct.size());
        for (PyObject* cell : scans[k].distinct) entries_of[k].push_back(reader.entry_of(cell));
    }
    std::vector<std::size_t>& entry = reader.entries();
    entry.resize(rows);
    nanpunch::pool::for_chunks(stretches - lead, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = lead + begin; k < lead + end; ++k) {
            const std::size_t r0 = k * kStretch;
            const std::vector<std::uint32_t>& place = scans[k].place;
            for (std::size_t i = 0; i < place.size(); ++i) entry[r0 + i] = entries_of[k][place[i]];
        }
    });
    return std::move(reader).take();
}

// The columns of an exact pandas DataFrame when each can be read on its own
// with the very cells `values` would give: every column holds NumPy numbers
// (bool, integer, float16/32/64), NumPy objects or Python-stored strings.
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
                columns.push_back({std::move(array), {}, std::nullopt});
                continue;
            }
            if (auto texts = exact_texts(array.get(), columns.size(), rows)) {
                columns.push_back({py::Ref(), {}, std::move(texts)});
                continue;
            }
            auto objects = own_objects(array.get(), rows);
            if (!objects) return std::nullopt;
            columns.push_back({py::Ref(), std::move(*objects), std::nullopt});
            continue;
        }
        if (!string_dtype) return std::nullopt;
        const py::Ref dtype = py::Ref::steal(PyObject_GetAttrString(array.get(), "dtype"));
        if (!dtype) return not_by_columns();
        if (reinterpret_cast<PyObject*>(Py_TYPE(dtype.get())) != string_dtype.get())
            return std::nullopt;
        const py::Ref storage = py::Ref::steal(PyObject_GetAttrString(dtype.get(), "storage"));
        if (!storage) return not_by_columns();
        const int python = PyUnicode_Check(storage.get())
                               ? PyUnicode_CompareWithASCIIString(storage.get(), "python")
                               : 1;
        if (python != 0) return std::nullopt;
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
            columns.push_back({py::Ref(), {}, std::move(texts)});
            continue;
        }
        auto objects = own_objects(boxed.get(), rows);
        if (!objects) return std::nullopt;
        columns.push_back({py::Ref(), std::move(*objects), std::nullopt});
    }
    if (PyErr_Occurred() != nullptr) return not_by_columns();
    if (columns.size() != cols) return std::nullopt;
    return columns;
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

void convert_rows(const NumberColumn& from, double* out, std::size_t cols, std::size_t r0,
                  std::size_t r1) {
    with_element_type(from.type, [&](auto zero) {
        using T = decltype(zero);
        for (std::size_t r = r0; r < r1; ++r) out[r * cols + from.column] = element<T>(from, r);
    });
}

// A text column's codes: row r holds codes[entry[r]].
struct CodeColumn {
    std::size_t column;
    const double* codes;
    const std::size_t* entry;
};

void write_codes(const CodeColumn& from, double* out, std::size_t cols, std::size_t r0,
                 std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) out[r * cols + from.column] = from.codes[from.entry[r]];
}

// Columns that all hold one element type, and codes, written a whole matrix
// row at a time: the matrix is then written in order, at about the speed of
// a copy.
void convert_rows_together(const std::vector<NumberColumn>& columns,
                           const std::vector<CodeColumn>& codes, double* out, std::size_t cols,
                           std::size_t r0, std::size_t r1) {
    const int type = columns.empty() ? NPY_DOUBLE : columns.front().type;
    with_element_type(type, [&](auto zero) {
        using T = decltype(zero);
        for (std::size_t r = r0; r < r1; ++r) {
            double* row = out + r * cols;
            for (const NumberColumn& from : columns) row[from.column] = element<T>(from, r);
            for (const CodeColumn& from : codes) row[from.column] = from.codes[from.entry[r]];
        }
    });
}

// The DataFrame road by columns: numbers converted straight into their
// matrix column (no Python code runs meanwhile), then the object columns
// cell by cell in column order, as the cell-by-cell road would read them.
// `matrix` is new storage whose pages have not been touched yet.
EncodingInfo encode_frame_columns(std::vector<FrameColumn>& columns, nanpunch::Matrix& matrix) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    // Text columns of exact cells were read with the frame: they are encoded first,
    // and their codes go into the matrix with the numbers.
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
        // The pages are touched behind the pass over the rows below, unless
        // something else writes first.
        const bool rows_pass = !native.empty() || !codes.empty();
        const bool fresh = rows_pass && casts.empty();
        if (!fresh && wants_touch(matrix.size())) touch_pages(matrix.data(), matrix.size());
        npy_intp dims[1] = {static_cast<npy_intp>(rows)};
        npy_intp strides[1] = {static_cast<npy_intp>(cols * sizeof(double))};
        for (const std::size_t c : casts)
            cast_into(columns[c].numbers.get(), matrix.data() + c, 1, dims, strides);
        // Rows in tiles, every numeric column within a tile, so that the
        // tile's rows of the matrix stay in cache while its columns fill in;
        // columns of one element type (the usual case) go row by row.
        double* out = matrix.data();
        const std::size_t grain =
            std::max<std::size_t>(kCopyGrain / std::max<std::size_t>(cols, 1), 1);
        const bool one_type =
            std::all_of(native.begin(), native.end(),
                        [&](const NumberColumn& from) { return from.type == native.front().type; });
        const std::function<void(std::size_t, std::size_t)> write = [&](std::size_t r0,
                                                                        std::size_t r1) {
            if (one_type) {
                convert_rows_together(native, codes, out, cols, r0, r1);
                return;
            }
            for (std::size_t tile = r0; tile < r1; tile += kTile * 32) {
                const std::size_t end = std::min(r1, tile + kTile * 32);
                for (const NumberColumn& from : native) convert_rows(from, out, cols, tile, end);
                for (const CodeColumn& from : codes) write_codes(from, out, cols, tile, end);
            }
        };
        if (fresh) {
            fill_new_storage(matrix, grain, write);
        } else if (rows_pass) {
            nanpunch::pool::for_chunks(rows, grain, write);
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
        info.object_columns.push_back(c);
        info.encoders.emplace(c, std::move(column.maps.encoder));
        info.decoders.emplace(c, std::move(column.maps.decoder));
    }
    std::sort(info.object_columns.begin(), info.object_columns.end());
    return info;
}

}  // namespace

Converted pyany_to_vec(PyObject* data, Encoding) {
    if (is_arrow_frame(data)) return arrow_to_vec(data);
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
            copy_float64(array, matrix);
            out.storage = std::move(storage);
            return {std::move(out), std::move(matrix), std::nullopt};
        }
    }

    const auto [rows, cols] = read_shape(data);
    check_size(rows, cols);
    if (frame) {
        if (auto columns = frame_columns(data, rows, cols)) {
            auto [storage, matrix] = new_storage(rows, cols, false);
            EncodingInfo info = encode_frame_columns(*columns, matrix);
            out.storage = std::move(storage);
            return {std::move(out), std::move(matrix), std::move(info)};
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
    return {std::move(out), std::move(matrix), std::move(info)};
}

std::pair<py::Ref, nanpunch::Matrix> new_matrix_storage(std::size_t rows, std::size_t cols) {
    ensure_numpy();
    return new_storage(rows, cols, false);
}

void fill_matrix_storage(nanpunch::Matrix& matrix, std::size_t grain,
                         const std::function<void(std::size_t, std::size_t)>& body) {
    fill_new_storage(matrix, grain, body);
}

}  // namespace colcodec
