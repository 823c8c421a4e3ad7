/*
 * Turns the raw tuple and dict of a Python call into one slot per parameter, then turns single
 * slots into C++ values. bind() runs first and settles which argument belongs to which parameter;
 * the to_* conversions then take those objects one at a time, and the to_optional_* ones read an
 * empty slot as absent. Failures leave a Python exception pending and throw py::ErrorAlreadySet,
 * so a caller needs no check of its own after a call. Conversion failures pass through
 * fail_with_note(), which adds the parameter's name where the interpreter supports notes.
 */
#include "binding.hpp"

#include <string_view>

namespace nanpunch::binding {
namespace {

[[noreturn]] void type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::ErrorAlreadySet();
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c': the comma before "and"
// appears only from three names on.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

#if PY_VERSION_HEX >= 0x030B0000
// Adds `note` to the exception unless it is its last note already: an
// exception instance raised again and again (a cell's __float__ that keeps
// one instance, say) gets the note once, not once per call. Any failure here
// is dropped: the exception goes on without the note.
void add_note_once(PyObject* error, const std::string& note) {
    const py::Ref text = py::Ref::steal(PyUnicode_FromString(note.c_str()));
    if (!text) {
        PyErr_Clear();
        return;
    }
    if (const py::Ref notes = py::Ref::steal(PyObject_GetAttrString(error, "__notes__"))) {
        // A __notes__ that is not a list counts as having no last note; whether a note can be
        // added is then left to add_note itself.
        const Py_ssize_t n = PyList_Check(notes.get()) ? PyList_GET_SIZE(notes.get()) : 0;
        if (n > 0) {
            // Held: comparing runs the note's __eq__, which may empty the list.
            const py::Ref last = py::Ref::borrow(PyList_GET_ITEM(notes.get(), n - 1));
            const int same = PyObject_RichCompareBool(last.get(), text.get(), Py_EQ);
            // 1 means the note is already there and -1 that the comparison raised; both end here
            // without adding, and the clear matters only for -1.
            if (same != 0) {
                PyErr_Clear();
                return;
            }
        }
    } else {
        // An exception without notes normally has no __notes__ attribute, so this AttributeError
        // is the usual first-time path and must be gone before the next call into Python.
        PyErr_Clear();
    }
    const py::Ref result = py::Ref::steal(PyObject_CallMethod(error, "add_note", "O", text.get()));
    if (!result) PyErr_Clear();
}
#endif

// Adds the note to the pending exception and throws ErrorAlreadySet. If the
// note cannot be attached the exception goes on without it.
[[noreturn]] void fail_with_note(const char* name) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching empties the error indicator, so add_note_once() can call into Python and clear its
    // own errors without losing this exception.
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched value may still be a bare message or null; a note needs a real exception
    // instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        add_note_once(value, "while processing '" + std::string(name) + "'");
    }
    // Restore takes over all three references, so none is released here.
    PyErr_Restore(type, value, traceback);
#else
    (void)name;
#endif
    throw py::ErrorAlreadySet();
}

}  // namespace

void fail_not_instance(PyObject* value, const char* expected) {
    type_error("'" + std::string(Py_TYPE(value)->tp_name) + "' object is not an instance of '" +
               expected + "'");
}

std::vector<py::Ref> bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
    const std::size_t total = sig.names.size();
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    if (given > total) {
        const char* verb = given == 1 ? "was" : "were";
        // With one required parameter of two and three given: "takes from 1 to 2 positional
        // arguments but 3 were given".
        if (sig.required < total) {
            type_error(std::string(sig.display) + " takes from " + std::to_string(sig.required) +
                       " to " + std::to_string(total) + " positional arguments but " +
                       std::to_string(given) + " " + verb + " given");
        }
        type_error(std::string(sig.display) + " takes " + std::to_string(total) +
                   " positional arguments but " + std::to_string(given) + " " + verb + " given");
    }
    std::vector<py::Ref> bound(total);
    for (std::size_t i = 0; i < given; ++i)
        bound[i] = py::Ref::borrow(PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)));

    if (kwargs != nullptr) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t length = 0;
            // Null covers both a key that is no string and a string with no UTF-8 form, such as a
            // lone surrogate; the latter leaves an encoding error that gives way to the TypeError.
            const char* text =
                PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
            if (text == nullptr) {
                PyErr_Clear();
                type_error(std::string(sig.display) + " keywords must be strings");
            }
            const std::string_view name(text, static_cast<std::size_t>(length));
            // `total` is no valid index, so it stands for "no such parameter".
            std::size_t index = total;
            for (std::size_t i = 0; i < total; ++i)
                if (name == sig.names[i]) index = i;
            if (index == total) {
                type_error(std::string(sig.display) + " got an unexpected keyword argument '" +
                           std::string(name) + "'");
            }
            // The slot was filled by position already, as in f(1, a=2) when `a` is the first
            // parameter.
            if (bound[index]) {
                type_error(std::string(sig.display) + " got multiple values for argument '" +
                           std::string(name) + "'");
            }
            bound[index] = py::Ref::borrow(value);
        }
    }

    // Only required parameters are looked at; optional ones stay empty in the result.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i)
        if (!bound[i]) missing.push_back(sig.names[i]);
    if (!missing.empty()) {
        type_error(std::string(sig.display) + " missing " + std::to_string(missing.size()) +
                   " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                   ": " + quoted_list(missing));
    }
    return bound;
}

double to_double(PyObject* value, const char* name) {
    const double v = PyFloat_AsDouble(value);
    // -1.0 is also a legitimate value, so only a pending error marks failure.
    if (v == -1.0 && PyErr_Occurred()) fail_with_note(name);
    return v;
}

std::optional<double> to_optional_double(PyObject* value, const char* name) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return to_double(value, name);
}

// `value` must not be null, unlike in the optional conversions. None gets its own wording because
// its type name would read 'NoneType'.
std::string to_text(PyObject* value, const char* name) {
    if (!PyUnicode_Check(value)) {
        if (value == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
        } else {
            PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'",
                         Py_TYPE(value)->tp_name);
        }
        fail_with_note(name);
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &length);
    if (text == nullptr) fail_with_note(name);
    // The explicit length keeps text after an embedded null character.
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> to_optional_u64(PyObject* value, const char* name) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    // Accepts integers and objects with __index__, but refuses floats, so 3.0 is a TypeError and
    // never gets truncated.
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) fail_with_note(name);
    const py::Ref owned = py::Ref::steal(index);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    // 2**64 - 1 equals the failure value and is valid; negative or larger integers leave an
    // OverflowError pending.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_with_note(name);
    return static_cast<std::uint64_t>(v);
}

std::optional<std::size_t> to_optional_size(PyObject* value, const char* name) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) fail_with_note(name);
    const py::Ref owned = py::Ref::steal(index);
    const std::size_t v = py::as_size_t(index);
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) fail_with_note(name);
    return v;
}

std::optional<std::pair<double, double>> to_optional_pair(PyObject* value, const char* name) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    // Lists and other sequences are refused, even with two elements.
    if (!PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, ("'" + std::string(Py_TYPE(value)->tp_name) +
                                          "' object is not an instance of 'tuple'")
                                             .c_str());
        fail_with_note(name);
    }
    if (PyTuple_GET_SIZE(value) != 2) {
        PyErr_Format(PyExc_ValueError, "expected a tuple of length 2, got a tuple of length %zd",
                     PyTuple_GET_SIZE(value));
        fail_with_note(name);
    }
    // Both elements carry the parameter's name, so the note does not tell which one failed; the
    // first is converted first and its error wins.
    const double first = to_double(PyTuple_GET_ITEM(value, 0), name);
    const double second = to_double(PyTuple_GET_ITEM(value, 1), name);
    return std::pair{first, second};
}

}  // namespace nanpunch::binding
