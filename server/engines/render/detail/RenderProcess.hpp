// The Chromium process of the render engine: started with its DevTools pipe
// on descriptors 3 and 4, in a process group of its own, with a fresh profile
// directory; killed as a whole group, reaped, and its profile removed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Tarv {
namespace Server {
namespace detail {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int owned) : fd(owned) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    int Release() {
        const int released = fd;
        fd = -1;
        return released;
    }
    void Reset();

private:
    int fd = -1;
};

// A thread that runs jobs one after the other and lives as long as its owner.
// Chromium is forked from it: the parent-death signal that ends Chromium with
// the server fires when the forking thread ends, so that thread must not be a
// short-lived one.
class Launcher {
public:
    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Runs `job` on the launcher's thread; returns its result or rethrows its
    // exception.
    template <class Job>
    auto Run(Job job) -> decltype(job()) {
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
        auto result = task->get_future();
        Post([task] { (*task)(); });
        return result.get();
    }

private:
    void Post(std::function<void()> job);
    void Loop();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};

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
