#pragma once

#include <string>

#include "py_ref.hpp"

namespace colcodec {

// UTF-8 of a Python str. A lone surrogate, which UTF-8 cannot hold, becomes
// three U+FFFD characters. Throws py::ErrorAlreadySet for anything but an
// encoding error (a non-str argument, memory).
std::string utf8_text(PyObject* text);

// Takes the pending Python error off the interpreter and describes it as
// "TypeName: message" (or just the type name when the message is empty).
std::string take_error_description();

}  // namespace colcodec
