#include "label_encode.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "utils/checkpoint.hpp"
#include "utils/place_table.hpp"
#include "utils/pool.hpp"

namespace colcodec {

bool is_missing_text(std::string_view text) {
    return text == "nan" || text == "NaN" || text == "<NA>";
}

namespace {

// Rows per chunk when a column's code lookups or matrix writes are split over
// the pool; smaller columns are cheaper to do on one thread.
constexpr std::size_t kRowGrain = std::size_t{1} << 15;

// Rows a stretch looks up before it judges whether its texts repeat.
constexpr std::size_t kJudgeAt = 4096;

// A distinct text of a stretch as sorted: `key` holds the 8 bytes after the
// prefix every listed text shares, as an unsigned big-endian number, with
// zero bytes past the text's end. Keys that differ order their texts as the
// texts themselves would (a text that ends early sorts first, as its key's
// zero bytes do, unless the other text holds zero bytes there, and then the
// keys are equal); equal keys leave the order to the whole texts.
struct ListedText {
    std::uint64_t key;
    std::string_view text;
    std::uint32_t stretch;
    std::uint32_t place;
};

std::uint64_t key_after(std::string_view text, std::size_t from) noexcept {
    std::uint64_t key = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        key = key << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return key;
}

// The length of the prefix that every text listed in `distinct` shares.
std::size_t shared_prefix(const std::vector<std::vector<std::string_view>>& distinct) {
    std::optional<std::string_view> first;
    std::size_t shared = 0;
    for (const auto& seen : distinct) {
        for (const std::string_view text : seen) {
            if (!first) {
                first = text;
                shared = text.size();
                continue;
            }
            std::size_t same = 0;
            const std::size_t most = std::min(shared, text.size());
            while (same < most && text[same] == (*first)[same]) ++same;
            shared = same;
            if (shared == 0) return 0;
        }
    }
    return shared;
}

// Sorts `items` in pieces of about kPieceItems on the pool, then merges the
// pieces pairwise, round after round: every step is a task of its own, so
// the threads share the work and Ctrl-C is seen between steps. Pieces found
// in order already, and neighbours already in order, are left as they are:
// a column of identifiers in row order costs one look at each item.
template <class T, class Less>
void sort_pieces(std::vector<T>& items, Less less) {
    constexpr std::size_t kPieceItems = std::size_t{1} << 16;
    std::size_t pieces = 1;
    while (pieces < 64 && pieces * kPieceItems < items.size()) pieces *= 2;
    const auto at = [&](std::size_t piece) {
        return items.begin() + static_cast<std::ptrdiff_t>(items.size() / pieces * piece);
    };
    const auto end_of = [&](std::size_t piece) {
        return piece >= pieces ? items.end() : at(piece);
    };
    nanpunch::pool::parallel_for(pieces, [&](std::size_t p) {
        if (!std::is_sorted(at(p), end_of(p + 1), less)) std::sort(at(p), end_of(p + 1), less);
    });
    for (std::size_t width = 1; width < pieces; width *= 2) {
        nanpunch::pool::parallel_for(pieces / (2 * width), [&](std::size_t m) {
            const std::size_t first = 2 * width * m;
            const auto middle = at(first + width);
            if (less(*middle, *(middle - 1)))
                std::inplace_merge(at(first), middle, end_of(first + 2 * width), less);
        });
    }
}

}  // namespace

std::pair<std::vector<double>, Encoder> label_encode(const std::vector<std::string>& texts) {
    const std::size_t n = texts.size();

    // Gathering the distinct texts first and sorting only those gives the
    // same codes as sorting every text and dropping repeats, and columns
    // usually repeat their texts a lot. Stretches of rows gather their
    // distinct texts on their own, on the pool (slot[i] names the distinct
    // text of row i within its stretch).
    const std::size_t stretches = (n + kRowGrain - 1) / kRowGrain;
    std::vector<std::vector<std::string_view>> distinct(stretches);
    std::vector<std::uint32_t> slot(n);
    nanpunch::pool::for_chunks(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        nanpunch::PlaceTable<std::string_view, nanpunch::TextHash> first_seen;
        std::vector<std::string_view>& seen = distinct[begin / kRowGrain];
        // A stretch whose first rows are mostly distinct (a column of
        // identifiers) lists the rest without looking them up: the sort
        // brings repeats together all the same.
        std::size_t looked_up = end;
        for (std::size_t i = begin; i < end; ++i) {
            if (i - begin == kJudgeAt && seen.size() * 2 > kJudgeAt) {
                looked_up = i;
                break;
            }
            const auto next = static_cast<std::uint32_t>(seen.size());
            slot[i] = first_seen.find_or_add(texts[i], next);
            if (slot[i] == next) seen.push_back(texts[i]);
        }
        for (std::size_t i = looked_up; i < end; ++i) {
            slot[i] = static_cast<std::uint32_t>(seen.size());
            seen.push_back(texts[i]);
        }
    });
    // Every stretch's distinct texts, sorted together: equal texts of
    // different stretches end up next to each other, and one walk in order
    // gives every distinct text its code. Texts compare as unsigned bytes
    // (string_view compares through char_traits<char>, which orders bytes as
    // unsigned char): UTF-8 byte order, the same as code point order. Each
    // listed text carries the 8 bytes that follow the prefix all texts share,
    // so most comparisons read no text (see ListedText).
    std::size_t total = 0;
    for (const auto& seen : distinct) total += seen.size();
    const std::size_t shared = shared_prefix(distinct);
    std::vector<ListedText> listed;
    listed.reserve(total);
    for (std::size_t k = 0; k < stretches; ++k)
        for (std::size_t d = 0; d < distinct[k].size(); ++d)
            listed.push_back({key_after(distinct[k][d], shared), distinct[k][d],
                              static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(d)});
    sort_pieces(listed, [](const ListedText& a, const ListedText& b) {
        return a.key != b.key ? a.key < b.key : a.text < b.text;
    });

    // One walk in sorted order lists each distinct text once and hands its
    // value to every stretch that holds it. The texts lie wherever their
    // stretches listed them: each is asked for some items ahead, and so is
    // the value it receives. The last items ask for the last one again, so
    // that no condition stands before the prefetches (GCC drops prefetches
    // behind one).
    std::vector<std::string> sorted;
    sorted.reserve(listed.size());
    std::vector<std::vector<double>> value_of(stretches);
    for (std::size_t k = 0; k < stretches; ++k) value_of[k].resize(distinct[k].size());
    constexpr std::size_t kAhead = 16;
    const std::size_t last = listed.empty() ? 0 : listed.size() - 1;
    std::uint64_t next = 0;
    double value = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if ((i & 4095) == 0) nanpunch::checkpoint();
        const ListedText& ahead = listed[std::min(i + kAhead, last)];
        __builtin_prefetch(ahead.text.data());
        __builtin_prefetch(&value_of[ahead.stretch][ahead.place], 1);
        const ListedText& item = listed[i];
        if (i == 0 || item.key != listed[i - 1].key || item.text != listed[i - 1].text) {
            if (is_missing_text(item.text)) {
                value = std::numeric_limits<double>::quiet_NaN();
            } else {
                value = static_cast<double>(next);
                ++next;
            }
            sorted.emplace_back(item.text);
        }
        value_of[item.stretch][item.place] = value;
    }

    std::vector<double> codes(n);
    nanpunch::pool::for_chunks(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        const std::vector<double>& value = value_of[begin / kRowGrain];
        for (std::size_t i = begin; i < end; ++i) codes[i] = value[slot[i]];
    });
    return {std::move(codes), Encoder(std::move(sorted))};
}

Encoder::Encoder(std::vector<std::string> sorted) {
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (is_missing_text(sorted[i])) uncoded_.push_back(i);
    texts_ = std::make_shared<const std::vector<std::string>>(std::move(sorted));
}

std::optional<std::uint64_t> Encoder::at(std::string_view text) const {
    if (!texts_) throw std::out_of_range("no such text in the encoder");
    const auto found = std::lower_bound(texts_->begin(), texts_->end(), text);
    if (found == texts_->end() || *found != text)
        throw std::out_of_range("no such text in the encoder");
    const auto position = static_cast<std::size_t>(found - texts_->begin());
    std::uint64_t before = 0;
    for (const std::size_t skipped : uncoded_) {
        if (skipped == position) return std::nullopt;
        if (skipped < position) ++before;
    }
    return position - before;
}

Decoder Encoder::decoder() const {
    return {texts_, uncoded_};
}

ListedCodes encode_listed(std::size_t column, const std::vector<std::string>& texts) {
    auto [codes, encoder] = label_encode(texts);
    Decoder decoder = encoder.decoder();
    return {{column, std::move(encoder), std::move(decoder)}, std::move(codes)};
}

EncodedColumn encode_column(std::size_t column, const std::vector<std::string>& texts,
                            const std::vector<std::size_t>& entry, nanpunch::SendPtr<double> matrix,
                            std::size_t rows, std::size_t cols) {
    ListedCodes listed = encode_listed(column, texts);
    const std::vector<double>& codes = listed.codes;
    nanpunch::pool::for_chunks(rows, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) matrix[r * cols + column] = codes[entry[r]];
    });
    return std::move(listed.maps);
}

}  // namespace colcodec
