#pragma once

#include <string>

namespace nanpunch {

// Shortest decimal text that reads back as the same double, always written
// positionally (never with an exponent): 1 not 1.0, -0 for negative zero,
// "NaN", "inf" and "-inf".
std::string format_float(double value);

}  // namespace nanpunch
