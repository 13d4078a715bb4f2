#include "interprocess/Process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Tarv {
namespace Interprocess {
namespace {

// Whether /proc shows `pid` as a zombie: ended, its parent not yet told
// (or, with no parent that reaps, never).
bool IsZombie(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char text[512];
    const ssize_t length = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (length <= 0) return false;
    text[length] = '\0';
    // "pid (command) S ...": the state follows the last ')'.
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' && close[2] == 'Z';
}

}  // namespace

bool ProcessExists(long pid) {
    if (pid <= 0) return true;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    return !IsZombie(pid);
}

}  // namespace Interprocess
}  // namespace Tarv
