/*
 * Turns a memory budget into a number of simultaneous working copies; the budget is a fixed figure
 * if one is set, otherwise half of what the system reports at that moment.
 */
#include "memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

namespace nanpunch {

std::size_t available_memory() noexcept {
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f) != nullptr)
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(f);
        if (found) return static_cast<std::size_t>(kib) * 1024;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, so the signs are tested before the casts to unsigned.
    if (pages > 0 && page > 0)
        return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    return std::numeric_limits<std::size_t>::max();
}

namespace {
// Zero means no figure is fixed.
std::atomic<std::size_t> fixed_working{0};
}  // namespace

std::size_t working_memory() noexcept {
    const std::size_t fixed = fixed_working.load(std::memory_order_relaxed);
    return fixed != 0 ? fixed : available_memory() / 2;
}

void set_working_memory(std::size_t bytes) noexcept {
    fixed_working.store(bytes, std::memory_order_relaxed);
}

std::size_t copies_that_fit(std::size_t bytes_each, std::size_t wanted) noexcept {
    constexpr std::size_t kSmall = std::size_t{64} << 20;
    const std::size_t each = std::max<std::size_t>(bytes_each, 1);
    const bool fixed = fixed_working.load(std::memory_order_relaxed) != 0;
    // Dividing kSmall avoids overflow in wanted * each; copies of 1 MiB pass here up to 64.
    if (!fixed && wanted <= kSmall / each) return std::max<std::size_t>(wanted, 1);
    // The upper bound is at least 1 because clamp needs low <= high even when wanted is 0.
    return std::clamp<std::size_t>(working_memory() / each, 1, std::max<std::size_t>(wanted, 1));
}

}  // namespace nanpunch
