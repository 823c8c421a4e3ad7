#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "python/numpy_api.hpp"
#include "python/py_ref.hpp"
#include "utils/matrix.hpp"
#include "utils/missing_map.hpp"

namespace colcodec {

// About this many elements per pool chunk when copying a float64 array;
// below it a copy is done on the calling thread.
constexpr std::size_t kCopyGrain = std::size_t{1} << 16;
// Rows per tile when the source is column-major.
constexpr std::size_t kTile = 32;

// (rows, columns) of `data.shape`, which must be a tuple of two integers.
std::pair<std::size_t, std::size_t> read_shape(PyObject* data);

// Refuses, before anything of that size is allocated, a table whose cells or
// whose per-row or per-column records (a word each) could not fit in memory.
void check_size(std::size_t rows, std::size_t cols);

// Whether a new buffer of this many cells is large enough to have its pages
// touched before it is filled (see storage.cpp).
bool wants_touch(std::size_t cells);

// Touches every page on one thread without the interpreter lock (the buffer
// is not yet visible to any Python code), so that other threads run meanwhile.
void touch_pages(double* data, std::size_t cells);

// A new C-ordered float64 array of the table's shape and the Matrix over its
// buffer. Every cell is written by the conversion before it is read. With
// `touch` false the caller touches a large buffer's pages itself.
std::pair<py::Ref, nanpunch::Matrix> new_storage(std::size_t rows, std::size_t cols,
                                                 bool touch = true);

// A float64 array in the machine's byte order, which is copied as it is.
bool is_native_float64(PyArrayObject* array);

// Runs body(r0, r1) over chunks of `grain` rows of new storage whose pages
// have not been touched yet, on the pool. Chunk 0 touches the pages in order
// and says how far it has got; the row chunks follow it, so the faults are
// taken by one thread while the others write. Chunks start in index order, so
// chunk 0 is running (or done) whenever a row chunk waits for it, and the
// thread that touched joins the writing once it is done.
void fill_new_storage(nanpunch::Matrix& matrix, std::size_t grain,
                      const std::function<void(std::size_t, std::size_t)>& body);

// Rows per tile when a matrix is written from its columns: a tile's rows
// stay in cache while every column is written into them. A multiple of 64,
// so that tiles own whole words of the per-column bit vectors.
std::size_t tile_rows(std::size_t cols);

// Rows [0, n) of the columns at `from` into row-major storage at `out`,
// which is written nearly in order, as a copy would.
void store_rows(const std::vector<const double*>& from, double* out, std::size_t cols,
                std::size_t n);

// values(c, r0, r1, scratch): rows [r0, r1) of column c as the matrix will
// hold them, either where they already lie or written into `scratch`, which
// has room for a tile of rows.
using ColumnValues = std::function<const double*(std::size_t, std::size_t, std::size_t, double*)>;

// Writes rows [begin, end) of the matrix a tile at a time from its columns,
// and sets bit r of missing[c] (64 rows a word) for every NaN cell (r, c),
// clearing the others. begin is a multiple of 64 and the words of rows
// [begin, end) belong to the caller.
void write_tiles(nanpunch::Matrix& matrix, std::size_t begin, std::size_t end,
                 const std::vector<std::uint64_t*>& missing, const ColumnValues& values);

// The array cannot be resized while it is copied (signal handlers run at the
// copy's checkpoints), so its buffer stays put. `matrix` is new storage
// whose pages have not been touched yet.
// With `missing`, the missing cells are noted as each stretch of rows is
// copied, while it is still in cache, and the map describes the matrix.
void copy_float64(PyArrayObject* array, nanpunch::Matrix& matrix,
                  nanpunch::MissingMap* missing = nullptr);

// The source itself when it is exactly a NumPy array (no subclass, whose item
// access could differ) of the expected shape; null otherwise.
PyArrayObject* exact_array(PyObject* source, std::size_t rows, std::size_t cols);

// Element types whose every scalar converts to float exactly as the array
// cast to float64 does, so the cast can stand in for one float conversion
// per cell.
bool casts_like_scalars(int type);

// NumPy's cast of `source` (any shape that broadcasts) into `target`, a
// float64 view of part of the matrix storage with the given shape and strides.
void cast_into(PyObject* source, double* target, int ndim, npy_intp* dims, npy_intp* strides);

}  // namespace colcodec
