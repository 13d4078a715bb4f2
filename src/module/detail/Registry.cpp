/*
 * Builds the shared registry module once per interpreter and hands out the exception classes
 * stored in it. RegisterErrorClasses looks the registry up in sys.modules and, when it is absent,
 * creates and fills it through CreateInto. It then reads every class back from the registry's
 * attributes into the file-level copy that Errors returns, and Registry wraps the module pointer
 * that call saved. The classes are built in dependency order, because Timeout, ServerGone,
 * DeadResult and Refused all take BridgeError as a base.
 */
#include "module/detail/Registry.hpp"

#include <boost/python/errors.hpp>
#include <boost/python/object.hpp>

namespace bp = boost::python;

namespace Tarv {
namespace Module {
namespace detail {
namespace {

// Filled by RegisterErrorClasses; until then every pointer in it is null.
ErrorClasses classes;
PyObject* registryModule = nullptr;  // kept for the life of the process

// Ties each field of ErrorClasses to its attribute name and docstring, so the lookup in
// RegisterErrorClasses can run over kSpecs alone.
struct ClassSpec {
    PyObject* ErrorClasses::*slot;
    const char* name;  // attribute of the registry; the class is "tarv.<name>"
    const char* doc;
};

// CreateInto indexes this table by position, so its order must match the order of `made` there.
const ClassSpec kSpecs[] = {
    {&ErrorClasses::bridgeError, "BridgeError", "A failure of the browser bridge (a RuntimeError)."},
    {&ErrorClasses::timeout, "Timeout", "No answer in time (str: \"TIMEOUT\"); also a TimeoutError."},
    {&ErrorClasses::serverGone, "ServerGone",
     "The browser server is not there, or went away while the answer was awaited (\"Server terminated.\"); "
     "also a ConnectionError."},
    {&ErrorClasses::deadResult, "DeadResult",
     "The server refused the request (\"Server sent dead result.\"); .url is the request's URL, .reason the "
     "reason word of the response details (\"\" when none came). Also a ConnectionError."},
    {&ErrorClasses::refused, "Refused",
     "The request could not be handed to the server (the gate stayed full, a second push on the thread, a "
     "request too large); the text says why."},
};

// Turns a null result from the C API into error_already_set, leaving in place the Python error
// that the call set.
PyObject* Checked(PyObject* object) {
    if (!object) bp::throw_error_already_set();
    return object;
}

// A new class "tarv.<name>" deriving from `bases` (a class or a tuple).
PyObject* MakeClass(const ClassSpec& spec, PyObject* bases, PyObject* attributes) {
    const std::string qualified = std::string("tarv.") + spec.name;
    return Checked(PyErr_NewExceptionWithDoc(qualified.c_str(), spec.doc, bases, attributes));
}

void CreateInto(PyObject* registry) {
    // BridgeError comes first because the other four classes take it as a base.
    bp::object bridge(bp::handle<>(MakeClass(kSpecs[0], PyExc_RuntimeError, nullptr)));
    bp::object timeoutBases(bp::handle<>(Checked(PyTuple_Pack(2, bridge.ptr(), PyExc_TimeoutError))));
    bp::object connectionBases(bp::handle<>(Checked(PyTuple_Pack(2, bridge.ptr(), PyExc_ConnectionError))));
    // These become class attributes of DeadResult, so .url and .reason read as empty strings on an
    // instance where nothing set them.
    bp::object deadAttributes(bp::handle<>(Checked(Py_BuildValue("{s:s,s:s}", "url", "", "reason", ""))));
    bp::object timeout(bp::handle<>(MakeClass(kSpecs[1], timeoutBases.ptr(), nullptr)));
    bp::object gone(bp::handle<>(MakeClass(kSpecs[2], connectionBases.ptr(), nullptr)));
    bp::object dead(bp::handle<>(MakeClass(kSpecs[3], connectionBases.ptr(), deadAttributes.ptr())));
    bp::object refused(bp::handle<>(MakeClass(kSpecs[4], bridge.ptr(), nullptr)));
    const bp::object made[] = {bridge, timeout, gone, dead, refused};
    for (std::size_t i = 0; i < sizeof made / sizeof made[0]; ++i)
        if (PyObject_SetAttrString(registry, kSpecs[i].name, made[i].ptr()) != 0) bp::throw_error_already_set();
}

}  // namespace

const ErrorClasses& RegisterErrorClasses() {
    PyObject* const modules = PyImport_GetModuleDict();                 // borrowed
    PyObject* registry = PyDict_GetItemString(modules, kRegistryName);  // borrowed
    if (!registry) {
        // The module is filled before it enters sys.modules, so a failure in CreateInto registers
        // nothing and the half-built module is released with `made`.
        bp::object made(bp::handle<>(Checked(PyModule_New(kRegistryName))));
        CreateInto(made.ptr());
        if (PyDict_SetItemString(modules, kRegistryName, made.ptr()) != 0) bp::throw_error_already_set();
        registry = made.ptr();  // sys.modules keeps it
    }
    // Reading back through the attributes yields the same objects whether this call made the
    // registry or another module did.
    ErrorClasses found;
    for (const ClassSpec& spec : kSpecs) {
        // The registry keeps its classes for the life of the process; so do we.
        found.*spec.slot = Checked(PyObject_GetAttrString(registry, spec.name));
    }
    classes = found;
    // An extra reference keeps the module alive for registryModule even if sys.modules drops it.
    Py_INCREF(registry);
    registryModule = registry;
    return classes;
}

const ErrorClasses& Errors() {
    return classes;
}

bp::object Registry() {
    return bp::object(bp::handle<>(bp::borrowed(registryModule)));
}

}  // namespace detail
}  // namespace Module
}  // namespace Tarv
