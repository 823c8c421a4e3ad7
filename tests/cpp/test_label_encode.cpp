// Label encoding.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "colcodec/src/lib/label_encode.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "generators/common/total_order.hpp"
#include "generators/mar/block_covariances.hpp"
#include "generators/mar/mar.hpp"
#include "generators/mar/mar_items.hpp"
#include "generators/mnar/mnar.hpp"
#include "generators/utils/gauss.hpp"
#include "generators/utils/radix_sort.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/pool.hpp"

#include "harness.hpp"

using core_test::check;

namespace {

// The codes of `texts` are the ranks of their distinct ordinary texts.
void check_ranks(const std::vector<std::string>& texts, const std::string& what) {
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const auto missing = std::find(sorted.begin(), sorted.end(), "<NA>");
    const bool has_missing = missing != sorted.end();
    if (has_missing) sorted.erase(missing);
    const auto [codes, encoder] = colcodec::label_encode(texts);
    bool ranks = encoder.size() == sorted.size() + (has_missing ? 1 : 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == "<NA>") {
            ranks = ranks && std::isnan(codes[i]);
            continue;
        }
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), texts[i]) - sorted.begin();
        ranks = ranks && codes[i] == static_cast<double>(at);
    }
    check(ranks, "label_encode of " + what + " gives the ranks of its distinct texts");
}

void check_long_column_codes(std::uint64_t spread) {
    nanpunch::Rng pick = nanpunch::Rng::from_seed(12);
    std::vector<std::string> texts(200000);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::uint64_t v = i > 150000 ? 1000 + pick.below(50) : pick.below(spread);
        texts[i] = v == 7 ? std::string("<NA>") : std::string("t").append(std::to_string(v));
    }
    check_ranks(texts, "a long column (spread " + std::to_string(spread) + ")");
}

// Mostly distinct texts that share a long prefix and differ in few bytes,
// zero and high bytes among them, ending anywhere: texts whose 8 bytes after
// the shared prefix are equal, texts that are prefixes of others, and repeats
// within and across stretches of rows.
void check_shared_prefix_codes() {
    nanpunch::Rng pick = nanpunch::Rng::from_seed(13);
    const char alphabet[] = {'\0', '0', 'a', 'b', '\xff'};
    std::vector<std::string> pool(150000);
    for (std::string& text : pool) {
        text = "row-identifier-";
        const std::uint64_t length = pick.below(13);
        for (std::uint64_t k = 0; k < length; ++k) text.push_back(alphabet[pick.below(5)]);
    }
    pool[3] = "<NA>";
    std::vector<std::string> texts(200000);
    for (std::string& text : texts) text = pool[pick.below(pool.size())];
    check_ranks(texts, "mostly distinct texts with a shared prefix");
}

}  // namespace

CORE_TEST(test_label_encode) {
    const auto [codes, encoder] = colcodec::label_encode({"b", "NaN", "a", "b", ""});
    check(codes.size() == 5 && codes[0] == 2 && std::isnan(codes[1]) && codes[2] == 1 &&
              codes[3] == 2 && codes[4] == 0,
          "label_encode worked example");
    check(encoder.size() == 4 && !encoder.at("NaN").has_value(), "missing-value texts get no code");

    // Long columns gather their texts in stretches of rows on the pool: the
    // codes are still the ranks of the distinct ordinary texts, with texts
    // first seen in late stretches and texts shared by many.
    // Columns of mostly distinct texts sort them in pieces that are merged.
    for (const std::uint64_t spread : {400u, 1000000000u}) {
        check_long_column_codes(spread);
    }
    check_shared_prefix_codes();
}
