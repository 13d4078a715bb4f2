// The browser server's core: it owns the server's named objects (ready mutex,
// request segment, request channel); one thread takes requests as they come
// and hands them to the engine, up to an in-flight limit (those beyond it
// wait, in order); a few reply threads append the answers to the clients'
// result channels as the engine completes them. No thread is tied to a
// request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/Limits.hpp"
#include "interprocess/Permissions.hpp"
#include "engines/Engine.hpp"

namespace Tarv {
namespace Server {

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
    // Serves under this process's id. Removes stale objects bearing the
    // server's names, creates the request segment, the request channel in it
    // and the ready mutex, in that order, and starts taking requests. Throws when
    // any of them cannot be made (nothing of this server is left behind then).
    Server(std::unique_ptr<Engine> engine, const Settings& settings);

    // Stops accepting (removes the ready mutex) and taking; requests taken
    // but not yet begun are answered dead (stopped); those in flight may
    // finish within Limits::kDrainLimit, then the engine answers what it can
    // at once (Engine::Cancel); then the request segment and its channel's
    // mutex and condition are removed. Requests still in the request channel
    // stay unanswered. Returns false when a request was still in flight at the
    // end, or the taking thread was stuck on a lock of the request channel
    // that a killed client left held: those threads are left running, the
    // engine is abandoned (Engine::Abandon), and the process must end without
    // running static destructors (std::_Exit). Later calls do nothing and
    // return the first answer.
    bool Stop();

    // Stops, when Stop has not run.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    long Pid() const { return pid; }

private:
    long pid;
    std::shared_ptr<detail::Shared> shared;
    struct Running;
    std::unique_ptr<Running> running;
};

}  // namespace Server
}  // namespace Tarv
