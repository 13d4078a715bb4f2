// Requests that fail: dead answers, absent, silent, stopped and killed
// servers, a busy request channel, foreign tickets, failing tear-downs.
#include <signal.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/interprocess/sync/named_mutex.hpp>

#include "ClientFixture.hpp"
#include "browser/Errors.hpp"
#include "browser/TimeOutException.hpp"
#include "support/ForkedChild.hpp"

using namespace Tarv::Testing;
using Tarv::Browser::Client;
using Tarv::Browser::TimeLimits;
using Tarv::Browser::TimeOutException;
namespace bip = boost::interprocess;

namespace {

// Runs `call`, expecting std::runtime_error (or a subclass) with `text`.
template <class Call>
void ExpectErrorText(Call call, const std::string& text) {
    // TimeOutException has its own handler ahead of std::exception; any other thrown type leaves
    // the helper.
    try {
        call();
        // This is reached only when call returns normally.
        ADD_FAILURE() << "no error, expected \"" << text << "\"";
    } catch (const TimeOutException& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Shortened(200, 3), for example, gives three 200 ms waits; the request lock is always bounded at
// 300 ms.
TimeLimits Shortened(int sliceMs, int slices) {
    TimeLimits limits;
    limits.sliceMs = sliceMs;
    limits.slices = slices;
    limits.requestLockMs = 300;
    return limits;
}

}  // namespace

TEST_F(ClientTest, DeadResultFailsWithTwoErrorRecordsAndRemovesTheTicket) {
    LogCapture log("Client");
    auto client = MakeClient("script://dead");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    ExpectErrorText([&] { client->GetResponse(ticket); }, "Server sent dead result.");
    // A dead answer logs the DEAD record, then the exception record, then the tear-down, in that
    // order.
    EXPECT_TRUE(log.InOrder({"Client::GetResponse => script://dead (" + ticket + ") (DEAD)",
                             "GetResponse: script://dead(" + ticket + ") => Exception: Server sent dead result.",
                             "Client::Destory => script://dead"}));
    EXPECT_TRUE(ShmEntriesContaining(ticket).empty());
}

// The failures a caller tells apart by type: the dead result carries the
// request's URL and the reason of its response details (empty from an
// engine that gives none); a server gone is its own type, with the old text.
TEST_F(ClientTest, DeadResultAndServerGoneAreTheirOwnTypes) {
    auto dead = MakeClient("script://dead/typed");
    const std::string ticket = *dead->SendRequest(DefaultOptions());
    try {
        dead->GetResponse(ticket);
        ADD_FAILURE() << "no dead result";
    } catch (const Tarv::Browser::DeadResultException& e) {
        EXPECT_STREQ(e.what(), "Server sent dead result.");
        EXPECT_EQ(e.url, "script://dead/typed");
        // An engine may give no reason, so either an empty one or "script" is accepted.
        EXPECT_TRUE(e.reason.empty() || e.reason == "script") << e.reason;
    }
    // After the server stops, a new client fails at send time with a ServerGoneException; the
    // inner catch checks the text and rethrows so EXPECT_THROW sees the type.
    ASSERT_EQ(server->Stop(SIGTERM), 0);
    auto gone = MakeClient("script://echo/typed");
    EXPECT_THROW(
        {
            try {
                gone->SendRequest(DefaultOptions());
            } catch (const Tarv::Browser::ServerGoneException& e) {
                EXPECT_STREQ(e.what(), "Server stop serve request.");
                throw;
            }
        },
        Tarv::Browser::ServerGoneException);
}

TEST_F(ClientTest, ServerDownAtEntryCreatesNothing) {
    // The pid is read before Stop, because the client below is built against the stopped server.
    const long pid = server->Pid();
    ASSERT_EQ(server->Stop(SIGTERM), 0);
    LogCapture log("Client");
    Client client("script://echo/down", static_cast<std::int32_t>(pid));
    client.Init();
    const std::string ticket = client.Ticket();
    ExpectErrorText([&] { client.SendRequest(DefaultOptions()); }, "Server stop serve request.");
    EXPECT_TRUE(log.InOrder({"Client::SendRequest => script://echo/down (" + ticket + ")",
                             "Client::IsServerOK (PID: " + std::to_string(pid) + ") => FALSE",
                             "SendRequst: script://echo/down(" + ticket + ") => Exception: Server stop serve request.",
                             "Client::Destory => script://echo/down"}));
    // No entry carrying "_<pid>_" remains, so a failed send creates nothing under the stopped
    // server's id.
    EXPECT_TRUE(ShmEntriesContaining("_" + std::to_string(pid) + "_").empty());
}

TEST_F(ClientTest, CrashedServerIsNotTakenForAlive) {
    // The crash leaves the ready mutex behind; its process is gone.
    auto crasher = MakeClient("script://crash");
    crasher->SendRequest(DefaultOptions());
    const long pid = server->Pid();
    // The crashed server has already exited; Stop(0) only reaps it, and its ready mutex name is
    // left behind.
    server->Stop(0);  // no signal: only reaps the crashed server
    ASSERT_FALSE(ShmEntriesContaining("Tarv_Browser_" + std::to_string(pid) + "_Ready").empty());
    LogCapture log("Client");
    // The leftover ready name alone does not make IsServerOK report the server as alive.
    EXPECT_FALSE(crasher->IsServerOK());
    EXPECT_TRUE(log.Contains("Client::IsServerOK (PID: " + std::to_string(pid) + ") => FALSE"));
    ExpectErrorText([&] { MakeClient("script://echo/after-crash")->SendRequest(DefaultOptions()); },
                    "Server stop serve request.");
}

TEST_F(ClientTest, SilentServerTimesOutAfterTheLastSlice) {
    ScopedTimeLimits limits(Shortened(200, 3));
    LogCapture log("Client");
    auto client = MakeClient("script://silent");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    // With three 200 ms slices, TIMEOUT is logged for slices 0, 1 and 2 once each and never for 3,
    // and the ticket's objects are removed.
    ExpectErrorText([&] { client->GetResponse(ticket); }, "TIMEOUT");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            log.Count("Client::GetResponse TIMEOUT => script://silent(" + ticket + ")(" + std::to_string(i) + ")"), 1u);
    EXPECT_FALSE(log.Contains("Client::GetResponse TIMEOUT => script://silent(" + ticket + ")(3)"));
    EXPECT_TRUE(log.Contains("GetResponse: TIMEOUT script://silent(" + ticket + ")"));
    EXPECT_TRUE(ShmEntriesContaining(ticket).empty());
}

TEST_F(ClientTest, AnswerAfterAFewSlicesIsCollected) {
    ScopedTimeLimits limits(Shortened(200, 20));
    LogCapture log("Client");
    // The 700 ms delay outlasts at least the first 200 ms slice, so slice 0 logs TIMEOUT, but the
    // answer still comes well inside twenty slices.
    auto client = MakeClient("script://delay/700");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    EXPECT_EQ(client->GetResponse(ticket)->src, "delayed");
    EXPECT_TRUE(log.Contains("Client::GetResponse TIMEOUT => script://delay/700(" + ticket + ")(0)"));
}

TEST_F(ClientTest, ServerStoppedWhileWaitingEndsInServerTerminated) {
    ScopedTimeLimits limits(Shortened(300, 20));
    auto client = MakeClient("script://silent");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    // SIGTERM arrives 100 ms into the first 300 ms slice, so the client sees the server gone while
    // it waits.
    auto stopper = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return server->Stop(SIGTERM);
    });
    EXPECT_THROW(
        {
            try {
                client->GetResponse(ticket);
            } catch (const Tarv::Browser::ServerGoneException& e) {
                // "Server terminated." is the text for a server lost while waiting, unlike "Server
                // stop serve request." at send time.
                EXPECT_STREQ(e.what(), "Server terminated.");
                throw;
            }
        },
        Tarv::Browser::ServerGoneException);
    EXPECT_EQ(stopper.get(), 0);
}

// The one test on the real 15-second slice.
TEST_F(ClientTest, ServerKilledWhileWaitingEndsInServerTerminatedAfterOneSlice) {
    LogCapture log("Client");
    auto client = MakeClient("script://silent/killed");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    const long pid = server->Pid();
    // The kill comes 200 ms in, but the client checks the server only when a 15-second slice ends,
    // so the wait stays under the 25-second bound.
    auto killer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server->Kill();
    });
    const auto start = std::chrono::steady_clock::now();
    ExpectErrorText([&] { client->GetResponse(ticket); }, "Server terminated.");
    const auto waited = std::chrono::steady_clock::now() - start;
    killer.get();
    EXPECT_LT(waited, std::chrono::seconds(25)) << "more than one slice";
    // The order shows the dead server is found only after slice 0 times out: the IsServerOK check,
    // then the terminated record, then the exception.
    EXPECT_TRUE(
        log.InOrder({"Client::GetResponse TIMEOUT => script://silent/killed(" + ticket + ")(0)",
                     "Client::IsServerOK (PID: " + std::to_string(pid) + ") => FALSE",
                     "Client::GetResponse => script://silent/killedServer terminated (" + std::to_string(pid) + ")",
                     "GetResponse: script://silent/killed(" + ticket + ") => Exception: Server terminated."}));
    EXPECT_TRUE(ShmEntriesContaining(ticket).empty());
}

TEST_F(ClientTest, BusyRequestChannelTimesOutAndQueuesNothing) {
    ScopedTimeLimits limits(Shortened(200, 3));
    const std::string requestName = "Tarv_Browser_" + std::to_string(server->Pid()) + "_Request";
    // Holding the server's request channel mutex stops the client from appending; with
    // requestLockMs at 300 its send ends in TIMEOUT.
    bip::named_mutex channelMutex(bip::open_only, (requestName + "_Channel_Mutex").c_str());
    Tarv::Browser::Segment requests(bip::open_only, requestName.c_str());
    auto* list = requests.find<Client::RequestChannel::List>(requestName.c_str()).first;
    ASSERT_NE(list, nullptr);

    LogCapture log("Client");
    auto client = MakeClient("script://echo/busy");
    const std::string ticket = client->Ticket();
    channelMutex.lock();
    // The catch unlocks if anything in this block throws, so the mutex is never left held across
    // later tests.
    try {
        ExpectErrorText([&] { client->SendRequest(DefaultOptions()); }, "TIMEOUT");
        EXPECT_TRUE(list->empty());
        // Neither the record nor its option map stays in the server's segment.
        EXPECT_EQ(requests.find<Tarv::Browser::Request::OptionMap>((ticket + "OptionMap").c_str()).first, nullptr);
    } catch (...) {
        channelMutex.unlock();
        throw;
    }
    // The mutex is released before the last round trip, which must append to the same channel.
    channelMutex.unlock();
    EXPECT_TRUE(log.Contains("SendRequst: TIMEOUT script://echo/busy(" + ticket + ")"));
    EXPECT_TRUE(ShmEntriesContaining(ticket).empty());
    // A later request through the same server still succeeds.
    EXPECT_EQ(RoundTrip("script://echo/after-busy")->url, "script://echo/after-busy");
}

TEST_F(ClientTest, ForeignTicketIsRefusedAndLeavesTheOtherRequestAlone) {
    auto mine = MakeClient("script://delay/200/mine");
    auto other = MakeClient("script://delay/200/other");
    // Both requests stay pending for 200 ms, so the other ticket is live when it is misused.
    mine->SendRequest(DefaultOptions());
    const std::string otherTicket = *other->SendRequest(DefaultOptions());
    LogCapture log("Client");
    // Asking for another client's ticket throws invalid_argument, and that request is still
    // answered afterwards.
    EXPECT_THROW(mine->GetResponse(otherTicket), std::invalid_argument);
    EXPECT_EQ(other->GetResponse(otherTicket)->url, "script://delay/200/other");
}

TEST_F(ClientTest, DestoryWithoutSubmissionOnlyWritesItsRecord) {
    LogCapture log("Client");
    auto client = MakeClient("script://echo/never");
    client->Destory();
    // A second Destory is harmless: each call writes its record, and nothing of the ticket is
    // left.
    client->Destory();
    EXPECT_EQ(log.Count("Client::Destory => script://echo/never"), 2u);
    EXPECT_FALSE(TicketObjectsLeft());
}

// The tear-down works through the client's own handles: a channel name that
// someone else removed meanwhile neither fails it nor leaves anything behind.
TEST_F(ClientTest, TearDownOutlastsANameRemovedByAnother) {
    auto client = MakeClient("script://silent/teardown");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    // Removing the result channel's mutex name makes the tear-down run on a handle whose name is
    // already gone.
    bip::named_mutex::remove((ticket + "_Channel_Mutex").c_str());
    LogCapture log("Client");
    client.reset();
    // rfind(..., 0) tests for the prefix, so no log line may begin with ERROR.
    for (const auto& line : log.Lines()) EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
    EXPECT_TRUE(ShmEntriesContaining(ticket).empty());
}

// A server that died while appending leaves the result channel's mutex (a
// named semaphore, which no one releases for the dead) locked for good.
TEST_F(ClientTest, ResultLockLeftByADeadPeerDoesNotHangTheTearDown) {
    TimeLimits shortened = Shortened(200, 2);
    // tearDownLockMs bounds how long the tear-down waits on the lock that the dead child holds.
    shortened.tearDownLockMs = 300;
    ScopedTimeLimits limits(shortened);
    LogCapture log("Client");
    auto client = MakeClient("script://silent/dead-holder");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    const std::string mutexName = ticket + "_Channel_Mutex";

    // The forked child locks the result mutex and exits without unlocking; try_lock then confirms
    // the lock stayed taken.
    ForkedChild holder([&] {
        bip::named_mutex(bip::open_only, mutexName.c_str()).lock();
        return int{kChildOk};  // dies holding it
    });
    ASSERT_EQ(holder.Wait(), kChildOk);
    {
        bip::named_mutex stuck(bip::open_only, mutexName.c_str());
        ASSERT_FALSE(stuck.try_lock()) << "the dead peer's lock was released";
    }

    const auto start = std::chrono::steady_clock::now();
    // GetResponse fails on the stuck lock, and the reset after it must still finish within 10
    // seconds and remove every entry of the ticket.
    EXPECT_THROW(client->GetResponse(ticket), std::exception);  // cannot take the answer either
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(ShmEntriesContaining(ticket).empty());
}
