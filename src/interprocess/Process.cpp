#include "interprocess/Process.hpp"

#include <signal.h>

#include <cerrno>

namespace Tarv {
namespace Interprocess {

bool ProcessExists(long pid) {
    if (pid <= 0) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace Interprocess
}  // namespace Tarv
