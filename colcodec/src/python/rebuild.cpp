// Output reconstruction: a new NumPy array or DataFrame from the Matrix, with
// the texts put back into the label-encoded columns.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "convert.hpp"
#include "numpy_api.hpp"

namespace colcodec {
namespace {

py::Ref text_object(const std::string& text) {
    return py::check(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

py::Ref float_array(const nanpunch::Matrix& matrix) {
    ensure_numpy();
    npy_intp dims[2] = {static_cast<npy_intp>(matrix.rows()), static_cast<npy_intp>(matrix.cols())};
    py::Ref array = py::check(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (matrix.size() > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), matrix.data(),
                    matrix.size() * sizeof(double));
    return array;
}

// The code a cell holds: the fraction dropped, saturated to the unsigned
// 64-bit range; none for NaN.
std::optional<std::uint64_t> code_of(double value) {
    if (std::isnan(value)) return std::nullopt;
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Decoded cells of one text column as Python objects; each distinct text
// becomes one str, shared by every cell that holds it. Codes run from 0
// without gaps, so the made strs are kept by code in a vector.
class ColumnDecoder {
public:
    ColumnDecoder(const Decoder* decoder, PyObject* missing)
        : decoder_(decoder), missing_(missing), made_(decoder ? decoder->size() : 0) {}

    [[nodiscard]] py::Ref operator()(double value) {
        const auto code = code_of(value);
        if (!code || decoder_ == nullptr) return py::Ref::borrow(missing_);
        if (*code < made_.size() && made_[*code]) return py::Ref::borrow(made_[*code].get());
        const auto text = decoder_->find(*code);
        if (text == decoder_->end()) return py::Ref::borrow(missing_);
        py::Ref object = text_object(text->second);
        if (*code >= made_.size()) return object;
        made_[*code] = std::move(object);
        return py::Ref::borrow(made_[*code].get());
    }

private:
    const Decoder* decoder_;
    PyObject* missing_;
    std::vector<py::Ref> made_;
};

const Decoder* decoder_for(const EncodingInfo& info, std::size_t column) {
    const auto found = info.decoders.find(column);
    return found == info.decoders.end() ? nullptr : &found->second;
}

py::Ref rebuild_frame(const nanpunch::Matrix& matrix, const OUT& out,
                      const std::optional<EncodingInfo>& info) {
    const std::size_t rows = matrix.rows();
    const py::Ref pandas = py::check(PyImport_ImportModule("pandas"));
    const py::Ref labels = py::check(PyList_New(static_cast<Py_ssize_t>(out.columns.size())));
    for (std::size_t c = 0; c < out.columns.size(); ++c)
        PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(c),
                        text_object(out.columns[c]).release());

    py::Ref frame;
    {
        const py::Ref kwargs = py::check(PyDict_New());
        py::check_status(PyDict_SetItemString(kwargs.get(), "columns", labels.get()));
        const py::Ref frame_type = py::check(PyObject_GetAttrString(pandas.get(), "DataFrame"));
        const py::Ref array = float_array(matrix);
        const py::Ref args = py::check(PyTuple_Pack(1, array.get()));
        frame = py::check(PyObject_Call(frame_type.get(), args.get(), kwargs.get()));
    }
    if (!info) return frame;

    const py::Ref everything = py::check(PySlice_New(nullptr, nullptr, nullptr));
    for (const std::size_t c : info->object_columns) {
        ColumnDecoder decode(decoder_for(*info, c), Py_None);
        const py::Ref values = py::check(PyList_New(static_cast<Py_ssize_t>(rows)));
        for (std::size_t r = 0; r < rows; ++r)
            PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(r),
                            decode(matrix(r, c)).release());

        PyObject* label = PyList_GET_ITEM(labels.get(), static_cast<Py_ssize_t>(c));
        {
            const py::Ref column = py::check(PyObject_GetItem(frame.get(), label));
            const py::Ref objects =
                py::check(PyObject_CallMethod(column.get(), "astype", "s", "object"));
            py::check(PyObject_CallMethod(frame.get(), "__setitem__", "OO", label, objects.get()));
        }
        const py::Ref loc = py::check(PyObject_GetAttrString(frame.get(), "loc"));
        const py::Ref key = py::check(PyTuple_Pack(2, everything.get(), label));
        py::check_status(PyObject_SetItem(loc.get(), key.get(), values.get()));
    }
    return frame;
}

py::Ref rebuild_array(const nanpunch::Matrix& matrix, const std::optional<EncodingInfo>& info) {
    py::Ref array = float_array(matrix);
    if (!info) return array;

    py::Ref objects;
    {
        const py::Ref numpy = py::check(PyImport_ImportModule("numpy"));
        const py::Ref make_array = py::check(PyObject_GetAttrString(numpy.get(), "array"));
        const py::Ref copy = py::check(PyObject_CallOneArg(make_array.get(), array.get()));
        array = py::Ref();
        objects = py::check(PyObject_CallMethod(copy.get(), "astype", "s", "object"));
    }
    if (info->object_columns.empty()) return objects;

    // A fresh object array of our own is filled through its buffer, which is
    // what item assignment would do; anything else goes through __setitem__.
    auto* target = reinterpret_cast<PyArrayObject*>(objects.get());
    const bool direct = PyArray_CheckExact(objects.get()) && PyArray_TYPE(target) == NPY_OBJECT &&
                        PyArray_NDIM(target) == 2 && PyArray_ISWRITEABLE(target) &&
                        static_cast<std::size_t>(PyArray_DIM(target, 0)) == matrix.rows() &&
                        static_cast<std::size_t>(PyArray_DIM(target, 1)) == matrix.cols();

    const py::Ref missing = py::check(PyUnicode_FromString("NaN"));
    for (const std::size_t c : info->object_columns) {
        ColumnDecoder decode(decoder_for(*info, c), missing.get());
        for (std::size_t r = 0; r < matrix.rows(); ++r) {
            py::Ref text = decode(matrix(r, c));
            if (direct) {
                char* slot = static_cast<char*>(PyArray_DATA(target)) +
                             static_cast<npy_intp>(r) * PyArray_STRIDE(target, 0) +
                             static_cast<npy_intp>(c) * PyArray_STRIDE(target, 1);
                PyObject* previous;
                std::memcpy(&previous, slot, sizeof(previous));
                const py::Ref released = py::Ref::steal(previous);
                PyObject* incoming = text.release();
                std::memcpy(slot, &incoming, sizeof(incoming));
                continue;
            }
            const py::Ref key = py::check(
                Py_BuildValue("(nn)", static_cast<Py_ssize_t>(r), static_cast<Py_ssize_t>(c)));
            py::check(
                PyObject_CallMethod(objects.get(), "__setitem__", "OO", key.get(), text.get()));
        }
    }
    return objects;
}

}  // namespace

py::Ref arr_to_out(const nanpunch::Matrix& matrix, OUT out,
                   std::optional<EncodingInfo> encoding_info) {
    if (encoding_info) {
        for (const std::size_t c : encoding_info->object_columns)
            if (c >= matrix.cols())
                throw Failure("encoded column " + std::to_string(c) + " lies outside the matrix");
    }
    if (out.kind == OUT::Kind::DataFrame) {
        if (out.columns.size() != matrix.cols())
            throw Failure("the DataFrame labels do not match the matrix columns");
        return rebuild_frame(matrix, out, encoding_info);
    }
    return rebuild_array(matrix, encoding_info);
}

}  // namespace colcodec
