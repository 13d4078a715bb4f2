// The render engine in-process with a real Chromium that is replaced under
// requests from several threads: every page arrives, none is lost. (Built
// also with the sanitizers: the engine's locking is what it exercises.)

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>

#include "base/ServerLog.hpp"
#include "engines/Engine.hpp"
#include "program/EngineCatalogue.hpp"
#include "support/LogCapture.hpp"
#include "support/TinySite.hpp"

namespace Tarv {
namespace Server {
namespace {

using namespace std::chrono_literals;

log4cplus::Initializer logging;

constexpr const char* kPage =
    "<!DOCTYPE html><html><body><p id='t'>raw</p>"
    "<script>document.getElementById('t').textContent = ['made', 'by', 'script'].join(' ');</script>"
    "</body></html>";
constexpr const char* kMark = "made by script";

// The process ids that follow `before` in the messages, up to `after`.
std::set<std::string> PidsBetween(const std::vector<std::string>& messages, const std::string& before,
                                  const std::string& after) {
    std::set<std::string> pids;
    for (const std::string& message : messages) {
        const std::size_t at = message.find(before);
        if (at == std::string::npos) continue;
        const std::size_t from = at + before.size();
        const std::size_t to = message.find(after, from);
        if (to != std::string::npos) pids.insert(message.substr(from, to - from));
    }
    return pids;
}

int CountContaining(const std::vector<std::string>& messages, const std::string& part) {
    int count = 0;
    for (const std::string& message : messages) count += message.find(part) != std::string::npos;
    return count;
}

TEST(RenderRestart, ChromiumReplacedAfterItsPageLimitUnderThreeThreadsLosesNoRequest) {
    Testing::TinySite site([](const std::string&) { return std::string(kPage); });
    Testing::LogCapture log(kLoggerName, log4cplus::INFO_LOG_LEVEL);
    EngineSettings settings;
    settings.renderRestartPages = 2;
    settings.renderRestartMemory = 0;
    constexpr std::size_t kThreads = 3;
    constexpr int kPagesEach = 5;
    {
        const std::unique_ptr<Engine> engine = MakeEngine("render", settings);
        engine->Start(kThreads);
        std::vector<std::string> failures[kThreads];
        std::vector<std::thread> threads;
        for (std::size_t worker = 0; worker < kThreads; ++worker)
            threads.emplace_back([&, worker] {
                for (int n = 0; n < kPagesEach; ++n) {
                    PageRequest request;
                    request.url = site.Url("/page-" + std::to_string(worker) + "-" + std::to_string(n));
                    request.options.snapshot = false;
                    request.deadline = Clock::now() + 20s;
                    try {
                        const PageAnswer answer = engine->Run(request);
                        if (answer.dead || answer.src.find(kMark) == std::string::npos)
                            failures[worker].push_back(request.url + ": " + (answer.dead ? answer.why : answer.src));
                    } catch (const std::exception& error) {
                        failures[worker].push_back(request.url + ": " + error.what());
                    }
                }
            });
        for (std::thread& thread : threads) thread.join();
        for (const auto& failed : failures) EXPECT_TRUE(failed.empty()) << failed.front();
    }
    const std::vector<std::string> messages = log.Messages();
    const int started = CountContaining(messages, " started as pid ");
    const int retired = CountContaining(messages, "pages; replacing it between requests");
    // 15 pages, a new Chromium every 2 (fewer when requests took a late
    // replacement's predecessor); every one that started has ended. A
    // replacement the engine's end caught while it was still starting ends
    // without having started.
    EXPECT_GE(retired, 3);
    EXPECT_GE(started, retired);
    const std::set<std::string> up = PidsBetween(messages, " started as pid ", " (");
    const std::set<std::string> down = PidsBetween(messages, "Chromium (pid ", ") ended: ");
    EXPECT_EQ(static_cast<std::size_t>(started), up.size());
    for (const std::string& pid : up) EXPECT_EQ(1u, down.count(pid)) << "Chromium " << pid << " did not end";
}

}  // namespace
}  // namespace Server
}  // namespace Tarv
