#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generators/common/mode.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "generators/utils/gauss.hpp"
#include "utils/matrix.hpp"
#include "utils/missing_map.hpp"

namespace nanpunch {

// Missing not at random: cells are removed by their own values (GM, MAX,
// MIN) or in spatial patterns (BLOCK, BLOB).
struct MNAR {
    Mode mode;
    double max_missing_per_column;
    Rng rng;

    // Throws mode::Error for an unknown mode text.
    static MNAR new_(std::string_view mode, std::optional<double> mean,
                     std::optional<double> variance,
                     std::optional<std::pair<double, double>> block_size,
                     std::optional<std::size_t> n_blobs, double max_missing_per_column,
                     std::optional<std::uint64_t> random_seed, const WarnSink& sink);

    [[nodiscard]] std::string repr() const;

    // Blanks cells of `matrix` in place. `missing`, when given, is the
    // matrix's missing map; BLOCK reads it instead of the matrix and leaves
    // it known, every other mode leaves it unknown.
    void drop(Matrix& matrix, double missing_rate, const WarnSink& sink,
              MissingMap* missing = nullptr);
    // drop() with the value modes' passes run one at a time, every column
    // scanned by the literal selection rule: the reference drop() is tested
    // against (the spatial modes have one road).
    void drop_by_scan(Matrix& matrix, double missing_rate, const WarnSink& sink);

private:
    enum class Resolver : std::uint8_t { planned, scan };
    void drop_with(Matrix& matrix, double missing_rate, const WarnSink& sink, Resolver resolver,
                   MissingMap* missing);
    void drop_values(Matrix& matrix, const std::vector<Guard>& guards, std::size_t target,
                     const WarnSink& sink, Resolver resolver);
    // The passes one at a time, every item column scanned literally: the
    // reference the planned passes are tested against.
    void drop_values_literal(Matrix& matrix, const std::vector<Guard>& guards, std::size_t target,
                             const std::vector<Gauss>& distribution,
                             std::vector<std::size_t> eligible, const WarnSink& sink);
    void drop_blocks(Matrix& matrix, const std::vector<Guard>& guards, std::size_t target,
                     const WarnSink& sink, MissingMap& missing);
    void drop_blobs(Matrix& matrix, const std::vector<Guard>& guards, std::size_t target,
                    const WarnSink& sink);
};

// The cell a value-driven pass removes from column `column`: among rows whose
// cell is not NaN and whose guard column is not `column`, the one the
// selection rule picks by the column's own values. Throws InternalFailure
// "Sample is nan" for a NaN sample.
std::optional<Cell> select_mnar_cell(const Matrix& matrix, const std::vector<Guard>& guards,
                                     std::size_t column, double sample, Comparison compare);

// Counts of the block pattern loop of one call, for benchmarks: tries (sets
// of four draws), attempts (tries whose block fits what remains) and the
// blocks removed.
struct BlockCounts {
    std::size_t tries = 0;
    std::size_t attempts = 0;
    std::size_t blocks = 0;
};

// The block pattern loop of a call in BLOCK mode: blocks are drawn from
// `rng` and removed until `target` cells are missing, or warns of the
// shortfall once no eligible cell is left. `guard` is the guard column that
// BLOCK mode gives every row; `block_size` holds the width and height
// fractions. The missing cells are read from `missing` when it is known,
// else from the matrix; either way `missing` is the matrix's map afterwards.
BlockCounts drop_blocks(Matrix& matrix, std::size_t guard, std::size_t target,
                        std::pair<double, double> block_size, Rng& rng, const WarnSink& sink,
                        MissingMap& missing);
BlockCounts drop_blocks(Matrix& matrix, std::size_t guard, std::size_t target,
                        std::pair<double, double> block_size, Rng& rng, const WarnSink& sink);

// One blob grown from its centre with a private source seeded from `seed`;
// the cells are distinct. Fewer than `size` cells come back only when the
// draws stop finding new cells (the blob's reachable cells are exhausted).
// `reject_below` is the bound under which a point's u1 or v1 is redrawn;
// only tests raise it, to make rejections frequent.
std::vector<Cell> grow_blob(const Matrix& matrix, const std::vector<Guard>& guards,
                            std::size_t centre_col, std::size_t centre_row, std::size_t size,
                            std::uint64_t seed, double reject_below = kRejectBelow);

// Value-driven removal may read a table of more than this many cells a group
// of columns per sweep over its rows; a smaller one is read a column block
// per task (the default is 2^22). Tests lower it to reach the groups on small
// tables.
std::size_t column_group_cells() noexcept;
void set_column_group_cells(std::size_t cells) noexcept;

}  // namespace nanpunch
