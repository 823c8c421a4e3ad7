#pragma once

#include "colcodec/src/python/py_ref.hpp"

namespace nanpunch::binding {

// Free (0), shared by n text representations (n > 0) or held by one call (-1).
// Only Python code run during a call (reading a user's container) can find
// the object busy, since every slot holds the interpreter lock throughout.
struct UseState {
    long state = 0;
};

class ExclusiveUse {
public:
    explicit ExclusiveUse(UseState& use) : use_(use) {
        if (use_.state != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            throw py::ErrorAlreadySet();
        }
        use_.state = -1;
    }
    ~ExclusiveUse() { use_.state = 0; }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    UseState& use_;
};

class SharedUse {
public:
    explicit SharedUse(UseState& use) : use_(use) {
        if (use_.state < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            throw py::ErrorAlreadySet();
        }
        ++use_.state;
    }
    ~SharedUse() { --use_.state; }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

private:
    UseState& use_;
};

}  // namespace nanpunch::binding
