// The admission gate: bound, waits and their deadlines, the per-thread
// registry, its records, and the containment of client tear-down errors.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/barrier.hpp>
#include <boost/thread/thread.hpp>

#include "browser/TimeOutException.hpp"
#include "gate/Blocker.hpp"
#include "support/LogCapture.hpp"

namespace {

using Tarv::Browser::Blocker;
using Tarv::Browser::TimeOutException;
using Tarv::Testing::LogCapture;
using Tarv::Testing::LogRecord;

log4cplus::Initializer log4cplusInitializer;

using Handle = boost::shared_ptr<std::string>;
using Gate = Blocker<Handle>;

constexpr int kShortMs = 50;
const std::chrono::milliseconds kPatience(5000);  // upper bound on waits that must succeed

Handle MakeHandle(const std::string& name) {
    return boost::make_shared<std::string>(name);
}

// Runs `body` on a thread of the threading library and waits for it.
template <typename Body>
void OnOtherThread(Body body) {
    boost::thread thread(body);
    thread.join();
}

// Runs `body` on a thread of the threading library; true when it raised E.
template <typename E, typename Body>
bool RaisesOnOtherThread(Body body) {
    bool raised = false;
    OnOtherThread([&] {
        try {
            body();
        } catch (const E&) {
            raised = true;
        }
    });
    return raised;
}

// Joins a thread that must finish soon; a thread still blocked fails the test
// (and is detached so the failure is reported rather than hanging).
void JoinSoon(boost::thread& thread) {
    if (!thread.timed_join(boost::posix_time::milliseconds(kPatience.count()))) {
        ADD_FAILURE() << "thread still blocked in the gate";
        thread.detach();
    }
}

// Waits until `count` "blocked" records show that a thread waits in the gate
// (the record is written under the gate's lock, which a waiter gives up only
// inside its wait).
bool WaitUntilBlocked(const LogCapture& records, std::size_t count) {
    return records.WaitFor("Blocker::Add => Block", count, kPatience);
}

// A client handle whose release can fail: copies share one client, and the
// last copy to go releases it, raising the configured error.
class ProbeHandle {
public:
    enum class Failure { None, Standard, Other };

    ProbeHandle() = default;
    ProbeHandle(Failure failure, std::shared_ptr<std::atomic<int>> releases)
        : state(std::make_shared<State>(State{failure, std::move(releases)})) {}
    ProbeHandle(const ProbeHandle&) = default;
    ProbeHandle(ProbeHandle&&) noexcept = default;
    ProbeHandle& operator=(const ProbeHandle&) = default;
    ProbeHandle& operator=(ProbeHandle&&) noexcept = default;

    ~ProbeHandle() noexcept(false) {
        if (!state || state.use_count() != 1) return;
        const State last = *state;
        state.reset();
        ++*last.releases;
        if (last.failure == Failure::Standard) throw std::runtime_error("tear-down failed");
        if (last.failure == Failure::Other) throw 42;
    }

private:
    struct State {
        Failure failure;
        std::shared_ptr<std::atomic<int>> releases;
    };
    std::shared_ptr<State> state;
};

using ProbeGate = Blocker<ProbeHandle>;

struct TearDownCase {
    const char* what;
    ProbeHandle::Failure failure;
    std::size_t errorRecords;  // ERROR records its release writes
};
const TearDownCase kTearDownCases[] = {
    {"a release that succeeds", ProbeHandle::Failure::None, 0},
    {"a release that raises a standard error", ProbeHandle::Failure::Standard, 1},
    {"a release that raises something else", ProbeHandle::Failure::Other, 1},
};

std::size_t ErrorRecordCount(const std::vector<LogRecord>& records) {
    std::size_t errors = 0;
    for (const LogRecord& record : records) errors += record.level == log4cplus::ERROR_LOG_LEVEL ? 1 : 0;
    return errors;
}

class BlockerTest : public ::testing::Test {
protected:
    LogCapture records{"Blocker"};
};

// --- the gate's records and error texts, each scenario once -------------------

struct TraceCase {
    const char* scenario;
    // Builds a gate of its own and drives it; what it raises ends it.
    std::function<void(const LogCapture&)> run;
    // Every record of the logger "Blocker" the scenario writes, in order.
    std::vector<std::pair<log4cplus::LogLevel, std::string>> records;
    // what() of the error the scenario ends with; empty: none.
    std::string raised;
};

constexpr log4cplus::LogLevel kDebug = log4cplus::DEBUG_LOG_LEVEL;
constexpr log4cplus::LogLevel kError = log4cplus::ERROR_LOG_LEVEL;

const TraceCase kTraceCases[] = {
    {"two threads admitted and released under a bound of 3",
     [](const LogCapture&) {
         Gate gate(3);
         gate.Add(MakeHandle("main"), kShortMs);
         OnOtherThread([&] {
             gate.Add(MakeHandle("other"), kShortMs);
             gate.Remove();
         });
         gate.Remove();
     },
     {{kDebug, "Blocker => UPBOUND: 3"},
      {kDebug, "Blocker::Add"},
      {kDebug, "Blocker::Add: size() => 1"},
      {kDebug, "Blocker::Add"},
      {kDebug, "Blocker::Add: size() => 2"},
      {kDebug, "Blocker::Remove"},
      {kDebug, "Blocker::Remove: OK"},
      {kDebug, "Blocker::Remove: size() => 1"},
      {kDebug, "Blocker::Remove"},
      {kDebug, "Blocker::Remove: OK"},
      {kDebug, "Blocker::Remove: size() => 0"}},
     ""},
    {"Add to a full gate runs out of time",
     [](const LogCapture&) {
         Gate gate(0);
         gate.Add(MakeHandle("main"), kShortMs);
     },
     {{kDebug, "Blocker => UPBOUND: 0"}, {kDebug, "Blocker::Add => Block"}, {kDebug, "Blocker::Add => TIMEOUT"}},
     "TIMEOUT"},
    {"Remove from a thread without an entry wakes a waiter, which blocks anew",
     [](const LogCapture& records) {
         Gate gate(1);
         gate.Add(MakeHandle("main"), kShortMs);
         boost::thread waiter([&] {
             gate.Add(MakeHandle("waiter"), 0);
             gate.Remove();
         });
         ASSERT_TRUE(WaitUntilBlocked(records, 1));
         OnOtherThread([&] { gate.Remove(); });
         ASSERT_TRUE(WaitUntilBlocked(records, 2));
         gate.Remove();
         JoinSoon(waiter);
     },
     {{kDebug, "Blocker => UPBOUND: 1"},
      {kDebug, "Blocker::Add"},
      {kDebug, "Blocker::Add: size() => 1"},
      {kDebug, "Blocker::Add => Block"},
      {kDebug, "Blocker::Remove"},
      {kDebug, "Blocker::Remove: NOT IN BLOCKER? "},
      {kDebug, "Blocker::Remove: size() => 1"},
      {kDebug, "Blocker::Add => Block"},
      // The gate's own entry goes; the woken waiter gets in and leaves.
      {kDebug, "Blocker::Remove"},
      {kDebug, "Blocker::Remove: OK"},
      {kDebug, "Blocker::Remove: size() => 0"},
      {kDebug, "Blocker::Add"},
      {kDebug, "Blocker::Add: size() => 1"},
      {kDebug, "Blocker::Remove"},
      {kDebug, "Blocker::Remove: OK"},
      {kDebug, "Blocker::Remove: size() => 0"}},
     ""},
    {"second Add from an admitted thread",
     [](const LogCapture&) {
         Gate gate(2);
         gate.Add(MakeHandle("first"), kShortMs);
         gate.Add(MakeHandle("second"), kShortMs);
     },
     {{kDebug, "Blocker => UPBOUND: 2"},
      {kDebug, "Blocker::Add"},
      {kDebug, "Blocker::Add: size() => 1"},
      {kDebug, "Blocker::Add"}},
     "This thread has been added into blocker."},
    {"Get on a thread never added",
     [](const LogCapture&) {
         Gate gate(2);
         OnOtherThread([&] { gate.Add(MakeHandle("other"), kShortMs); });
         gate.Get();
     },
     {{kDebug, "Blocker => UPBOUND: 2"}, {kDebug, "Blocker::Add"}, {kDebug, "Blocker::Add: size() => 1"}},
     "This thread have not added into blocker yet."},
    {"a client whose release raises a standard error",
     [](const LogCapture&) {
         ProbeGate gate(2);
         gate.Add(ProbeHandle(ProbeHandle::Failure::Standard, std::make_shared<std::atomic<int>>(0)), kShortMs);
         gate.Remove();
     },
     {{kDebug, "Blocker => UPBOUND: 2"},
      {kDebug, "Blocker::Add"},
      {kDebug, "Blocker::Add: size() => 1"},
      {kDebug, "Blocker::Remove"},
      {kDebug, "Blocker::Remove: OK"},
      {kError, "Blocker::RemoveFromMap Exception: tear-down failed"},
      {kDebug, "Blocker::Remove: size() => 0"}},
     ""},
    {"a client whose release raises something else",
     [](const LogCapture&) {
         ProbeGate gate(2);
         gate.Add(ProbeHandle(ProbeHandle::Failure::Other, std::make_shared<std::atomic<int>>(0)), kShortMs);
         gate.Remove();
     },
     {{kDebug, "Blocker => UPBOUND: 2"},
      {kDebug, "Blocker::Add"},
      {kDebug, "Blocker::Add: size() => 1"},
      {kDebug, "Blocker::Remove"},
      {kDebug, "Blocker::Remove: OK"},
      {kError, "Blocker::RemoveFromMap EXCEPTION"},
      {kDebug, "Blocker::Remove: size() => 0"}},
     ""},
};

TEST(BlockerTrace, EachScenarioWritesItsRecordsAndRaisesItsError) {
    for (const TraceCase& c : kTraceCases) {
        SCOPED_TRACE(c.scenario);
        const LogCapture records("Blocker");
        std::string raised;
        try {
            c.run(records);
        } catch (const std::exception& error) {
            raised = error.what();
        }
        EXPECT_EQ(c.raised, raised);
        std::vector<std::pair<log4cplus::LogLevel, std::string>> written;
        for (const LogRecord& record : records.Records()) {
            written.emplace_back(record.level, record.message);
            EXPECT_EQ("Extension/browser/Kernel/Blocker", record.source) << record.message;
        }
        EXPECT_EQ(c.records, written);
    }
}

// --- admission, waits and their deadlines -------------------------------------

TEST_F(BlockerTest, ZeroBoundAdmitsNobodyAndTimesOut) {
    Gate gate(0);
    EXPECT_THROW(gate.Add(MakeHandle("a"), kShortMs), TimeOutException);
    EXPECT_TRUE(RaisesOnOtherThread<TimeOutException>([&] { gate.Add(MakeHandle("b"), kShortMs); }));
    EXPECT_THROW(gate.Get(), std::runtime_error);
}

TEST_F(BlockerTest, NegativeBoundAdmitsWithoutLimit) {
    const int bounds[] = {-1, INT32_MIN};
    for (const int bound : bounds) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        Gate gate(bound);
        // Nobody leaves: a gate with a limit would make the later threads wait
        // and run out of time.
        constexpr int kThreads = 6;
        std::atomic<int> admitted{0};
        std::vector<std::unique_ptr<boost::thread>> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.push_back(std::make_unique<boost::thread>([&] {
                gate.Add(MakeHandle("t"), kShortMs);
                ++admitted;
            }));
        for (auto& thread : threads) JoinSoon(*thread);
        EXPECT_EQ(kThreads, admitted.load());
    }
}

TEST_F(BlockerTest, FullGateBlocksWithoutLimitUntilRemoveOnAnotherThread) {
    Gate gate(1);
    const Handle mine = MakeHandle("main");
    gate.Add(mine, kShortMs);

    std::atomic<bool> admitted{false};
    Handle seenByWaiter;
    boost::thread waiter([&] {
        const Handle own = MakeHandle("waiter");
        gate.Add(own, 0);  // no limit
        admitted = true;
        seenByWaiter = gate.Get();
        EXPECT_EQ(own, seenByWaiter);
        gate.Remove();
    });
    ASSERT_TRUE(WaitUntilBlocked(records, 1));
    EXPECT_FALSE(admitted.load());
    EXPECT_EQ(mine, gate.Get());

    gate.Remove();
    JoinSoon(waiter);
    EXPECT_TRUE(admitted.load());
    ASSERT_TRUE(seenByWaiter);
    EXPECT_EQ("waiter", *seenByWaiter);
    EXPECT_THROW(gate.Get(), std::runtime_error);
}

// Raising the bound lets waiting threads in at once, without a Remove: every
// waiter is woken and looks again.
TEST_F(BlockerTest, RaiseAdmitsTheWaitersAtOnce) {
    Gate gate(1);
    gate.Add(MakeHandle("main"), kShortMs);
    constexpr int kWaiters = 3;
    std::atomic<int> admitted{0};
    std::vector<std::unique_ptr<boost::thread>> waiters;
    boost::barrier leave(kWaiters + 1);
    for (int i = 0; i < kWaiters; ++i)
        waiters.push_back(std::make_unique<boost::thread>([&] {
            gate.Add(MakeHandle("waiter"), 0);  // no limit
            ++admitted;
            leave.wait();  // each holds its entry until every one is in
            gate.Remove();
        }));
    ASSERT_TRUE(WaitUntilBlocked(records, kWaiters));
    EXPECT_EQ(0, admitted.load());

    EXPECT_EQ(1 + kWaiters, gate.Raise(1 + kWaiters));
    EXPECT_EQ(1 + kWaiters, gate.Bound());
    leave.wait();
    for (auto& waiter : waiters) JoinSoon(*waiter);
    EXPECT_EQ(kWaiters, admitted.load());
    EXPECT_EQ(1u, records.Count("Blocker::Raise => UPBOUND: 1 -> 4"));
    gate.Remove();
}

// Only a bound that admits more counts; a negative bound admits without
// limit and stays.
TEST_F(BlockerTest, RaiseNeverLowersTheBound) {
    struct Case {
        int bound, raise, inForce;
    };
    const Case cases[] = {{4, 2, 4}, {4, 4, 4}, {4, 0, 4}, {4, 9, 9}, {-1, 100, -1}, {4, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bound) + " raised to " + std::to_string(c.raise));
        Gate gate(c.bound);
        EXPECT_EQ(c.inForce, gate.Raise(c.raise));
        EXPECT_EQ(c.inForce, gate.Bound());
    }
}

TEST_F(BlockerTest, SecondAddFromRegisteredThreadFailsOnlyAfterAdmission) {
    struct Case {
        int bound;
        bool timesOut;  // the thread's own slot fills the gate
    };
    const Case cases[] = {{1, true}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.bound));
        Gate gate(c.bound);
        const Handle first = MakeHandle("first");
        gate.Add(first, kShortMs);
        if (c.timesOut) {
            EXPECT_THROW(gate.Add(MakeHandle("second"), kShortMs), TimeOutException);
        } else {
            EXPECT_THROW(gate.Add(MakeHandle("second"), kShortMs), std::runtime_error);
            // The refused Add took no slot: another thread still gets in.
            EXPECT_FALSE(RaisesOnOtherThread<TimeOutException>([&] { gate.Add(MakeHandle("other"), kShortMs); }));
        }
        EXPECT_EQ(first, gate.Get()) << "the existing entry stays unchanged";
        gate.Remove();
    }
}

TEST_F(BlockerTest, RecordsAreSkippedAboveDebug) {
    log4cplus::Logger logger = log4cplus::Logger::getInstance("Blocker");
    logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    Gate gate(1);
    gate.Add(MakeHandle("main"), kShortMs);
    gate.Remove();
    EXPECT_TRUE(records.Messages().empty());
}
TEST_F(BlockerTest, EachThreadGetsItsOwnClient) {
    Gate gate(4);
    std::vector<std::unique_ptr<boost::thread>> threads;
    std::atomic<int> matches{0};
    for (int i = 0; i < 3; ++i)
        threads.push_back(std::make_unique<boost::thread>([&gate, &matches, i] {
            const Handle own = MakeHandle("client" + std::to_string(i));
            gate.Add(own, kShortMs);
            boost::this_thread::yield();
            if (gate.Get() == own) ++matches;
        }));
    for (auto& thread : threads) JoinSoon(*thread);
    EXPECT_EQ(3, matches.load());
}

TEST_F(BlockerTest, DeadlineIsPerWait) {
    constexpr int kTimeoutMs = 400;
    Gate gate(1);
    gate.Add(MakeHandle("main"), kShortMs);

    using Clock = std::chrono::steady_clock;
    Clock::time_point started, timedOut;
    bool raised = false;
    boost::thread waiter([&] {
        started = Clock::now();
        try {
            gate.Add(MakeHandle("waiter"), kTimeoutMs);
        } catch (const TimeOutException&) {
            raised = true;
        }
        timedOut = Clock::now();
    });
    ASSERT_TRUE(WaitUntilBlocked(records, 1));
    boost::this_thread::sleep(boost::posix_time::milliseconds(kTimeoutMs * 3 / 4));

    // A Remove from a thread without an entry wakes the waiter; the gate is
    // still full, so it starts a new wait with a full period of its own.
    const Clock::time_point woken = Clock::now();
    OnOtherThread([&] { gate.Remove(); });
    JoinSoon(waiter);

    EXPECT_TRUE(raised);
    const auto sinceWake = std::chrono::duration_cast<std::chrono::milliseconds>(timedOut - woken);
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(timedOut - started);
    // Small slack for the difference between the real-time and steady clocks.
    EXPECT_GE(sinceWake.count(), kTimeoutMs - 5);
    EXPECT_GT(total.count(), kTimeoutMs * 3 / 2);
}

TEST_F(BlockerTest, CreateReturnsTheSameGateAndIgnoresLaterBounds) {
    struct ResetInstance {
        ~ResetInstance() { Gate::instance.reset(); }
    } reset;
    ASSERT_FALSE(Gate::instance);

    std::vector<Gate*> seen(4, nullptr);
    std::vector<std::unique_ptr<boost::thread>> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.push_back(std::make_unique<boost::thread>([&seen, i] { seen[i] = Gate::Create(1).get(); }));
    for (auto& thread : threads) JoinSoon(*thread);
    boost::shared_ptr<Gate>& later = Gate::Create(5);

    EXPECT_EQ(&Gate::instance, &later);
    for (Gate* gate : seen) EXPECT_EQ(later.get(), gate);
    EXPECT_EQ(1, later->Bound());

    // Still the bound of the first call: one admitted thread fills it.
    later->Add(MakeHandle("main"), kShortMs);
    EXPECT_TRUE(RaisesOnOtherThread<TimeOutException>([&] { later->Add(MakeHandle("other"), kShortMs); }));
    later->Remove();
}

TEST_F(BlockerTest, TearDownErrorBecomesErrorRecordAndEntryIsGone) {
    for (const TearDownCase& c : kTearDownCases) {
        SCOPED_TRACE(c.what);
        const auto before = records.Records().size();
        ProbeGate gate(2);
        auto releases = std::make_shared<std::atomic<int>>(0);
        gate.Add(ProbeHandle(c.failure, releases), kShortMs);
        EXPECT_EQ(0, releases->load());

        EXPECT_NO_THROW(gate.Remove());
        EXPECT_EQ(1, releases->load());
        EXPECT_THROW(gate.Get(), std::runtime_error);

        const std::vector<LogRecord> all = records.Records();
        EXPECT_EQ(c.errorRecords, ErrorRecordCount({all.begin() + before, all.end()}));

        // The gate goes on admitting.
        EXPECT_NO_THROW(gate.Add(ProbeHandle(ProbeHandle::Failure::None, releases), kShortMs));
        gate.Remove();
    }
}

TEST_F(BlockerTest, DestructionReleasesRemainingClientsAndContainsTheirErrors) {
    auto releases = std::make_shared<std::atomic<int>>(0);
    {
        ProbeGate gate(-1);
        // The threads stay alive until all have been added, so that each has
        // an identity of its own.
        boost::barrier allAdded(static_cast<unsigned>(std::size(kTearDownCases)));
        std::vector<std::unique_ptr<boost::thread>> threads;
        for (const TearDownCase& c : kTearDownCases)
            threads.push_back(std::make_unique<boost::thread>([&gate, &allAdded, &releases, &c] {
                gate.Add(ProbeHandle(c.failure, releases), kShortMs);
                allAdded.wait();
            }));
        for (auto& thread : threads) JoinSoon(*thread);
        EXPECT_EQ(0, releases->load());
    }
    EXPECT_EQ(3, releases->load());
    EXPECT_EQ(2u, ErrorRecordCount(records.Records())) << "one for each release that raised";
}

}  // namespace
