// The supervisor's state and its steps, one file per idea: the loop, stop and
// status (Supervisor.cpp), spawning and collecting workers
// (WorkerSpawning.cpp), replacing a worker without losing a request
// (Replacement.cpp), and recovering from a lock held for good
// (LockRecovery.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ServerObjects.hpp"
#include "core/WorkerTable.hpp"
#include "supervisor/Supervisor.hpp"
#include "supervisor/detail/Refuser.hpp"

namespace Tarv {
namespace Server {
namespace detail {

constexpr const char* kSourceSupervisor = "server/supervisor";
constexpr std::chrono::milliseconds kLoopPause{100};
constexpr std::chrono::milliseconds kMemoryCheckInterval{1000};
// A worker told to stop has the drain limit, the engine's answer at once and
// this much more; then it is killed.
constexpr std::chrono::milliseconds kStopSlack{5000};
// Reading the queue of a channel whose lock is held for good.
constexpr std::chrono::milliseconds kQueueReadLimit{3000};
// Workers that end at their start, one after the other, before the
// supervisor gives up.
constexpr int kMostStartFailures = 5;

using SteadyClock = std::chrono::steady_clock;

struct Worker {
    pid_t pid = -1;
    std::size_t slot = 0;
    bool retiring = false;
};

class Supervisor {
public:
    explicit Supervisor(const SupervisorSettings& settings);

    // Serves until SIGTERM or SIGINT (in `signals`, blocked); the exit status.
    int Run(const sigset_t& signals);

private:
    WorkerBoard& Board() { return objects.Board().Board(); }
    WorkerSlot& SlotOf(const Worker& worker) { return Board().slots[worker.slot]; }

    // Spawning and collecting workers.
    std::optional<std::size_t> FreeSlot();
    // Starts a worker in a free slot of the board; false when none is free or
    // the process cannot be made.
    bool StartWorker();
    std::optional<Worker> ServingWorker();
    bool StartingWorker();
    bool WaitForServing(std::chrono::milliseconds limit);
    // Collects ended workers: their held requests are answered dead; a
    // serving worker that ended is replaced at once (`replace`).
    void ReapWorkers(bool replace = true);
    // Signals every worker and waits up to `limit` for them; kills the rest.
    // Their held requests are answered dead.
    void EndWorkers(int signal, std::chrono::milliseconds limit);

    // Replacing a worker without losing a request.
    // Starts a new worker; once it serves, the old one is told to retire
    // (it takes no more requests and answers those it holds).
    void Replace(const std::string& why);
    // Tells the old worker to retire once its replacement serves.
    void OfferRetirement();
    // Replaces the serving worker when it uses more memory than allowed.
    void CheckMemory();

    // Recovering from a lock held for good.
    // Rebuilds when the serving worker has not had the request channel's
    // lock for the wedge limit.
    void CheckWedge();
    // The request channel's lock, or the request segment's, is held for good:
    // the objects are made anew under the same names.
    void Rebuild(const Worker& stuck, std::int64_t silentMs);
    // The tickets queued in the (stuck) request channel, read by a process
    // of its own.
    std::vector<std::uint32_t> QueuedTickets();

    void ShowReady();
    // Answers `tickets` dead, on the refuser's thread.
    void Refuse(const std::vector<std::uint32_t>& tickets, const std::string& why);
    void Stop();
    void Status();

    const SupervisorSettings& settings;
    const long pid;
    ServerObjects objects;
    Refuser refuser;
    const SteadyClock::time_point started;
    std::vector<Worker> workers;
    bool readyShown = false;
    bool stopping = false;
    pid_t pendingReplacement = -1;  // a new worker that is to serve in place of ...
    pid_t retireWhenServed = -1;    // ... this one
    int startFailures = 0;
    std::size_t workersStarted = 0;
    std::size_t wedges = 0;
    std::size_t answeredDead = 0;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
