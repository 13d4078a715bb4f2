// Spawning workers (each a browser-server of its own, with --worker-of and
// --worker-slot) in the free slots of the board, and collecting those that
// ended: the requests they held are answered dead, and a serving worker that
// ended is replaced at once.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/ProcessEnd.hpp"
#include "base/ServerLog.hpp"
#include "supervisor/detail/Supervision.hpp"

namespace Tarv {
namespace Server {
namespace detail {

std::optional<std::size_t> Supervisor::FreeSlot() {
    // Picks the lowest slot index that no tracked worker uses: with workers in slots 0 and 2 it
    // returns 1, and with every slot taken it returns nothing.
    for (std::size_t slot = 0; slot < kWorkerSlots; ++slot) {
        bool taken = false;
        for (const Worker& worker : workers) taken = taken || worker.slot == slot;
        if (!taken) return slot;
    }
    return std::nullopt;
}

bool Supervisor::StartWorker() {
    const std::optional<std::size_t> slot = FreeSlot();
    if (!slot) return false;
    WorkerSlot& place = Board().slots[*slot];
    // Prepared before the fork: tickets left by an earlier occupant are cleared so they are not
    // refused again, the heartbeat starts from now, and StartingWorker sees the slot at once.
    for (auto& ticket : place.tickets) ticket.store(0);
    place.heartbeatNs.store(MonotonicNs());
    place.state.store(static_cast<std::int32_t>(WorkerState::Starting));

    std::vector<std::string> texts{settings.binary};
    texts.insert(texts.end(), settings.workerArguments.begin(), settings.workerArguments.end());
    texts.insert(texts.end(), {"--worker-of", std::to_string(pid), "--worker-slot", std::to_string(*slot)});
    // The argument array is built before fork because the child may make only async-signal-safe
    // calls; the `&text[0]` pointers stay valid because `texts` is not changed again.
    std::vector<char*> arguments;
    for (std::string& text : texts) arguments.push_back(&text[0]);
    arguments.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, kSourceSupervisor,
                 "cannot start a worker: fork: " << std::strerror(errno));
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls until exec. The worker ends with
        // the supervisor, whatever ends the supervisor.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Checked after the death-signal request: if the supervisor died before the prctl call, no
        // signal would ever come, so the child ends here.
        if (::getppid() != static_cast<pid_t>(pid)) ::_exit(1);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    // Recorded only in the parent and only after fork succeeded, so a failed fork leaves the slot
    // free.
    place.pid.store(child);
    workers.push_back(Worker{child, *slot, false});
    ++workersStarted;
    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
             "worker " << child << " started (" << settings.binary << ")");
    return true;
}

std::optional<Worker> Supervisor::ServingWorker() {
    // Workers flagged as retiring are skipped, so during a replacement only the new worker counts
    // as serving.
    for (const Worker& worker : workers)
        if (!worker.retiring && SlotOf(worker).state.load() == static_cast<std::int32_t>(WorkerState::Serving))
            return worker;
    return std::nullopt;
}

bool Supervisor::StartingWorker() {
    for (const Worker& worker : workers)
        if (SlotOf(worker).state.load() == static_cast<std::int32_t>(WorkerState::Starting)) return true;
    return false;
}

bool Supervisor::WaitForServing(std::chrono::milliseconds limit) {
    const SteadyClock::time_point giveUp = SteadyClock::now() + limit;
    while (SteadyClock::now() < giveUp) {
        if (ServingWorker()) return true;
        // Reaps without starting replacements, so a worker that dies while starting does not spawn
        // another here; an empty list means nothing is left to wait for.
        ReapWorkers(false);
        if (workers.empty()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Supervisor::ReapWorkers(bool replace) {
    for (;;) {
        int status = 0;
        // WNOHANG collects every child that has already ended, then returns; helper processes such
        // as the queue reader are children too and are skipped below.
        const pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (ended <= 0) return;
        auto found = std::find_if(workers.begin(), workers.end(), [&](const Worker& w) { return w.pid == ended; });
        if (found == workers.end()) continue;  // a helper process
        const Worker worker = *found;
        workers.erase(found);
        WorkerSlot& slot = SlotOf(worker);
        // The state and the held tickets are read before the slot is marked Free, because freeing
        // it loses what the worker held.
        const bool wasServing = slot.state.load() == static_cast<std::int32_t>(WorkerState::Serving);
        const std::vector<std::uint32_t> held = HeldTickets(slot);
        slot.state.store(static_cast<std::int32_t>(WorkerState::Free));
        slot.pid.store(0);
        TARV_LOG(
            ServerLogger(),
            (worker.retiring || stopping) && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? log4cplus::INFO_LOG_LEVEL
                                                                                           : log4cplus::ERROR_LOG_LEVEL,
            kSourceSupervisor,
            "worker " << ended << " ended (" << DescribeProcessEnd(status) << ")"
                      << (held.empty() ? std::string()
                                       : "; answering the " + std::to_string(held.size()) + " requests it held dead"));
        if (!held.empty()) Refuse(held, "the worker ended (" + DescribeProcessEnd(status) + ")");
        // Counts consecutive workers that ended before serving: three that die while starting give
        // 3, and any serving or retiring worker that ends resets the count to 0.
        startFailures = wasServing || worker.retiring ? 0 : startFailures + 1;
        if (!replace || worker.retiring || stopping) continue;
        if (pendingReplacement == ended) pendingReplacement = -1;
        // A new worker starts only when none serves and none is starting, so several ends in one
        // pass start one worker, not several.
        if (!ServingWorker() && !StartingWorker()) StartWorker();
    }
}

void Supervisor::EndWorkers(int signal, std::chrono::milliseconds limit) {
    // Two phases: the given signal and up to `limit` for a clean end, then SIGKILL for the rest.
    for (const Worker& worker : workers) ::kill(worker.pid, signal);
    const SteadyClock::time_point giveUp = SteadyClock::now() + limit;
    while (!workers.empty() && SteadyClock::now() < giveUp) {
        ReapWorkers(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const Worker& worker : workers) ::kill(worker.pid, SIGKILL);
    // This wait has no limit, because SIGKILL cannot be caught and each remaining worker will end.
    while (!workers.empty()) {
        ReapWorkers(false);
        if (!workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
