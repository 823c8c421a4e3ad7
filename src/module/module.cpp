// Module definition: multi-phase initialisation with one execution step
// that adds MNAR and then MAR.
#include "error_translation.hpp"
#include "types.hpp"

namespace nanpunch::binding {
namespace {

// Appends `name` to the module's __all__ (created when missing), then sets
// the attribute.
int add_class(PyObject* module, const char* name, PyTypeObject* type) {
    if (type == nullptr) return -1;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return -1;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    const py::Ref owned = py::Ref::steal(all);
    if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    const py::Ref text = py::Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type));
}

int exec_module(PyObject* module) {
#ifndef PYPY_VERSION
    // The types, the internal-failure exception and the worker pool belong
    // to the process, not to an interpreter: only the main one may load us.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "nanpunch does not support sub-interpreters: import it in the main "
                        "interpreter");
        return -1;
    }
#endif
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "nanpunch must be executed on a module object");
        return -1;
    }
    if (add_class(module, "MNAR", mnar_type()) < 0) return -1;
    if (add_class(module, "MAR", mar_type()) < 0) return -1;
    // Registered for `except nanpunch.InternalError`, outside __all__.
    PyObject* error = internal_error_type();
    if (error == nullptr) return -1;
    if (PyObject_SetAttrString(module, "InternalError", error) < 0) return -1;
    return PyModule_AddStringConstant(module, "__version__", NANPUNCH_VERSION);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "nanpunch", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace nanpunch::binding

extern "C" PyMODINIT_FUNC PyInit_nanpunch() {
    return PyModuleDef_Init(&nanpunch::binding::kModule);
}
