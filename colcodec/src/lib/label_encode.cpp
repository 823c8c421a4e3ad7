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
// the threads share the work and Ctrl-C is seen between steps.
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
    nanpunch::pool::parallel_for(pieces,
                                 [&](std::size_t p) { std::sort(at(p), end_of(p + 1), less); });
    for (std::size_t width = 1; width < pieces; width *= 2) {
        nanpunch::pool::parallel_for(pieces / (2 * width), [&](std::size_t m) {
            const std::size_t first = 2 * width * m;
            std::inplace_merge(at(first), at(first + width), end_of(first + 2 * width), less);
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

    std::vector<Encoder::Entry> entries;
    entries.reserve(listed.size());
    std::vector<std::vector<double>> value_of(stretches);
    for (std::size_t k = 0; k < stretches; ++k) value_of[k].resize(distinct[k].size());
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < listed.size();) {
        if ((i & 4095) == 0) nanpunch::checkpoint();
        const std::uint64_t key = listed[i].key;
        const std::string_view text = listed[i].text;
        double value = std::numeric_limits<double>::quiet_NaN();
        if (is_missing_text(text)) {
            entries.emplace_back(std::string(text), std::nullopt);
        } else {
            entries.emplace_back(std::string(text), next);
            value = static_cast<double>(next);
            ++next;
        }
        for (; i < listed.size() && listed[i].key == key && listed[i].text == text; ++i)
            value_of[listed[i].stretch][listed[i].place] = value;
    }

    std::vector<double> codes(n);
    nanpunch::pool::for_chunks(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        const std::vector<double>& value = value_of[begin / kRowGrain];
        for (std::size_t i = begin; i < end; ++i) codes[i] = value[slot[i]];
    });
    return {std::move(codes), Encoder(std::move(entries))};
}

const std::optional<std::uint64_t>& Encoder::at(std::string_view text) const {
    const auto found = std::lower_bound(
        entries_.begin(), entries_.end(), text,
        [](const Entry& entry, std::string_view wanted) { return entry.first < wanted; });
    if (found == entries_.end() || found->first != text)
        throw std::out_of_range("no such text in the encoder");
    return found->second;
}

ListedCodes encode_listed(std::size_t column, const std::vector<std::string>& texts) {
    auto [codes, encoder] = label_encode(texts);
    // The encoder lists the texts in code order, with the uncoded ones among
    // them.
    std::vector<std::string> by_code;
    by_code.reserve(encoder.size());
    for (const auto& [text, code] : encoder.entries()) {
        if ((by_code.size() & 4095) == 0) nanpunch::checkpoint();
        if (code) by_code.push_back(text);
    }
    return {{column, std::move(encoder), Decoder(std::move(by_code))}, std::move(codes)};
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
