#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert.hpp"
#include "python/numpy_api.hpp"
#include "python/py_gil.hpp"
#include "python/py_ref.hpp"
#include "python/py_text.hpp"
#include "utils/float_text.hpp"
#include "utils/matrix.hpp"
#include "utils/place_table.hpp"

namespace colcodec {

inline std::string cell_text(PyObject* cell) {
    // str() of an exact str is that str itself.
    if (PyUnicode_CheckExact(cell)) return utf8_text(cell);
    const py::Ref text = py::Ref::steal(PyObject_Str(cell));
    if (!text) fail("cant convert to str");
    return utf8_text(text.get());
}

// A text column as read: its texts, each exact str listed once however many
// cells hold it, and for every row the entry of `texts` that is its text.
// `strs[e]` holds the exact str whose text entry e is, when it came from one
// (strs may be shorter than texts): the result gives its cells back the
// column's own strs instead of making new ones.
struct TextColumn {
    std::size_t column;
    std::vector<std::string> texts;
    std::vector<std::size_t> entry;
    std::vector<py::Ref> strs;
};

// Lists the texts of a column's cells in row order. An exact str is read once
// and found again by its address: the reader keeps a reference to every str
// it has listed (in the column's strs), so that no address can be reused by
// another object (a cell's __str__ may change the column) while the column is
// read. Other cells are turned to text one by one, as str() may give a
// different text every time. A column whose strs are mostly distinct stops
// looking them up, which only saves the table's memory: the texts come out
// the same either way.
class TextReader {
public:
    TextReader(std::size_t column, std::size_t rows) : out_{column, {}, {}, {}} {
        out_.entry.reserve(rows);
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
        if (!PyUnicode_CheckExact(cell)) return list(cell_text(cell));
        const std::size_t next = out_.texts.size();
        if (!looking_up_ || next > KeyPlaces::kMostPlace) return list_str(cell);
        const std::uint32_t entry = by_address_.find_or_add(reinterpret_cast<std::uintptr_t>(cell),
                                                            static_cast<std::uint32_t>(next));
        if (entry != next) return entry;
        if (seen_ >= kJudgeAt && by_address_.size() * 2 > seen_) stop_looking_up();
        return list_str(cell);
    }

    // Room for `texts` listed texts, so that listing does not move them.
    void reserve(std::size_t texts) {
        out_.texts.reserve(texts);
        out_.strs.reserve(texts);
    }

    // For cells whose entries the caller writes itself (into entries()).
    void count_cells(std::size_t n) noexcept { seen_ += n; }
    std::vector<std::size_t>& entries() noexcept { return out_.entry; }

    // The column as read. Strs whose text is not themselves are let go now:
    // the result makes their texts.
    TextColumn take() && {
        for (const std::size_t entry : inexact_) out_.strs[entry] = py::Ref();
        return std::move(out_);
    }

private:
    using KeyPlaces = nanpunch::PlaceTable<std::uint64_t, nanpunch::BitsHash>;
    // Once this many cells are read, a column with more distinct strs than
    // half its cells so far is read without the table.
    static constexpr std::size_t kJudgeAt = std::size_t{1} << 16;

    // At most this many distinct floats are remembered.
    static constexpr std::size_t kMostFloats = std::size_t{1} << 16;

    std::size_t list(std::string text) {
        out_.texts.push_back(std::move(text));
        return out_.texts.size() - 1;
    }

    // A str whose text is not itself (a lone surrogate replaced) is still
    // held, for its address, but comes back as its text.
    std::size_t list_str(PyObject* str) {
        bool exact = false;
        const std::size_t entry = list(utf8_text(str, exact));
        out_.strs.resize(entry);
        out_.strs.push_back(py::Ref::borrow(str));
        if (!exact) inexact_.push_back(entry);
        return entry;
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

    void stop_looking_up() {
        looking_up_ = false;
        by_address_ = KeyPlaces(1);
    }

    TextColumn out_;
    KeyPlaces by_address_{1024};  // the entry of each str listed so far
    bool looking_up_ = true;
    std::vector<std::size_t> inexact_;  // entries of strs that hold a lone surrogate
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

// Label-encodes the text columns on the pool, one task per column, and files
// their maps in column order.
EncodingInfo encode_texts(std::vector<TextColumn> text_columns, nanpunch::Matrix& matrix);

// The cell-by-cell road, over an array-like `source` of the matrix's shape.
EncodingInfo encode_object_array(PyObject* source, nanpunch::Matrix& matrix);

std::optional<ObjectCells> object_cells(PyObject* source, std::size_t rows);

// The objects of a 1-D object array of `rows` cells, as owned references.
std::optional<std::vector<py::Ref>> own_objects(PyObject* source, std::size_t rows);

// Stretches of rows are first scanned on the pool; each distinct cell of a
// stretch is then turned to text once, in row order, and every row takes its
// cell's entry. The cells are read without references: the caller keeps the
// interpreter lock, the checkpoints run no signal handler and the texts are
// made without str(), so no Python code runs anywhere meanwhile.
std::optional<TextColumn> exact_texts(PyObject* source, std::size_t column, std::size_t rows);

}  // namespace colcodec
