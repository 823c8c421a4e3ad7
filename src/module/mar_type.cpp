// The Python class MAR.
#include "generator_slots.hpp"
#include "generators/mar/mar.hpp"
#include "types.hpp"

namespace nanpunch::binding {
namespace {

// The order of the names fixes the indexes that mar_new reads from `bound`; with 0 required, MAR()
// is a valid call.
const Signature kNew{
    "MAR.__new__()", {"mean", "variance", "max_missing_per_column", "mode", "random_seed"}, 0};
// call_slot reads slot 0 as the data and slot 1 as the rate, so this order must stay.
const Signature kCall{"MAR.__call__()", {"data", "missing_rate"}, 2};

PyObject* mar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind(kNew, args, kwargs);
        const auto mean = to_optional_double(bound[0].get(), "mean");
        const auto variance = to_optional_double(bound[1].get(), "variance");
        // The default applies only to an empty slot: unlike mean or variance, an explicit None
        // reaches the conversion and raises TypeError.
        const double cap = bound[2] ? to_double(bound[2].get(), "max_missing_per_column") : 0.8;
        const std::string mode = bound[3] ? to_text(bound[3].get(), "mode") : "GM";
        const auto seed = to_optional_u64(bound[4].get(), "random_seed");
        // MAR::new_ finishes before the object is allocated, so a throw from it leaves no
        // half-built instance for the deallocator.
        return make_instance(type, MAR::new_(mean, variance, cap, mode, seed, python_warn_sink()));
    });
}

PyObject* mar_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_slot<MAR>(self, args, kwargs, mar_type(), "MAR", kCall);
}

PyObject* mar_repr(PyObject* self) {
    return repr_slot<MAR>(self, mar_type(), "MAR");
}

// The zero entry ends the list, and create_type walks the slots up to it.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(mar_new)},
    {Py_tp_call, reinterpret_cast<void*>(mar_call)},
    {Py_tp_repr, reinterpret_cast<void*>(mar_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<MAR>)},
    {Py_tp_traverse, reinterpret_cast<void*>(instance_traverse)},
    {Py_tp_doc,
     const_cast<char*>("MAR(mean=None, variance=None, max_missing_per_column=..., mode=\"GM\", "
                       "random_seed=None)\n--\n\n")},
    {0, nullptr},
};

// HAVE_GC goes together with the traverse slot and the untracking in instance_dealloc. Without
// Py_TPFLAGS_BASETYPE CPython refuses subclasses.
PyType_Spec kSpec{"nanpunch.MAR", static_cast<int>(sizeof(Instance<MAR>)), 0,
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

// Returns null with a Python error set when creation fails; receiver() turns that into
// ErrorAlreadySet, and a later call tries again.
PyTypeObject* mar_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = create_type(kSpec, "MAR");
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace nanpunch::binding
