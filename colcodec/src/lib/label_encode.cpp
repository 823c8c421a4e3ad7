#include "label_encode.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "utils/pool.hpp"

namespace colcodec {
namespace {

// Rows per chunk when a column's code lookups or matrix writes are split over
// the pool; smaller columns are cheaper to do on one thread.
constexpr std::size_t kRowGrain = std::size_t{1} << 15;

bool is_missing_text(std::string_view text) {
    return text == "nan" || text == "NaN" || text == "<NA>";
}

}  // namespace

std::pair<std::vector<double>, Encoder> label_encode(const std::vector<std::string>& texts) {
    const std::size_t n = texts.size();

    // Gathering the distinct texts first and sorting only those gives the
    // same codes as sorting every text and dropping repeats, and columns
    // usually repeat their texts a lot. Stretches of rows gather their
    // distinct texts on their own, on the pool (slot[i] names the distinct
    // text of row i within its stretch); the stretches' texts are then
    // merged, and only the merged set decides the codes.
    const std::size_t stretches = (n + kRowGrain - 1) / kRowGrain;
    std::vector<std::vector<std::string_view>> distinct(stretches);
    std::vector<std::uint32_t> slot(n);
    nanpunch::pool::for_chunks(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        std::unordered_map<std::string_view, std::uint32_t> first_seen;
        std::vector<std::string_view>& seen = distinct[begin / kRowGrain];
        for (std::size_t i = begin; i < end; ++i) {
            const auto [it, inserted] =
                first_seen.try_emplace(texts[i], static_cast<std::uint32_t>(seen.size()));
            if (inserted) seen.push_back(texts[i]);
            slot[i] = it->second;
        }
    });
    std::unordered_map<std::string_view, std::size_t> merged;
    std::vector<std::string_view> all;
    for (const auto& seen : distinct)
        for (const std::string_view text : seen)
            if (merged.try_emplace(text, all.size()).second) all.push_back(text);

    // string_view compares through char_traits<char>, which orders bytes as
    // unsigned char: UTF-8 byte order, the same as code point order.
    std::vector<std::size_t> order(all.size());
    for (std::size_t d = 0; d < order.size(); ++d) order[d] = d;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return all[a] < all[b]; });

    Encoder encoder;
    encoder.reserve(all.size());
    std::vector<double> value_of(all.size());
    std::uint64_t next = 0;
    for (const std::size_t d : order) {
        if (is_missing_text(all[d])) {
            encoder.emplace(std::string(all[d]), std::nullopt);
            value_of[d] = std::numeric_limits<double>::quiet_NaN();
        } else {
            encoder.emplace(std::string(all[d]), next);
            value_of[d] = static_cast<double>(next);
            ++next;
        }
    }

    std::vector<double> codes(n);
    nanpunch::pool::for_chunks(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        const std::vector<std::string_view>& seen = distinct[begin / kRowGrain];
        std::vector<double> value(seen.size());
        for (std::size_t d = 0; d < seen.size(); ++d)
            value[d] = value_of[merged.find(seen[d])->second];
        for (std::size_t i = begin; i < end; ++i) codes[i] = value[slot[i]];
    });
    return {std::move(codes), std::move(encoder)};
}

ListedCodes encode_listed(std::size_t column, const std::vector<std::string>& texts) {
    auto [codes, encoder] = label_encode(texts);
    Decoder decoder;
    decoder.reserve(encoder.size());
    for (const auto& [text, code] : encoder)
        if (code) decoder.emplace(*code, text);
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
