// The fetch engine in-process: many requests begun from several threads at
// once, all driven by its one event loop, each answered with its own page;
// and a cancel that answers at once every transfer still on its way. (Built
// also with ThreadSanitizer: the hand-over between the callers and the loop
// is what it exercises.)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>

#include "engines/Engine.hpp"
#include "program/EngineCatalogue.hpp"
#include "support/TinySite.hpp"

namespace Tarv {
namespace Server {
namespace {

using namespace std::chrono_literals;

log4cplus::Initializer logging;

// Answers that arrive on the engine's thread, collected for the test.
class Answers {
public:
    Completion For(const std::string& url) {
        return [this, url](PageAnswer answer) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                got.emplace(url, std::move(answer));
            }
            arrived.notify_all();
        };
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return got.size() >= count; });
    }
    std::map<std::string, PageAnswer> Got() {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, PageAnswer> got;
};

PageRequest RequestFor(const std::string& url) {
    PageRequest request;
    request.url = url;
    request.deadline = Clock::now() + 60s;
    return request;
}

std::string PageOf(const std::string& path) {
    return "<p>" + path + "</p>";
}

TEST(FetchEngine, RequestsBegunFromManyThreadsEachGetTheirOwnPage) {
    Testing::TinySite site(&PageOf);
    // Before the engine: the engine's thread, which calls into it, ends first.
    Answers answers;
    const std::unique_ptr<Engine> engine = MakeEngine("fetch");
    constexpr std::size_t kThreads = 4, kEach = 75;
    engine->Start(kThreads * kEach);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (std::size_t n = 0; n < kEach; ++n) {
                const std::string url = site.Url("/page/" + std::to_string(t) + "-" + std::to_string(n));
                engine->Begin(RequestFor(url), answers.For(url));
            }
        });
    for (std::thread& caller : callers) caller.join();
    ASSERT_TRUE(answers.WaitFor(kThreads * kEach, 60s));
    for (const auto& [url, answer] : answers.Got()) {
        EXPECT_FALSE(answer.dead) << url << ": " << answer.why;
        EXPECT_EQ(answer.url, url);
        EXPECT_EQ(answer.src, PageOf(url.substr(url.find("/page/"))));
        EXPECT_EQ(answer.details.status, 200);
    }
}

TEST(FetchEngine, CancelAnswersEveryTransferOnItsWayAtOnce) {
    Testing::TinySite site(&PageOf);
    site.Hold();
    // Before the engine: the engine's thread, which calls into it, ends first.
    Answers answers;
    const std::unique_ptr<Engine> engine = MakeEngine("fetch");
    constexpr std::size_t kHeld = 40;
    engine->Start(kHeld);
    for (std::size_t n = 0; n < kHeld; ++n) {
        const std::string url = site.Url("/held/" + std::to_string(n));
        engine->Begin(RequestFor(url), answers.For(url));
    }
    const Clock::time_point waitUntil = Clock::now() + 30s;
    while (site.MostOpen() < static_cast<int>(kHeld) && Clock::now() < waitUntil) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(site.MostOpen(), static_cast<int>(kHeld)) << "every transfer reached the site";
    engine->Cancel();
    ASSERT_TRUE(answers.WaitFor(kHeld, 10s)) << "a liveness bound: far less than the transfers' 60 s";
    for (const auto& [url, answer] : answers.Got()) {
        EXPECT_TRUE(answer.dead) << url;
        EXPECT_EQ(answer.details.reason, "stopped") << url;
    }
    site.Release();
}

}  // namespace
}  // namespace Server
}  // namespace Tarv
