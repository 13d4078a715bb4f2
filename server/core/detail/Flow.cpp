/*
 * Jobs pass through a bounded pipeline. Submit starts a job on the engine while fewer than the
 * limit are in flight, and otherwise queues it in order. Each answer, from the engine's callback
 * or a direct refusal, goes through Reply onto a second queue. Reply threads write each answer and
 * call Finished, which hands the freed slot to the oldest waiting job or lowers the count. `mutex`
 * guards the line, the count and the draining flag, while `replyMutex` guards the answer queue.
 */
#include "core/detail/Flow.hpp"

#include "base/ServerLog.hpp"
#include "core/detail/Reply.hpp"

namespace Tarv {
namespace Server {
namespace detail {

Flow::Flow(Engine& e, std::size_t most, std::size_t threads, WorkerPresence* board)
    : engine(e), limit(most), presence(board) {
    // A joinable std::thread destroyed with the vector would call std::terminate, so Detach stops
    // and joins the threads already started before the error goes on.
    try {
        for (std::size_t n = 0; n < threads; ++n) replyThreads.emplace_back([this] { ReplyLoop(); });
    } catch (...) {
        Detach();
        throw;
    }
}

Flow::~Flow() {
    Detach();
}

void Flow::Submit(JobPtr job) {
    // A refused job still takes a count, even past the limit, because Finished lowers the count
    // once for every answer written.
    if (job->refusal) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++inFlight;
        }
        PageAnswer refusal = std::move(*job->refusal);
        Reply(std::move(job), std::move(refusal));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // While draining, the job is counted so that Finished's decrement balances, and it is
        // answered stopped once the lock is released.
        if (draining) {
            ++inFlight;
        } else if (inFlight >= limit) {
            waiting.push_back(std::move(job));
            return;
        } else {
            ++inFlight;
            job->began = Clock::now();
            Launch(std::move(job));
            return;
        }
    }
    Reply(std::move(job), PageAnswer::Dead(Browser::Reason::kStopped, "the server stopped before it began"));
}

// Called with a slot of the limit taken for the job; `mutex` may be held (the
// engine's Begin returns at once).
void Flow::Launch(JobPtr job) {
    // The deadline is takenAt plus the engine time-out. A job that waited 31 s in line under a 30
    // s time-out is answered here, and its slot comes back through Finished.
    if (job->request.deadline <= job->began) {
        Reply(std::move(job), PageAnswer::Dead(Browser::Reason::kTimeout,
                                               "engine time-out: it waited in the server past its deadline"));
        return;
    }
    Job* const raw = job.get();
    engine.Begin(raw->request, [this, job = std::move(job)](PageAnswer answer) mutable {
        job->answered = Clock::now();
        Reply(std::move(job), std::move(answer));
    });
}

void Flow::Reply(JobPtr job, PageAnswer answer) {
    // Jobs that never reached the engine get their times here. Because began then equals answered,
    // the elapsed time is zero and the queued time covers the whole wait.
    if (job->answered == Clock::time_point()) job->answered = Clock::now();
    if (job->began == Clock::time_point()) job->began = job->answered;
    {
        std::lock_guard<std::mutex> lock(replyMutex);
        replies.emplace_back(std::move(job), std::move(answer));
    }
    replyArrived.notify_one();
}

void Flow::Finished() {
    JobPtr next;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // On a slot handover inFlight keeps its value and nobody is notified, since the count
        // cannot reach zero while the next job holds the slot.
        if (!draining && !waiting.empty()) {
            next = std::move(waiting.front());
            waiting.pop_front();
            next->began = Clock::now();
            Launch(std::move(next));  // the slot goes to it
            return;
        }
        --inFlight;
    }
    changed.notify_all();
}

void Flow::ReplyLoop() {
    for (;;) {
        std::pair<JobPtr, PageAnswer> reply;
        {
            std::unique_lock<std::mutex> lock(replyMutex);
            // The thread exits only when the stop flag is set and the queue is empty, so answers
            // queued before Detach are still written.
            replyArrived.wait(lock, [this] { return replyStopping || !replies.empty(); });
            if (replies.empty()) return;
            reply = std::move(replies.front());
            replies.pop_front();
        }
        WriteAnswer(*reply.first, reply.second, engine.Name());
        if (presence && reply.first->heldPlace) presence->Release(*reply.first->heldPlace);
        reply.first.reset();  // the ticket's mapping goes
        Finished();
    }
}

bool Flow::Drain(Clock::duration most) {
    std::deque<JobPtr> stopped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        draining = true;
        stopped.swap(waiting);
        // The stopped jobs are counted in flight so that each answer's pass through Finished
        // brings the count back down.
        inFlight += stopped.size();
    }
    for (JobPtr& job : stopped)
        Reply(std::move(job), PageAnswer::Dead(Browser::Reason::kStopped, "the server stopped before it began"));
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, most, [this] { return inFlight == 0; });
}

bool Flow::Finish(Clock::duration most) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, most, [this] { return inFlight == 0 && waiting.empty(); });
}

void Flow::Detach() {
    {
        std::lock_guard<std::mutex> lock(replyMutex);
        replyStopping = true;
    }
    replyArrived.notify_all();
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        idle = inFlight == 0;
    }
    for (std::thread& thread : replyThreads) {
        if (!thread.joinable()) continue;
        // With nothing in flight, the threads are only waiting and join at once. Otherwise one may
        // be stuck writing into a ticket, so all of them are detached.
        if (idle)
            thread.join();
        else
            thread.detach();
    }
    replyThreads.clear();
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
