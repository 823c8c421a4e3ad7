#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "colcodec/src/lib/label_encode.hpp"
#include "generators/common/errors.hpp"
#include "python/py_ref.hpp"
#include "utils/matrix.hpp"
#include "utils/missing_map.hpp"

namespace colcodec {

// A conversion failure: one of the core's internal failures, so it reaches
// Python as the module's internal-failure exception with this message.
class Failure : public nanpunch::InternalFailure {
public:
    using nanpunch::InternalFailure::InternalFailure;
};

// Replaces the pending Python error by a Failure that describes it ("what:
// TypeName: message"), unless it is one that must reach the caller unchanged
// (KeyboardInterrupt, MemoryError, ...), which is left set: py::ErrorAlreadySet.
[[noreturn]] void fail(std::string_view what);

struct ArrowFrame;

// Which container to rebuild.
struct OUT {
    enum class Kind { NumpyArray, DataFrame, ArrowFrame };
    Kind kind = Kind::NumpyArray;
    std::vector<std::string> columns;  // DataFrame labels, in column order
    // The new C-ordered float64 array whose buffer the Matrix uses: handed
    // out as the result (or as the numbers of a DataFrame) instead of a copy.
    py::Ref storage;
    // A polars DataFrame's columns, whose buffers the result shares.
    std::shared_ptr<const ArrowFrame> arrow;
};

// What label encoding did; present for every object read cell by cell.
struct EncodingInfo {
    std::vector<std::size_t> object_columns;  // strictly ascending
    std::unordered_map<std::size_t, Encoder> encoders;
    std::unordered_map<std::size_t, Decoder> decoders;
    // For a text column read from exact strs: by code, one of the column's
    // own strs with that text, which the result's cells hold again (strs
    // never change, and a column of a million distinct texts then makes no
    // million new ones). A code may have none.
    std::unordered_map<std::size_t, std::vector<py::Ref>> strs;
};

// What the generator reads of text columns. Label: their label codes.
// Missingness: only which of their cells are missing (the spatial modes);
// a reader may then skip encoding and write 0 for every present text and
// NaN for the missing ones. The Arrow frames' reader does: their result is
// made from the input's own buffers. The pandas roads still encode, as
// their result's texts are put back from the codes.
enum class Encoding { Label, Missingness };

struct Converted {
    OUT out;
    nanpunch::Matrix matrix;
    std::optional<EncodingInfo> encoding_info;
    // The matrix's missing cells, known when the road saw them on its way
    // (the Arrow frames' reader does); handed to the generator and back.
    nanpunch::MissingMap missing;
};

// Turns the caller's `data` (borrowed, never modified) into a row-major
// Matrix over the buffer of out.storage, its text columns read as
// `encoding` says. With `note_missing` (for a generator that reads the map of
// missing cells) the float64 array's copy notes them too; the frame roads
// note them whenever they can. Throws py::ErrorAlreadySet with the Python
// error set, or Failure.
Converted pyany_to_vec(PyObject* data, Encoding encoding, bool note_missing = false);

// Rebuilds a new NumPy array or DataFrame from the Matrix, putting the texts
// back into encoded columns; `missing` is the matrix's missing map after the
// generator's work (the Arrow frames' result reads it when it is known). The
// matrix must not be used afterwards: its storage may now belong to the
// result. Throws py::ErrorAlreadySet.
py::Ref arr_to_out(const nanpunch::Matrix& matrix, OUT out,
                   std::optional<EncodingInfo> encoding_info,
                   const nanpunch::MissingMap& missing = {});

}  // namespace colcodec
