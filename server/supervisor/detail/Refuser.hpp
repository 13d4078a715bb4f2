// The refuser of abandoned requests: the tickets a worker held when it ended,
// or that were queued in objects made anew, are answered dead ("crashed") on
// a thread of its own. Writing into a ticket whose lock the dead worker held
// waits up to the result lock's time-out, and the supervisor's loop never
// waits for that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Tarv {
namespace Server {
namespace detail {

class Refuser {
public:
    // Refuses tickets of server `pid`, naming `engine` in the response details.
    Refuser(long pid, std::string engine);
    // Leaves the thread behind: it may be stuck on a dead worker's lock, and
    // the process ends anyway.
    ~Refuser();
    Refuser(const Refuser&) = delete;
    Refuser& operator=(const Refuser&) = delete;

    // Queues `tickets` (their numbers) to be answered dead, `why` in the log.
    void Refuse(const std::vector<std::uint32_t>& tickets, const std::string& why);
    // Tickets answered so far.
    std::size_t Refused() const { return refused.load(); }

private:
    void Run();

    const long serverPid;
    const std::string engineName;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::uint32_t, std::string>> queue;
    bool stopping = false;
    std::atomic<std::size_t> refused{0};
    std::thread thread;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
