// Push and Pop on the calling thread, through the gate, against a server
// child process. The program's start-up ran with facade_test.ini (bound 3).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/TimeOutException.hpp"
#include "kernel/Facade.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedTimeLimits.hpp"
#include "support/ServerChild.hpp"
#include "support/ShmNames.hpp"

using namespace Tarv::Testing;
using Tarv::Browser::RequestOptions;
using Tarv::Browser::TimeLimits;

namespace {

// The exception's text, or "no error" when Pop returns, so the tests can compare messages
// directly.
std::string PopError(const std::string& url, const std::string& ticket) {
    try {
        Pop(url, ticket);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

class FacadeTest : public ::testing::Test {
protected:
    // blocker is the gate built at program start-up from facade_test.ini. Without it, no test in
    // the suite can run.
    static void SetUpTestSuite() { ASSERT_TRUE(blocker) << "start-up did not build the gate"; }
    // Each test gets a fresh server child, which is dropped in TearDown.
    void SetUp() override { server = std::make_unique<ServerChild>(); }
    void TearDown() override { server.reset(); }
    // Push takes the server's pid as unsigned long.
    unsigned long ServerPid() const { return static_cast<unsigned long>(server->Pid()); }
    std::unique_ptr<ServerChild> server;
};

}  // namespace

TEST_F(FacadeTest, RoundTripOnOneThread) {
    const auto ticket = Push("script://echo/facade", true, ServerPid(), {});
    ASSERT_FALSE(ticket->empty());
    EXPECT_EQ(Pop("script://echo/facade", *ticket)->url, "script://echo/facade");
    // The thread is free again at once.
    const auto again = Push("script://echo/facade-again", true, ServerPid(), {});
    EXPECT_EQ(Pop("script://echo/facade-again", *again)->url, "script://echo/facade-again");
}

TEST_F(FacadeTest, DownServerGivesTheEmptyTicketAndNoEntry) {
    const unsigned long gone = ServerPid();
    // The server is stopped first. Then both paths are checked: not waiting with the old pid, and
    // waiting with pid 0. Each gives the empty ticket, a logged "Server stop serve request.", and
    // no entry for Pop.
    ASSERT_EQ(server->Stop(SIGTERM), 0);
    for (const auto& [wait, serverPid] : std::vector<std::pair<bool, unsigned long>>{{false, gone}, {true, 0}}) {
        LogCapture root;
        const std::string url = "script://echo/down-" + std::to_string(serverPid);
        EXPECT_EQ(*Push(url, wait, serverPid, {}), "");
        EXPECT_TRUE(root.Contains("Push: " + url + " Exception: Server stop serve request.")) << url;
        EXPECT_EQ(PopError(url, ""), "This thread have not added into blocker yet.");
    }
}

TEST_F(FacadeTest, PushGoesOnWhenTheServerComesUpDuringTheWait) {
    TimeLimits limits;
    // The server starts 400 ms late, and Push polls for it every 50 ms. It keeps polling until the
    // server is up and then pushes normally.
    limits.serverPollMs = 50;
    ScopedTimeLimits shortened(limits);
    ServerChild::Launch late;
    late.startDelayMs = 400;
    late.waitReady = false;
    ServerChild lateServer(late);
    const auto ticket = Push("script://echo/late", true, static_cast<unsigned long>(lateServer.Pid()), {});
    ASSERT_FALSE(ticket->empty());
    EXPECT_EQ(Pop("script://echo/late", *ticket)->url, "script://echo/late");
    lateServer.WaitReady();
}

TEST_F(FacadeTest, ServerThatNeverComesUpEndsInTimeout) {
    TimeLimits limits;
    // Five polls 10 ms apart. Each poll logs one failed IsServerOK, and after the fifth the wait
    // fails and the push is logged as TIMEOUT.
    limits.serverPollMs = 10;
    limits.serverPolls = 5;
    ScopedTimeLimits shortened(limits);
    LogCapture root;
    EXPECT_EQ(*Push("script://echo/never-up", true, 999999999ul, {}), "");
    EXPECT_TRUE(root.InOrder({"Wait for server (999999999) failed.", "Push: script://echo/never-up TIMEOUT",
                              "~ClientRAII", "Blocker::Remove: NOT IN BLOCKER? "}));
    EXPECT_EQ(root.Count("Client::IsServerOK (PID: 999999999) => FALSE"), 5u);
}

TEST_F(FacadeTest, SecondPushWithoutPopFailsAndDropsTheFirst) {
    LogCapture root;
    const auto first = Push("script://echo/first", true, ServerPid(), {});
    ASSERT_FALSE(first->empty());
    // A second Push before Pop is refused. As the next checks show, it also drops the first entry,
    // so the first ticket cannot be popped and its shared-memory entries are gone.
    EXPECT_EQ(*Push("script://echo/second", true, ServerPid(), {}), "");
    EXPECT_TRUE(root.Contains("Push: script://echo/second Exception: This thread has been added into blocker."));
    EXPECT_EQ(PopError("script://echo/first", *first), "This thread have not added into blocker yet.");
    EXPECT_TRUE(ShmEntriesContaining(*first).empty()) << "the first client was released";
}

TEST_F(FacadeTest, PopWithoutEntryWritesTheGuardsRecordsThenRaises) {
    LogCapture root;
    EXPECT_EQ(PopError("script://echo/none", "x"), "This thread have not added into blocker yet.");
    // Even when no entry exists, the guard's destructor and Blocker::Remove write their records
    // before Pop logs and rethrows.
    EXPECT_TRUE(root.InOrder({"~ClientRAII", "Blocker::Remove: NOT IN BLOCKER? ",
                              "Pop: exception: This thread have not added into blocker yet."}));
}

TEST_F(FacadeTest, PopThatTimesOutReleasesTheEntry) {
    TimeLimits limits;
    limits.sliceMs = 100;
    limits.slices = 2;
    ScopedTimeLimits shortened(limits);
    LogCapture root;
    const auto ticket = Push("script://silent/facade", true, ServerPid(), {});
    ASSERT_FALSE(ticket->empty());
    EXPECT_THROW(Pop("script://silent/facade", *ticket), Tarv::Browser::TimeOutException);
    // The entry is removed before the timeout is logged. That is why the next Push on this thread
    // succeeds.
    EXPECT_TRUE(root.InOrder({"~ClientRAII", "Blocker::Remove: OK", "Pop: script://silent/facade TIMEOUT"}));
    EXPECT_TRUE(ShmEntriesContaining(*ticket).empty());
    const auto next = Push("script://echo/after-timeout", true, ServerPid(), {});
    EXPECT_EQ(Pop("script://echo/after-timeout", *next)->url, "script://echo/after-timeout");
}

TEST_F(FacadeTest, MoreThreadsThanTheBoundEachGetTheirOwnPages) {
    // Twelve threads against a gate of three, eight rounds each. Every URL is unique per thread
    // and round, so a page given to the wrong caller would show.
    constexpr int kThreads = 12, kRounds = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string url = "script://delay/20/t" + std::to_string(t) + "-" + std::to_string(r);
                const auto ticket = Push(url, true, ServerPid(), {});
                try {
                    // A failed push, a wrong page or any exception is counted. The total must stay
                    // zero.
                    if (ticket->empty() || Pop(url, *ticket)->src != "delayed") ++wrong;
                } catch (...) {
                    ++wrong;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // No ticket is left on the server side, so every pushed request was popped.
    EXPECT_TRUE(server->Tickets().empty());
}

// LastPushFailure: the kind and the text of the calling thread's own last
// push, cleared by a push that succeeds.
TEST_F(FacadeTest, LastPushFailureTellsWhyThisThreadsPushFailed) {
    TimeLimits limits;
    limits.serverPollMs = 10;
    limits.serverPolls = 3;
    // At a full gate, a push waits 50 ms to be let in before it is refused.
    limits.admissionMs = 50;
    ScopedTimeLimits shortened(limits);
    using Kind = PushFailure::Kind;
    EXPECT_EQ(LastPushFailure().kind, Kind::None);

    // Three threads hold the gate's three places while this one pushes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 3; ++i)
        holders.emplace_back([&, i] {
            const std::string url = "script://echo/holder-" + std::to_string(i);
            const auto ticket = Push(url, true, ServerPid(), {});
            ++holding;
            released.wait();
            Pop(url, *ticket);
        });
    while (holding.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*Push("script://echo/full", true, ServerPid(), {}), "");
    // Read on this thread: the failure record belongs to the thread that pushed.
    const PushFailure full = LastPushFailure();
    release.set_value();
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(full.kind, Kind::Refused);
    // The text names the gate's bound of 3.
    EXPECT_EQ(full.text, "TIMEOUT: the gate stayed full (3 threads served at once).");

    struct Case {
        const char* name;
        bool wait;
        unsigned long serverPid;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"never up", true, 999999999ul, Kind::ServerGone, "Wait for server (999999999) failed."},
        {"not serving", false, 999999999ul, Kind::ServerGone, "Server stop serve request."},
        {"no pid", true, 0ul, Kind::ServerGone, "Server stop serve request."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(*Push(std::string("script://echo/") + c.name, c.wait, c.serverPid, {}), "");
        EXPECT_EQ(LastPushFailure().kind, c.kind);
        EXPECT_EQ(LastPushFailure().text, c.text);
    }

    // A successful push clears the record to None. The second push, made without a Pop, sets it to
    // Refused. It also drops the first entry, which is why the push of "ok" below still succeeds.
    const auto first = Push("script://echo/first-of-two", true, ServerPid(), {});
    ASSERT_FALSE(first->empty());
    EXPECT_EQ(LastPushFailure().kind, Kind::None);
    EXPECT_EQ(*Push("script://echo/second-of-two", true, ServerPid(), {}), "");
    EXPECT_EQ(LastPushFailure().kind, Kind::Refused);
    EXPECT_EQ(LastPushFailure().text, "This thread has been added into blocker.");

    // Another thread's failures are its own.
    std::thread([] { EXPECT_EQ(LastPushFailure().kind, Kind::None); }).join();
    const auto ticket = Push("script://echo/ok", true, ServerPid(), {});
    EXPECT_EQ(Pop("script://echo/ok", *ticket)->url, "script://echo/ok");
    EXPECT_EQ(LastPushFailure().kind, Kind::None);
    EXPECT_EQ(LastPushFailure().text, "");
}

// Last of the suite: the gate it widens stays wide.
TEST_F(FacadeTest, RaiseBoundWidensTheGateOnly) {
    ASSERT_EQ(blocker->Bound(), 3);
    // RaiseBound returns the bound in force afterwards. A lower value leaves 3; 6 raises it to 6;
    // 5 leaves 6.
    EXPECT_EQ(RaiseBound(2), 3);
    EXPECT_EQ(RaiseBound(6), 6);
    EXPECT_EQ(blocker->Bound(), 6);
    EXPECT_EQ(RaiseBound(5), 6);
}
