#pragma once

#include <cstddef>
#include <cstdint>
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

// Every distinct text of a column with its code; the three missing-value
// texts ("nan", "NaN", "<NA>") have no code. The texts are kept in ascending
// byte order, which is how label encoding lists them anyway, and looked up by
// binary search: a flat map, which a column of a million distinct texts
// builds and lets go of far faster than a node per text.
class Encoder {
public:
    using Entry = std::pair<std::string, std::optional<std::uint64_t>>;

    Encoder() = default;
    // `sorted` holds distinct texts in ascending byte order.
    explicit Encoder(std::vector<Entry> sorted) noexcept : entries_(std::move(sorted)) {}

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
    // The code of `text`; std::out_of_range when the column has no such text.
    [[nodiscard]] const std::optional<std::uint64_t>& at(std::string_view text) const;

private:
    std::vector<Entry> entries_;
};

// Code -> text, for the texts that have a code. Codes run from 0 without
// gaps, so the texts are kept by code.
class Decoder {
public:
    Decoder() = default;
    explicit Decoder(std::vector<std::string> by_code) noexcept : texts_(std::move(by_code)) {}

    [[nodiscard]] std::size_t size() const noexcept { return texts_.size(); }
    // The text of `code`, or null when no text has it.
    [[nodiscard]] const std::string* find(std::uint64_t code) const noexcept {
        return code < texts_.size() ? &texts_[static_cast<std::size_t>(code)] : nullptr;
    }

private:
    std::vector<std::string> texts_;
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
