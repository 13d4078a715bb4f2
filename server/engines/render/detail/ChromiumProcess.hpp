// The Chromium process of the render engine: started with its DevTools pipe
// on descriptors 3 and 4, in a process group of its own, with a fresh profile
// directory; killed as a whole group, reaped, and its profile removed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "engines/render/detail/Launcher.hpp"
#include "engines/render/detail/UniqueFd.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// Memory of every process in process group `group` together, in bytes: the
// proportional set size (a page shared by n processes counts 1/n in each),
// or the resident set where the kernel gives no proportional figure. 0 when
// the group has no process.
std::size_t ProcessGroupMemory(pid_t group);

class ChromiumProcess {
public:
    // Starts Chromium from the launcher's thread. Throws std::runtime_error
    // when there is no Chromium, or when it cannot be started.
    static std::unique_ptr<ChromiumProcess> Start(Launcher& launcher);

    // Kills the group, reaps Chromium and removes the profile.
    ~ChromiumProcess();
    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    pid_t Pid() const { return pid; }
    const std::string& Profile() const { return profile; }
    const std::string& Binary() const { return binary; }

    // Our ends of the DevTools pipe, handed over once.
    UniqueFd TakeCommandEnd() { return std::move(commandEnd); }
    UniqueFd TakeEventEnd() { return std::move(eventEnd); }

    // SIGKILL to Chromium's whole process group (its helpers included).
    void Kill();

    // Memory of Chromium and its helpers together (ProcessGroupMemory); 0
    // once it has been reaped.
    std::size_t Memory() const;

    // Waits up to kReapLimit for Chromium to end; returns how it ended (for
    // the log), or an empty text when it still runs. Reaps only once.
    std::string Reap();

    // Removes the profiles of render engines whose server process is gone.
    static void RemoveStaleProfiles();

    // Kills every Chromium of this process that has not been reaped yet, waits
    // a little for each to end and removes its profile, without touching
    // their objects (threads still using them may be stuck for good). For a
    // server that ends without its destructors.
    static void EndAllNow() noexcept;

private:
    ChromiumProcess() = default;

    pid_t pid = -1;
    bool reaped = false;
    std::string howEnded;
    std::string binary;
    std::string profile;
    UniqueFd commandEnd;
    UniqueFd eventEnd;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
