/*
 * Parent and child halves of ForkedChild: the constructor flushes output before forking and
 * compares failed-part counts before and after the body, the child ends through EndChild, and the
 * parent either reaps it once in Wait or has the destructor kill and reap it.
 */
#include "support/ForkedChild.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <iostream>

namespace Tarv {
namespace Testing {
namespace detail {

void FlushOutput() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

int FailedChecks() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test) return 0;
    const ::testing::TestResult* result = test->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

void EndChild(int status) {
    FlushOutput();
    ::_exit(status);
}

}  // namespace detail

ForkedChild::~ForkedChild() {
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

int ForkedChild::Wait() {
    if (pid <= 0 || reaped) return -1000;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    // Set even when waitpid failed, so neither a second Wait nor the destructor waits on this pid
    // again.
    reaped = true;
    if (done != pid) return -1000;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1000;
}

}  // namespace Testing
}  // namespace Tarv
