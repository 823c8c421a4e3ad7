#include "label_encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// The 8 bytes of `text` after its first `from`, as an unsigned big-endian
// number, with zero bytes past the text's end. Keys that differ order their
// texts as the texts themselves would (a text that ends early sorts first, as
// its key's zero bytes do, unless the other text holds zero bytes there, and
// then the keys are equal); equal keys leave the order to the whole texts.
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

// A distinct text as sorted: its key (key_after the prefix every distinct
// text shares) and its place in the list of distinct texts.
struct KeyedText {
    std::uint64_t key;
    std::uint32_t at;
};

// Sorts n items by the key bytes from `shift` down, most significant first:
// the items are split by their byte at `shift` (a byte they all share is
// skipped), and each part goes on with the next byte; a few items are sorted
// by insertion. `scratch` holds n items.
void sort_keys_from(KeyedText* items, KeyedText* scratch, std::size_t n, int shift) {
    constexpr std::size_t kFew = 32;
    while (n > kFew) {
        std::array<std::size_t, 256> count{};
        for (std::size_t i = 0; i < n; ++i) ++count[(items[i].key >> shift) & 255];
        if (count[(items[0].key >> shift) & 255] == n) {
            if (shift == 0) return;
            shift -= 8;
            continue;
        }
        std::array<std::size_t, 256> start{};
        for (std::size_t b = 1; b < 256; ++b) start[b] = start[b - 1] + count[b - 1];
        std::array<std::size_t, 256> next = start;
        for (std::size_t i = 0; i < n; ++i)
            scratch[next[(items[i].key >> shift) & 255]++] = items[i];
        std::copy(scratch, scratch + n, items);
        if (shift == 0) return;
        for (std::size_t b = 0; b < 256; ++b)
            if (count[b] > 1)
                sort_keys_from(items + start[b], scratch + start[b], count[b], shift - 8);
        return;
    }
    for (std::size_t i = 1; i < n; ++i) {
        const KeyedText item = items[i];
        std::size_t j = i;
        for (; j > 0 && items[j - 1].key > item.key; --j) items[j] = items[j - 1];
        items[j] = item;
    }
}

// Sorts the items by key (ties in any order): the top byte in which keys
// differ splits them, and the parts are sorted on the pool. A column of
// identifiers in row order is sorted already and costs one look.
void sort_keys(std::vector<KeyedText>& items) {
    const std::size_t n = items.size();
    if (std::is_sorted(items.begin(), items.end(),
                       [](const KeyedText& a, const KeyedText& b) { return a.key < b.key; }))
        return;
    std::uint64_t differ = 0;
    for (const KeyedText& item : items) differ |= item.key ^ items[0].key;
    const int shift = (63 - std::countl_zero(differ)) / 8 * 8;
    std::vector<KeyedText> scratch(n);
    std::array<std::size_t, 257> start{};
    for (const KeyedText& item : items) ++start[((item.key >> shift) & 255) + 1];
    for (std::size_t b = 1; b <= 256; ++b) start[b] += start[b - 1];
    std::array<std::size_t, 256> next{};
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (const KeyedText& item : items) scratch[next[(item.key >> shift) & 255]++] = item;
    items.swap(scratch);
    nanpunch::checkpoint();
    if (shift == 0) return;
    nanpunch::pool::parallel_for(256, [&](std::size_t b) {
        const std::size_t size = start[b + 1] - start[b];
        if (size > 1)
            sort_keys_from(items.data() + start[b], scratch.data() + start[b], size, shift - 8);
    });
}

// Orders each run of equal keys among the sorted items by the whole texts.
// Texts that agree in the 8 bytes after their shared prefix are mostly the
// same text, and then the run stays as it is.
void order_equal_keys(const std::vector<std::string_view>& listed, std::vector<KeyedText>& items) {
    const std::size_t n = items.size();
    for (std::size_t lo = 0; lo < n;) {
        std::size_t hi = lo + 1;
        bool same = true;
        for (; hi < n && items[hi].key == items[lo].key; ++hi)
            same = same && listed[items[hi].at] == listed[items[lo].at];
        if (!same)
            std::sort(items.begin() + static_cast<std::ptrdiff_t>(lo),
                      items.begin() + static_cast<std::ptrdiff_t>(hi),
                      [&](const KeyedText& a, const KeyedText& b) {
                          return listed[a.at] < listed[b.at];
                      });
        lo = hi;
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
    // Every stretch's distinct texts, in one list (stretch k's from
    // first[k] on), sorted together: equal texts of different stretches end
    // up next to each other, and one walk in order gives every distinct text
    // its code. Texts compare as unsigned bytes (string_view compares through
    // char_traits<char>, which orders bytes as unsigned char): UTF-8 byte
    // order, the same as code point order. The texts are sorted by the 8
    // bytes that follow the prefix they all share (key_after), and only runs
    // of equal keys compare the texts themselves.
    std::vector<std::size_t> first(stretches + 1, 0);
    for (std::size_t k = 0; k < stretches; ++k) first[k + 1] = first[k] + distinct[k].size();
    const std::size_t total = first[stretches];
    // Places in the list are 32 bits wide, as rows are in the core.
    if (total >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many distinct texts in one column");
    const std::size_t shared = shared_prefix(distinct);
    std::vector<std::string_view> listed(total);
    std::vector<KeyedText> items(total);
    nanpunch::pool::parallel_for(stretches, [&](std::size_t k) {
        for (std::size_t d = 0; d < distinct[k].size(); ++d) {
            const std::size_t at = first[k] + d;
            listed[at] = distinct[k][d];
            items[at] = {key_after(distinct[k][d], shared), static_cast<std::uint32_t>(at)};
        }
    });
    distinct = {};
    sort_keys(items);
    order_equal_keys(listed, items);

    // One walk in sorted order lists each distinct text once and gives it
    // its value. The texts lie wherever their stretches listed them: the
    // list's entry of each is asked for some items ahead, its text and value
    // half as far ahead. The last items ask for the last one again, so that
    // no condition stands before the prefetches (GCC drops prefetches behind
    // one).
    std::vector<std::string> sorted;
    sorted.reserve(total);
    std::vector<double> value_of(total);
    constexpr std::size_t kAhead = 16;
    const std::size_t last = total == 0 ? 0 : total - 1;
    std::uint64_t next = 0;
    double value = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < total; ++i) {
        if ((i & 4095) == 0) nanpunch::checkpoint();
        __builtin_prefetch(&listed[items[std::min(i + 2 * kAhead, last)].at]);
        const std::uint32_t ahead = items[std::min(i + kAhead, last)].at;
        __builtin_prefetch(listed[ahead].data());
        __builtin_prefetch(&value_of[ahead], 1);
        const std::string_view text = listed[items[i].at];
        if (i == 0 || items[i].key != items[i - 1].key || text != listed[items[i - 1].at]) {
            if (is_missing_text(text)) {
                value = std::numeric_limits<double>::quiet_NaN();
            } else {
                value = static_cast<double>(next);
                ++next;
            }
            sorted.emplace_back(text);
        }
        value_of[items[i].at] = value;
    }

    std::vector<double> codes(n);
    nanpunch::pool::for_chunks(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        const double* value = value_of.data() + first[begin / kRowGrain];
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
