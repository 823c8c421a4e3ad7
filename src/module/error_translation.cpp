/*
 * Carries errors and warnings from C++ to Python. guard() in the header catches what a slot's body
 * throws and calls set_error(), which falls back to the lazily created InternalError class when
 * given no type. The sink goes the other way round: a warning that Python refuses comes back to
 * the generator as a C++ exception.
 */
#include "error_translation.hpp"

#include <cassert>

#include "gil.hpp"
#include "python/py_text.hpp"

namespace nanpunch::binding {

PyObject* internal_error_type() {
    static PyObject* type = nullptr;
    // A failed creation leaves the pointer null, so the next call tries again.
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "nanpunch.InternalError",
            "Raised when a generator call reaches a state its own checks reject, for\n"
            "example a NaN Gaussian sample ('Sample is nan'). It derives directly from\n"
            "BaseException, so `except Exception` does not catch it; the interpreter\n"
            "and the generator object stay usable.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void set_error(PyObject* type, const std::string& message) noexcept {
    if (type == nullptr) type = internal_error_type();
    // The class could not be created; the exception from that attempt stays pending instead.
    if (type == nullptr) return;
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

WarnSink python_warn_sink() {
    return [](const std::string& message) {
        // c_str() would cut the warning at the NUL, so such a text is refused before the lock is
        // taken.
        if (message.find('\0') != std::string::npos)
            throw InternalFailure("Something went wrong.. a warning text holds a NUL character");
        const Locked locked;
        assert(PyGILState_Check());  // warnings come from the calling thread only
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 0) < 0) {
            // Ctrl-C, SystemExit, MemoryError and the like are not failures of
            // the warning itself: they pass on unchanged.
            colcodec::discard_ordinary_error();
            throw InternalFailure("Something went wrong.. the warning could not be issued: " +
                                  message);
        }
    };
}

}  // namespace nanpunch::binding
