#include "supervisor/WorkerProcess.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/ServerLog.hpp"
#include "core/WorkerTable.hpp"

namespace Tarv {
namespace Server {

int RunWorker(long supervisorPid, std::size_t slot, std::unique_ptr<Engine> engine, const Settings& settings) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != static_cast<pid_t>(supervisorPid)) return 1;  // the supervisor is gone already
    log4cplus::Logger logger = ServerLogger();
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGUSR2}) sigaddset(&signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<Server> server;
    WorkerBoardMapping board;
    std::unique_ptr<WorkerPresence> presence;
    try {
        if (slot >= kWorkerSlots) throw std::invalid_argument("no worker slot " + std::to_string(slot));
        board = WorkerBoardMapping::Open(supervisorPid);
        presence = std::make_unique<WorkerPresence>(board.Board(), slot, ::getpid());
        server = std::make_unique<Server>(std::move(engine), settings, supervisorPid, presence.get());
        presence->Serving();
    } catch (const std::exception& error) {
        TARV_LOG(logger, log4cplus::FATAL_LOG_LEVEL, kSourceServer, "cannot start: " << error.what());
        return 1;
    }
    int signalNumber = 0;
    while (sigwait(&signals, &signalNumber) != 0) {
    }
    const bool retiring = signalNumber == SIGUSR2;
    TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer,
             "worker " << ::getpid() << (retiring ? " retires" : " stops") << " (signal " << signalNumber << ")");
    // A retiring worker answers what it holds, however long its engine may
    // take for it; a stopping one has the drain limit.
    const std::chrono::milliseconds drain =
        retiring ? settings.engineTimeout + Limits::kDrainLimit : Limits::kDrainLimit;
    if (!(retiring ? server->Retire(drain) : server->Stop(drain))) {
        // Requests still inside the engine use the server's state: end
        // without destructors (the engine was abandoned).
        std::fflush(stderr);
        std::_Exit(0);
    }
    server.reset();
    return 0;
}

}  // namespace Server
}  // namespace Tarv
