/*
 * Answers tickets dead on one background thread, so the caller never waits on a dead worker's
 * lock. Refuse appends (ticket, reason) pairs under the mutex and wakes the thread. Run takes them
 * one at a time and calls RefuseTicket outside the lock, counting each success in `refused`. The
 * destructor sets `stopping` and leaves the thread behind.
 */
#include "supervisor/detail/Refuser.hpp"

#include "core/detail/Reply.hpp"
#include "protocol/Details.hpp"

namespace Tarv {
namespace Server {
namespace detail {

Refuser::Refuser(long pid, std::string engine) : serverPid(pid), engineName(std::move(engine)) {
    thread = std::thread([this] { Run(); });
}

Refuser::~Refuser() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.detach();  // it may be stuck on a dead worker's lock; the process ends anyway
}

void Refuser::Refuse(const std::vector<std::uint32_t>& tickets, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::uint32_t ticket : tickets) queue.emplace_back(ticket, why);
    }
    changed.notify_all();
}

void Refuser::Run() {
    for (;;) {
        std::pair<std::uint32_t, std::string> next;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return stopping || !queue.empty(); });
            // Returns only when the queue is empty, so tickets queued before `stopping` was set
            // are still answered first.
            if (queue.empty()) return;
            next = queue.front();
            queue.pop_front();
        }
        if (RefuseTicket(serverPid, next.first, Browser::Reason::kCrashed, next.second, engineName.c_str())) ++refused;
    }
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
