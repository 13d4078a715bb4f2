// browser-server as a supervisor and its worker, driven through the raw
// protocol: a worker that dies is replaced and its requests answered dead, a
// lock a dead client left held is recovered from by making the objects anew,
// a worker is replaced under load without losing a request, and the worker
// does not outlive its supervisor.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "interprocess/ProcFs.hpp"
#include "server/RawClient.hpp"
#include "support/NamedObjects.hpp"
#include "support/ServerChild.hpp"

namespace Tarv {
namespace Testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kAnswerLimit = 10000ms;
constexpr auto kExitLimit = 30000ms;
constexpr int kWedgeLimitSeconds = 2;
// A push caught in a wedge is served within the wedge limit plus 5 s; as a
// liveness bound on a loaded machine, three times that.
constexpr auto kRecoveryBound = std::chrono::seconds(3 * (kWedgeLimitSeconds + 5));

std::string ReadyName(long pid) {
    return "Tarv_Browser_" + std::to_string(pid) + "_Ready";
}

// Which object backs the ready mutex now: its inode and change time.
std::pair<ino_t, long long> ReadyIdentity(long pid) {
    struct stat info {};
    if (::stat(("/dev/shm/sem." + ReadyName(pid)).c_str(), &info) != 0) return {0, 0};
    return {info.st_ino, static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec};
}

// The process ids of the workers the supervisor's log says it started.
std::vector<long> WorkersStarted(const std::string& log) {
    std::vector<long> pids;
    static const std::regex started("worker ([0-9]+) started");
    for (auto match = std::sregex_iterator(log.begin(), log.end(), started); match != std::sregex_iterator(); ++match)
        pids.push_back(std::stol((*match)[1]));
    return pids;
}

// Running and not a zombie.
bool ProcessLives(long pid) {
    const std::optional<Interprocess::ProcessStat> stat = Interprocess::ReadProcessStat(pid);
    return stat && stat->state != 'Z';
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto giveUp = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() >= giveUp) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A round trip that tolerates a server between its old objects and new ones
// (a push then fails or times out); tried again until `limit`. The time the
// first answer took, or nothing.
boost::optional<std::chrono::milliseconds> ServedWithin(long pid, const std::string& url,
                                                        std::chrono::milliseconds limit) {
    const auto begin = SteadyClock::now();
    while (SteadyClock::now() - begin < limit) {
        try {
            const boost::optional<Answer> answer = RoundTrip(pid, url, Browser::RequestOptions(), 2000ms);
            if (answer && !answer->dead && answer->url == url)
                return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begin);
        } catch (const std::exception&) {
            // a lock held, or objects being made anew
        }
        std::this_thread::sleep_for(50ms);
    }
    return boost::none;
}

class SupervisorTest : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args) {
        server = std::make_unique<ServerChild>(ServerChild::WithArgs(std::move(args)));
        pid = server->Pid();
    }

    void TearDown() override {
        if (!server) return;
        const std::string log = server->Log();
        const std::vector<long> workers = WorkersStarted(log);
        server.reset();
        EXPECT_TRUE(ServerLeftovers(pid).empty());
        for (long worker : workers)
            EXPECT_TRUE(WaitUntil([&] { return !ProcessLives(worker); }, 5000ms)) << "worker " << worker << " lives";
        if (HasFailure()) std::fprintf(stderr, "server log:\n%s\n", log.c_str());
    }

    std::unique_ptr<ServerChild> server;
    long pid = 0;
};

TEST_F(SupervisorTest, SupervisorAndOneWorkerServeUnderTheSupervisorsNames) {
    Start({"--engine", "script", "--workers", "2"});

    const boost::optional<Answer> answer =
        RoundTrip(pid, "script://echo/first", Browser::RequestOptions(), kAnswerLimit);

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->url, "script://echo/first");
    const std::vector<long> workers = WorkersStarted(server->Log());
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_NE(workers[0], pid);
    EXPECT_TRUE(ProcessLives(workers[0]));
    EXPECT_TRUE(NamedMutexExists(ReadyName(pid)));
    int status = server->Stop(SIGTERM, kExitLimit);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessLives(workers[0]); }, 5000ms));
}

TEST_F(SupervisorTest, WorkerCrashAnswersItsRequestsDeadAndANewWorkerServes) {
    Start({"--engine", "script", "--workers", "4"});
    RequestQueue queue(pid);
    std::vector<std::unique_ptr<TicketBox>> held;
    for (const char* url : {"script://delay/30000/a", "script://delay/30000/b", "script://crash"}) {
        held.push_back(std::make_unique<TicketBox>(pid));
        queue.Push(url, held.back()->Name());
        held.back()->Open();
    }

    // Every request the worker held is answered, dead, long before the delays.
    for (auto& ticket : held) {
        const boost::optional<Answer> answer = ticket->Take(kAnswerLimit);
        ASSERT_TRUE(answer) << ticket->Name();
        EXPECT_TRUE(answer->dead) << ticket->Name();
    }
    ASSERT_TRUE(server->WaitForLog("requests it held dead", kAnswerLimit));
    const boost::optional<std::chrono::milliseconds> next = ServedWithin(pid, "script://echo/after", kAnswerLimit);
    EXPECT_TRUE(next);
    EXPECT_EQ(WorkersStarted(server->Log()).size(), 2u);
    EXPECT_TRUE(server->Running());
    EXPECT_TRUE(NamedMutexExists(ReadyName(pid)));
    EXPECT_EQ(server->Stop(SIGTERM, kExitLimit), 0);
}

TEST_F(SupervisorTest, LockADeadClientHeldIsRecoveredFromByMakingTheObjectsAnew) {
    for (SharedLock which : {SharedLock::ChannelMutex, SharedLock::ConditionInside, SharedLock::SegmentAllocator,
                             SharedLock::SegmentIndex}) {
        SCOPED_TRACE(Describe(which));
        Start({"--engine", "script", "--workers", "2", "--wedge-limit", std::to_string(kWedgeLimitSeconds)});
        ASSERT_TRUE(RoundTrip(pid, "script://echo/before", Browser::RequestOptions(), kAnswerLimit));
        const auto readyBefore = ReadyIdentity(pid);

        ClientDiesHolding(pid, which);
        const boost::optional<std::chrono::milliseconds> recovered =
            ServedWithin(pid, "script://echo/after", kRecoveryBound);

        ASSERT_TRUE(recovered) << "not served again within " << kRecoveryBound.count() << " s";
        std::fprintf(stderr, "[ recovery ] %s: served again after %lld ms\n", Describe(which),
                     static_cast<long long>(recovered->count()));
        const std::string log = server->Log();
        EXPECT_NE(log.find("wedge:"), std::string::npos);
        EXPECT_NE(log.find("objects rebuilt"), std::string::npos);
        EXPECT_NE(ReadyIdentity(pid), readyBefore) << "the ready mutex was not made anew";
        EXPECT_EQ(server->Stop(SIGTERM, kExitLimit), 0);
        TearDown();
        server.reset();
    }
}

// Round trips on `threads` threads until `stop`; every ticket's answers are
// counted.
struct Load {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> dead{0};
    std::atomic<int> lost{0};
    std::atomic<int> twice{0};
    std::vector<std::thread> threads;

    Load(long pid, int count) {
        for (int t = 0; t < count; ++t)
            threads.emplace_back([this, pid, t] {
                for (int n = 0; !stop; ++n) {
                    const std::string url = "script://delay/30/" + std::to_string(t) + "-" + std::to_string(n);
                    RequestQueue queue(pid);
                    TicketBox ticket(pid);
                    queue.Push(url, ticket.Name());
                    ticket.Open();
                    const boost::optional<Answer> answer = ticket.Take(20000ms);
                    if (!answer)
                        ++lost;
                    else if (answer->dead)
                        ++dead;
                    else
                        ++answered;
                    if (ticket.Take(5ms)) ++twice;
                }
            });
    }
    void Finish() {
        stop = true;
        for (std::thread& thread : threads) thread.join();
    }
};

TEST_F(SupervisorTest, WorkerReplacedOnHangupOrAboveItsMemoryLimitLosesNoRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool hangups;
    };
    // --max-rss 1: every worker is above it, so the workers keep being replaced.
    for (const Case& c : {Case{"SIGHUP", {}, true}, Case{"--max-rss", {"--max-rss", "1"}, false}}) {
        SCOPED_TRACE(c.name);
        // Two in flight, four clients: requests also wait in line in the
        // worker when it is told to retire.
        std::vector<std::string> args{"--engine", "script", "--workers", "2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Start(args);
        Load load(pid, 4);
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(1500ms);
            if (c.hangups) server->Signal(SIGHUP);
        }
        ASSERT_TRUE(server->WaitForLog("retires", kAnswerLimit));
        std::this_thread::sleep_for(1500ms);
        load.Finish();

        EXPECT_GT(load.answered.load(), 0);
        EXPECT_EQ(load.dead.load(), 0);
        EXPECT_EQ(load.lost.load(), 0);
        EXPECT_EQ(load.twice.load(), 0);
        EXPECT_GE(WorkersStarted(server->Log()).size(), 2u);
        EXPECT_EQ(server->Stop(SIGTERM, kExitLimit), 0);
        TearDown();
        server.reset();
    }
}

TEST_F(SupervisorTest, WorkerEndsWithItsSupervisor) {
    Start({"--engine", "script", "--workers", "2"});
    ASSERT_TRUE(RoundTrip(pid, "script://echo/before", Browser::RequestOptions(), kAnswerLimit));
    const std::vector<long> workers = WorkersStarted(server->Log());
    ASSERT_EQ(workers.size(), 1u);

    server->Kill();

    EXPECT_TRUE(WaitUntil([&] { return !ProcessLives(workers[0]); }, 5000ms));
    server->RemoveLeftovers();
}

TEST_F(SupervisorTest, StatusSignalWritesOneStatusLine) {
    Start({"--engine", "script", "--workers", "2"});
    server->Signal(SIGUSR1);
    EXPECT_TRUE(
        server->WaitForLog("status: 1 workers started, 0 wedges rebuilt, 0 requests answered dead, up ", kAnswerLimit));
    EXPECT_EQ(server->Stop(SIGTERM, kExitLimit), 0);
}

}  // namespace
}  // namespace Testing
}  // namespace Tarv
