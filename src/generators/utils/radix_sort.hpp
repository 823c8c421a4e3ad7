#pragma once

#include <cstdint>
#include <vector>

namespace nanpunch {

// Sorts (key, row) pairs by key, keeping the given order among equal keys:
// radix passes over the 32 bits below those every key shares (a column
// larger than the cache is first split by its top digit), then each run of
// keys sharing those bits sorted on its own.
void radix_sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows);

}  // namespace nanpunch
