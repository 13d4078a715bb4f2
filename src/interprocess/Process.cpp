/*
 * Tests liveness with kill(pid, 0), then reads /proc to rule out a zombie that still holds the
 * pid.
 */
#include "interprocess/Process.hpp"

#include <signal.h>

#include <cerrno>

#include "interprocess/ProcFs.hpp"

namespace Tarv {
namespace Interprocess {

bool ProcessExists(long pid) {
    if (pid <= 0) return true;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    return !IsZombie(pid);
}

}  // namespace Interprocess
}  // namespace Tarv
