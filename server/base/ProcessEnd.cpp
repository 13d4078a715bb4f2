/*
 * Turns a wait status into a readable phrase: the exit code for a normal exit, the signal number
 * and name for a kill, else the raw value.
 */
#include "base/ProcessEnd.hpp"

#include <sys/wait.h>

#include <cstring>

namespace Tarv {
namespace Server {

std::string DescribeProcessEnd(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    // Neither a normal exit nor a signal death, such as a stopped child's status, so the raw
    // integer is shown.
    return "status " + std::to_string(status);
}

}  // namespace Server
}  // namespace Tarv
