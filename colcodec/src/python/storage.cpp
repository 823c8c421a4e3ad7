// The row-major float64 storage a conversion fills: the table's shape and
// size checks, the new array and its pages, the float64 copy and NumPy's casts.
#include "storage.hpp"

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "convert.hpp"
#include "python/py_gil.hpp"
#include "utils/checkpoint.hpp"
#include "utils/nan_bits.hpp"
#include "utils/pool.hpp"

namespace colcodec {

namespace {

std::size_t shape_item(PyObject* item) {
    const py::Ref index = py::Ref::steal(PyNumber_Index(item));
    if (!index) fail("cant read shape");
    const std::size_t value = py::as_size_t(index.get());
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) fail("cant read shape");
    return value;
}

}  // namespace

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

namespace {

// Bytes of memory and swap together; a table beyond them cannot be built.
std::size_t memory_bytes() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return std::numeric_limits<std::size_t>::max();
    const unsigned __int128 total =
        (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * info.mem_unit;
    return total > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                           : static_cast<std::size_t>(total);
}

}  // namespace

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
namespace {
constexpr std::size_t kPrefaultBytes = std::size_t{32} << 20;
// Pages touched between checkpoints (Ctrl-C).
constexpr std::size_t kPagesPerCheck = 1024;
}  // namespace

namespace {

std::size_t page_cells() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / sizeof(double);
}

}  // namespace

bool wants_touch(std::size_t cells) {
    return cells >= kPrefaultBytes / sizeof(double);
}

namespace {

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

}  // namespace

// Touches every page on one thread without the interpreter lock (the buffer
// is not yet visible to any Python code), so that other threads run meanwhile.
void touch_pages(double* data, std::size_t cells) {
    const py::Unlocked unlocked;
    touch_each_page(data, cells, [](std::size_t) {});
}

// A new C-ordered float64 array of the table's shape and the Matrix over its
// buffer. Every cell is written by the conversion before it is read. With
// `touch` false the caller touches a large buffer's pages itself.
std::pair<py::Ref, nanpunch::Matrix> new_storage(std::size_t rows, std::size_t cols, bool touch) {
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

namespace {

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

// Cells per tile of the matrix.
constexpr std::size_t kTileCells = 8192;

}  // namespace

std::size_t tile_rows(std::size_t cols) {
    return std::max<std::size_t>(64, kTileCells / std::max<std::size_t>(cols, 1) / 64 * 64);
}

// Four rows at a time, and where SSE2 is there two columns of them at once:
// a pair of loads down two columns, interleaved, is a pair of cells across
// four rows' two stores.
void store_rows(const std::vector<const double*>& from, double* out, std::size_t cols,
                std::size_t n) {
    std::size_t r = 0;
    for (; r + 4 <= n; r += 4) {
        double* row = out + r * cols;
        std::size_t c = 0;
#if defined(__SSE2__)
        for (; c + 2 <= cols; c += 2) {
            const double* left = from[c] + r;
            const double* right = from[c + 1] + r;
            const __m128d left01 = _mm_loadu_pd(left);
            const __m128d left23 = _mm_loadu_pd(left + 2);
            const __m128d right01 = _mm_loadu_pd(right);
            const __m128d right23 = _mm_loadu_pd(right + 2);
            _mm_storeu_pd(row + c, _mm_unpacklo_pd(left01, right01));
            _mm_storeu_pd(row + cols + c, _mm_unpackhi_pd(left01, right01));
            _mm_storeu_pd(row + 2 * cols + c, _mm_unpacklo_pd(left23, right23));
            _mm_storeu_pd(row + 3 * cols + c, _mm_unpackhi_pd(left23, right23));
        }
#endif
        for (; c < cols; ++c) {
            const double* value = from[c] + r;
            row[c] = value[0];
            row[cols + c] = value[1];
            row[2 * cols + c] = value[2];
            row[3 * cols + c] = value[3];
        }
    }
    for (; r < n; ++r)
        for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = from[c][r];
}

void write_tiles(nanpunch::Matrix& matrix, std::size_t begin, std::size_t end,
                 const std::vector<std::uint64_t*>& missing, const ColumnValues& values) {
    const std::size_t cols = matrix.cols();
    const std::size_t tile = tile_rows(cols);
    std::vector<double> scratch(tile * cols);
    std::vector<const double*> from(cols);
    for (std::size_t r0 = begin; r0 < end; r0 += tile) {
        const std::size_t r1 = std::min(end, r0 + tile);
        for (std::size_t c = 0; c < cols; ++c) {
            from[c] = values(c, r0, r1, scratch.data() + c * tile);
            for (std::size_t w = r0; w < r1; w += 64)
                missing[c][w / 64] =
                    nanpunch::nan_bits(from[c] + (w - r0), 1, std::min<std::size_t>(r1 - w, 64));
        }
        store_rows(from, matrix.data() + r0 * cols, cols, r1 - r0);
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

// The calling thread's checkpoints run signal handlers while the pool copies,
// and other threads may run while one does: Python code there could resize
// the array, which frees its buffer. NumPy refuses to resize an array that
// has a weak reference, so one is held while the buffer is read.
// `matrix` is new storage whose pages have not been touched yet.
void copy_float64(PyArrayObject* array, nanpunch::Matrix& matrix, nanpunch::MissingMap* missing) {
    if (missing != nullptr) *missing = nanpunch::MissingMap::empty(matrix.rows(), matrix.cols());
    // Nothing to copy; splitting the rows of a table without columns could
    // still make a huge number of empty chunks.
    if (matrix.size() == 0) return;
    const py::Ref pinned = py::check(PyWeakref_NewRef(reinterpret_cast<PyObject*>(array), nullptr));
    const std::size_t cols = matrix.cols();
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp s0 = PyArray_STRIDE(array, 0);
    const npy_intp s1 = PyArray_STRIDE(array, 1);
    double* out = matrix.data();
    // Whole words of rows a chunk, so that the chunks note disjoint words.
    constexpr std::size_t kRows = 64;
    static_assert(kRows % kTile == 0);
    const std::size_t grain =
        (std::max<std::size_t>(kCopyGrain / std::max<std::size_t>(cols, 1), 1) + kRows - 1) /
        kRows * kRows;
    fill_new_storage(matrix, grain, [&](std::size_t r0, std::size_t r1) {
        if (missing == nullptr) {
            copy_rows(base, s0, s1, cols, out, r0, r1);
            return;
        }
        // A few words of rows at a time, noted right after they are copied.
        constexpr std::size_t kStretch = 4 * kRows;
        for (std::size_t r = r0; r < r1; r += kStretch) {
            const std::size_t end = std::min(r1, r + kStretch);
            copy_rows(base, s0, s1, cols, out, r, end);
            missing->note_words(matrix, r / kRows, (end + kRows - 1) / kRows);
        }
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

}  // namespace colcodec
