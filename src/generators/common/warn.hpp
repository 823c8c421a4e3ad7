#pragma once

#include <functional>
#include <string>

namespace nanpunch {

// How the core reports a problem that does not stop the work. The binding
// layer installs a sink that issues a Python UserWarning (and throws
// InternalFailure when that fails); an empty sink drops the warning, which is
// what core code run without an interpreter (C++ tests, benchmarks) gets.
using WarnSink = std::function<void(const std::string&)>;

inline void warn(const WarnSink& sink, const std::string& message) {
    if (sink) sink(message);
}

}  // namespace nanpunch
