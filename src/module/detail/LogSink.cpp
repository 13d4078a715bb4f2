#include "module/detail/LogSink.hpp"

#include <Python.h>

#include <atomic>

#include <log4cplus/loglevel.h>

#include "module/detail/Registry.hpp"

namespace Tarv {
namespace Module {
namespace detail {
namespace {

std::atomic<bool> stopped{false};

// Keeps the calling thread's pending Python error, if any, out of the sink's
// way and puts it back afterwards.
class SavedError {
public:
    SavedError() { PyErr_Fetch(&type, &value, &traceback); }
    ~SavedError() { PyErr_Restore(type, value, traceback); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

PyObject* Text(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Under the interpreter lock: true when the record was delivered or dropped.
bool Deliver(const Logging::ForwardedRecord& record) {
    PyObject* const registry = PyDict_GetItemString(PyImport_GetModuleDict(), kRegistryName);  // borrowed
    if (!registry) return false;
    PyObject* const sink = PyObject_GetAttrString(registry, kLogSinkAttribute);
    if (!sink) {
        PyErr_Clear();
        return false;
    }
    if (sink != Py_None) {
        const std::string name = record.logger == "root" ? std::string("tarv") : "tarv." + record.logger;
        PyObject* const result =
            PyObject_CallFunction(sink, "NiNNid", Text(name), PythonLevel(record.level), Text(record.message),
                                  Text(record.file), record.line, record.created);
        if (!result) PyErr_Clear();  // a failing sink loses the record, never the caller's work
        Py_XDECREF(result);
    }
    Py_DECREF(sink);
    return true;
}

}  // namespace

bool ForwardToPython(const Logging::ForwardedRecord& record) {
    if (stopped.load() || !Py_IsInitialized() || _Py_IsFinalizing()) return true;
    const PyGILState_STATE state = PyGILState_Ensure();
    bool delivered = true;
    {
        SavedError saved;
        delivered = Deliver(record);
    }
    PyGILState_Release(state);
    return delivered;
}

void StopForwarding() {
    stopped.store(true);
}

int PythonLevel(int log4cplusLevel) {
    return log4cplusLevel <= log4cplus::TRACE_LOG_LEVEL ? 5 : log4cplusLevel / 1000;
}

int Log4cplusLevel(int pythonLevel) {
    if (pythonLevel <= 5) return log4cplus::TRACE_LOG_LEVEL;
    return pythonLevel >= 60 ? log4cplus::OFF_LOG_LEVEL : pythonLevel * 1000;
}

}  // namespace detail
}  // namespace Module
}  // namespace Tarv
