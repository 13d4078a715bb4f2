// The way of a request after its take: it waits, in order, until the engine
// has room (the in-flight limit), goes to the engine, and its answer is
// written into the client's ticket by one of a few reply threads. Requests
// past the limit wait here, and their deadlines still hold: one that is due
// before it could begin is answered dead (timeout) without the engine.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/detail/Shared.hpp"

namespace Tarv {
namespace Server {
namespace detail {

class Flow {
public:
    // Starts `replyThreads` threads that write answers; a request's place on
    // the board of `presence` (may be null) is given back once its answer is
    // written.
    Flow(Engine& engine, std::size_t limit, std::size_t replyThreads, WorkerPresence* presence);
    // Joins the reply threads (Drain first: they finish what is queued).
    ~Flow();
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    // A request whose ticket is open: to the engine now, or in line.
    void Submit(JobPtr job);

    // From now on nothing more begins: requests still in line are answered
    // dead (stopped); waits up to `limit` for every request in flight to be
    // answered. True when none is left.
    bool Drain(Clock::duration limit);
    // Waits up to `limit` for every request, in line or in flight, to be
    // answered, the ones in line still begun as slots free up. True when
    // none is left.
    bool Finish(Clock::duration limit);

    // The reply threads that are stuck (a client's lock held for good) are
    // left behind; the others are joined. For a server that ends at once.
    void Detach();

private:
    void Launch(JobPtr job);
    void Reply(JobPtr job, PageAnswer answer);
    void Finished();
    void ReplyLoop();

    Engine& engine;
    const std::size_t limit;
    WorkerPresence* const presence;

    std::mutex mutex;  // guards the queue and the counts
    std::condition_variable changed;
    std::deque<JobPtr> waiting;
    std::size_t inFlight = 0;  // begun and not yet answered in the ticket
    bool draining = false;

    std::mutex replyMutex;  // guards the replies and the stop of their threads
    std::condition_variable replyArrived;
    std::deque<std::pair<JobPtr, PageAnswer>> replies;
    bool replyStopping = false;
    std::vector<std::thread> replyThreads;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
