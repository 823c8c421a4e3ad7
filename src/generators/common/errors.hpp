#pragma once

#include <stdexcept>
#include <string>

namespace nanpunch {

// A state the generator's own checks reject ("Sample is nan", ...). It reaches
// Python as the module's internal-failure exception with this message.
class InternalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A caller error that reaches Python as ValueError with this exact message.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace nanpunch
