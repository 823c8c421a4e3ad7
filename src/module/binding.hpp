#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/py_ref.hpp"

namespace nanpunch::binding {

// One slot's parameters, all positional-or-keyword; the first `required` of
// them must be given.
struct Signature {
    const char* display;  // "MAR.__new__()"
    std::vector<const char*> names;
    std::size_t required;
};

// Binds positional and keyword arguments to the parameters, producing the
// interpreter-style TypeError messages. Returns one owned reference per
// parameter, empty where the caller passed nothing.
std::vector<py::Ref> bind(const Signature& signature, PyObject* args, PyObject* kwargs);

// Conversions keep the interpreter's own exception and add the note
// "while processing '<name>'" (on Python 3.11 and newer). A parameter that
// accepts None treats it as absent.
double to_double(PyObject* value, const char* name);
std::optional<double> to_optional_double(PyObject* value, const char* name);
std::string to_text(PyObject* value, const char* name);
std::optional<std::uint64_t> to_optional_u64(PyObject* value, const char* name);
std::optional<std::size_t> to_optional_size(PyObject* value, const char* name);
std::optional<std::pair<double, double>> to_optional_pair(PyObject* value, const char* name);

// TypeError "'<type>' object is not an instance of '<expected>'".
[[noreturn]] void fail_not_instance(PyObject* value, const char* expected);

}  // namespace nanpunch::binding
