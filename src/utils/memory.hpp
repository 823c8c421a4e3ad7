#pragma once

#include <cstddef>

namespace nanpunch {

// Bytes the system can still give this process without swapping: the
// kernel's estimate of available memory (MemAvailable of /proc/meminfo, which
// counts reclaimable caches), else the free pages, else as good as
// unlimited. Read anew on each call.
std::size_t available_memory() noexcept;

// The bytes a call may take for working copies that it could also make one
// after another: half of available_memory(), unless set_working_memory()
// fixed a figure (0 goes back to the system's). The tests fix a small one to
// run the one-after-another roads on small tables.
std::size_t working_memory() noexcept;
void set_working_memory(std::size_t bytes) noexcept;

// How many of `wanted` working copies of `bytes_each` the working memory
// holds at once, at least one. Copies of 64 MB in all are taken to fit
// without asking the system (unless set_working_memory() fixed a figure), so
// that calls on small tables read no system file.
std::size_t copies_that_fit(std::size_t bytes_each, std::size_t wanted) noexcept;

}  // namespace nanpunch
