#include "core/Server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "core/Log.hpp"
#include "core/Reaper.hpp"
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
    std::vector<std::thread> threads;
    bool stopped = false;
    bool allFinished = true;

    // Stops and joins whatever workers were started (start-up failed).
    void Abandon(detail::Shared& shared) {
        shared.stopping = true;
        for (std::thread& thread : threads) thread.join();
        threads.clear();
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

// Wakes the idle workers so that they see the stop at once. A notify takes
// a lock inside the condition, and a client killed while it held that lock
// has left it held for good; the stop must not hang on it, so the notify runs
// on a thread of its own that nobody waits for. The workers' next bounded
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
        // No thread to be had: the workers' next poll it is.
    }
}

}  // namespace

Server::Server(std::unique_ptr<Engine> engine, const Settings& settings)
    : pid(static_cast<long>(::getpid())),
      shared(std::make_shared<detail::Shared>(std::move(engine), settings, Browser::Protocol::ServerNames::For(pid))),
      running(std::make_unique<Running>()) {
    if (!shared->engine) throw std::invalid_argument("browser-server: no engine");
    if (settings.workers == 0) throw std::invalid_argument("browser-server: at least one worker is needed");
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
    shared->engine->Start(settings.workers);
    running->ready = std::make_unique<bip::named_mutex>(bip::create_only, names.ready.c_str(), permissions);

    try {
        running->threads.reserve(settings.workers);
        for (std::size_t worker = 0; worker < settings.workers; ++worker) {
            {
                std::lock_guard<std::mutex> lock(shared->runningMutex);
                ++shared->running;
            }
            try {
                std::shared_ptr<detail::Shared> forWorker = shared;
                running->threads.emplace_back([forWorker, worker] { detail::RunWorker(forWorker, worker); });
            } catch (...) {
                std::lock_guard<std::mutex> lock(shared->runningMutex);
                --shared->running;
                throw;
            }
        }
    } catch (...) {
        running->Abandon(*shared);
        running->ready.reset();
        throw;
    }
    guard.Dismiss();
    TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer,
             "serving as " << pid << ": request segment " << names.requestSegment << " of "
                           << settings.segmentSize << " bytes, " << settings.workers << " workers, engine time-out "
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
    bool allFinished = false;
    {
        std::unique_lock<std::mutex> lock(shared->runningMutex);
        allFinished =
            shared->runningChanged.wait_for(lock, Limits::kDrainLimit, [this] { return shared->running == 0; });
        if (!allFinished)
            TARV_LOG(logger, log4cplus::ERROR_LOG_LEVEL, kSourceServer,
                     shared->running << " workers still busy after " << Limits::kDrainLimit.count()
                                      << " ms; leaving their requests unfinished");
    }
    for (std::thread& thread : running->threads) {
        if (allFinished)
            thread.join();
        else
            thread.detach();
    }
    running->threads.clear();
    if (!allFinished) shared->engine->Abandon();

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
