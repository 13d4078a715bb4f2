// Replacing the serving worker without losing a request (on SIGHUP, or when
// it uses more memory than --max-rss allows): a new worker starts, and once
// it serves the old one retires (it takes no more requests and answers those
// it holds).
#include <signal.h>

#include <algorithm>

#include "base/ServerLog.hpp"
#include "interprocess/ProcFs.hpp"
#include "supervisor/detail/Supervision.hpp"

namespace Tarv {
namespace Server {
namespace detail {

void Supervisor::Replace(const std::string& why) {
    if (pendingReplacement > 0) return;
    const std::optional<Worker> old = ServingWorker();
    if (!old) return;
    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
             "replacing worker " << old->pid << ": " << why);
    if (!StartWorker()) return;
    retireWhenServed = old->pid;
    pendingReplacement = workers.back().pid;
}

void Supervisor::OfferRetirement() {
    if (pendingReplacement <= 0) return;
    auto fresh =
        std::find_if(workers.begin(), workers.end(), [&](const Worker& w) { return w.pid == pendingReplacement; });
    if (fresh == workers.end()) {
        pendingReplacement = -1;
        return;
    }
    if (SlotOf(*fresh).state.load() != static_cast<std::int32_t>(WorkerState::Serving)) return;
    for (Worker& worker : workers)
        if (worker.pid == retireWhenServed) {
            worker.retiring = true;
            SlotOf(worker).state.store(static_cast<std::int32_t>(WorkerState::Retiring));
            ::kill(worker.pid, SIGUSR2);
            TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceSupervisor,
                     "worker " << worker.pid << " retires; worker " << pendingReplacement << " serves");
        }
    pendingReplacement = -1;
    retireWhenServed = -1;
}

void Supervisor::CheckMemory() {
    if (!settings.maxRssBytes || pendingReplacement > 0) return;
    const std::optional<Worker> serving = ServingWorker();
    if (!serving) return;
    const std::size_t used = Interprocess::StatusBytes(serving->pid, "VmRSS").value_or(0);
    if (used > settings.maxRssBytes)
        Replace("it uses " + std::to_string(used / (1024 * 1024)) + " MiB, more than " +
                std::to_string(settings.maxRssBytes / (1024 * 1024)) + " MiB");
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
