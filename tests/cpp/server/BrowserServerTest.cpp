// browser-server as a child process, driven through the raw protocol.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/detail/managed_open_or_create_impl.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "protocol/Limits.hpp"
#include "protocol/Names.hpp"
#include "server/RawClient.hpp"
#include "support/ForkedChild.hpp"
#include "support/NamedObjects.hpp"
#include "support/ServerChild.hpp"
#include "support/ShmNames.hpp"
#include "support/TinySite.hpp"

namespace Tarv {
namespace Testing {
namespace {

using namespace std::chrono_literals;
namespace bip = boost::interprocess;

constexpr auto kAnswerLimit = 10000ms;  // generous: answers normally take milliseconds
constexpr auto kNoAnswerLimit = 300ms;  // how long "no answer" is watched for
constexpr auto kExitLimit = 15000ms;    // the server's own drain limit is 10 s

// Name of the server's ready mutex for a pid, e.g. 4242 gives "Tarv_Browser_4242_Ready". The stop
// test watches it vanish to see the server stop accepting.
std::string ReadyName(long pid) {
    return "Tarv_Browser_" + std::to_string(pid) + "_Ready";
}

bool ReadyMutexExists(long pid) {
    return NamedMutexExists(ReadyName(pid));
}

// One server child per test. The looped tests call TearDown by hand between servers, and gtest
// calls it again at the end.
class BrowserServerTest : public ::testing::Test {
protected:
    // A failed ASSERT here returns only from Start; the calling test keeps running unless it
    // checks HasFatalFailure.
    void Start(const ServerChild::Launch& launch = ServerChild::Launch()) {
        server = std::make_unique<ServerChild>(launch);
        pid = server->Pid();
        ASSERT_TRUE(ReadyMutexExists(pid)) << "the pid line came before the ready mutex";
    }

    void TearDown() override {
        // Returns at once when no server is held, so the extra call after a looped test has reset
        // it does nothing.
        if (!server) return;
        // Read before reset, since the child object that holds the log is destroyed there.
        const std::string log = server->Log();
        server.reset();  // kills and reaps a running server, removes its objects
        // Uses the pid kept in the fixture, which outlives the server object.
        EXPECT_TRUE(ServerLeftovers(pid).empty());
        if (HasFailure()) std::fprintf(stderr, "server log:\n%s\n", log.c_str());
    }

    // Stops the server with `signalNumber` and returns its wait status.
    int StopWith(int signalNumber) {
        server->Signal(signalNumber);
        // Stays -1 if the wait times out, so a caller's WIFEXITED check then fails as well.
        int status = -1;
        EXPECT_TRUE(server->WaitExit(kExitLimit, status)) << "server did not exit";
        return status;
    }

    std::unique_ptr<ServerChild> server;
    long pid = 0;
};

// All nine options go through one round trip. The echo answer lists them sorted by key as
// key=value lines, with bools as 0 or 1.
TEST_F(BrowserServerTest, EchoRoundTripCarriesAllNineOptions) {
    Start();
    Browser::RequestOptions options;
    options["snapshot"] = true;
    options["coordinate"] = false;
    options["keep"] = -1;
    options["lumo"] = false;
    options["delay"] = 3000;
    options["post"] = std::string("a=1");
    options["script"] = std::string("go();");
    options["cookie"] = std::string("k=v; x=y");
    options["disable"] = std::string("images");
    const std::string url = "script://echo/all-nine";

    // An empty optional means no answer arrived within the limit.
    const boost::optional<Answer> answer = RoundTrip(pid, url, options, kAnswerLimit);

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->url, url);
    EXPECT_EQ(answer->lastModified, "echo");
    EXPECT_EQ(answer->src,
              "cookie=k=v; x=y\ncoordinate=0\ndelay=3000\ndisable=images\nkeep=-1\nlumo=0\npost=a=1\n"
              "script=go();\nsnapshot=1\n");
    EXPECT_TRUE(answer->snapshot.empty());
    EXPECT_FALSE(answer->dead);
}

TEST_F(BrowserServerTest, HandledRequestLeavesNothingInRequestSegment) {
    Start();
    RequestQueue queue(pid);
    // Baseline taken before the push; once the request is handled, the request segment must be
    // back to it.
    const std::size_t freeAtStart = queue.FreeMemory();
    Browser::RequestOptions options;
    options["post"] = std::string(2000, 'p');  // long enough to live outside the string
    options["cookie"] = std::string("c=1");
    TicketBox ticket(pid);

    // A 314-byte URL pushed before the ticket is opened.
    queue.Push("script://echo/" + std::string(300, 'u'), ticket.Name(), options);
    ticket.Open();
    const boost::optional<Answer> answer = ticket.Take(kAnswerLimit);

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->src, "cookie=c=1\npost=" + std::string(2000, 'p') + "\n");
    // The server must remove the option map named after the ticket once it has handled the
    // request.
    EXPECT_FALSE(queue.HasOptionMap(ticket.Name()));
    EXPECT_EQ(queue.FreeMemory(), freeAtStart);
}

// Expected answer for one script URL; a dead answer must carry an empty url.
struct ScriptCase {
    const char* url;
    bool dead;
    const char* lastModified;
    std::string src;
};

// A request's options are decoded as the server takes it, by the rules of
// its engine: a value the engine cannot use refuses the request before the
// engine sees it (the site is never asked); options the engine ignores are
// served whatever they say.
TEST_F(BrowserServerTest, OptionsTheEngineCannotUseAreRefusedBeforeAnythingIsSent) {
    // Answers each path with "<p>path</p>" and counts the requests it receives.
    TinySite site([](const std::string& path) { return "<p>" + path + "</p>"; });
    Start(ServerChild::WithArgs({"--engine", "fetch", "--workers", "1"}));
    // Builds a RequestOptions from pairs; a later pair with the same key overwrites the earlier
    // one.
    const auto options = [](std::vector<std::pair<const char*, boost::any>> given) {
        Browser::RequestOptions map;
        for (auto& option : given) map[option.first] = option.second;
        return map;
    };
    const struct {
        Browser::RequestOptions options;
        const char* named;
    } refused[] = {
        {options({{"keep", -1}}), "bad option keep: -1 is negative"},
        {options({{"delay", -5}}), "bad option delay: -5 is negative"},
        {options({{"method", std::string("BREW")}}), "bad option method: \"BREW\" is not one of"},
        {options({{"headers", std::string("no colon")}}), "bad option headers: "},
        {options({{"cookie", std::string("k=v\r\nX-Injected: 1")}}), "bad option cookie: "},
        {options({{"post", std::string("a=1")}, {"method", std::string("GET")}}), "bad option post: a body with GET"},
    };
    // Every refused case must come back dead with reason "bad-option", from the fetch engine.
    // rfind(named, 0) == 0 tests that the message begins with the expected text.
    for (const auto& c : refused) {
        const boost::optional<Answer> answer = RoundTrip(pid, site.Url("/never"), c.options, kAnswerLimit);
        ASSERT_TRUE(answer) << c.named;
        EXPECT_TRUE(answer->dead) << c.named;
        EXPECT_EQ(answer->details.reason, "bad-option") << c.named;
        EXPECT_EQ(answer->details.message.rfind(c.named, 0), 0u) << answer->details.message;
        EXPECT_EQ(answer->details.engine, "fetch");
    }
    // Checked after all refusals: none may have reached the site.
    EXPECT_EQ(site.Requests(), 0) << "a refused request reached the site";

    // Options the fetch engine does not use, including a nonsense disable value and keep 5000,
    // must not stop the request.
    const boost::optional<Answer> served = RoundTrip(pid, site.Url("/served"),
                                                     options({{"snapshot", true},
                                                              {"coordinate", true},
                                                              {"lumo", true},
                                                              {"script", std::string("go()")},
                                                              {"disable", std::string("nonsense")},
                                                              {"keep", 5000}}),
                                                     kAnswerLimit);
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->dead) << served->details.message;
    EXPECT_EQ(served->src, "<p>/served</p>");
    // Exactly one request reached the site: this served one.
    EXPECT_EQ(site.Requests(), 1);
}

TEST_F(BrowserServerTest, ScriptUrlsChooseTheAnswer) {
    Start();
    const std::vector<ScriptCase> cases = {
        {"script://dead", true, "DEAD", ""},
        {"script://dead/extra", true, "DEAD", ""},
        {"script://no-such-script", true, "DEAD", ""},
        {"script://snapshot/6000000", true, "DEAD", ""},  // larger than the ticket segment
        {"script://snapshot/5033000", true, "DEAD", ""},  // just short of it: no room left
        {"script://delay/30/worker-3", false, "delay", "delayed"},
        {"script://size/4096", false, "size", std::string(4096, 'x')},
        {"script://size/0", false, "size", ""},
        {"script://lastmodified/dead", false, "dead", "lastmodified"},
        {"script://lastmodified/DEAD ", false, "DEAD ", "lastmodified"},
        {"script://lastmodified/DEADLINE/x", false, "DEADLINE", "lastmodified"},
        // A page's own Last-Modified of exactly the dead mark: still a page.
        {"script://lastmodified/DEAD", false, "", "lastmodified"},
    };
    // Dead answers are expected to have an empty url; the others must echo the request URL.
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.url);
        const boost::optional<Answer> answer = RoundTrip(pid, c.url, Browser::RequestOptions(), kAnswerLimit);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->dead, c.dead);
        EXPECT_EQ(answer->lastModified, c.lastModified);
        EXPECT_EQ(answer->src, c.src);
        EXPECT_EQ(answer->url, c.dead ? std::string() : std::string(c.url));
        EXPECT_TRUE(answer->snapshot.empty());
    }
    // Each log line comes from one group of cases above: an unknown script, a snapshot too large,
    // and a Last-Modified of exactly the dead mark.
    EXPECT_TRUE(server->WaitForLog("unknown script", 1000ms));
    EXPECT_TRUE(server->WaitForLog("does not fit", 1000ms));
    EXPECT_TRUE(server->WaitForLog("would read as a dead result; sent empty", 1000ms));
}

TEST_F(BrowserServerTest, MillionByteSnapshotArrivesIntact) {
    Start();
    const boost::optional<Answer> answer =
        RoundTrip(pid, "script://snapshot/1000000", Browser::RequestOptions(), kAnswerLimit);

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->src, "snapshot");
    ASSERT_EQ(answer->snapshot.size(), 1000000u);
    // Byte i must equal i mod 251; e.g. byte 252 must be 1.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < answer->snapshot.size(); ++i)
        if (static_cast<unsigned char>(answer->snapshot[i]) != i % 251) ++wrong;
    EXPECT_EQ(wrong, 0u);
    // Byte 251 is 0 by that pattern, so a NUL inside the snapshot must survive.
    EXPECT_EQ(answer->snapshot[251], '\0');
}

TEST_F(BrowserServerTest, EmbeddedNulSurvivesInServerRecord) {
    Start();
    const boost::optional<Answer> answer = RoundTrip(pid, "script://nul", Browser::RequestOptions(), kAnswerLimit);

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->url, std::string("script://nul\0tail", 17));
    EXPECT_EQ(answer->src, std::string("before\0after", 12));
}

TEST_F(BrowserServerTest, TicketCreatedLateIsStillAnswered) {
    Start();
    RequestQueue queue(pid);
    TicketBox ticket(pid);

    queue.Push("script://echo/late", ticket.Name());
    // The ticket does not exist for 300 ms after the push; the server must wait for it rather than
    // drop the request.
    std::this_thread::sleep_for(300ms);
    ticket.Open();
    const boost::optional<Answer> answer = ticket.Take(kAnswerLimit);

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->url, "script://echo/late");
}

TEST_F(BrowserServerTest, TicketThatNeverAppearsIsDroppedAndServerKeepsServing) {
    // Two workers, so one can be held by the orphan while the other keeps serving.
    Start(ServerChild::WithArgs({"--engine", "script", "--workers", "2"}));
    RequestQueue queue(pid);
    TicketBox never(pid);  // named, never opened
    queue.Push("script://echo/orphan", never.Name());

    // The other worker serves meanwhile; once the orphan is dropped, both do.
    const boost::optional<Answer> meanwhile =
        RoundTrip(pid, "script://echo/meanwhile", Browser::RequestOptions(), kAnswerLimit);
    ASSERT_TRUE(meanwhile);
    // Waits up to 10 s for the server to give up on the ticket; the log line must also name the
    // ticket.
    ASSERT_TRUE(server->WaitForLog("ticket did not appear", 10000ms));
    EXPECT_NE(server->Log().find(never.Name()), std::string::npos);
    for (const char* url : {"script://echo/after-1", "script://echo/after-2"}) {
        const boost::optional<Answer> after = RoundTrip(pid, url, Browser::RequestOptions(), kAnswerLimit);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->url, url);
    }
}

// A ticket segment whose creator died between creating and initialising it:
// opening it open-only would wait for good.
TEST_F(BrowserServerTest, HalfMadeTicketIsDroppedWithoutHangingAWorker) {
    Start(ServerChild::WithArgs({"--engine", "script", "--workers", "1"}));
    RequestQueue queue(pid);
    TicketBox halfMade(pid);  // named; planted below, never initialised
    {
        // Created and sized but never initialised as a managed segment. The handle closes at the
        // end of the block, but the name stays until removed below.
        bip::shared_memory_object planted(bip::create_only, halfMade.Name().c_str(), bip::read_write);
        planted.truncate(static_cast<bip::offset_t>(Browser::Protocol::kTicketSegmentSize));
    }
    queue.Push("script://echo/half-made", halfMade.Name());
    ASSERT_TRUE(server->WaitForLog("not initialised", 10000ms)) << server->Log();
    // The only worker is free again.
    const boost::optional<Answer> after =
        RoundTrip(pid, "script://echo/after-half-made", Browser::RequestOptions(), kAnswerLimit);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->url, "script://echo/after-half-made");
    // The test planted this object, so it removes it.
    bip::shared_memory_object::remove(halfMade.Name().c_str());
}

// The mode of each of the server's named objects, as /dev/shm shows them.
std::vector<unsigned> ServerObjectModes(long pid) {
    // Entries that vanish between listing and stat are skipped; 0777 keeps only the permission
    // bits.
    std::vector<unsigned> modes;
    for (const std::string& name : ShmEntriesContaining("Tarv_Browser_" + std::to_string(pid) + "_")) {
        struct stat info;
        if (stat(("/dev/shm/" + name).c_str(), &info) == 0) modes.push_back(info.st_mode & 0777);
    }
    return modes;
}

TEST_F(BrowserServerTest, NamedObjectsAreOwnerOnlyUnlessGroupAccessIsAsked) {
    // Two runs: the default must give 0600 on every object, --group-access 0660.
    for (const auto& [args, mode] : std::vector<std::pair<std::vector<std::string>, unsigned>>{
             {{"--engine", "script"}, 0600u}, {{"--engine", "script", "--group-access"}, 0660u}}) {
        Start(ServerChild::WithArgs(args));
        const std::vector<unsigned> modes = ServerObjectModes(pid);
        EXPECT_EQ(modes.size(), 5u) << "ready mutex, request segment, its mutex and condition, worker board";
        for (unsigned m : modes) EXPECT_EQ(m, mode);
        // Stops the server and checks its leftovers before the next run starts another.
        TearDown();
        server.reset();
    }
}

TEST_F(BrowserServerTest, ManyRequestsQueuedAtOnceAreAllAnswered) {
    Start(ServerChild::WithArgs({"--engine", "script", "--workers", "4"}));
    RequestQueue queue(pid);
    // 60 requests of 20 ms each across 4 workers.
    constexpr int kRequests = 60;
    std::vector<std::unique_ptr<TicketBox>> tickets;
    std::vector<std::pair<std::string, std::string>> requests;
    // Every ticket is opened before the push, so the server never has to wait for one.
    for (int i = 0; i < kRequests; ++i) {
        tickets.push_back(std::make_unique<TicketBox>(pid));
        tickets.back()->Open();
        requests.emplace_back("script://delay/20/" + std::to_string(i), tickets.back()->Name());
    }

    queue.PushAll(requests);  // one lock hold, one wake-up for all of them

    // Taken in push order; each answer must name its own request's URL.
    for (int i = 0; i < kRequests; ++i) {
        const boost::optional<Answer> answer = tickets[i]->Take(kAnswerLimit);
        ASSERT_TRUE(answer) << "request " << i << " was not answered";
        EXPECT_EQ(answer->url, requests[i].first);
    }
}

TEST_F(BrowserServerTest, SilentRequestDoesNotBlockTheWorker) {
    Start(ServerChild::WithArgs({"--engine", "script", "--workers", "1"}));
    RequestQueue queue(pid);
    TicketBox silent(pid);
    silent.Open();
    // The silent script never answers this ticket; the only worker must still move on to the next
    // request.
    queue.Push("script://silent", silent.Name());

    const boost::optional<Answer> next = RoundTrip(pid, "script://echo/next", Browser::RequestOptions(), kAnswerLimit);

    ASSERT_TRUE(next);
    EXPECT_EQ(next->url, "script://echo/next");
    // Still no answer after 300 ms, after the next request was already served.
    EXPECT_FALSE(silent.Take(kNoAnswerLimit));
}

TEST_F(BrowserServerTest, EngineTimeOutBecomesDeadResult) {
    // A 200 ms engine limit against a 5000 ms script delay.
    Start(ServerChild::WithArgs({"--engine", "script", "--workers", "1", "--engine-timeout", "200"}));
    const boost::optional<Answer> answer =
        RoundTrip(pid, "script://delay/5000", Browser::RequestOptions(), kAnswerLimit);

    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->dead);
    EXPECT_TRUE(server->WaitForLog("engine time-out", 1000ms));
}

TEST_F(BrowserServerTest, StopSignalFinishesRequestInFlightThenRemovesEverything) {
    // Both stop signals, each with a fresh server.
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        Start(ServerChild::WithArgs({"--engine", "script", "--workers", "1"}));
        {
            RequestQueue queue(pid);
            TicketBox ticket(pid);
            ticket.Open();
            queue.Push("script://delay/1000", ticket.Name());
            // The request must be taken before the signal, so it is in flight when the stop
            // begins.
            ASSERT_TRUE(queue.WaitTaken(ticket.Name(), kAnswerLimit));

            server->Signal(signalNumber);
            // The ready mutex must vanish within 900 ms, while the 1000 ms request still runs;
            // polled every 2 ms.
            const auto deadline = std::chrono::steady_clock::now() + 900ms;
            while (ReadyMutexExists(pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            EXPECT_FALSE(ReadyMutexExists(pid)) << "still accepting while finishing";
            const boost::optional<Answer> answer = ticket.Take(kAnswerLimit);
            ASSERT_TRUE(answer) << "request in flight was not finished";
            // The in-flight request ends with its normal answer.
            EXPECT_EQ(answer->src, "delayed");
        }
        // The queue and ticket handles were closed with the block above before the wait for exit.
        int status = -1;
        ASSERT_TRUE(server->WaitExit(kExitLimit, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(server->Leftovers().empty());
        TearDown();
    }
}

TEST_F(BrowserServerTest, RequestWaitingInTheServerAtStopIsRefusedAndDoesNotBlockExit) {
    Start(ServerChild::WithArgs({"--engine", "script", "--workers", "1"}));
    RequestQueue queue(pid);
    TicketBox busy(pid);
    TicketBox waiting(pid);
    busy.Open();
    waiting.Open();
    // A 300 ms delay occupies the single worker's engine slot.
    queue.Push("script://delay/300", busy.Name());
    ASSERT_TRUE(queue.WaitTaken(busy.Name(), kAnswerLimit));
    // Taken, but the one slot of the engine is busy: it waits in the server.
    queue.Push("script://echo/queued", waiting.Name());
    ASSERT_TRUE(queue.WaitTaken(waiting.Name(), kAnswerLimit));

    const int status = StopWith(SIGTERM);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The server has already exited, so both answers must already be in their tickets; 300 ms is
    // enough to read them.
    const boost::optional<Answer> finished = busy.Take(kNoAnswerLimit);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->dead);
    const boost::optional<Answer> refused = waiting.Take(kNoAnswerLimit);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->dead) << "answered at once, not left to the client's long wait";
    // No object with the server's name prefix may remain.
    EXPECT_TRUE(ShmEntriesContaining("Tarv_Browser_" + std::to_string(pid) + "_").empty());
}

TEST_F(BrowserServerTest, RequestStillBusyAtTheDrainLimitDoesNotHoldExit) {
    Start(ServerChild::WithArgs({"--engine", "script", "--workers", "1"}));
    RequestQueue queue(pid);
    TicketBox ticket(pid);
    ticket.Open();
    // A 40000 ms delay outlasts the server's 10 s drain limit, so the exit must not wait for it.
    queue.Push("script://delay/40000", ticket.Name());
    ASSERT_TRUE(queue.WaitTaken(ticket.Name(), kAnswerLimit));

    const int status = StopWith(SIGTERM);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The log must report giving up at the drain limit.
    EXPECT_NE(server->Log().find("requests still in flight after 10000 ms"), std::string::npos);
    EXPECT_TRUE(ShmEntriesContaining("Tarv_Browser_" + std::to_string(pid) + "_").empty());
}

// The two locks of the request channel that a client takes: the channel's
// mutex (a named semaphore) and the lock inside the condition that every
// notify and wait takes (a process-shared pthread mutex at the start of the
// condition's segment, after Boost's header). Neither is robust: a process
// that dies holding one leaves it held for good.
TEST_F(BrowserServerTest, StopEndsThoughAKilledClientLeftARequestChannelLockHeld) {
    // Each held lock is tried against a fresh server.
    for (SharedLock which : {SharedLock::ChannelMutex, SharedLock::ConditionInside}) {
        SCOPED_TRACE(Describe(which));
        Start(ServerChild::WithArgs({"--engine", "script", "--workers", "2"}));
        // One full round trip first, so the channel has been used before the client dies.
        ASSERT_TRUE(RoundTrip(pid, "script://echo/before", Browser::RequestOptions(), kAnswerLimit));
        ClientDiesHolding(pid, which);
        std::this_thread::sleep_for(500ms);  // the idle workers' waits run into the held lock

        const int status = StopWith(SIGTERM);

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        // The server must log its normal stop even with a lock held for good.
        EXPECT_NE(server->Log().find("stopped; removed"), std::string::npos);
        EXPECT_TRUE(server->Leftovers().empty());
        TearDown();
        server.reset();
    }
}

// The launch plants objects under the server's names before it starts; the server must replace
// them and serve.
TEST_F(BrowserServerTest, StartReplacesStaleObjectsOfItsNames) {
    ServerChild::Launch launch;
    launch.plantStaleObjects = true;
    Start(launch);

    const boost::optional<Answer> answer =
        RoundTrip(pid, "script://echo/fresh", Browser::RequestOptions(), kAnswerLimit);

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->url, "script://echo/fresh");
    // The exit code must be 0 after SIGTERM.
    EXPECT_EQ(WEXITSTATUS(StopWith(SIGTERM)), 0);
}

TEST(BrowserServerCommandLine, HelpExitsZeroAndListsEveryFlag) {
    std::string output;
    // Run to the end within 10 s; the output must name each of the ten flags.
    const int status = RunServerToEnd({"--help"}, 10000ms, output);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (const char* flag : {"--engine", "--workers", "--segment-size", "--engine-timeout", "--log-level",
                             "--group-access", "--render-restart-pages", "--render-restart-memory", "--reap", "--help"})
        EXPECT_NE(output.find(flag), std::string::npos) << flag << " missing from:\n" << output;
}

TEST(BrowserServerCommandLine, BadCommandLineIsRefused) {
    // Each set of arguments must end with exit code 2 and print nothing to the captured output; an
    // empty argument list is refused too.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--engine", "no-such-engine"},
        {"--engine", "script", "--workers", "0"},
        // Negative counts would wrap around to huge unsigned ones.
        {"--engine", "script", "--workers", "-1"},
        {"--engine", "script", "--workers", "100000"},
        {"--engine", "script", "--segment-size", "100"},
        {"--engine", "script", "--segment-size", "-1"},
        {"--engine", "render", "--render-restart-pages", "-1"},
        {"--engine", "render", "--render-restart-memory", "-1"},
        {"--engine", "render", "--render-restart-memory", "9223372036854775807"},
        {"--engine", "script", "--log-level", "LOUD"},
        {"--engine", "script", "--no-such-flag"},
    };
    for (const std::vector<std::string>& args : bad) {
        std::string output;
        const int status = RunServerToEnd(args, 10000ms, output);
        // The failure message shows the last two arguments, or "no args".
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
            << "status " << status << " for "
            << (args.size() > 1 ? args[args.size() - 2] + " " + args.back() : "no args");
        EXPECT_TRUE(output.empty()) << "printed: " << output;
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Tarv
