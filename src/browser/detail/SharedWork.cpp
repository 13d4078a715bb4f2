#include "browser/detail/SharedWork.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Tarv {
namespace Browser {
namespace detail {
namespace {

// Both sequentially consistent: a thread that counts itself in and then
// finds the exit not begun is seen by the exit's count, and one that the
// count missed finds the exit begun.
std::atomic<int> inProgress{0};
std::atomic<bool> exiting{false};

constexpr std::chrono::milliseconds kExitPoll{1};

// Registered with atexit when first needed, so after the gate and the
// loggers that the work uses: it runs before they are destroyed.
void WaitForWorkAtExit() {
    exiting.store(true);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
    while (inProgress.load() > 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(kExitPoll);
}

[[noreturn]] void StayUntilTheProcessEnds() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

SharedWork::SharedWork() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(WaitForWorkAtExit); });
    inProgress.fetch_add(1);
    if (exiting.load()) {
        inProgress.fetch_sub(1);
        StayUntilTheProcessEnds();
    }
}

SharedWork::~SharedWork() {
    inProgress.fetch_sub(1);
}

}  // namespace detail
}  // namespace Browser
}  // namespace Tarv
