#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "generators/common/errors.hpp"
#include "generators/common/warn.hpp"
#include "python/py_gil.hpp"
#include "python/py_ref.hpp"

namespace nanpunch::binding {

// nanpunch.InternalError: derives directly from BaseException. Created once
// per process; returns a borrowed reference, or null with an error set.
PyObject* internal_error_type();

// Sets `type` (or, when null, the internal-failure exception) with the UTF-8
// `message` as its text.
void set_error(PyObject* type, const std::string& message) noexcept;

// Issues Python UserWarnings at stack level 0, taking the interpreter lock
// back for the warning when the calling thread gave it up. When the warning
// call fails (warnings turned into errors, say) its Python error is dropped
// and InternalFailure "Something went wrong.. ..." is thrown instead; an
// exception that is not an Exception subclass (KeyboardInterrupt,
// SystemExit) or a MemoryError passes on unchanged.
WarnSink python_warn_sink();

// The one place where C++ exceptions become Python exceptions: every slot
// runs its body inside guard() and returns null when it throws. The one
// exception let through is the unwind of a thread the interpreter ends at
// exit (see py_gil.hpp), wherever in the call it waited for the lock, which
// must not be caught for good.
template <class F>
PyObject* guard(F&& body) {
    try {
        return body();
    } catch (const py::ErrorAlreadySet&) {
    } catch (const ValueError& e) {
        set_error(PyExc_ValueError, e.message());
    } catch (const InternalFailure& e) {
        // The core's own failures and the conversion's (colcodec::Failure).
        set_error(nullptr, e.message());
    } catch (const std::bad_alloc&) {
        set_error(PyExc_MemoryError, "not enough memory for the working arrays of this call");
    } catch (const std::length_error&) {
        // A container asked for more elements than it can hold (n_blobs=2**62, say).
        set_error(PyExc_MemoryError, "not enough memory for the working arrays of this call");
    } catch (const std::exception& e) {
        // Anything unforeseen.
        set_error(nullptr, e.what());
    } catch (...) {
        if (py::detail::ended_by_interpreter || py::detail::lock_lost()) {
            py::detail::interpreter_gone.store(true, std::memory_order_relaxed);
            throw;
        }
        set_error(nullptr, "unknown C++ exception");
    }
    return nullptr;
}

}  // namespace nanpunch::binding
