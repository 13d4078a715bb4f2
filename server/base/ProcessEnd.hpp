// How a child process ended, in words for the log.
#pragma once

#include <string>

namespace Tarv {
namespace Server {

// From a wait status: "exit status 3", "signal 9 (Killed)", else "status N".
std::string DescribeProcessEnd(int status);

}  // namespace Server
}  // namespace Tarv
