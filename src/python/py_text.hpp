#pragma once

#include <string>

#include "py_ref.hpp"

namespace colcodec {

// UTF-8 of a Python str. A lone surrogate, which UTF-8 cannot hold, becomes
// three U+FFFD characters; such a str is written out without an encoding
// error, so that a str runs no Python code. Throws py::ErrorAlreadySet for a
// non-str argument or when memory runs out.
std::string utf8_text(PyObject* text);
// The same, and whether the text holds the str exactly (false when a lone
// surrogate was replaced).
std::string utf8_text(PyObject* text, bool& exact);

// str() of a float, as the float type writes it, without calling str():
// PyObject_Str passes a signal check, where Python code can run.
std::string float_str(double value);

// Takes the pending Python error off the interpreter and describes it as
// "TypeName: message" (or just the type name when the message is empty).
std::string take_error_description();

// Whether the pending Python error may be dropped or replaced: an Exception,
// but not a MemoryError. KeyboardInterrupt, SystemExit, MemoryError and every
// other error outside Exception must reach the caller unchanged.
bool error_is_ordinary();

// Clears the pending error when it is ordinary; otherwise leaves it set and
// throws py::ErrorAlreadySet so that it reaches the caller unchanged.
void discard_ordinary_error();

}  // namespace colcodec
