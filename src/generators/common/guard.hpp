#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace nanpunch {

// A row's guard column, which no removal in that row takes. Kept in 32 bits:
// the guard list holds one for every row and is the largest list an MNAR call
// keeps beside the table, and a table of more columns than 32 bits count
// would need 32 GB for each of its rows.
using Guard = std::uint32_t;

// The most columns a table given to MNAR may have; a column number up to it
// (the columns' count included, which some lists use for "no guard") fits a
// Guard.
inline constexpr std::size_t kMostGuardedColumns = std::numeric_limits<Guard>::max();

}  // namespace nanpunch
