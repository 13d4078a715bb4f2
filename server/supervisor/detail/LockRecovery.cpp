// Recovering from a lock held for good (a client killed while it held the
// request channel's lock, or the request segment's): when the serving worker
// has not had the lock for the wedge limit, the ready mutex is withdrawn, the
// workers are ended, the tickets still queued are read by a process of its
// own (without taking the lock) and answered dead, and the objects are made
// anew under the same names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "base/ServerLog.hpp"
#include "core/detail/Shared.hpp"
#include "protocol/Names.hpp"
#include "protocol/Records.hpp"
#include "supervisor/detail/Supervision.hpp"

namespace Tarv {
namespace Server {
namespace detail {

void Supervisor::CheckWedge() {
    const std::optional<Worker> serving = ServingWorker();
    if (!serving) return;
    const std::int64_t silentNs = MonotonicNs() - SlotOf(*serving).heartbeatNs.load();
    if (silentNs < std::chrono::duration_cast<std::chrono::nanoseconds>(settings.wedgeLimit).count()) return;
    Rebuild(*serving, silentNs / 1000000);
}

void Supervisor::Rebuild(const Worker& stuck, std::int64_t silentMs) {
    ++wedges;
    TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, kSourceSupervisor,
             "wedge: worker " << stuck.pid << " has not had the request channel's lock for " << silentMs
                              << " ms; withdrawing the ready mutex and rebuilding");
    objects.WithdrawReady();
    readyShown = false;
    EndWorkers(SIGKILL, std::chrono::milliseconds(5000));
    std::vector<std::uint32_t> queued = QueuedTickets();
    objects.RemoveRequestObjects();
    objects.MakeRequestObjects();
    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
             "objects rebuilt; answering the " << queued.size() << " requests left queued dead");
    if (!queued.empty()) Refuse(queued, "the server's objects were rebuilt");
    pendingReplacement = retireWhenServed = -1;
    StartWorker();
}

std::vector<std::uint32_t> Supervisor::QueuedTickets() {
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

}  // namespace detail

int ListQueuedTickets(long serverPid) {
    const Browser::Protocol::ServerNames names = Browser::Protocol::ServerNames::For(serverPid);
    Interprocess::Segment segment(boost::interprocess::open_only, names.requestSegment.c_str());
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
