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

// Creates a class from `spec`, whose name is "nanpunch.<Name>" so that the
// class gets its __module__ (introspection and pickling need it, and an
// unqualified spec name draws a DeprecationWarning at import). The type's
// own name is then the bare `name`, as messages and reprs of instances show.
inline PyObject* create_type(PyType_Spec& spec, const char* name) {
    PyObject* type = PyType_FromSpec(&spec);
    if (type != nullptr) reinterpret_cast<PyTypeObject*>(type)->tp_name = name;
    return type;
}

// An instance holds no Python references; heap types visit their type.
inline int instance_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

}  // namespace nanpunch::binding
