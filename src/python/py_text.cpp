/*
 * Turns Python strings, floats and pending exceptions into C++ strings. A str takes one of two
 * routes: the interpreter's own UTF-8 encoder, or, when it holds surrogates, a local encoder that
 * reads its code points one by one and substitutes those. Error descriptions reuse that
 * conversion, and a second failure met while describing the first is dropped only if it is
 * ordinary. The functions work on Python objects, Python's allocator or the pending error, so the
 * caller must hold the interpreter lock.
 */
#include "py_text.hpp"

#include <cstdint>
#include <string_view>

namespace colcodec {
namespace {

// The caller filters out surrogates first, since the three-byte branch would encode them as
// invalid UTF-8. For example, U+20AC becomes E2 82 AC: the top 4 bits go into the lead byte, then
// two groups of 6 bits follow.
void append_code_point(std::string& out, Py_UCS4 cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_surrogate(Py_UCS4 cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Whether a str holds a lone surrogate; one-byte strs cannot.
bool holds_surrogate(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    py::check_status(PyUnicode_READY(text));
#endif
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (is_surrogate(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// A surrogate written out as its three would-be UTF-8 bytes is three
// malformed units, each replaced on its own: hence three U+FFFD.
std::string lossy_utf8(PyObject* text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
#if PY_VERSION_HEX < 0x030C0000
    py::check_status(PyUnicode_READY(text));
#endif
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    std::string out;
    // Only an estimate: a replaced surrogate takes 9 bytes and a code point above U+FFFF takes 4,
    // so the string may still grow.
    out.reserve(static_cast<std::size_t>(length) * 3);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 cp = PyUnicode_READ(kind, data, i);
        if (is_surrogate(cp)) {
            for (int k = 0; k < 3; ++k) out += kReplacement;
        } else {
            append_code_point(out, cp);
        }
    }
    return out;
}

}  // namespace

std::string utf8_text(PyObject* text) {
    bool exact = false;
    return utf8_text(text, exact);
}

std::string utf8_text(PyObject* text, bool& exact) {
    Py_ssize_t size = 0;
    exact = true;
    // Such a str is not asked for its UTF-8 form: the failure would make an
    // exception object, and making one can start a collection (before 3.12),
    // whose finalizers and gc callbacks are Python code, where cells are
    // read without references (exact_texts).
    if (PyUnicode_Check(text) && holds_surrogate(text)) {
        exact = false;
        return lossy_utf8(text);
    }
    // The explicit size keeps embedded null characters, and the copy is needed because the buffer
    // belongs to the str.
    if (const char* bytes = PyUnicode_AsUTF8AndSize(text, &size))
        return std::string(bytes, static_cast<std::size_t>(size));
    // Only an encoding failure of a real str falls through to the lossy route; a wrong argument
    // type or exhausted memory reaches the caller.
    if (!PyUnicode_Check(text) || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw py::ErrorAlreadySet();
    PyErr_Clear();
    exact = false;
    return lossy_utf8(text);
}

std::string float_str(double value) {
    // The 'r' format gives the shortest digits that read back as the same double, and the flag
    // makes 1.0 come out as "1.0", not "1".
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw py::ErrorAlreadySet();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

std::string take_error_description() {
#if PY_VERSION_HEX >= 0x030C0000
    const py::Ref error = py::Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched value may be null or not yet an exception instance; the code below needs the
    // instance for its type name and message.
    PyErr_NormalizeException(&type, &value, &traceback);
    const py::Ref type_ref = py::Ref::steal(type);
    const py::Ref traceback_ref = py::Ref::steal(traceback);
    const py::Ref error = py::Ref::steal(value);
#endif
    if (!error) return "unknown error";

    // tp_name is "module.Name" for types defined outside the builtins.
    std::string_view name = Py_TYPE(error.get())->tp_name;
    // "package.module.Name" is cut after its last dot to "Name"; a builtin such as "ValueError"
    // has no dot and stays whole.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos)
        name.remove_prefix(dot + 1);
    std::string description(name);

    // May run a Python-level __str__, which can itself fail. An ordinary failure leaves just the
    // type name, while one such as KeyboardInterrupt is thrown from here.
    const py::Ref message = py::Ref::steal(PyObject_Str(error.get()));
    if (!message) {
        discard_ordinary_error();
        return description;
    }
    try {
        const std::string text = utf8_text(message.get());
        if (!text.empty()) description += ": " + text;
    } catch (const py::ErrorAlreadySet&) {
        discard_ordinary_error();
    }
    return description;
}

bool error_is_ordinary() {
    // MemoryError derives from Exception, so it needs its own test. An error must be pending when
    // this is called.
    return PyErr_ExceptionMatches(PyExc_Exception) != 0 &&
           PyErr_ExceptionMatches(PyExc_MemoryError) == 0;
}

void discard_ordinary_error() {
    // Checking for a pending error first makes the call harmless when there is none.
    if (PyErr_Occurred() != nullptr && !error_is_ordinary()) throw py::ErrorAlreadySet();
    PyErr_Clear();
}

}  // namespace colcodec
