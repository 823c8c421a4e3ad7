#include "missing_reach.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "utils/pool.hpp"

namespace nanpunch {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::uint16_t* allocate(std::size_t n) {
    const std::size_t bytes = (n * sizeof(std::uint16_t) + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, bytes);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the table works the same.
    (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<std::uint16_t*>(p);
}

}  // namespace

void MissingReach::Free::operator()(std::uint16_t* p) const noexcept {
    std::free(p);
}

MissingReach::MissingReach(const std::vector<SuccessorBits>& missing)
    : cols_(missing.size()),
      // Eight entries of padding: the last row's vectors read up to seven
      // past its end.
      cells_(allocate((missing.empty() ? 0 : missing.front().size() * missing.size()) + 8)) {
    const std::size_t rows = missing.empty() ? 0 : missing.front().size();
    std::fill(cells_.get() + rows * cols_, cells_.get() + rows * cols_ + 8, kCap);
    if (rows == 0) return;
    // Stretches of rows are filled from their last row up; each starts from
    // the distance to the next missing cell below it, so they are
    // independent.
    const std::size_t grain = std::max<std::size_t>(64, (std::size_t{1} << 16) / cols_);
    pool::for_chunks(rows, grain, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint16_t> reach(cols_);
        std::vector<const std::uint64_t*> bits(cols_);
        for (std::size_t c = 0; c < cols_; ++c) {
            const std::size_t next = missing[c].next(end);
            reach[c] = static_cast<std::uint16_t>(
                std::min<std::size_t>(next == rows ? kCap : next - end, kCap));
            bits[c] = missing[c].bits();
        }
        for (std::size_t r = end; r-- > begin;) {
            std::uint16_t* row = cells_.get() + r * cols_;
            for (std::size_t c = 0; c < cols_; ++c) {
                const bool gone = ((bits[c][r >> 6] >> (r & 63)) & 1) != 0;
                reach[c] = gone ? 0 : static_cast<std::uint16_t>(std::min<int>(reach[c] + 1, kCap));
                row[c] = reach[c];
            }
        }
    });
}

}  // namespace nanpunch
