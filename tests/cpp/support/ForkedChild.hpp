// A test body run in a forked child process: its own environment, working
// directory, logging state and named objects, and a status the parent reads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

namespace Tarv {
namespace Testing {

// What a child reports through its exit status.
enum ChildStatus : int {
    kChildOk = 0,
    kChildWrongData = 1,
    kChildTimedOut = 2,
    kChildNotFound = 3,
    kChildNotWoken = 4,
    kChildFailedChecks = 97,  // a GoogleTest check of the child failed (printed by the child)
    kChildException = 98,     // the body raised (printed by the child)
};

// A child killed by its alarm has hung: no test waits this long for one.
constexpr unsigned kChildAlarmSeconds = 10;

namespace detail {
// Flushes every output stream, so that nothing buffered is written twice.
void FlushOutput();
// Failed checks of the running test so far.
int FailedChecks();
// Ends the child at once (no exit handlers, no destructors of statics).
[[noreturn]] void EndChild(int status);
}  // namespace detail

// Runs `body` in a forked child. A body returning int ends the child with
// that status; a body returning nothing ends it with kChildOk, or with
// kChildFailedChecks when one of its GoogleTest checks failed. A body that
// raises ends it with kChildException. The child is killed by SIGALRM after
// `alarmSeconds` (0: never). A child not waited for is killed and reaped
// when the object goes.
class ForkedChild {
public:
    template <class Body>
    explicit ForkedChild(Body body, unsigned alarmSeconds = kChildAlarmSeconds) {
        detail::FlushOutput();
        const int failedBefore = detail::FailedChecks();
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            if (alarmSeconds > 0) ::alarm(alarmSeconds);
            int status = kChildException;
            try {
                status = Run(body);
                if (status == kChildOk && detail::FailedChecks() > failedBefore) status = kChildFailedChecks;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "forked child raised: %s\n", error.what());
            } catch (...) {
                std::fprintf(stderr, "forked child raised a non-standard error\n");
            }
            detail::EndChild(status);
        }
    }
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t Pid() const { return pid; }

    // Waits for the child's end: its exit status, or minus the signal that
    // ended it (-1000 when it cannot be waited for).
    int Wait();

private:
    template <class Body>
    static int Run(Body& body) {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return kChildOk;
        } else {
            return static_cast<int>(body());
        }
    }

    pid_t pid = -1;
    bool reaped = false;
};

// Runs `body` in a forked child and waits for it: a failed check, an
// escaping exception or a signal in the child fails the calling test.
template <class Body>
void RunInChild(Body body, unsigned alarmSeconds = kChildAlarmSeconds) {
    ForkedChild child([&] { body(); }, alarmSeconds);
    EXPECT_EQ(kChildOk, child.Wait()) << "the child's checks failed (" << kChildFailedChecks << "), it raised ("
                                      << kChildException << ") or a signal ended it (its number, negated)";
}

}  // namespace Testing
}  // namespace Tarv
