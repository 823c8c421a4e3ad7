#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/send_ptr.hpp"

namespace colcodec {

// Every distinct text of a column; the three missing-value texts ("nan",
// "NaN", "<NA>") have no code.
using Encoder = std::unordered_map<std::string, std::optional<std::uint64_t>>;
// Code -> text, for the texts that have a code.
using Decoder = std::unordered_map<std::uint64_t, std::string>;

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
