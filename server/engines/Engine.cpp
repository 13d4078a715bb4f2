/*
 * Turns the engine's callback interface into a blocking call and gives blocking engines a worker
 * pool. Run waits on a future that Begin's completion fulfils. BlockingEngine::Start calls Prepare
 * and then starts one thread per in-flight slot. Begin queues each request on a mutex-guarded
 * deque and wakes one thread. Each thread runs Handle and hands the answer, or a dead answer for
 * any exception, to the request's completion.
 */
#include "engines/Engine.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Tarv {
namespace Server {

PageAnswer Engine::Run(PageRequest request) {
    // std::function needs a copyable callable and std::promise is move-only, so the lambda holds
    // the promise through a shared_ptr.
    auto answer = std::make_shared<std::promise<PageAnswer>>();
    std::future<PageAnswer> arrived = answer->get_future();
    Begin(std::move(request), [answer](PageAnswer done) { answer->set_value(std::move(done)); });
    return arrived.get();
}

PageAnswer DeadFromException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineTimeOut& timeOut) {
        return PageAnswer::Dead(Browser::Reason::kTimeout, std::string("engine time-out: ") + timeOut.what());
    } catch (const std::exception& failure) {
        return PageAnswer::Dead(Browser::Reason::kEngine, std::string("engine error: ") + failure.what());
    } catch (...) {
        return PageAnswer::Dead(Browser::Reason::kEngine, "engine error: unknown exception");
    }
}

// The threads of a blocking engine and the requests handed to them.
struct BlockingEngine::Pool {
    struct Work {
        PageRequest request;
        Completion done;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Work> queue;
    bool stopping = false;
    std::vector<std::thread> threads;

    void Serve(BlockingEngine& engine, std::size_t slot) {
        for (;;) {
            Work work;
            {
                std::unique_lock<std::mutex> lock(mutex);
                arrived.wait(lock, [this] { return stopping || !queue.empty(); });
                // The queue is empty here only once stopping is set, so requests queued before
                // Stop are still served before the threads end.
                if (queue.empty()) return;
                work = std::move(queue.front());
                queue.pop_front();
            }
            PageAnswer answer;
            try {
                answer = engine.Handle(work.request, slot);
            } catch (...) {
                answer = DeadFromException(std::current_exception());
            }
            work.done(std::move(answer));
        }
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        arrived.notify_all();
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }
};

BlockingEngine::BlockingEngine() = default;

BlockingEngine::~BlockingEngine() {
    // pool stays null when Start never ran, so there are no threads to stop.
    if (pool) pool->Stop();
}

void BlockingEngine::Start(std::size_t inFlight) {
    Prepare(inFlight);
    pool = std::make_unique<Pool>();
    try {
        for (std::size_t slot = 0; slot < inFlight; ++slot)
            pool->threads.emplace_back([this, slot] { pool->Serve(*this, slot); });
    } catch (...) {
        // Joins the threads already made, which end at once on the empty queue, before the error
        // reaches the caller.
        pool->Stop();
        throw;
    }
}

void BlockingEngine::Begin(PageRequest request, Completion done) {
    // Begin must not throw, so a call before Start is answered dead through `done`.
    if (!pool) {
        done(PageAnswer::Dead(Browser::Reason::kEngine, "the engine was not started"));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->queue.push_back(Pool::Work{std::move(request), std::move(done)});
    }
    pool->arrived.notify_one();
}

}  // namespace Server
}  // namespace Tarv
