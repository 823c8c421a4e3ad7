#pragma once

#include <new>
#include <utility>

#include "colcodec/src/python/py_ref.hpp"
#include "use_state.hpp"

namespace nanpunch::binding {

// A generator object: the header, the generator's value and its use state.
template <class T>
struct Instance {
    PyObject_HEAD T value;
    UseState use;
};

// Allocates an instance of `type` and moves `value` into it. Called only
// after every fallible step of construction.
template <class T>
PyObject* make_instance(PyTypeObject* type, T&& value) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::ErrorAlreadySet();
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    new (&inst->value) T(std::forward<T>(value));
    new (&inst->use) UseState();
    return self;
}

template <class T>
void instance_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    inst->value.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// An instance holds no Python references; heap types visit their type.
inline int instance_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

}  // namespace nanpunch::binding
