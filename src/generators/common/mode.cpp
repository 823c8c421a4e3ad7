/*
 * Turns a caller's mode text and optional parameters into a complete Mode, and answers simple
 * questions about a kind. The text is folded to lower case and matched against five spellings; the
 * match decides which parameters are kept or defaulted, and whatever else was passed only produces
 * warnings. An unknown text throws before any warning is issued.
 */
#include "mode.hpp"

#include <array>

namespace nanpunch {
namespace {

// Indexed by the numeric value of Mode::Kind, so the order must match the enumerators; new_ also
// lists these names in its error text.
constexpr std::array<std::string_view, 5> kDisplay{"GM", "MAX", "MIN", "BLOCK", "BLOB"};

// Lower-cases a UTF-8 text for comparison with the ASCII mode spellings.
// Under the full Unicode lower-case mapping the only non-ASCII character
// that becomes an ASCII letter is KELVIN SIGN (U+212A -> 'k'); every other
// non-ASCII character stays non-ASCII, so it is kept as is and cannot match.
std::string fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters where char is signed: byte 0xE2 would otherwise be negative and never
        // equal the constant below.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            // Skips two of the three bytes, and the loop's own increment skips the third, so
            // "BLOC" followed by U+212A (7 bytes) folds to "block".
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::string_view display_name(Mode::Kind kind) noexcept {
    return kDisplay[static_cast<std::size_t>(kind)];
}

bool Mode::reads_values() const noexcept {
    switch (kind) {
        case Kind::GM:
        case Kind::MAX:
        case Kind::MIN:
            return true;
        case Kind::BLOCK:
        case Kind::BLOB:
            return false;
    }
    return true;
}

Mode Mode::new_(std::string_view mode, std::optional<double> mean, std::optional<double> variance,
                std::optional<std::pair<double, double>> block_size,
                std::optional<std::size_t> n_blobs, const WarnSink& sink) {
    const std::string folded = fold(mode);
    Mode result;
    if (folded == "gm") {
        result.kind = Kind::GM;
        // value_or replaces only an absent argument: an explicit 0 is kept, and no range is
        // checked here.
        result.mean = mean.value_or(0.5);
        result.variance = variance.value_or(0.0);
    } else if (folded == "max") {
        result.kind = Kind::MAX;
    } else if (folded == "min") {
        result.kind = Kind::MIN;
    } else if (folded == "block") {
        result.kind = Kind::BLOCK;
        result.block_size = block_size.value_or(std::pair{0.5, 0.5});
    } else if (folded == "blob") {
        result.kind = Kind::BLOB;
        result.n_blobs = n_blobs.value_or(3);
    } else {
        std::string allowed = "[";
        for (std::size_t i = 0; i < kDisplay.size(); ++i) {
            if (i > 0) allowed += ", ";
            allowed += '"';
            allowed += kDisplay[i];
            allowed += '"';
        }
        allowed += ']';
        throw mode::Error("Unknown mode parameter: " + std::string(mode) + " (Alloed: " + allowed +
                          ")");
    }
    // Mean and variance share one warning, so "max" given all four parameters warns three times,
    // in this order.
    if (result.kind != Kind::GM && (mean || variance))
        warn(sink, "Mean/variance passed without passing a mode that supports it!");
    if (result.kind != Kind::BLOCK && block_size)
        warn(sink, "Block size passed without passing a mode that supports it!");
    if (result.kind != Kind::BLOB && n_blobs)
        warn(sink, "Number of Blobs passed without passing a mode that supports it!");
    return result;
}

}  // namespace nanpunch
