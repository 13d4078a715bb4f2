// What both modules share in one process through the interpreter: the
// exception classes they raise (and the package `tarv` exports) and the
// package's log sink. They live as attributes of a small module object kept
// in sys.modules under kRegistryName; whichever module loads first creates
// it, the other finds it, so the classes are the very same objects.
#pragma once

#include <boost/python/object.hpp>

namespace Tarv {
namespace Module {
namespace detail {

constexpr const char* kRegistryName = "_tarv_bridge";
// The registry's attribute holding the package's log sink: a callable
// (name, level, message, path, line, created), None to drop every record;
// records are kept while it is absent.
constexpr const char* kLogSinkAttribute = "log_sink";

// Borrowed references, valid for the life of the process.
struct ErrorClasses {
    PyObject* bridgeError = nullptr;  // tarv.BridgeError(RuntimeError)
    PyObject* timeout = nullptr;      // tarv.Timeout(BridgeError, TimeoutError)
    PyObject* serverGone = nullptr;   // tarv.ServerGone(BridgeError, ConnectionError)
    PyObject* deadResult = nullptr;   // tarv.DeadResult(BridgeError, ConnectionError), with .url and .reason
    PyObject* refused = nullptr;      // tarv.Refused(BridgeError)
};

// Creates the registry or finds it. Requires the interpreter lock; raises
// boost::python::error_already_set on failure.
const ErrorClasses& RegisterErrorClasses();

// The registry module itself. Requires the interpreter lock.
boost::python::object Registry();

// The classes found or created by RegisterErrorClasses.
const ErrorClasses& Errors();

}  // namespace detail
}  // namespace Module
}  // namespace Tarv
