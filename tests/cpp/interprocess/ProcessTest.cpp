// The liveness test of peer processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "interprocess/Process.hpp"

namespace Tarv {
namespace Interprocess {
namespace {

using namespace std::chrono_literals;

// A child that ends at once and is left unreaped until the test reaps it.
pid_t EndedChild() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Until it has ended, it is a running process.
    for (int tries = 0; tries < 500; ++tries) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
            break;
        std::this_thread::sleep_for(10ms);
    }
    return child;
}

TEST(ProcessTest, RunningProcessExistsAndZombieOrReapedOneDoesNot) {
    EXPECT_TRUE(ProcessExists(static_cast<long>(::getpid())));
    EXPECT_TRUE(ProcessExists(1));

    const pid_t child = EndedChild();
    EXPECT_FALSE(ProcessExists(static_cast<long>(child))) << "an ended, unreaped child is a zombie";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(ProcessExists(static_cast<long>(child)));
}

TEST(ProcessTest, PidThatNamesNoSingleProcessCountsAsAlive) {
    for (long pid : {0L, -1L, -12345L}) EXPECT_TRUE(ProcessExists(pid)) << pid;
}

}  // namespace
}  // namespace Interprocess
}  // namespace Tarv
