#include "engines/render/detail/Launcher.hpp"

#include <utility>

#include "engines/render/detail/Unlocked.hpp"

namespace Tarv {
namespace Server {
namespace detail {

Launcher::Launcher() : thread([this] { Loop(); }) {}

Launcher::~Launcher() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void Launcher::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
    }
    changed.notify_all();
}

void Launcher::Loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping, with nothing left to run
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        const Unlocked unlocked(lock);
        job();  // a packaged task: its exception goes to its future
    }
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
