#pragma once

#include <exception>
#include <new>
#include <string>

#include "colcodec/src/python/convert.hpp"
#include "colcodec/src/python/py_ref.hpp"
#include "generators/common/errors.hpp"
#include "generators/common/warn.hpp"

namespace nanpunch::binding {

// nanpunch.InternalError: derives directly from BaseException. Created once
// per process; returns a borrowed reference, or null with an error set.
PyObject* internal_error_type();

// Sets the internal-failure exception with `message` as its text.
void set_internal_error(const char* message) noexcept;

// Issues Python UserWarnings at stack level 0. When the warning call fails
// (warnings turned into errors, say) its Python error is dropped and
// InternalFailure "Something went wrong.. ..." is thrown instead.
WarnSink python_warn_sink();

// The one place where C++ exceptions become Python exceptions: every slot
// runs its body inside guard() and returns null when it throws.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        return body();
    } catch (const py::ErrorAlreadySet&) {
    } catch (const ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const InternalFailure& e) {
        set_internal_error(e.what());
    } catch (const colcodec::Failure& e) {
        set_internal_error(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("unknown C++ exception");
    }
    return nullptr;
}

}  // namespace nanpunch::binding
