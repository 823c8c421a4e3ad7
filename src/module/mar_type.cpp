// The Python class MAR.
#include "errors.hpp"
#include "binding.hpp"
#include "instance.hpp"
#include "types.hpp"
#include "generators/mar/mar.hpp"

namespace nanpunch::binding {
namespace {

using MarInstance = Instance<MAR>;

const Signature kNew{"MAR.__new__()",
                     {"mean", "variance", "max_missing_per_column", "mode", "random_seed"},
                     0};
const Signature kCall{"MAR.__call__()", {"data", "missing_rate"}, 2};

MarInstance* receiver(PyObject* self) {
    PyTypeObject* type = mar_type();
    if (type == nullptr) throw py::ErrorAlreadySet();
    if (!PyObject_TypeCheck(self, type)) fail_not_instance(self, "MAR");
    return reinterpret_cast<MarInstance*>(self);
}

PyObject* mar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind(kNew, args, kwargs);
        const auto mean = to_optional_double(bound[0].get(), "mean");
        const auto variance = to_optional_double(bound[1].get(), "variance");
        const double cap =
            bound[2] ? to_double(bound[2].get(), "max_missing_per_column") : 0.8;
        const std::string mode = bound[3] ? to_text(bound[3].get(), "mode") : "GM";
        const auto seed = to_optional_u64(bound[4].get(), "random_seed");
        return make_instance(type,
                             MAR::new_(mean, variance, cap, mode, seed, python_warn_sink()));
    });
}

PyObject* mar_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind(kCall, args, kwargs);
        MarInstance* inst = receiver(self);
        const ExclusiveUse use(inst->use);
        const double rate = to_double(bound[1].get(), "missing_rate");
        auto converted = colcodec::pyany_to_vec(bound[0].get(), colcodec::Encoding::Label);
        inst->value.drop(converted.matrix, rate, python_warn_sink());
        return colcodec::arr_to_out(converted.matrix, std::move(converted.out),
                                    std::move(converted.encoding_info))
            .release();
    });
}

PyObject* mar_repr(PyObject* self) {
    return guard([&] {
        MarInstance* inst = receiver(self);
        const SharedUse use(inst->use);
        const std::string text = inst->value.repr();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(mar_new)},
    {Py_tp_call, reinterpret_cast<void*>(mar_call)},
    {Py_tp_repr, reinterpret_cast<void*>(mar_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<MAR>)},
    {Py_tp_traverse, reinterpret_cast<void*>(instance_traverse)},
    {Py_tp_doc, const_cast<char*>(
                    "MAR(mean=None, variance=None, max_missing_per_column=..., mode=\"GM\", "
                    "random_seed=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec{"MAR", static_cast<int>(sizeof(MarInstance)), 0,
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

PyTypeObject* mar_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyType_FromSpec(&kSpec);
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace nanpunch::binding
