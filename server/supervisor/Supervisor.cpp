#include "supervisor/Supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/ServerLog.hpp"
#include "core/Reaper.hpp"
#include "core/ServerObjects.hpp"
#include "core/WorkerTable.hpp"
#include "core/detail/Reply.hpp"
#include "core/detail/Shared.hpp"
#include "interprocess/ProcFs.hpp"
#include "protocol/Records.hpp"

namespace Tarv {
namespace Server {
namespace {

namespace bip = boost::interprocess;

constexpr const char* kSourceSupervisor = "server/supervisor";
constexpr std::chrono::milliseconds kLoopPause{100};
constexpr std::chrono::milliseconds kMemoryCheckInterval{1000};
// A worker told to stop has the drain limit, the engine's answer at once and
// this much more; then it is killed.
constexpr std::chrono::milliseconds kStopSlack{5000};
// Reading the queue of a channel whose lock is held for good.
constexpr std::chrono::milliseconds kQueueReadLimit{3000};

using SteadyClock = std::chrono::steady_clock;

log4cplus::Logger Logger() {
    return ServerLogger();
}

std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

// Refusals written on a thread of their own: writing into a ticket whose
// lock the dead worker held waits up to the result lock's time-out, and the
// supervisor's loop never waits for that.
class Refuser {
public:
    Refuser(long pid, std::string engine) : serverPid(pid), engineName(std::move(engine)) {
        thread = std::thread([this] { Run(); });
    }
    ~Refuser() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.detach();  // it may be stuck on a dead worker's lock; the process ends anyway
    }
    Refuser(const Refuser&) = delete;
    Refuser& operator=(const Refuser&) = delete;

    void Refuse(const std::vector<std::uint32_t>& tickets, const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (std::uint32_t ticket : tickets) queue.emplace_back(ticket, why);
        }
        changed.notify_all();
    }
    std::size_t Refused() const { return refused.load(); }

private:
    void Run() {
        for (;;) {
            std::pair<std::uint32_t, std::string> next;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                next = queue.front();
                queue.pop_front();
            }
            if (detail::RefuseTicket(serverPid, next.first, Browser::Reason::kCrashed, next.second, engineName.c_str()))
                ++refused;
        }
    }

    const long serverPid;
    const std::string engineName;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::uint32_t, std::string>> queue;
    bool stopping = false;
    std::atomic<std::size_t> refused{0};
    std::thread thread;
};

struct Worker {
    pid_t pid = -1;
    std::size_t slot = 0;
    bool retiring = false;
};

class Supervisor {
public:
    explicit Supervisor(const SupervisorSettings& s)
        : settings(s),
          pid(static_cast<long>(::getpid())),
          objects(pid, s.segmentSize, s.mode),
          refuser(pid, s.engine),
          started(SteadyClock::now()) {}

    int Run(const sigset_t& signals) {
        objects.MakeRequestObjects();
        if (!StartWorker()) return 1;
        if (!WaitForServing(settings.workerStartLimit)) {
            TARV_LOG(Logger(), log4cplus::FATAL_LOG_LEVEL, kSourceSupervisor, "cannot start: no worker came to serve");
            EndWorkers(SIGKILL, std::chrono::milliseconds(0));
            return 1;
        }
        ShowReady();
        std::printf("%ld\n", pid);
        std::fflush(stdout);

        SteadyClock::time_point nextMemoryCheck = SteadyClock::now() + kMemoryCheckInterval;
        for (;;) {
            timespec pause{0, static_cast<long>(std::chrono::nanoseconds(kLoopPause).count())};
            siginfo_t info{};
            const int signal = ::sigtimedwait(&signals, &info, &pause);
            if (signal == SIGTERM || signal == SIGINT) {
                TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceServer, "signal " << signal << ": stopping");
                Stop();
                return 0;
            }
            if (signal == SIGHUP) Replace("SIGHUP");
            if (signal == SIGUSR1) Status();
            ReapWorkers();
            if (startFailures >= kMostStartFailures) {
                TARV_LOG(Logger(), log4cplus::FATAL_LOG_LEVEL, kSourceSupervisor,
                         "workers keep ending at their start; stopping");
                Stop();
                return 1;
            }
            if (!readyShown && ServingWorker()) ShowReady();
            OfferRetirement();
            CheckWedge();
            if (SteadyClock::now() >= nextMemoryCheck) {
                nextMemoryCheck = SteadyClock::now() + kMemoryCheckInterval;
                CheckMemory();
            }
        }
    }

private:
    static constexpr int kMostStartFailures = 5;

    WorkerBoard& Board() { return objects.Board().Board(); }
    WorkerSlot& SlotOf(const Worker& worker) { return Board().slots[worker.slot]; }

    std::optional<std::size_t> FreeSlot() {
        for (std::size_t slot = 0; slot < kWorkerSlots; ++slot) {
            bool taken = false;
            for (const Worker& worker : workers) taken = taken || worker.slot == slot;
            if (!taken) return slot;
        }
        return std::nullopt;
    }

    // Starts a worker in a free slot of the board; false when none is free or
    // the process cannot be made.
    bool StartWorker() {
        const std::optional<std::size_t> slot = FreeSlot();
        if (!slot) return false;
        WorkerSlot& place = Board().slots[*slot];
        for (auto& ticket : place.tickets) ticket.store(0);
        place.heartbeatNs.store(MonotonicNs());
        place.state.store(static_cast<std::int32_t>(WorkerState::Starting));

        std::vector<std::string> texts{settings.binary};
        texts.insert(texts.end(), settings.workerArguments.begin(), settings.workerArguments.end());
        texts.insert(texts.end(), {"--worker-of", std::to_string(pid), "--worker-slot", std::to_string(*slot)});
        std::vector<char*> arguments;
        for (std::string& text : texts) arguments.push_back(&text[0]);
        arguments.push_back(nullptr);

        const pid_t child = ::fork();
        if (child < 0) {
            TARV_LOG(Logger(), log4cplus::ERROR_LOG_LEVEL, kSourceSupervisor,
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
            if (::getppid() != static_cast<pid_t>(pid)) ::_exit(1);
            ::execv(arguments[0], arguments.data());
            ::_exit(127);
        }
        place.pid.store(child);
        workers.push_back(Worker{child, *slot, false});
        ++workersStarted;
        TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
                 "worker " << child << " started (" << settings.binary << ")");
        return true;
    }

    std::optional<Worker> ServingWorker() {
        for (const Worker& worker : workers)
            if (!worker.retiring && SlotOf(worker).state.load() == static_cast<std::int32_t>(WorkerState::Serving))
                return worker;
        return std::nullopt;
    }

    bool WaitForServing(std::chrono::milliseconds limit) {
        const SteadyClock::time_point giveUp = SteadyClock::now() + limit;
        while (SteadyClock::now() < giveUp) {
            if (ServingWorker()) return true;
            ReapWorkers(false);
            if (workers.empty()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void ShowReady() {
        objects.MakeReady();
        readyShown = true;
    }

    // Collects ended workers: their held requests are answered dead; a
    // serving worker that ended is replaced at once (`replace`).
    void ReapWorkers(bool replace = true) {
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended <= 0) return;
            auto found = std::find_if(workers.begin(), workers.end(), [&](const Worker& w) { return w.pid == ended; });
            if (found == workers.end()) continue;  // a helper process
            const Worker worker = *found;
            workers.erase(found);
            WorkerSlot& slot = SlotOf(worker);
            const bool wasServing = slot.state.load() == static_cast<std::int32_t>(WorkerState::Serving);
            const std::vector<std::uint32_t> held = HeldTickets(slot);
            slot.state.store(static_cast<std::int32_t>(WorkerState::Free));
            slot.pid.store(0);
            TARV_LOG(Logger(),
                     (worker.retiring || stopping) && WIFEXITED(status) && WEXITSTATUS(status) == 0
                         ? log4cplus::INFO_LOG_LEVEL
                         : log4cplus::ERROR_LOG_LEVEL,
                     kSourceSupervisor,
                     "worker " << ended << " ended (" << Describe(status) << ")"
                               << (held.empty()
                                       ? std::string()
                                       : "; answering the " + std::to_string(held.size()) + " requests it held dead"));
            if (!held.empty()) Refuse(held, "the worker ended (" + Describe(status) + ")");
            startFailures = wasServing || worker.retiring ? 0 : startFailures + 1;
            if (!replace || worker.retiring || stopping) continue;
            if (pendingReplacement == ended) pendingReplacement = -1;
            if (!ServingWorker() && !StartingWorker()) StartWorker();
        }
    }

    bool StartingWorker() {
        for (const Worker& worker : workers)
            if (SlotOf(worker).state.load() == static_cast<std::int32_t>(WorkerState::Starting)) return true;
        return false;
    }

    void Refuse(const std::vector<std::uint32_t>& tickets, const std::string& why) {
        answeredDead += tickets.size();
        refuser.Refuse(tickets, why);
    }

    // Starts a new worker; once it serves, the old one is told to retire
    // (it takes no more requests and answers those it holds).
    void Replace(const std::string& why) {
        if (pendingReplacement > 0) return;
        const std::optional<Worker> old = ServingWorker();
        if (!old) return;
        TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
                 "replacing worker " << old->pid << ": " << why);
        if (!StartWorker()) return;
        retireWhenServed = old->pid;
        pendingReplacement = workers.back().pid;
    }

    void OfferRetirement() {
        if (pendingReplacement <= 0) return;
        auto fresh =
            std::find_if(workers.begin(), workers.end(), [&](const Worker& w) { return w.pid == pendingReplacement; });
        if (fresh == workers.end()) {
            pendingReplacement = -1;
            return;
        }
        if (SlotOf(*fresh).state.load() != static_cast<std::int32_t>(WorkerState::Serving)) return;
        for (Worker& worker : workers)
            if (worker.pid == retireWhenServed) {
                worker.retiring = true;
                SlotOf(worker).state.store(static_cast<std::int32_t>(WorkerState::Retiring));
                ::kill(worker.pid, SIGUSR2);
                TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
                         "worker " << worker.pid << " retires; worker " << pendingReplacement << " serves");
            }
        pendingReplacement = -1;
        retireWhenServed = -1;
    }

    void CheckMemory() {
        if (!settings.maxRssBytes || pendingReplacement > 0) return;
        const std::optional<Worker> serving = ServingWorker();
        if (!serving) return;
        const std::size_t used = Interprocess::StatusBytes(serving->pid, "VmRSS").value_or(0);
        if (used > settings.maxRssBytes)
            Replace("it uses " + std::to_string(used / (1024 * 1024)) + " MiB, more than " +
                    std::to_string(settings.maxRssBytes / (1024 * 1024)) + " MiB");
    }

    void CheckWedge() {
        const std::optional<Worker> serving = ServingWorker();
        if (!serving) return;
        const std::int64_t silentNs = MonotonicNs() - SlotOf(*serving).heartbeatNs.load();
        if (silentNs < std::chrono::duration_cast<std::chrono::nanoseconds>(settings.wedgeLimit).count()) return;
        Rebuild(*serving, silentNs / 1000000);
    }

    // The request channel's lock, or the request segment's, is held for good:
    // the objects are made anew under the same names.
    void Rebuild(const Worker& stuck, std::int64_t silentMs) {
        ++wedges;
        TARV_LOG(Logger(), log4cplus::ERROR_LOG_LEVEL, kSourceSupervisor,
                 "wedge: worker " << stuck.pid << " has not had the request channel's lock for " << silentMs
                                  << " ms; withdrawing the ready mutex and rebuilding");
        objects.WithdrawReady();
        readyShown = false;
        EndWorkers(SIGKILL, std::chrono::milliseconds(5000));
        std::vector<std::uint32_t> queued = QueuedTickets();
        objects.RemoveRequestObjects();
        objects.MakeRequestObjects();
        TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
                 "objects rebuilt; answering the " << queued.size() << " requests left queued dead");
        if (!queued.empty()) Refuse(queued, "the server's objects were rebuilt");
        pendingReplacement = retireWhenServed = -1;
        StartWorker();
    }

    // The tickets queued in the (stuck) request channel, read by a process
    // of its own.
    std::vector<std::uint32_t> QueuedTickets() {
        std::vector<std::uint32_t> tickets;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return tickets;
        const std::string pidText = std::to_string(pid);
        const pid_t reader = ::fork();
        if (reader == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(ends[1], STDOUT_FILENO);
            const char* arguments[] = {settings.binary.c_str(), "--list-queued", pidText.c_str(), nullptr};
            ::execv(arguments[0], const_cast<char* const*>(arguments));
            ::_exit(127);
        }
        ::close(ends[1]);
        if (reader < 0) {
            ::close(ends[0]);
            return tickets;
        }
        std::string text;
        const SteadyClock::time_point giveUp = SteadyClock::now() + kQueueReadLimit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - SteadyClock::now());
            if (left.count() <= 0) break;
            pollfd readable{ends[0], POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ends[0]);
        ::kill(reader, SIGKILL);
        int status = 0;
        ::waitpid(reader, &status, 0);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (const std::optional<std::uint32_t> number = TicketNumberOf(line, pid)) tickets.push_back(*number);
        return tickets;
    }

    // Signals every worker and waits up to `limit` for them; kills the rest.
    // Their held requests are answered dead when `refuse`.
    void EndWorkers(int signal, std::chrono::milliseconds limit) {
        for (const Worker& worker : workers) ::kill(worker.pid, signal);
        const SteadyClock::time_point giveUp = SteadyClock::now() + limit;
        while (!workers.empty() && SteadyClock::now() < giveUp) {
            ReapWorkers(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (const Worker& worker : workers) ::kill(worker.pid, SIGKILL);
        while (!workers.empty()) {
            ReapWorkers(false);
            if (!workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void Stop() {
        stopping = true;
        objects.WithdrawReady();
        TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceServer, "stopped accepting requests");
        EndWorkers(SIGTERM, Limits::kDrainLimit + Limits::kCancelLimit + kStopSlack);
        objects.RemoveAll();
        TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceServer,
                 "stopped; removed " << objects.Names().requestSegment << " and its channel");
        for (const std::string& name : ReapLeftovers(ReapPolicy{pid, false}))
            TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceServer, "removed leftover " << name);
    }

    void Status() {
        const auto up = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started).count();
        TARV_LOG(Logger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
                 "status: " << workersStarted << " workers started, " << wedges << " wedges rebuilt, " << answeredDead
                            << " requests answered dead, up " << up << " s");
    }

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

}  // namespace

int RunSupervisor(const SupervisorSettings& settings) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        Supervisor supervisor(settings);
        return supervisor.Run(signals);
    } catch (const std::exception& error) {
        TARV_LOG(Logger(), log4cplus::FATAL_LOG_LEVEL, kSourceServer, "cannot start: " << error.what());
        return 1;
    }
}

int ListQueuedTickets(long serverPid) {
    const Browser::Protocol::ServerNames names = Browser::Protocol::ServerNames::For(serverPid);
    Interprocess::Segment segment(bip::open_only, names.requestSegment.c_str());
    const detail::RequestChannel::List* list =
        segment.find_no_lock<detail::RequestChannel::List>(names.requestSegment.c_str()).first;
    if (!list) return 1;
    for (const auto& element : *list)
        if (element) std::cout << std::string(element->ticket.data(), element->ticket.size()) << "\n";
    std::cout.flush();
    return 0;
}

}  // namespace Server
}  // namespace Tarv
