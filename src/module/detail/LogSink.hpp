// The module's side of log forwarding (config/Forwarding.hpp): records of
// the module's threads handed to the package's Python sink, under the
// interpreter lock.
#pragma once

#include "config/Forwarding.hpp"

namespace Tarv {
namespace Module {
namespace detail {

// The forwarding sink: calls the registry's log sink with the record,
// taking the interpreter lock (PyGILState_Ensure) for it. Drops the record
// once the interpreter is finalizing or forwarding was stopped; false (keep
// it) while the package has set no sink yet.
bool ForwardToPython(const Logging::ForwardedRecord& record);

// From now on every record is dropped without taking the interpreter lock.
void StopForwarding();

// Python's level numbers and log4cplus's: DEBUG 10 <-> 10000 and so on,
// TRACE 0 <-> 5.
int PythonLevel(int log4cplusLevel);
int Log4cplusLevel(int pythonLevel);

}  // namespace detail
}  // namespace Module
}  // namespace Tarv
