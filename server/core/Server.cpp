#include "core/Server.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerLog.hpp"
#include "core/detail/Flow.hpp"
#include "core/detail/Intake.hpp"
#include "core/detail/Shared.hpp"

namespace Tarv {
namespace Server {

namespace bip = boost::interprocess;

struct Server::Running {
    std::unique_ptr<detail::Flow> flow;
    std::thread intake;
    // The intake thread has ended (it may be stuck for good on a lock a dead
    // client holds: the stop waits for it only so long).
    std::mutex intakeMutex;
    std::condition_variable intakeEnded;
    bool intakeDone = false;
    bool stopped = false;
    bool allFinished = true;
    bool intakeLeft = false;  // detached while stuck

    // Waits up to `most` for the intake thread; joins it when it ended, else
    // leaves it behind. True when it ended.
    bool EndIntake(Clock::duration most) {
        if (!intake.joinable()) return !intakeLeft;
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(intakeMutex);
            done = intakeEnded.wait_for(lock, most, [this] { return intakeDone; });
        }
        if (done) {
            intake.join();
        } else {
            intake.detach();
            intakeLeft = true;
        }
        return done;
    }
};

namespace {

// Wakes the intake thread so that it sees the stop at once. A notify takes
// a lock inside the condition, and a client killed while it held that lock
// has left it held for good; the stop must not hang on it, so the notify runs
// on a thread of its own that nobody waits for. The intake's next bounded
// wait sees the stop anyway.
void WakeWithoutWaiting(const boost::shared_ptr<detail::RequestChannel>& channel) {
    try {
        std::thread([channel] {
            try {
                channel->condition.notify_all();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No thread to be had: the intake's next poll it is.
    }
}

}  // namespace

Server::Server(std::unique_ptr<Engine> engine, const Settings& settings, long servingPid, WorkerPresence* presence)
    : shared(std::make_shared<detail::Shared>(std::move(engine), settings,
                                              Browser::Protocol::ServerNames::For(servingPid))),
      running(std::make_unique<Running>()) {
    if (!shared->engine) throw std::invalid_argument("browser-server: no engine");
    if (settings.inFlight == 0) throw std::invalid_argument("browser-server: at least one request in flight is needed");
    if (settings.replyThreads == 0) throw std::invalid_argument("browser-server: at least one reply thread is needed");
    shared->servingPid = servingPid;
    shared->presence = presence;
    const Browser::Protocol::ServerNames& names = shared->names;
    shared->requestSegment = Interprocess::Segment(bip::open_only, names.requestSegment.c_str());
    shared->channel = detail::RequestChannel::Get(shared->requestSegment, names.requestSegment.c_str());
    shared->engine->Start(settings.inFlight);
    running->flow = std::make_unique<detail::Flow>(*shared->engine, settings.inFlight, settings.replyThreads, presence);
    std::shared_ptr<detail::Shared> forIntake = shared;
    Running* const state = running.get();
    running->intake = std::thread([forIntake, state] {
        detail::RunIntake(*forIntake, *state->flow);
        std::lock_guard<std::mutex> lock(state->intakeMutex);
        state->intakeDone = true;
        state->intakeEnded.notify_all();
    });
    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceServer,
             "serving as " << servingPid << ": request segment " << names.requestSegment << " of "
                           << settings.segmentSize << " bytes, up to " << settings.inFlight
                           << " requests in flight, engine time-out " << settings.engineTimeout.count()
                           << " ms (worker " << ::getpid() << ")");
}

bool Server::Retire(std::chrono::milliseconds drain) {
    if (running->stopped) return running->allFinished;
    shared->serveTaken = true;
    const Clock::time_point giveUp = Clock::now() + drain;
    shared->stopping = true;
    WakeWithoutWaiting(shared->channel);
    // The taking thread ends once the tickets it waits for appeared (or
    // their wait ran out); then everything taken is served.
    running->EndIntake(drain);
    running->flow->Finish(giveUp - Clock::now());
    return Stop(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), giveUp - Clock::now())));
}

bool Server::Stop(std::chrono::milliseconds drain) {
    if (running->stopped) return running->allFinished;
    running->stopped = true;
    log4cplus::Logger logger = ServerLogger();
    shared->stopping = true;
    WakeWithoutWaiting(shared->channel);
    const Clock::time_point giveUp = Clock::now() + drain;
    const bool intakeEnded = running->EndIntake(drain);
    bool allFinished = running->flow->Drain(giveUp - Clock::now());
    if (!allFinished) {
        // What the engine can answer at once (a transfer) it answers now;
        // what it cannot (a page being rendered) stays unanswered.
        shared->engine->Cancel();
        allFinished = running->flow->Drain(Limits::kCancelLimit);
    }
    if (!allFinished || !intakeEnded) {
        TARV_LOG(logger, log4cplus::ERROR_LOG_LEVEL, kSourceServer,
                 (allFinished ? std::string("the request channel stayed locked")
                              : "requests still in flight after " + std::to_string(drain.count()) + " ms")
                     << "; leaving them unanswered");
        allFinished = false;
        running->flow->Detach();
        shared->engine->Abandon();
    } else {
        running->flow.reset();
    }
    TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer, "worker " << ::getpid() << " stopped");
    running->allFinished = allFinished;
    return allFinished;
}

Server::~Server() {
    try {
        Stop();
    } catch (...) {
        // A destructor does not throw; Stop logs what it can.
    }
}

}  // namespace Server
}  // namespace Tarv
