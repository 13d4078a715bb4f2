// The supervisor's loop, its stop and its status line (its other steps are in
// detail/, one file per idea: see detail/Supervision.hpp).
#include "supervisor/Supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "base/ServerLimits.hpp"
#include "base/ServerLog.hpp"
#include "core/Reaper.hpp"
#include "supervisor/detail/Supervision.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// Records the steady time of construction, from which Status computes the uptime; objects and
// refuser are both keyed by this process's own id.
Supervisor::Supervisor(const SupervisorSettings& s)
    : settings(s),
      pid(static_cast<long>(::getpid())),
      objects(pid, s.segmentSize, s.mode),
      refuser(pid, s.engine),
      started(SteadyClock::now()) {}

// Order matters: the request objects exist before the first worker starts, and the process id is
// printed only after a worker serves and ready is shown, so a reader of that line can send
// requests at once. If no worker serves within workerStartLimit, every worker is killed without
// waiting and 1 is returned.
int Supervisor::Run(const sigset_t& signals) {
    objects.MakeRequestObjects();
    if (!StartWorker()) return 1;
    if (!WaitForServing(settings.workerStartLimit)) {
        TARV_LOG(ServerLogger(), log4cplus::FATAL_LOG_LEVEL, kSourceSupervisor,
                 "cannot start: no worker came to serve");
        EndWorkers(SIGKILL, std::chrono::milliseconds(0));
        return 1;
    }
    ShowReady();
    std::printf("%ld\n", pid);
    // Flushed at once because standard output may be a pipe, where it would otherwise sit in a
    // buffer.
    std::fflush(stdout);

    SteadyClock::time_point nextMemoryCheck = SteadyClock::now() + kMemoryCheckInterval;
    for (;;) {
        // All of kLoopPause goes into the nanoseconds field with zero seconds, so it must stay
        // under one second for sigtimedwait to accept it.
        timespec pause{0, static_cast<long>(std::chrono::nanoseconds(kLoopPause).count())};
        siginfo_t info{};
        // The signals are blocked by RunSupervisor, so they arrive here instead of at handlers; on
        // timeout this returns -1 and the checks below still run, once per pause at least. SIGCHLD
        // only wakes the loop, since ReapWorkers runs on every pass.
        const int signal = ::sigtimedwait(&signals, &info, &pause);
        if (signal == SIGTERM || signal == SIGINT) {
            TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceServer, "signal " << signal << ": stopping");
            Stop();
            return 0;
        }
        if (signal == SIGHUP) Replace("SIGHUP");
        if (signal == SIGUSR1) Status();
        ReapWorkers();
        if (startFailures >= kMostStartFailures) {
            TARV_LOG(ServerLogger(), log4cplus::FATAL_LOG_LEVEL, kSourceSupervisor,
                     "workers keep ending at their start; stopping");
            Stop();
            return 1;
        }
        // Shows ready once more on any pass where readyShown is false and a worker serves.
        if (!readyShown && ServingWorker()) ShowReady();
        OfferRetirement();
        CheckWedge();
        if (SteadyClock::now() >= nextMemoryCheck) {
            // The next check is counted from now, not from the missed due time, so a slow pass
            // does not cause back-to-back checks.
            nextMemoryCheck = SteadyClock::now() + kMemoryCheckInterval;
            CheckMemory();
        }
    }
}

void Supervisor::ShowReady() {
    objects.MakeReady();
    readyShown = true;
}

// Counted before refusing, for the status line's count of requests answered dead.
void Supervisor::Refuse(const std::vector<std::uint32_t>& tickets, const std::string& why) {
    answeredDead += tickets.size();
    refuser.Refuse(tickets, why);
}

// Ready is withdrawn before the workers are ended, and the named objects are removed only after
// the workers had up to drain plus cancel limit plus slack to finish; leftovers of this process id
// are reaped last.
void Supervisor::Stop() {
    stopping = true;
    objects.WithdrawReady();
    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceServer, "stopped accepting requests");
    EndWorkers(SIGTERM, Limits::kDrainLimit + Limits::kCancelLimit + kStopSlack);
    objects.RemoveAll();
    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceServer,
             "stopped; removed " << objects.Names().requestSegment << " and its channel");
    for (const std::string& name : ReapLeftovers(ReapPolicy{pid, false}))
        TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceServer, "removed leftover " << name);
}

void Supervisor::Status() {
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started).count();
    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
             "status: " << workersStarted << " workers started, " << wedges << " wedges rebuilt, " << answeredDead
                        << " requests answered dead, up " << up << " s");
}

}  // namespace detail

int RunSupervisor(const SupervisorSettings& settings) {
    sigset_t signals;
    sigemptyset(&signals);
    // Blocked before the Supervisor is built, so none of these signals runs its default action
    // before Run waits for them; threads started later inherit this mask.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        detail::Supervisor supervisor(settings);
        return supervisor.Run(signals);
    } catch (const std::exception& error) {
        // Exceptions from the constructor or from Run end here and become exit status 1.
        TARV_LOG(ServerLogger(), log4cplus::FATAL_LOG_LEVEL, kSourceServer, "cannot start: " << error.what());
        return 1;
    }
}

}  // namespace Server
}  // namespace Tarv
