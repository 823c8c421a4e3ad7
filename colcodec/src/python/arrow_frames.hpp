#pragma once

// Polars DataFrames and pyarrow Tables in and out through the Arrow C data
// interface.
#include <string>

#include "arrow_columns.hpp"
#include "convert.hpp"

namespace colcodec {

// The input's columns as polars exported them, held until the result is
// built from them; defined in arrow_frames.cpp.
struct ArrowFrame;

// One column as its library exports it through __arrow_c_stream__: its
// schema and its chunks, which stay valid after the stream and the column
// object are gone. `dtype` names the column's attribute that describes its
// type, for the message of the TypeError thrown for a column that exports no
// stream or one of a type that cannot be punched (py::ErrorAlreadySet); a
// malformed stream is a ValueError.
ArrowColumn export_column(PyObject* series, std::string name, const char* dtype);

// Whether `data` is a polars DataFrame (a type named "DataFrame" from a
// module of the polars package) or a pyarrow Table (a type named "Table" from
// the pyarrow package). Neither library is imported here.
bool is_arrow_frame(PyObject* data);

// Reads such a frame (borrowed, never modified) into a Matrix. Numeric,
// boolean and temporal columns give their values (temporal ones their
// physical numbers), text and categorical columns are label-encoded as text
// columns of a pandas DataFrame are (with Encoding::Missingness they are 0
// where a text is and NaN where none is); nulls are NaN. Throws
// py::ErrorAlreadySet: a TypeError or ValueError naming the column for a
// column that cannot be read. The result's missing map is known.
Converted arrow_to_vec(PyObject* data, Encoding encoding);

// A new frame of the input's kind: the input's columns with the cells the
// generator blanked turned null, every other cell and every dtype as they
// were. The blanked cells are told by `missing` when it is known, else by
// the matrix.
py::Ref arrow_to_out(const nanpunch::Matrix& matrix, const ArrowFrame& frame,
                     const nanpunch::MissingMap& missing);

}  // namespace colcodec
