// The Python class MNAR.
#include "generator_slots.hpp"
#include "generators/mnar/mnar.hpp"
#include "types.hpp"

namespace nanpunch::binding {
namespace {

// Inserting or moving a name shifts the slot numbers used in mnar_new, which must change along
// with it.
const Signature kNew{
    "MNAR.__new__()",
    {"mean", "variance", "block_size", "n_blobs", "max_missing_per_column", "mode", "random_seed"},
    0};
const Signature kCall{"MNAR.__call__()", {"data", "missing_rate"}, 2};

// Arguments are converted in parameter order, so with several bad ones the leftmost parameter is
// reported, whatever order the keywords came in.
PyObject* mnar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind(kNew, args, kwargs);
        const auto mean = to_optional_double(bound[0].get(), "mean");
        const auto variance = to_optional_double(bound[1].get(), "variance");
        // Takes a tuple of two numbers, such as (2, 3.5); a list is a TypeError and a tuple of
        // three a ValueError.
        const auto block_size = to_optional_pair(bound[2].get(), "block_size");
        // An absent or None n_blobs is passed on as nullopt, which stays distinct from an explicit
        // 0.
        const auto n_blobs = to_optional_size(bound[3].get(), "n_blobs");
        const double cap = bound[4] ? to_double(bound[4].get(), "max_missing_per_column") : 0.8;
        // mode=None is not the same as leaving mode out: it fails as "'None' is not an instance of
        // 'str'".
        const std::string mode = bound[5] ? to_text(bound[5].get(), "mode") : "GM";
        const auto seed = to_optional_u64(bound[6].get(), "random_seed");
        // MNAR::new_ takes the mode first and the seed after the cap, unlike the Python signature,
        // so check positions when adding a parameter.
        return make_instance(type, MNAR::new_(mode, mean, variance, block_size, n_blobs, cap, seed,
                                              python_warn_sink()));
    });
}

PyObject* mnar_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_slot<MNAR>(self, args, kwargs, mnar_type(), "MNAR", kCall);
}

PyObject* mnar_repr(PyObject* self) {
    return repr_slot<MNAR>(self, mnar_type(), "MNAR");
}

// The doc text up to the "--" line is what Python reads as the signature, so keep it in step with
// the names in kNew.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(mnar_new)},
    {Py_tp_call, reinterpret_cast<void*>(mnar_call)},
    {Py_tp_repr, reinterpret_cast<void*>(mnar_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<MNAR>)},
    {Py_tp_traverse, reinterpret_cast<void*>(instance_traverse)},
    {Py_tp_doc,
     const_cast<char*>("MNAR(mean=None, variance=None, block_size=None, n_blobs=None, "
                       "max_missing_per_column=..., mode=\"GM\", random_seed=None)\n--\n\n")},
    {0, nullptr},
};

// The basic size covers the whole Instance, because tp_alloc reserves the memory in which
// make_instance constructs the members.
PyType_Spec kSpec{"nanpunch.MNAR", static_cast<int>(sizeof(Instance<MNAR>)), 0,
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

// The static holds its reference for the life of the process, so callers get a borrowed pointer
// and must not release it.
PyTypeObject* mnar_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = create_type(kSpec, "MNAR");
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace nanpunch::binding
