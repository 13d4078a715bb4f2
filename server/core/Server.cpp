#include "core/Server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "core/Log.hpp"
#include "core/Reaper.hpp"
#include "core/detail/Flow.hpp"
#include "core/detail/Intake.hpp"
#include "core/detail/Shared.hpp"
#include "interprocess/Names.hpp"

namespace Tarv {
namespace Server {
namespace {

namespace bip = boost::interprocess;

// Removes the request segment and its channel's names.
void RemoveRequestSegment(const Browser::Protocol::ServerNames& names) {
    bip::shared_memory_object::remove(names.requestSegment.c_str());
    Interprocess::RemoveChannelNames("browser-server", names.requestSegment.c_str());
}

// Removes every named object of the server; what is not there is skipped.
void RemoveNames(const Browser::Protocol::ServerNames& names) {
    bip::named_mutex::remove(names.ready.c_str());
    RemoveRequestSegment(names);
}

// Removes the server's names when start-up fails half-way.
class StartGuard {
public:
    explicit StartGuard(const Browser::Protocol::ServerNames& serverNames) : names(serverNames) {}
    ~StartGuard() {
        if (armed) RemoveNames(names);
    }
    void Dismiss() { armed = false; }
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

private:
    const Browser::Protocol::ServerNames& names;
    bool armed = true;
};

}  // namespace

struct Server::Running {
    std::unique_ptr<bip::named_mutex> ready;
    std::unique_ptr<detail::Flow> flow;
    std::thread intake;
    // The intake thread has ended (it may be stuck for good on a lock a dead
    // client holds: the stop waits for it only so long).
    std::mutex intakeMutex;
    std::condition_variable intakeEnded;
    bool intakeDone = false;
    bool stopped = false;
    bool allFinished = true;

    // Waits up to `most` for the intake thread; joins it when it ended, else
    // leaves it behind. True when it ended.
    bool EndIntake(Clock::duration most) {
        if (!intake.joinable()) return true;
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(intakeMutex);
            done = intakeEnded.wait_for(lock, most, [this] { return intakeDone; });
        }
        if (done)
            intake.join();
        else
            intake.detach();
        return done;
    }
};

namespace {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous;
};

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

Server::Server(std::unique_ptr<Engine> engine, const Settings& settings)
    : pid(static_cast<long>(::getpid())),
      shared(std::make_shared<detail::Shared>(std::move(engine), settings, Browser::Protocol::ServerNames::For(pid))),
      running(std::make_unique<Running>()) {
    if (!shared->engine) throw std::invalid_argument("browser-server: no engine");
    if (settings.inFlight == 0) throw std::invalid_argument("browser-server: at least one request in flight is needed");
    if (settings.replyThreads == 0) throw std::invalid_argument("browser-server: at least one reply thread is needed");
    const Browser::Protocol::ServerNames& names = shared->names;
    log4cplus::Logger logger = ServerLogger();

    RemoveNames(names);  // leftovers of an earlier server that had this process id
    for (const std::string& name : ReapLeftovers(ReapPolicy{pid, false}))
        TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer, "removed leftover " << name);
    StartGuard guard(names);
    // The process's umask would strip the group bits from the named
    // semaphore (POSIX applies it to sem_open); no worker runs yet, so the
    // umask can be cleared while the objects are made.
    const ScopedUmask noMask(0);
    const bip::permissions permissions(settings.mode);
    shared->requestSegment = Interprocess::Segment(bip::create_only, names.requestSegment.c_str(),
                                                    settings.segmentSize, nullptr, permissions);
    shared->channel =
        detail::RequestChannel::Create(shared->requestSegment, names.requestSegment.c_str(), permissions);
    shared->engine->Start(settings.inFlight);
    running->flow = std::make_unique<detail::Flow>(*shared->engine, settings.inFlight, settings.replyThreads);
    running->ready = std::make_unique<bip::named_mutex>(bip::create_only, names.ready.c_str(), permissions);
    try {
        std::shared_ptr<detail::Shared> forIntake = shared;
        Running* const state = running.get();
        running->intake = std::thread([forIntake, state] {
            detail::RunIntake(*forIntake, *state->flow);
            std::lock_guard<std::mutex> lock(state->intakeMutex);
            state->intakeDone = true;
            state->intakeEnded.notify_all();
        });
    } catch (...) {
        running->ready.reset();
        throw;
    }
    guard.Dismiss();
    TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer,
             "serving as " << pid << ": request segment " << names.requestSegment << " of " << settings.segmentSize
                           << " bytes, up to " << settings.inFlight << " requests in flight, engine time-out "
                           << settings.engineTimeout.count() << " ms");
}

bool Server::Stop() {
    if (running->stopped) return running->allFinished;
    running->stopped = true;
    log4cplus::Logger logger = ServerLogger();
    const Browser::Protocol::ServerNames& names = shared->names;

    bip::named_mutex::remove(names.ready.c_str());
    running->ready.reset();
    TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer, "stopped accepting requests");

    shared->stopping = true;
    WakeWithoutWaiting(shared->channel);
    const Clock::time_point giveUp = Clock::now() + Limits::kDrainLimit;
    const bool intakeEnded = running->EndIntake(Limits::kDrainLimit);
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
                              : "requests still in flight after " + std::to_string(Limits::kDrainLimit.count()) +
                                    " ms")
                     << "; leaving them unanswered");
        allFinished = false;
        running->flow->Detach();
        shared->engine->Abandon();
    } else {
        running->flow.reset();
    }

    RemoveRequestSegment(names);
    TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer,
             "stopped; removed " << names.requestSegment << " and its channel");
    // Tickets of this server that no client holds any more.
    for (const std::string& name : ReapLeftovers(ReapPolicy{pid, false}))
        TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer, "removed leftover " << name);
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
