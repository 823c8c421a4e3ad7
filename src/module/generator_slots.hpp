#pragma once

// The call and text-representation slots, shared by MAR and MNAR: both
// classes run the same pipeline around their generator's drop().
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "binding.hpp"
#include "colcodec/src/python/convert.hpp"
#include "error_translation.hpp"
#include "gil.hpp"
#include "instance.hpp"
#include "utils/checkpoint.hpp"
#include "utils/matrix.hpp"

namespace nanpunch::binding {

template <class T>
Instance<T>* receiver(PyObject* self, PyTypeObject* type, const char* name) {
    if (type == nullptr) throw py::ErrorAlreadySet();
    if (!PyObject_TypeCheck(self, type)) fail_not_instance(self, name);
    return reinterpret_cast<Instance<T>*>(self);
}

// Runs the generator's drop() on the converted matrix without the
// interpreter lock; warnings and signal checks take it back briefly.
template <class T>
void drop_unlocked(T& generator, Matrix& matrix, double rate, MissingMap& missing) {
    const WarnSink sink = python_warn_sink();
    const Unlocked unlocked;
    const CheckpointScope checkpoints(on_main_thread() ? check_signals : nullptr);
    generator.drop(matrix, rate, sink, &missing);
}

// Binds (data, missing_rate), holds the object exclusively, converts the
// data, lets the generator blank cells and rebuilds the caller's kind.
//
// A call that ends with a Python exception (Ctrl-C wherever it comes, an
// exception that is not an Exception subclass raised while a warning is
// issued, a failure of the conversion or of the rebuild) or runs out of
// memory is undone: the random source goes back to where the call found it,
// so the call can simply be repeated. The generator's own failures ("Sample
// is nan", a warning turned into an error) leave the source where they
// stopped.
template <class T>
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs, PyTypeObject* type,
                    const char* name, const Signature& signature) {
    return guard([&] {
        const auto bound = bind(signature, args, kwargs);
        Instance<T>* inst = receiver<T>(self, type, name);
        const ExclusiveUse use(inst->use);
        if (use.took_over_lost_call()) inst->value.rng = inst->rng_at_call;
        inst->rng_at_call = inst->value.rng;
        const auto undo = [inst] { inst->value.rng = inst->rng_at_call; };
        try {
            const double rate = to_double(bound[1].get(), "missing_rate");
            // Converting a large table takes a while too: the pool looks for
            // Ctrl-C between the chunks the calling thread copies.
            const CheckpointScope checkpoints(on_main_thread() ? check_signals : nullptr);
            const auto encoding = inst->value.mode.reads_values() ? colcodec::Encoding::Label
                                                                  : colcodec::Encoding::Missingness;
            auto converted = colcodec::pyany_to_vec(bound[0].get(), encoding,
                                                    inst->value.mode.reads_missing_map());
            drop_unlocked(inst->value, converted.matrix, rate, converted.missing);
            return colcodec::arr_to_out(converted.matrix, std::move(converted.out),
                                        std::move(converted.encoding_info), converted.missing)
                .release();
        } catch (const py::ErrorAlreadySet&) {
            undo();
            throw;
        } catch (const std::bad_alloc&) {
            undo();
            throw;
        } catch (const std::length_error&) {
            undo();
            throw;
        }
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
