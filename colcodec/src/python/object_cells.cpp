// Object cells: the cell-by-cell road, and text columns read from the
// buffers of NumPy object arrays.
#include "object_cells.hpp"

#include <algorithm>
#include <atomic>

#include "storage.hpp"
#include "utils/place_table.hpp"
#include "utils/pool.hpp"
#include "utils/send_ptr.hpp"

namespace colcodec {
namespace {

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

// One stretch of a column's cells as scanned on the pool: its distinct cells
// in order of first appearance (strs and None by address, floats by their
// bits) and, for every row, its cell's place among them.
struct CellScan {
    std::vector<PyObject*> distinct;
    std::vector<std::uint32_t> place;
    std::size_t first_text;  // the first row holding a str or None, or the end
};

// Places of 64-bit keys (addresses, float bits) in order of arrival.
using KeyPlaces = nanpunch::PlaceTable<std::uint64_t, nanpunch::BitsHash>;

// Scans rows [begin, end); false at the first cell that is not an exact str,
// an exact float or None. Only reads the cells and their types. The scan is
// built in locals: stretches next to each other are scanned at once.
template <class ItemAt>
bool scan_cells(ItemAt&& item, std::size_t begin, std::size_t end, CellScan& out) {
    KeyPlaces by_address;
    KeyPlaces by_bits;
    std::vector<PyObject*> distinct;
    std::vector<std::uint32_t> place(end - begin);
    std::size_t first_text = end;
    // The cells lie anywhere in memory: each is asked for some rows ahead.
    // The last rows ask for the last cell again, so that no condition stands
    // before the prefetch (GCC drops prefetches behind one).
    constexpr std::size_t kAhead = 16;
    // A stretch whose first rows hold mostly distinct strs (a column of
    // identifiers) lists the rest without looking them up: a str listed
    // twice is read twice, and label encoding gives both the same code.
    constexpr std::size_t kJudgeAt = 4096;
    bool look_up = true;
    for (std::size_t r = begin; r < end; ++r) {
        __builtin_prefetch(item(std::min(r + kAhead, end - 1)));
        if (r - begin == kJudgeAt && by_address.size() * 2 > kJudgeAt) look_up = false;
        PyObject* cell = item(r);
        if (cell == nullptr) return false;
        const auto next = static_cast<std::uint32_t>(distinct.size());
        std::uint32_t at = next;
        if (PyFloat_CheckExact(cell)) {
            at = by_bits.find_or_add(std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(cell)), next);
        } else if (PyUnicode_CheckExact(cell) || cell == Py_None) {
            first_text = std::min(first_text, r);
            if (look_up) at = by_address.find_or_add(reinterpret_cast<std::uintptr_t>(cell), next);
        } else {
            return false;
        }
        if (at == next) distinct.push_back(cell);
        place[r - begin] = at;
    }
    out = {std::move(distinct), std::move(place), first_text};
    return true;
}

}  // namespace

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
    std::size_t most_texts = lead_end;
    for (std::size_t k = lead; k < stretches; ++k) most_texts += scans[k].distinct.size();
    reader.reserve(most_texts);
    std::vector<std::vector<std::size_t>> entries_of(stretches);
    for (std::size_t k = lead; k < stretches; ++k) {
        reader.count_cells(std::min(rows, (k + 1) * kStretch) - k * kStretch);
        const std::vector<PyObject*>& distinct = scans[k].distinct;
        entries_of[k].resize(distinct.size());
        // The cells lie anywhere in memory: each is asked for some cells
        // ahead, with the start of its text. The last ones ask for the last
        // cell again, so that no condition stands before the prefetch (GCC
        // drops prefetches behind one).
        constexpr std::size_t kAhead = 16;
        const std::size_t last = distinct.size() - 1;
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            const char* ahead = reinterpret_cast<const char*>(distinct[std::min(i + kAhead, last)]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            entries_of[k][i] = reader.entry_of(distinct[i]);
        }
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

}  // namespace colcodec
