// The result's Arrow columns: new columns over the input's buffers, with the
// cells the generator blanked turned null. Plain C++: no Python object is
// touched, so all of it may run on the pool without the interpreter lock.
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

#include "utils/pool.hpp"

namespace colcodec {
namespace {

// The number of bits set in each byte value.
constexpr auto kOnes = [] {
    std::array<std::uint8_t, 256> ones{};
    for (std::size_t i = 1; i < ones.size(); ++i)
        ones[i] = static_cast<std::uint8_t>((i & 1) + ones[i / 2]);
    return ones;
}();

// Bits [pos, pos + 64) of a bit vector; bits outside it read as 0.
std::uint64_t bits_at(const std::vector<std::uint64_t>& words, std::int64_t pos) {
    if (pos <= -64) return 0;
    if (pos < 0) return bits_at(words, 0) << -pos;
    const auto k = static_cast<std::size_t>(pos >> 6);
    const auto shift = static_cast<unsigned>(pos & 63);
    const std::uint64_t low = k < words.size() ? words[k] >> shift : 0;
    const std::uint64_t high =
        shift != 0 && k + 1 < words.size() ? words[k + 1] << (64 - shift) : 0;
    return low | high;
}

// A chunk's new validity bitmap: its own, less the rows in `removed` (row r
// at bit r), laid out at the chunk's offset like its values. Counts the
// chunk's nulls into null_count.
std::vector<std::uint8_t> punched_validity(const ArrowArray& chunk, std::size_t start,
                                           const std::vector<std::uint64_t>& removed,
                                           std::int64_t& null_count) {
    const std::int64_t first = chunk.offset;
    const std::int64_t last = chunk.offset + chunk.length;
    std::vector<std::uint8_t> bitmap(static_cast<std::size_t>((last + 7) / 8));
    const auto* own = static_cast<const std::uint8_t*>(chunk.buffers[0]);
    std::int64_t valid = 0;
    std::int64_t j = first / 8;
    if (first == 0 && start % 64 == 0) {
        // Row start + bit is bit `bit` of the chunk: whole words at a time.
        const std::size_t word0 = start / 64;
        for (; 8 * j + 64 <= last; j += 8) {
            std::uint64_t word = ~std::uint64_t{0};
            if (own != nullptr) std::memcpy(&word, own + j, sizeof(word));
            word &= ~removed[word0 + static_cast<std::size_t>(j / 8)];
            std::memcpy(bitmap.data() + j, &word, sizeof(word));
            for (std::size_t b = 0; b < sizeof(word); ++b) valid += kOnes[(word >> (8 * b)) & 0xff];
        }
    }
    for (; j < static_cast<std::int64_t>(bitmap.size()); ++j) {
        auto byte = static_cast<std::uint8_t>(own != nullptr ? own[j] : 0xff);
        byte &= static_cast<std::uint8_t>(
            ~bits_at(removed, static_cast<std::int64_t>(start) + 8 * j - first));
        const std::int64_t low = std::max(first, 8 * j) - 8 * j;
        const std::int64_t high = std::min(last, 8 * j + 8) - 8 * j;
        const unsigned mask = ((1u << (high - low)) - 1u) << low;
        valid += kOnes[byte & mask];
        bitmap[static_cast<std::size_t>(j)] = byte;
    }
    null_count = chunk.length - valid;
    return bitmap;
}

// What a produced array holds: the input chunk whose buffers it shares, and
// the buffers it made.
struct Shared {
    ArrayPtr source;
    std::vector<std::uint8_t> validity;
    std::vector<const void*> buffers;
    std::unique_ptr<ArrowArray> dictionary;
};

void release_shared(ArrowArray* array) {
    auto* shared = static_cast<Shared*>(array->private_data);
    if (shared->dictionary && shared->dictionary->release != nullptr)
        shared->dictionary->release(shared->dictionary.get());
    delete shared;
    array->release = nullptr;
}

// An array over the buffers of `like` (the source chunk or its dictionary),
// with `validity` instead of its own bitmap when given.
ArrowArray share(const ArrayPtr& source, const ArrowArray& like,
                 std::optional<std::vector<std::uint8_t>> validity, std::int64_t null_count) {
    auto shared = std::make_unique<Shared>();
    shared->source = source;
    shared->buffers.assign(like.buffers, like.buffers + like.n_buffers);
    if (validity && like.n_buffers > 0) {
        shared->validity = std::move(*validity);
        shared->buffers[0] = shared->validity.data();
    }
    if (like.dictionary != nullptr)
        shared->dictionary = std::make_unique<ArrowArray>(
            share(source, *like.dictionary, std::nullopt, like.dictionary->null_count));
    ArrowArray out{};
    out.length = like.length;
    out.null_count = null_count;
    out.offset = like.offset;
    out.n_buffers = like.n_buffers;
    out.buffers = shared->buffers.data();
    out.dictionary = shared->dictionary.get();
    out.release = release_shared;
    out.private_data = shared.release();
    return out;
}

// A deep copy of a schema, owned by the copy.
struct SchemaCopy {
    std::string format;
    std::string name;
    std::vector<char> metadata;
    std::vector<std::unique_ptr<ArrowSchema>> children;
    std::vector<ArrowSchema*> child_pointers;
    std::unique_ptr<ArrowSchema> dictionary;

    SchemaCopy() = default;
    SchemaCopy(const SchemaCopy&) = delete;
    SchemaCopy& operator=(const SchemaCopy&) = delete;
    ~SchemaCopy() {
        for (auto& child : children)
            if (child->release != nullptr) child->release(child.get());
        if (dictionary && dictionary->release != nullptr) dictionary->release(dictionary.get());
    }
};

void release_copy(ArrowSchema* schema) {
    delete static_cast<SchemaCopy*>(schema->private_data);
    schema->release = nullptr;
}

// The length of a metadata blob: a count, then that many (key, value) pairs,
// each a length and its bytes.
std::size_t metadata_size(const char* metadata) {
    if (metadata == nullptr) return 0;
    std::size_t at = 0;
    const auto next = [&] {
        std::int32_t n;
        std::memcpy(&n, metadata + at, sizeof(n));
        at += sizeof(n);
        return static_cast<std::size_t>(std::max<std::int32_t>(n, 0));
    };
    for (std::size_t pairs = next(); pairs > 0; --pairs) {
        at += next();
        at += next();
    }
    return at;
}

void copy_schema(const ArrowSchema& from, ArrowSchema& to) {
    auto copy = std::make_unique<SchemaCopy>();
    copy->format = from.format != nullptr ? from.format : "";
    copy->name = from.name != nullptr ? from.name : "";
    copy->metadata.assign(from.metadata, from.metadata + metadata_size(from.metadata));
    for (std::int64_t i = 0; i < from.n_children; ++i) {
        copy->children.push_back(std::make_unique<ArrowSchema>());
        copy_schema(*from.children[i], *copy->children.back());
        copy->child_pointers.push_back(copy->children.back().get());
    }
    if (from.dictionary != nullptr) {
        copy->dictionary = std::make_unique<ArrowSchema>();
        copy_schema(*from.dictionary, *copy->dictionary);
    }
    to = ArrowSchema{};
    to.format = copy->format.c_str();
    to.name = from.name != nullptr ? copy->name.c_str() : nullptr;
    to.metadata = from.metadata != nullptr ? copy->metadata.data() : nullptr;
    to.flags = from.flags;
    to.n_children = from.n_children;
    to.children = copy->child_pointers.data();
    to.dictionary = copy->dictionary.get();
    to.release = release_copy;
    to.private_data = copy.release();
}

int produced_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    try {
        copy_schema(*static_cast<Produced*>(stream->private_data)->schema, *out);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    out->flags |= ARROW_FLAG_NULLABLE;
    return 0;
}

int produced_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* produced = static_cast<Produced*>(stream->private_data);
    if (produced->next == produced->arrays.size()) {
        *out = ArrowArray{};
        return 0;
    }
    ArrowArray& array = produced->arrays[produced->next++];
    *out = array;
    array.release = nullptr;
    return 0;
}

const char* produced_error(ArrowArrayStream*) {
    return nullptr;
}

void release_produced(ArrowArrayStream* stream) {
    delete static_cast<Produced*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

std::vector<std::unique_ptr<Produced>> punch_columns(const nanpunch::Matrix& matrix,
                                                     const std::vector<ArrowColumn>& columns,
                                                     const nanpunch::MissingMap& missing) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = columns.size();
    // Bit r of removed[c]: the generator blanked cell (r, c), NaN now and
    // not missing before.
    std::vector<std::vector<std::uint64_t>> removed =
        missing.describes(rows, cols) ? missing.columns : nanpunch::MissingMap::of(matrix).columns;
    nanpunch::pool::for_chunks(cols, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            for (std::size_t w = 0; w < removed[c].size(); ++w)
                removed[c][w] &= ~columns[c].missing[w];
    });
    return nanpunch::pool::parallel_map(cols, [&](std::size_t c) {
        const ArrowColumn& column = columns[c];
        auto produced = std::make_unique<Produced>();
        produced->schema = column.schema;
        for (std::size_t k = 0; k < column.chunks.size(); ++k) {
            const ArrayPtr& chunk = column.chunks[k];
            if (column.layout.kind == Layout::Kind::Null) {
                produced->arrays.push_back(share(chunk, *chunk, std::nullopt, chunk->length));
                continue;
            }
            std::int64_t null_count = 0;
            auto validity = punched_validity(*chunk, column.starts[k], removed[c], null_count);
            produced->arrays.push_back(share(chunk, *chunk, std::move(validity), null_count));
        }
        return produced;
    });
}

StreamPtr produced_stream(std::unique_ptr<Produced> produced) {
    return StreamPtr(new ArrowArrayStream{produced_schema, produced_next, produced_error,
                                          release_produced, produced.release()});
}

}  // namespace colcodec
