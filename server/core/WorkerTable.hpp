// What a worker process shows its supervisor, in a shared segment the
// supervisor makes ("Tarv_Browser_<pid>_Workers", owner-only): for each worker
// its process id, when it last obtained the request channel's lock (its
// heartbeat), whether it serves, and the tickets of the requests it holds
// (taken and not yet answered), so that the supervisor can answer them when
// the worker dies. Plain atomics in shared memory: neither side ever waits
// for the other.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace Tarv {
namespace Server {

// Requests one worker may hold at once; the worker takes no more until one
// is answered.
constexpr std::size_t kHeldTicketSlots = 65536;
// Workers at once: the one serving and one that retires.
constexpr std::size_t kWorkerSlots = 2;

enum class WorkerState : std::int32_t { Free = 0, Starting = 1, Serving = 2, Retiring = 3 };

struct WorkerSlot {
    std::atomic<std::int32_t> pid;
    std::atomic<std::int32_t> state;
    std::atomic<std::int64_t> heartbeatNs;  // CLOCK_MONOTONIC, nanoseconds
    // Ticket number + 1 (0: a free slot); the tickets are "Tarv_<pid>_Ticket_<n>".
    std::atomic<std::uint64_t> tickets[kHeldTicketSlots];
};

struct WorkerBoard {
    std::atomic<std::uint32_t> magic;
    WorkerSlot slots[kWorkerSlots];
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free, "shared atomics must not take a lock");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared atomics must not take a lock");

// Nanoseconds on the clock both processes share.
std::int64_t MonotonicNs();

// The board's name for a supervisor.
std::string WorkerBoardName(long supervisorPid);

// A mapping of the board (the supervisor creates it, a worker opens it).
class WorkerBoardMapping {
public:
    WorkerBoardMapping() = default;  // maps nothing
    // Creates the board anew (a stale one of the same name is replaced).
    static WorkerBoardMapping Create(long supervisorPid, unsigned mode);
    // Opens the board of a running supervisor; throws when there is none.
    static WorkerBoardMapping Open(long supervisorPid);

    WorkerBoard& Board() const { return *board; }

private:
    boost::interprocess::mapped_region region;
    WorkerBoard* board = nullptr;
};

// A worker's own slot on the board: its heartbeat and its held tickets.
class WorkerPresence {
public:
    WorkerPresence(WorkerBoard& board, std::size_t slot, pid_t pid);
    WorkerPresence(const WorkerPresence&) = delete;
    WorkerPresence& operator=(const WorkerPresence&) = delete;

    void Beat() { slot.heartbeatNs.store(MonotonicNs(), std::memory_order_relaxed); }
    void Serving() { slot.state.store(static_cast<std::int32_t>(WorkerState::Serving)); }

    // A place for a ticket the worker now holds; nothing when all are taken.
    std::optional<std::size_t> Hold(std::uint32_t ticketNumber);
    void Release(std::size_t place);

private:
    WorkerSlot& slot;
    std::size_t hint = 0;
};

// The ticket numbers a worker's slot holds now.
std::vector<std::uint32_t> HeldTickets(const WorkerSlot& slot);

// The number in a ticket name "Tarv_<pid>_Ticket_<n>" of server `pid`;
// nothing for any other text.
std::optional<std::uint32_t> TicketNumberOf(const std::string& ticket, long serverPid);

}  // namespace Server
}  // namespace Tarv
