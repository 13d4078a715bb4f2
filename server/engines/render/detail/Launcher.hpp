// The thread Chromium is started from (see Launcher below).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace Tarv {
namespace Server {
namespace detail {

// A thread that runs jobs one after the other and lives as long as its owner.
// Chromium is forked from it: the parent-death signal that ends Chromium with
// the server fires when the forking thread ends, so that thread must not be a
// short-lived one.
class Launcher {
public:
    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Runs `job` on the launcher's thread; returns its result or rethrows its
    // exception.
    template <class Job>
    auto Run(Job job) -> decltype(job()) {
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
        auto result = task->get_future();
        Post([task] { (*task)(); });
        return result.get();
    }

private:
    void Post(std::function<void()> job);
    void Loop();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
