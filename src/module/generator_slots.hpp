#pragma once

// The call and text-representation slots, shared by MAR and MNAR: both
// classes run the same pipeline around their generator's drop().
#include <string>
#include <utility>

#include "binding.hpp"
#include "colcodec/src/python/convert.hpp"
#include "errors.hpp"
#include "instance.hpp"

namespace nanpunch::binding {

template <class T>
Instance<T>* receiver(PyObject* self, PyTypeObject* type, const char* name) {
    if (type == nullptr) throw py::ErrorAlreadySet();
    if (!PyObject_TypeCheck(self, type)) fail_not_instance(self, name);
    return reinterpret_cast<Instance<T>*>(self);
}

// Binds (data, missing_rate), holds the object exclusively, converts the
// data, lets the generator blank cells and rebuilds the caller's kind.
template <class T>
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* type,
                    const char* name, const Signature& signature) {
    return guard([&] {
        const auto bound = bind(signature, args, kwargs);
        Instance<T>* inst = receiver<T>(self, type, name);
        const ExclusiveUse use(inst->use);
        const double rate = to_double(bound[1].get(), "missing_rate");
        auto converted = colcodec::pyany_to_vec(bound[0].get(), colcodec::Encoding::Label);
        inst->value.drop(converted.matrix, rate, python_warn_sink());
        return colcodec::arr_to_out(converted.matrix, std::move(converted.out),
                                    std::move(converted.encoding_info))
            .release();
    });
}

template <class T>
PyObject* repr_slot(PyObject* self, PyTypeObject* type, const char* name) {
    return guard([&] {
        Instance<T>* inst = receiver<T>(self, type, name);
        const SharedUse use(inst->use);
        const std::string text = inst->value.repr();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

}  // namespace nanpunch::binding
