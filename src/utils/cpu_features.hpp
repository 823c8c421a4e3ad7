#pragma once

namespace nanpunch {

// What the processor offers, asked once. Code paths chosen by these give the
// same bits as the plain ones: they only do the same IEEE operations (never
// fused multiply-adds) on wider registers.
inline bool has_avx2() noexcept {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

inline bool has_avx512f() noexcept {
    static const bool avx512f = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return avx512f;
}

}  // namespace nanpunch
