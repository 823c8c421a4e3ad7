#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "errors.hpp"
#include "mode.hpp"
#include "total_order.hpp"

namespace nanpunch {

// A value mode as a type, so that a loop over many values is compiled once
// per mode instead of branching on the mode per value.
template <Mode::Kind K>
using ValueMode = std::integral_constant<Mode::Kind, K>;

// When the key a value is compared by does not depend on what was removed
// before (MAX, MIN, GM with one sample for every pass), a pass takes the
// lowest (key, row) left: MAX the smallest value, MIN the largest, GM the
// value nearest the sample `s`, each with the selection rule's own
// comparison and ties to the lowest row.
template <Mode::Kind K>
std::uint64_t value_key(double v, [[maybe_unused]] double s) noexcept {
    if constexpr (K == Mode::Kind::MAX) {
        return total_order_key(v);
    } else if constexpr (K == Mode::Kind::MIN) {
        return ~total_order_key(v);
    } else {
        static_assert(K == Mode::Kind::GM, "only GM, MAX and MIN compare values");
        return total_order_key((v - s) * (v - s));
    }
}

// Calls f(ValueMode<kind>{}) for a value mode; BLOCK and BLOB compare no
// values, and reaching here with them is a fault of the caller.
template <class F>
decltype(auto) with_value_mode(Mode::Kind kind, F&& f) {
    switch (kind) {
        case Mode::Kind::GM:
            return f(ValueMode<Mode::Kind::GM>{});
        case Mode::Kind::MAX:
            return f(ValueMode<Mode::Kind::MAX>{});
        case Mode::Kind::MIN:
            return f(ValueMode<Mode::Kind::MIN>{});
        case Mode::Kind::BLOCK:
        case Mode::Kind::BLOB:
            break;
    }
    throw InternalFailure("Mode " + std::string(display_name(kind)) + " compares no values");
}

}  // namespace nanpunch
