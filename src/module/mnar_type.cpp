// The Python class MNAR.
#include "errors.hpp"
#include "binding.hpp"
#include "instance.hpp"
#include "types.hpp"
#include "generators/mnar/mnar.hpp"

namespace nanpunch::binding {
namespace {

using MnarInstance = Instance<MNAR>;

const Signature kNew{"MNAR.__new__()",
                     {"mean", "variance", "block_size", "n_blobs", "max_missing_per_column", "mode",
                      "random_seed"},
                     0};
const Signature kCall{"MNAR.__call__()", {"data", "missing_rate"}, 2};

MnarInstance* receiver(PyObject* self) {
    PyTypeObject* type = mnar_type();
    if (type == nullptr) throw py::ErrorAlreadySet();
    if (!PyObject_TypeCheck(self, type)) fail_not_instance(self, "MNAR");
    return reinterpret_cast<MnarInstance*>(self);
}

PyObject* mnar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind(kNew, args, kwargs);
        const auto mean = to_optional_double(bound[0].get(), "mean");
        const auto variance = to_optional_double(bound[1].get(), "variance");
        const auto block_size = to_optional_pair(bound[2].get(), "block_size");
        const auto n_blobs = to_optional_size(bound[3].get(), "n_blobs");
        const double cap =
            bound[4] ? to_double(bound[4].get(), "max_missing_per_column") : 0.8;
        const std::string mode = bound[5] ? to_text(bound[5].get(), "mode") : "GM";
        const auto seed = to_optional_u64(bound[6].get(), "random_seed");
        return make_instance(type, MNAR::new_(mode, mean, variance, block_size, n_blobs, cap,
                                              seed, python_warn_sink()));
    });
}

PyObject* mnar_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind(kCall, args, kwargs);
        MnarInstance* inst = receiver(self);
        const ExclusiveUse use(inst->use);
        const double rate = to_double(bound[1].get(), "missing_rate");
        auto converted = colcodec::pyany_to_vec(bound[0].get(), colcodec::Encoding::Label);
        inst->value.drop(converted.matrix, rate, python_warn_sink());
        return colcodec::arr_to_out(converted.matrix, std::move(converted.out),
                                    std::move(converted.encoding_info))
            .release();
    });
}

PyObject* mnar_repr(PyObject* self) {
    return guard([&] {
        MnarInstance* inst = receiver(self);
        const SharedUse use(inst->use);
        const std::string text = inst->value.repr();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(mnar_new)},
    {Py_tp_call, reinterpret_cast<void*>(mnar_call)},
    {Py_tp_repr, reinterpret_cast<void*>(mnar_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<MNAR>)},
    {Py_tp_traverse, reinterpret_cast<void*>(instance_traverse)},
    {Py_tp_doc, const_cast<char*>(
                    "MNAR(mean=None, variance=None, block_size=None, n_blobs=None, "
                    "max_missing_per_column=..., mode=\"GM\", random_seed=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec{"MNAR", static_cast<int>(sizeof(MnarInstance)), 0,
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

PyTypeObject* mnar_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyType_FromSpec(&kSpec);
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace nanpunch::binding
