#pragma once

// Columns in the Arrow C data layout, as polars and pyarrow export them:
// reading their values and texts into a Matrix, and new columns that share
// their buffers with the cells the generator blanked turned null.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow_c.hpp"
#include "colcodec/src/lib/label_encode.hpp"
#include "utils/matrix.hpp"
#include "utils/missing_map.hpp"

namespace colcodec {

// How one column's values are laid out.
enum class Values { Bool, I8, U8, I16, U16, I32, U32, I64, U64, F16, F32, F64 };
enum class Texts { Small, Large, View };  // int32 offsets, int64 offsets, views

struct Layout {
    enum class Kind { Number, Text, Dictionary, Null };
    Kind kind = Kind::Null;
    Values values = Values::F64;  // a number's type, or a dictionary's index type
    Texts texts = Texts::Small;   // a text's layout, or a dictionary's values'
};

// Owned Arrow structures: released once the last user lets go.
using ArrayPtr = std::shared_ptr<ArrowArray>;
using SchemaPtr = std::shared_ptr<ArrowSchema>;

// Takes over a structure filled by a producer; the original is left
// released, as the interface's move rule says.
template <class S>
std::shared_ptr<S> adopt(S& filled) {
    S* owned = nullptr;
    try {
        owned = new S(filled);
    } catch (...) {
        filled.release(&filled);
        throw;
    }
    filled.release = nullptr;
    return std::shared_ptr<S>(owned, [](S* s) {
        if (s->release != nullptr) s->release(s);
        delete s;
    });
}

struct ArrowColumn {
    std::string name;
    SchemaPtr schema;
    Layout layout;
    std::vector<ArrayPtr> chunks;
    std::vector<std::size_t> starts;  // the first row of each chunk, then the row count
    // Bit r: the cell of row r was missing on input (null, NaN, or one of the
    // missing-value texts), so a NaN there is not the generator's.
    std::vector<std::uint64_t> missing;
};

// A column found unreadable where Python cannot be called: raised as a
// ValueError with this message once the interpreter lock is back.
class ColumnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text column as listed for label encoding: for every row the entry of
// `texts` that is its text (a text may be listed more than once).
struct ListedTexts {
    std::vector<std::string> texts;
    std::vector<std::size_t> entry;
};

// One produced column as a stream: its schema (now nullable) and chunks.
struct Produced {
    SchemaPtr schema;
    std::vector<ArrowArray> arrays;
    std::size_t next = 0;

    Produced() = default;
    Produced(const Produced&) = delete;
    Produced& operator=(const Produced&) = delete;
    ~Produced() {
        for (ArrowArray& array : arrays)
            if (array.release != nullptr) array.release(&array);
    }
};

// The layout of a column of this schema; nullopt for a type that cannot be
// punched (lists, structs, binary, decimals, 128-bit integers, ...).
std::optional<Layout> layout_of(const ArrowSchema& schema);

// Whether a chunk has the buffers its layout needs.
bool well_formed(const ArrowArray& array, const Layout& layout);

// Whether some cell of the column holds a value (is not null).
bool has_values(const ArrowColumn& column);

// The texts of a String column, and of a dictionary-encoded (categorical)
// one, listed for label encoding; null cells take a missing-value text.
// list_dictionary throws ColumnError for an index outside its dictionary.
ListedTexts list_texts(const ArrowColumn& column, std::size_t rows);
ListedTexts list_dictionary(const ArrowColumn& column, std::size_t rows);

// A String column listed for a generator that reads only which cells are
// missing: two entries, "" for a text and "NaN" for a null or a
// missing-value text. No text is hashed.
ListedTexts list_missing(const ArrowColumn& column, std::size_t rows);

// A text column's codes as the matrix holds them: row r has codes[entry[r]].
// Both are null for a column of another kind.
struct TextCodes {
    const std::vector<double>* codes = nullptr;
    const std::vector<std::size_t>* entry = nullptr;
};

// Writes rows [begin, end) of every column into the matrix (a text column's
// codes, NaN for a null) and notes which of them are missing. begin is a
// multiple of 64 and rows [begin, end) belong to the caller.
void write_rows(std::vector<ArrowColumn>& columns, const std::vector<TextCodes>& texts,
                nanpunch::Matrix& matrix, std::size_t begin, std::size_t end);

// Every column's chunks with the cells the generator blanked (NaN now, not
// missing before) turned null, over the input's buffers. What is NaN now is
// read from `missing` when it describes the matrix, else from the matrix.
std::vector<std::unique_ptr<Produced>> punch_columns(const nanpunch::Matrix& matrix,
                                                     const std::vector<ArrowColumn>& columns,
                                                     const nanpunch::MissingMap& missing);

// An Arrow C stream that hands out a produced column; released with it.
struct StreamDeleter {
    void operator()(ArrowArrayStream* stream) const {
        if (stream->release != nullptr) stream->release(stream);
        delete stream;
    }
};
using StreamPtr = std::unique_ptr<ArrowArrayStream, StreamDeleter>;
StreamPtr produced_stream(std::unique_ptr<Produced> produced);

}  // namespace colcodec
