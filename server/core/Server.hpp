// The serving core of a worker process: it maps the named objects its
// supervisor owns (the request segment and the request channel in it); one
// thread takes requests as they come and hands them to the engine, up to an
// in-flight limit (those beyond it wait, in order); a few reply threads
// append the answers to the clients' result channels as the engine completes
// them. No thread is tied to a request. What the worker holds, and when it
// last had the request channel's lock, it shows on the supervisor's board.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/ServerLimits.hpp"
#include "engines/Engine.hpp"
#include "interprocess/Permissions.hpp"

namespace Tarv {
namespace Server {

class WorkerPresence;

struct Settings {
    // Requests with the engine at once (the engine's own limit: transfers,
    // pages, script threads).
    std::size_t inFlight = 1;
    // Threads that write answers into the clients' tickets.
    std::size_t replyThreads = Limits::kDefaultReplyThreads;
    std::size_t segmentSize = Limits::kDefaultSegmentSize;
    std::chrono::milliseconds engineTimeout = Limits::kDefaultEngineTimeout;
    // Access mode of the server's named objects.
    unsigned mode = Interprocess::kOwnerOnlyMode;
};

namespace detail {
struct Shared;
}

class Server {
public:
    // Serves the requests of the server whose objects bear `servingPid`
    // (they must exist), showing itself through `presence` (may be null).
    // Throws when the objects cannot be mapped or the engine cannot start.
    Server(std::unique_ptr<Engine> engine, const Settings& settings, long servingPid, WorkerPresence* presence);

    // Stops taking requests; those taken but not yet begun are answered dead
    // (stopped); those in flight may finish within `drain`, then the engine
    // answers at once what it can (Engine::Cancel). Returns false when a
    // request was still in flight at the end, or the taking thread was stuck
    // on a lock of the request channel that a killed client left held: those
    // threads are left running, the engine is abandoned (Engine::Abandon),
    // and the process must end without running static destructors
    // (std::_Exit). Later calls do nothing and return the first answer.
    bool Stop(std::chrono::milliseconds drain = Limits::kDrainLimit);

    // Stops taking requests and answers every one it took (those in line
    // too; a request whose ticket had not appeared yet is still served when
    // it does) within `drain`; what is left then goes as with Stop. For a
    // worker that is replaced: no request it took is lost.
    bool Retire(std::chrono::milliseconds drain);

    // Stops, when Stop has not run.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    std::shared_ptr<detail::Shared> shared;
    struct Running;
    std::unique_ptr<Running> running;
};

}  // namespace Server
}  // namespace Tarv
