#pragma once

#include <cstddef>

namespace nanpunch {

// Non-owning handle to element storage that pool workers write through.
// Workers only ever write disjoint elements (or, for repeated blob cells,
// the same NaN through an atomic store), so no lock is needed.
template <class T>
class SendPtr {
public:
    explicit SendPtr(T* ptr) noexcept : ptr_(ptr) {}
    [[nodiscard]] T* get() const noexcept { return ptr_; }
    [[nodiscard]] T& operator[](std::size_t i) const noexcept { return ptr_[i]; }

private:
    T* ptr_;
};

}  // namespace nanpunch
