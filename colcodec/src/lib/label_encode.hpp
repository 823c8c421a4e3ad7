#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/send_ptr.hpp"

namespace colcodec {

// Whether a text stands for a missing value ("nan", "NaN", "<NA>"): such a
// text has no code.
bool is_missing_text(std::string_view text);

class Decoder;

// Every distinct text of a column with its code; the three missing-value
// texts ("nan", "NaN", "<NA>") have no code. The texts are kept once, in
// ascending byte order, which is how label encoding lists them anyway, and
// shared with the column's decoder; a text is looked up by binary search. A
// flat list, which a column of a million distinct texts builds and lets go
// of far faster than a node per text.
class Encoder {
public:
    Encoder() = default;
    // `sorted` holds distinct texts in ascending byte order.
    explicit Encoder(std::vector<std::string> sorted);

    [[nodiscard]] std::size_t size() const noexcept { return texts_ ? texts_->size() : 0; }
    // The code of `text`, none for a missing-value text; std::out_of_range
    // when the column has no such text.
    [[nodiscard]] std::optional<std::uint64_t> at(std::string_view text) const;
    // The column's decoder, sharing these texts.
    [[nodiscard]] Decoder decoder() const;

private:
    std::shared_ptr<const std::vector<std::string>> texts_;
    // Where the missing-value texts stand among the texts, ascending (at
    // most three): the code of the text at position i is i less the
    // missing-value texts before it.
    std::vector<std::size_t> uncoded_;
};

// Code -> text, for the texts that have a code. Codes run from 0 without
// gaps over the encoder's texts, skipping the missing-value texts.
class Decoder {
public:
    Decoder() = default;
    Decoder(std::shared_ptr<const std::vector<std::string>> texts,
            std::vector<std::size_t> uncoded) noexcept
        : texts_(std::move(texts)), uncoded_(std::move(uncoded)) {}

    [[nodiscard]] std::size_t size() const noexcept {
        return texts_ ? texts_->size() - uncoded_.size() : 0;
    }
    // The text of `code`, or null when no text has it.
    [[nodiscard]] const std::string* find(std::uint64_t code) const noexcept {
        if (code >= size()) return nullptr;
        auto at = static_cast<std::size_t>(code);
        for (const std::size_t skipped : uncoded_)
            if (skipped <= at) ++at;
        return &(*texts_)[at];
    }

private:
    std::shared_ptr<const std::vector<std::string>> texts_;
    std::vector<std::size_t> uncoded_;
};

// Codes 0, 1, 2, ... in ascending UTF-8 byte order of the distinct ordinary
// texts; returns one float per row (the code, or NaN for a missing-value
// text) in row order, and the encoder.
std::pair<std::vector<double>, Encoder> label_encode(const std::vector<std::string>& texts);

struct EncodedColumn {
    std::size_t column;
    Encoder encoder;
    Decoder decoder;
};

// The code (or NaN) of every listed text of column `column` (a text may be
// listed more than once), and the column's maps.
struct ListedCodes {
    EncodedColumn maps;
    std::vector<double> codes;
};
ListedCodes encode_listed(std::size_t column, const std::vector<std::string>& texts);

// Encodes text column `column`, whose row r holds texts[entry[r]] (a text may
// be listed more than once), and writes its codes into the row-major matrix
// storage (rows x cols) behind `matrix`, touching no other column.
EncodedColumn encode_column(std::size_t column, const std::vector<std::string>& texts,
                            const std::vector<std::size_t>& entry, nanpunch::SendPtr<double> matrix,
                            std::size_t rows, std::size_t cols);

}  // namespace colcodec
