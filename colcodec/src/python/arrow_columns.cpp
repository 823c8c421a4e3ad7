// Columns in the Arrow C data layout: their values and texts read into a
// Matrix (arrow_punch.cpp makes the result's columns).
// Plain C++: no Python object is touched, so all of it may run on the pool
// without the interpreter lock.
#include "arrow_columns.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "storage.hpp"
#include "utils/place_table.hpp"
#include "utils/pool.hpp"

namespace colcodec {
namespace {

std::optional<Texts> text_layout(std::string_view format) {
    if (format == "u") return Texts::Small;
    if (format == "U") return Texts::Large;
    if (format == "vu") return Texts::View;
    return std::nullopt;
}

std::optional<Values> number_type(std::string_view format) {
    static const std::unordered_map<std::string_view, Values> kPrimitive = {
        {"b", Values::Bool},
        {"c", Values::I8},
        {"C", Values::U8},
        {"s", Values::I16},
        {"S", Values::U16},
        {"i", Values::I32},
        {"I", Values::U32},
        {"l", Values::I64},
        {"L", Values::U64},
        {"e", Values::F16},
        {"f", Values::F32},
        {"g", Values::F64},
        // Dates, times of day, timestamps and durations: their physical
        // numbers (days, or units since the epoch or midnight).
        {"tdD", Values::I32},
        {"tdm", Values::I64},
        {"tts", Values::I32},
        {"ttm", Values::I32},
        {"ttu", Values::I64},
        {"ttn", Values::I64},
        {"tDs", Values::I64},
        {"tDm", Values::I64},
        {"tDu", Values::I64},
        {"tDn", Values::I64}};
    if (const auto found = kPrimitive.find(format); found != kPrimitive.end()) return found->second;
    if (format.size() >= 4 && format.substr(0, 2) == "ts" && format[3] == ':') {
        const char unit = format[2];
        if (unit == 's' || unit == 'm' || unit == 'u' || unit == 'n') return Values::I64;
    }
    return std::nullopt;
}

bool is_integer(Values values) {
    return values != Values::Bool && values != Values::F16 && values != Values::F32 &&
           values != Values::F64;
}

bool bit_at(const void* bitmap, std::int64_t i) {
    return ((static_cast<const std::uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1) != 0;
}

// Whether element i of a chunk holds a value (not null).
bool valid_at(const ArrowArray& array, std::int64_t i) {
    if (array.n_buffers == 0) return false;  // the null type
    if (array.buffers[0] == nullptr) return true;
    return bit_at(array.buffers[0], array.offset + i);
}

double half_to_double(std::uint16_t half) {
    const int exponent = (half >> 10) & 0x1f;
    const int fraction = half & 0x3ff;
    double value;
    if (exponent == 0) {
        value = std::ldexp(fraction, -24);
    } else if (exponent == 31) {
        value = fraction != 0 ? std::numeric_limits<double>::quiet_NaN()
                              : std::numeric_limits<double>::infinity();
    } else {
        value = std::ldexp(fraction + 1024, exponent - 25);
    }
    return (half & 0x8000) != 0 ? -value : value;
}

template <class T>
T raw_at(const void* data, std::int64_t i) {
    T value;
    std::memcpy(&value, static_cast<const char*>(data) + i * static_cast<std::int64_t>(sizeof(T)),
                sizeof(T));
    return value;
}

// Calls f with a value of the C type of `values` (bool and float16 as the
// integers that hold them).
template <class F>
void with_values(Values values, F&& f) {
    switch (values) {
        case Values::Bool:
            return f(bool{});
        case Values::I8:
            return f(std::int8_t{});
        case Values::U8:
            return f(std::uint8_t{});
        case Values::I16:
            return f(std::int16_t{});
        case Values::U16:
        case Values::F16:
            return f(std::uint16_t{});
        case Values::I32:
            return f(std::int32_t{});
        case Values::U32:
            return f(std::uint32_t{});
        case Values::I64:
            return f(std::int64_t{});
        case Values::U64:
            return f(std::uint64_t{});
        case Values::F32:
            return f(float{});
        case Values::F64:
            return f(double{});
    }
}

// The dictionary index of element i (a valid one), as an unsigned number; a
// negative index reads as a huge one, which is out of range.
std::uint64_t index_at(const ArrowArray& array, Values type, std::int64_t i) {
    std::uint64_t index = 0;
    with_values(type, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (!std::is_same_v<T, bool>)
            index = static_cast<std::uint64_t>(raw_at<T>(array.buffers[1], array.offset + i));
    });
    return index;
}

std::string_view text_at(const ArrowArray& array, Texts texts, std::int64_t i) {
    const std::int64_t j = array.offset + i;
    const auto* data = static_cast<const char*>(array.buffers[2]);
    switch (texts) {
        case Texts::Small: {
            const auto begin = raw_at<std::int32_t>(array.buffers[1], j);
            const auto end = raw_at<std::int32_t>(array.buffers[1], j + 1);
            if (end <= begin) return {};
            return {data + begin, static_cast<std::size_t>(end - begin)};
        }
        case Texts::Large: {
            const auto begin = raw_at<std::int64_t>(array.buffers[1], j);
            const auto end = raw_at<std::int64_t>(array.buffers[1], j + 1);
            if (end <= begin) return {};
            return {data + begin, static_cast<std::size_t>(end - begin)};
        }
        case Texts::View: {
            // 16 bytes a view: the length, then the text itself when it
            // fits in 12 bytes, else a prefix, a buffer index and an offset.
            const char* view = static_cast<const char*>(array.buffers[1]) + 16 * j;
            const auto length = raw_at<std::int32_t>(view, 0);
            if (length <= 0) return {};
            if (length <= 12) return {view + 4, static_cast<std::size_t>(length)};
            const auto buffer = raw_at<std::int32_t>(view, 2);
            const auto offset = raw_at<std::int32_t>(view, 3);
            const auto* base = static_cast<const char*>(array.buffers[2 + buffer]);
            return {base + offset, static_cast<std::size_t>(length)};
        }
    }
    return {};
}

// Where the bytes of a chunk of offset-listed texts end: at the end offset
// of its last element.
const char* end_of_texts(const ArrowArray& array, Texts texts) {
    const std::int64_t j = array.offset + array.length;
    const auto* data = static_cast<const char*>(array.buffers[2]);
    return data + (texts == Texts::Large ? raw_at<std::int64_t>(array.buffers[1], j)
                                         : raw_at<std::int32_t>(array.buffers[1], j));
}

// Rows per stretch when a text column lists its distinct texts.
constexpr std::size_t kStretchRows = std::size_t{1} << 16;

// f(chunk, first element, end element, first row) over the chunks that hold
// rows [r0, r1) of a column.
template <class F>
void for_rows(const ArrowColumn& column, std::size_t r0, std::size_t r1, F&& f) {
    std::size_t k = std::upper_bound(column.starts.begin(), column.starts.end(), r0) -
                    column.starts.begin() - 1;
    for (std::size_t r = r0; r < r1; ++k) {
        const ArrowArray& chunk = *column.chunks[k];
        const std::size_t start = column.starts[k];
        const std::size_t end = std::min(r1, start + static_cast<std::size_t>(chunk.length));
        if (end > r)
            f(chunk, static_cast<std::int64_t>(r - start), static_cast<std::int64_t>(end - start),
              r);
        r = std::max(r, end);
    }
}

// The distinct texts of a stretch of rows, each with its place in `seen`. A
// text listed twice would still get the right code, so the tables only have
// to be fast.
class TextPlaces {
public:
    explicit TextPlaces(std::vector<std::string_view>& seen)
        : seen_(seen), next_(static_cast<std::uint32_t>(seen.size())) {}

    // A text of at most 12 bytes held in a view, keyed by the view's 16 bytes
    // (its length, then the text padded with zeros): no bytes to hash or
    // compare one by one, and the keys sit in the table's slots, so that a
    // lookup reads one slot.
    std::uint32_t place_of_short(const char* view) {
        ShortKey key;
        std::memcpy(&key.low, view, sizeof(key.low));
        std::memcpy(&key.high, view + 8, sizeof(key.high));
        const std::uint32_t place = short_places_.find_or_add(key, next_);
        if (place == next_) {
            const auto length = std::max(raw_at<std::int32_t>(view, 0), 0);
            seen_.emplace_back(view + 4, static_cast<std::size_t>(length));
            ++next_;
        }
        return place;
    }

    std::uint32_t place_of(std::string_view text) {
        return list(places_.find_or_add(text, next_), text);
    }

    // A text of at most 15 bytes, keyed by its bytes padded with zeros and
    // its length in the last byte, so that a lookup compares two words in
    // the slot instead of the bytes at the text's first row. `readable` says
    // whether the 16 bytes from the text's start lie inside its buffer; they
    // are then loaded whole and the bytes past the text cleared.
    std::uint32_t place_of_small(std::string_view text, bool readable) {
        const std::size_t n = text.size();
        ShortKey key;
        if (readable) {
            std::memcpy(&key.low, text.data(), sizeof(key.low));
            std::memcpy(&key.high, text.data() + 8, sizeof(key.high));
            key.low &= n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
            key.high &= n > 8 ? (std::uint64_t{1} << (8 * (n - 8))) - 1 : 0;
        } else {
            char bytes[16] = {};
            if (n > 0) std::memcpy(bytes, text.data(), n);
            std::memcpy(&key.low, bytes, sizeof(key.low));
            std::memcpy(&key.high, bytes + 8, sizeof(key.high));
        }
        key.high |= static_cast<std::uint64_t>(n) << 56;
        return list(small_places_.find_or_add(key, next_), text);
    }

private:
    struct ShortKey {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        bool operator==(const ShortKey&) const = default;
    };
    // Each word mixed over the whole word, the high one before it meets the
    // low one: the bytes that tell a table's short texts apart may sit in
    // either word, and in any of their bytes (numbers written out, a common
    // prefix, a counter at the end).
    struct ShortHash {
        std::size_t operator()(const ShortKey& key) const noexcept {
            return static_cast<std::size_t>(
                nanpunch::mix_bits(key.low ^ nanpunch::mix_bits(key.high)));
        }
    };

    std::uint32_t list(std::uint32_t place, std::string_view text) {
        if (place == next_) {
            seen_.push_back(text);
            ++next_;
        }
        return place;
    }

    std::vector<std::string_view>& seen_;
    std::uint32_t next_;  // the place of the next new text: seen_.size()
    nanpunch::PlaceTable<std::string_view, nanpunch::TextHash> places_;
    nanpunch::PlaceTable<ShortKey, ShortHash> short_places_;
    // Keys of another form than short_places_'s: a column uses one or the other.
    nanpunch::PlaceTable<ShortKey, ShortHash> small_places_;
};

// The value of element j (offset included) of a numeric chunk's data.
template <class T>
double number_at(const void* data, std::int64_t j, Values type) {
    if constexpr (std::is_same_v<T, bool>) {
        return bit_at(data, j) ? 1.0 : 0.0;
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        const auto raw = raw_at<std::uint16_t>(data, j);
        return type == Values::F16 ? half_to_double(raw) : static_cast<double>(raw);
    } else {
        return static_cast<double>(raw_at<T>(data, j));
    }
}

// Rows [r0, r1) of a numeric column as doubles into `out`; nulls are NaN.
void read_numbers(const ArrowColumn& column, std::size_t r0, std::size_t r1, double* out) {
    const Values type = column.layout.values;
    for_rows(column, r0, r1,
             [&](const ArrowArray& chunk, std::int64_t i0, std::int64_t i1, std::size_t r) {
                 const void* data = chunk.buffers[1];
                 const std::int64_t offset = chunk.offset;
                 double* to = out + (r - r0);
                 with_values(type, [&](auto zero) {
                     using T = decltype(zero);
                     if (chunk.buffers[0] == nullptr) {
                         for (std::int64_t i = i0; i < i1; ++i, ++to)
                             *to = number_at<T>(data, offset + i, type);
                         return;
                     }
                     for (std::int64_t i = i0; i < i1; ++i, ++to)
                         *to = valid_at(chunk, i) ? number_at<T>(data, offset + i, type)
                                                  : std::numeric_limits<double>::quiet_NaN();
                 });
             });
}

// Rows [r0, r1) of a column as the matrix will hold them: straight from the
// chunk's data when it is float64 without a validity bitmap and holds all of
// them, else decoded into `scratch`.
const double* column_values(const ArrowColumn& column, const TextCodes& text, std::size_t r0,
                            std::size_t r1, double* scratch) {
    if (text.codes != nullptr) {
        for (std::size_t r = r0; r < r1; ++r) scratch[r - r0] = (*text.codes)[(*text.entry)[r]];
        return scratch;
    }
    if (column.layout.kind == Layout::Kind::Null) {
        std::fill(scratch, scratch + (r1 - r0), std::numeric_limits<double>::quiet_NaN());
        return scratch;
    }
    if (column.layout.values == Values::F64) {
        const auto k = static_cast<std::size_t>(
            std::upper_bound(column.starts.begin(), column.starts.end(), r0) -
            column.starts.begin() - 1);
        const ArrowArray& chunk = *column.chunks[k];
        if (chunk.buffers[0] == nullptr &&
            r1 <= column.starts[k] + static_cast<std::size_t>(chunk.length))
            return static_cast<const double*>(chunk.buffers[1]) + chunk.offset +
                   (r0 - column.starts[k]);
    }
    read_numbers(column, r0, r1, scratch);
    return scratch;
}

}  // namespace

std::optional<Layout> layout_of(const ArrowSchema& schema) {
    const std::string_view format = schema.format != nullptr ? schema.format : "";
    if (schema.dictionary != nullptr) {
        const auto index = number_type(format);
        const auto texts =
            text_layout(schema.dictionary->format != nullptr ? schema.dictionary->format : "");
        if (!index || !is_integer(*index) || format.front() == 't' || !texts) return std::nullopt;
        return Layout{Layout::Kind::Dictionary, *index, *texts};
    }
    if (schema.n_children != 0) return std::nullopt;
    if (format == "n") return Layout{Layout::Kind::Null, Values::F64, Texts::Small};
    if (const auto texts = text_layout(format))
        return Layout{Layout::Kind::Text, Values::F64, *texts};
    if (const auto values = number_type(format))
        return Layout{Layout::Kind::Number, *values, Texts::Small};
    return std::nullopt;
}

// The buffers a chunk of the layout must have.
bool well_formed(const ArrowArray& array, const Layout& layout) {
    if (array.length < 0 || array.offset < 0) return false;
    switch (layout.kind) {
        case Layout::Kind::Null:
            return true;
        case Layout::Kind::Number:
            return array.n_buffers == 2 && (array.length == 0 || array.buffers[1] != nullptr);
        case Layout::Kind::Text:
            if (layout.texts == Texts::View) return array.n_buffers >= 3;
            return array.n_buffers == 3 && (array.length == 0 || array.buffers[1] != nullptr);
        case Layout::Kind::Dictionary:
            return array.n_buffers == 2 && array.dictionary != nullptr &&
                   (array.length == 0 || array.buffers[1] != nullptr) &&
                   well_formed(*array.dictionary, {Layout::Kind::Text, Values::F64, layout.texts});
    }
    return false;
}

bool has_values(const ArrowColumn& column) {
    for (const ArrayPtr& chunk : column.chunks)
        for (std::int64_t i = 0; i < chunk->length; ++i)
            if (valid_at(*chunk, i)) return true;
    return false;
}

// The texts of a text column: each stretch of rows lists its distinct texts
// on its own, on the pool; null cells take the missing-value text "NaN".
ListedTexts list_texts(const ArrowColumn& column, std::size_t rows) {
    const std::size_t stretches = (rows + kStretchRows - 1) / kStretchRows;
    std::vector<std::vector<std::string_view>> distinct(stretches);
    std::vector<std::uint32_t> place(rows);
    constexpr std::uint32_t kNull = std::numeric_limits<std::uint32_t>::max();
    nanpunch::pool::for_chunks(stretches, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            TextPlaces places(distinct[s]);
            for_rows(column, s * kStretchRows, std::min(rows, (s + 1) * kStretchRows),
                     [&](const ArrowArray& chunk, std::int64_t i0, std::int64_t i1, std::size_t r) {
                         const bool nulls = chunk.buffers[0] != nullptr;
                         if (column.layout.texts == Texts::View) {
                             // Most views hold their text: keyed by the view
                             // itself, without reading the text's bytes.
                             const char* views =
                                 static_cast<const char*>(chunk.buffers[1]) + 16 * chunk.offset;
                             for (std::int64_t i = i0; i < i1; ++i, ++r) {
                                 if (nulls && !valid_at(chunk, i)) {
                                     place[r] = kNull;
                                     continue;
                                 }
                                 const char* view = views + 16 * i;
                                 place[r] = raw_at<std::int32_t>(view, 0) <= 12
                                                ? places.place_of_short(view)
                                                : places.place_of(text_at(chunk, Texts::View, i));
                             }
                             return;
                         }
                         const char* data_end = end_of_texts(chunk, column.layout.texts);
                         for (std::int64_t i = i0; i < i1; ++i, ++r) {
                             if (nulls && !valid_at(chunk, i)) {
                                 place[r] = kNull;
                                 continue;
                             }
                             const std::string_view text = text_at(chunk, column.layout.texts, i);
                             if (text.size() >= 16) {
                                 place[r] = places.place_of(text);
                                 continue;
                             }
                             const bool readable = !text.empty() && text.data() + 16 <= data_end;
                             place[r] = places.place_of_small(text, readable);
                         }
                     });
        }
    });
    ListedTexts listed;
    std::vector<std::size_t> first_of(stretches);
    for (std::size_t s = 0; s < stretches; ++s) {
        first_of[s] = listed.texts.size();
        for (const std::string_view text : distinct[s]) listed.texts.emplace_back(text);
    }
    const std::size_t null_entry = listed.texts.size();
    listed.texts.emplace_back("NaN");
    listed.entry.resize(rows);
    nanpunch::pool::for_chunks(rows, kStretchRows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            listed.entry[r] =
                place[r] == kNull ? null_entry : first_of[r / kStretchRows] + place[r];
    });
    return listed;
}

ListedTexts list_missing(const ArrowColumn& column, std::size_t rows) {
    ListedTexts listed;
    listed.texts = {"", "NaN"};
    listed.entry.resize(rows);
    nanpunch::pool::for_chunks(rows, kStretchRows, [&](std::size_t begin, std::size_t end) {
        for_rows(column, begin, end,
                 [&](const ArrowArray& chunk, std::int64_t i0, std::int64_t i1, std::size_t r) {
                     for (std::int64_t i = i0; i < i1; ++i, ++r)
                         listed.entry[r] =
                             !valid_at(chunk, i) ||
                                     is_missing_text(text_at(chunk, column.layout.texts, i))
                                 ? 1
                                 : 0;
                 });
    });
    return listed;
}

// The texts of a dictionary-encoded (categorical) column: the dictionary
// values that some row uses, and no other, so that the codes are those of
// the same texts in a text column.
ListedTexts list_dictionary(const ArrowColumn& column, std::size_t rows) {
    ListedTexts listed;
    listed.entry.resize(rows);
    for (std::size_t k = 0; k < column.chunks.size(); ++k) {
        const ArrowArray& chunk = *column.chunks[k];
        const ArrowArray& values = *chunk.dictionary;
        const auto size = static_cast<std::uint64_t>(values.length);
        constexpr std::size_t kUnused = std::numeric_limits<std::size_t>::max();
        std::vector<std::size_t> entry_of(static_cast<std::size_t>(size), kUnused);
        std::optional<std::size_t> null_entry;
        for (std::int64_t i = 0; i < chunk.length; ++i) {
            std::size_t& entry = listed.entry[column.starts[k] + static_cast<std::size_t>(i)];
            if (!valid_at(chunk, i)) {
                if (!null_entry) {
                    null_entry = listed.texts.size();
                    listed.texts.emplace_back("NaN");
                }
                entry = *null_entry;
                continue;
            }
            const std::uint64_t index = index_at(chunk, column.layout.values, i);
            if (index >= size)
                throw ColumnError("column '" + column.name +
                                  "' could not be read: a categorical code lies "
                                  "outside its categories");
            std::size_t& listed_at = entry_of[static_cast<std::size_t>(index)];
            if (listed_at == kUnused) {
                listed_at = listed.texts.size();
                const auto at = static_cast<std::int64_t>(index);
                listed.texts.emplace_back(
                    valid_at(values, at) ? text_at(values, column.layout.texts, at) : "NaN");
            }
            entry = listed_at;
        }
    }
    return listed;
}

void write_rows(std::vector<ArrowColumn>& columns, const std::vector<TextCodes>& texts,
                nanpunch::Matrix& matrix, std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t*> missing(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) missing[c] = columns[c].missing.data();
    write_tiles(matrix, begin, end, missing,
                [&](std::size_t c, std::size_t r0, std::size_t r1, double* scratch) {
                    return column_values(columns[c], texts[c], r0, r1, scratch);
                });
}

}  // namespace colcodec
