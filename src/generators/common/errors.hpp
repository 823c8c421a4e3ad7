#pragma once

#include <exception>
#include <string>
#include <utility>

namespace nanpunch {

// Base of the core's own failures. The message is kept whole, so texts that
// hold a NUL character (a caller's mode text, say) reach Python unchanged.
class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A state the generator's own checks reject ("Sample is nan", ...). It reaches
// Python as the module's internal-failure exception with this message.
class InternalFailure : public Error {
public:
    using Error::Error;
};

// A caller error that reaches Python as ValueError with this exact message.
class ValueError : public Error {
public:
    using Error::Error;
};

}  // namespace nanpunch
