#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "arrow_columns.hpp"
#include "convert.hpp"
#include "object_cells.hpp"
#include "python/py_ref.hpp"
#include "utils/matrix.hpp"
#include "utils/missing_map.hpp"

namespace colcodec {

// One column of an exact DataFrame: an array of numbers NumPy casts, or the
// cells' objects, held here before any of them runs Python code.
struct FrameColumn {
    py::Ref numbers;
    std::vector<py::Ref> objects;
    // A text column of nothing but exact strs, exact floats and None, read
    // already.
    std::optional<TextColumn> texts;
    // Arrow-stored texts as their array exported them, listed into `texts`
    // when the frame is encoded.
    std::optional<ArrowColumn> arrow;
};

// A frame's column labels as texts: strs as they are, anything else read as
// 64-bit integers and written in decimal.
std::vector<std::string> column_labels(PyObject* frame);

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
                                                      std::size_t cols);

// The DataFrame road by columns: numbers converted straight into their
// matrix column from arrays the road holds (signal handlers may run at its
// checkpoints meanwhile, and cannot free them), then the object columns
// cell by cell in column order, as the cell-by-cell road would read them.
// `matrix` is new storage whose pages have not been touched yet. When every
// column is numbers or texts read with the frame, `missing` is left
// describing the matrix.
EncodingInfo encode_frame_columns(std::vector<FrameColumn>& columns, nanpunch::Matrix& matrix,
                                  nanpunch::MissingMap& missing);

}  // namespace colcodec
