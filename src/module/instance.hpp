#pragma once

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "python/py_ref.hpp"
#include "use_state.hpp"

namespace nanpunch::binding {

// A generator object: the header, the generator's value, its use state and
// its random source as the running call found it (what a call ended by a
// Python exception, or lost in a fork, leaves behind).
template <class T>
struct Instance {
    PyObject_HEAD T value;
    UseState use;
    decltype(T::rng) rng_at_call;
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
    new (&inst->rng_at_call) decltype(T::rng)(inst->value.rng);
    return self;
}

template <class T>
void instance_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    inst->value.~T();
    inst->use.~UseState();
    type->tp_free(self);
    Py_DECREF(type);
}

#ifdef PYPY_VERSION
// PyPy gives every class made by PyType_FromSpec an instance __dict__ and lets
// __class__ be reassigned (which would hand one class's slots the other's
// layout). Instances refuse every attribute store instead, with CPython's
// messages.
inline int refuse_attribute_stores(PyObject* self, PyObject* name, PyObject* /*value*/) {
    const char* what = _PyType_Lookup(Py_TYPE(self), name) != nullptr
                           ? "'%s' object attribute '%U' is read-only"
                           : "'%s' object has no attribute '%U'";
    PyErr_Format(PyExc_AttributeError, what, Py_TYPE(self)->tp_name, name);
    return -1;
}

// PyPy's classes from specs accept subclasses whatever their flags say; the
// class's __init_subclass__ (bound to the class) refuses them instead.
inline PyObject* refuse_subclass(PyObject* base, PyObject* /*args*/, PyObject* /*kwargs*/) {
    PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type",
                 reinterpret_cast<PyTypeObject*>(base)->tp_name);
    return nullptr;
}

inline PyMethodDef kRefuseSubclass{
    "__init_subclass__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(refuse_subclass)),
    METH_VARARGS | METH_KEYWORDS, nullptr};
#endif

// Creates a class from `type_spec`, whose name is "nanpunch.<Name>" so that
// the class gets its __module__ (introspection and pickling need it, and an
// unqualified type name draws a DeprecationWarning at import). The type's
// own name is then the bare `name`, as messages and reprs of instances show.
inline PyObject* create_type(PyType_Spec& type_spec, const char* name) {
#ifdef PYPY_VERSION
    std::vector<PyType_Slot> slots;
    for (PyType_Slot* slot = type_spec.slots; slot->slot != 0; ++slot) slots.push_back(*slot);
    slots.push_back({Py_tp_setattro, reinterpret_cast<void*>(refuse_attribute_stores)});
    slots.push_back({0, nullptr});
    PyType_Spec guarded = type_spec;
    guarded.slots = slots.data();
    PyObject* type = PyType_FromSpec(&guarded);
#else
    PyObject* type = PyType_FromSpec(&type_spec);
#endif
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    tp->tp_name = name;
#ifdef PYPY_VERSION
    const py::Ref refuse = py::Ref::steal(PyCFunction_New(&kRefuseSubclass, type));
    if (!refuse || PyObject_SetAttrString(type, "__init_subclass__", refuse.get()) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
#endif
#if PY_VERSION_HEX < 0x030A0000 && !defined(PYPY_VERSION)
    // CPython 3.9 keeps only the text after the signature in tp_doc, from which
    // __text_signature__ is read; put the whole documentation text back. The
    // buffer is CPython's own (PyObject_Malloc, freed with the type); PyPy
    // reads the signature from the slot itself and owns tp_doc differently.
    for (PyType_Slot* slot = type_spec.slots; slot->slot != 0; ++slot) {
        if (slot->slot != Py_tp_doc) continue;
        const auto* doc = static_cast<const char*>(slot->pfunc);
        const std::size_t size = std::strlen(doc) + 1;
        auto* copy = static_cast<char*>(PyObject_Malloc(size));
        if (copy == nullptr) {
            Py_DECREF(type);
            return PyErr_NoMemory();
        }
        std::memcpy(copy, doc, size);
        PyObject_Free(const_cast<char*>(tp->tp_doc));
        tp->tp_doc = copy;
    }
#endif
    return type;
}

// An instance holds no Python references; heap types visit their type.
inline int instance_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

}  // namespace nanpunch::binding
