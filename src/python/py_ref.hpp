#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>

namespace py {

namespace detail {
// Set once a thread was ended by the interpreter while it waited for the
// lock (a daemon thread at exit, see py_gil.hpp): the destructors its
// unwinding runs have no lock, and the process is going away, so from then
// on references are left to the exit instead of being released.
inline std::atomic<bool> interpreter_gone{false};

// Whether the calling thread is being ended by the interpreter: it is
// finalizing and the thread does not hold the lock. That happens wherever
// the thread waits for the lock, not only where this code takes it back: any
// Python code a call runs (pandas', say) lets other threads run and asks for
// the lock again. (PyPy ends no thread that way.)
inline bool lock_lost() noexcept {
#if defined(PYPY_VERSION)
    return false;
#else
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_IsFinalizing() == 0) return false;
#else
    if (_Py_IsFinalizing() == 0) return false;
#endif
    return PyGILState_Check() == 0;
#endif
}

inline void release(PyObject* p) noexcept {
    if (p == nullptr || interpreter_gone.load(std::memory_order_relaxed)) return;
    if (lock_lost()) {
        interpreter_gone.store(true, std::memory_order_relaxed);
        return;
    }
    Py_DECREF(p);
}
}  // namespace detail

// Thrown after a failed C-API call: the Python error is already set and is
// passed on unchanged by the slot guard.
class ErrorAlreadySet : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return "Python error already set"; }
};

// Move-only owner of one strong reference. Ownership is stated where the
// reference is taken: steal() adopts a new reference, borrow() adds one.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            detail::release(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { detail::release(p_); }

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for returning to Python).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Adopts a new reference returned by a C-API call; null means the call failed
// with a Python error set.
inline Ref check(PyObject* p) {
    if (p == nullptr) throw ErrorAlreadySet();
    return Ref::steal(p);
}

// For C-API calls that report failure with -1.
inline void check_status(int status) {
    if (status < 0) throw ErrorAlreadySet();
}

// PyLong_AsSize_t of a Python int, with CPython's error for a negative value
// on every interpreter (PyPy raises ValueError there). (size_t)-1 with the
// Python error set on failure.
inline std::size_t as_size_t(PyObject* integer) noexcept {
#ifdef PYPY_VERSION
    PyObject* zero = PyLong_FromLong(0);
    if (zero == nullptr) return static_cast<std::size_t>(-1);
    const int negative = PyObject_RichCompareBool(integer, zero, Py_LT);
    Py_DECREF(zero);
    if (negative != 0) {
        if (negative > 0)
            PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return static_cast<std::size_t>(-1);
    }
#endif
    return PyLong_AsSize_t(integer);
}

}  // namespace py
