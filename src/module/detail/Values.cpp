/*
 * Converts single values between Python objects and native bool, int and std::string, raising
 * TypeError for an object of the wrong type. Text goes both ways through UTF-8 with
 * surrogateescape, so a std::string turned into str by TextToPython and encoded again by
 * TextFromPython comes back byte for byte.
 */
#include "module/detail/Values.hpp"

#include <limits>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/type_id.hpp>

namespace Tarv {
namespace Module {
namespace detail {

namespace bp = boost::python;

// Uses the same wording the binding library uses when its own conversion fails, so these
// hand-written conversions fail the way its own do.
void RaiseTypeError(const char* expected, PyObject* object) {
    PyErr_Format(PyExc_TypeError,
                 "No registered converter was able to produce a C++ rvalue of type %s from this Python object of "
                 "type %s",
                 expected, Py_TYPE(object)->tp_name);
    bp::throw_error_already_set();
    throw;  // not reached
}

std::string TextFromPython(const bp::object& value) {
    PyObject* object = value.ptr();
    // Bytes are copied as they are, without any decoding.
    if (PyBytes_Check(object)) return std::string(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    if (PyUnicode_Check(object)) {
        // If the encoder returns null, the handle throws error_already_set and Python's error
        // stays in place.
        bp::handle<> encoded(PyUnicode_AsEncodedString(object, "utf-8", "surrogateescape"));
        return std::string(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
    }
    RaiseTypeError(bp::type_id<std::string>().name(), object);
}

bool BoolFromPython(const bp::object& value) {
    PyObject* object = value.ptr();
    // Any int counts, not only bool: 2 gives true and 0 gives false, while a float such as 1.0 is
    // a TypeError.
    if (!PyLong_Check(object)) RaiseTypeError("bool", object);  // bool is an int in Python
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) bp::throw_error_already_set();
    return truth != 0;
}

int IntFromPython(const bp::object& value) {
    PyObject* object = value.ptr();
    if (!PyLong_Check(object)) RaiseTypeError("int", object);
    // The binding library's numeric conversion errors, also for ints beyond
    // 64 bits, so that every out-of-range value fails alike.
    int overflow = 0;
    // For 2**40 the call returns the value with overflow 0, and the check against INT_MAX throws
    // positive_overflow. For 2**70, overflow comes back 1 and the same exception follows.
    const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow > 0 || number > std::numeric_limits<int>::max()) throw boost::numeric::positive_overflow();
    if (overflow < 0 || number < std::numeric_limits<int>::min()) throw boost::numeric::negative_overflow();
    return static_cast<int>(number);
}

bp::object TextToPython(const std::string& text) {
    return bp::object(
        bp::handle<>(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape")));
}

bp::object BytesToPython(const std::string& bytes) {
    return bp::object(bp::handle<>(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
}

}  // namespace detail
}  // namespace Module
}  // namespace Tarv
