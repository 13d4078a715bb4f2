// The process's exit and a client thread in the middle of work on the
// server's shared objects, each case in a probe process of its own.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ProbeRun {
    std::string reported;  // the probe's standard output
    int status = -1;
};

ProbeRun RunProbe(const char* mode) {
    ProbeRun run;
    const std::string command = std::string(TARV_SHARED_WORK_PROBE_PATH) + " " + mode;
    FILE* probe = ::popen(command.c_str(), "r");
    if (!probe) return run;
    char buffer[64];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, probe)) > 0;) run.reported.append(buffer, got);
    run.status = ::pclose(probe);
    return run;
}

TEST(SharedWorkTest, ExitWaitsForWorkInProgressToFinish) {
    const ProbeRun run = RunProbe("during");
    EXPECT_EQ(run.reported, "finished");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
}

TEST(SharedWorkTest, WorkThatWouldBeginOnceExitHasBegunNeverRuns) {
    const ProbeRun run = RunProbe("after");
    EXPECT_EQ(run.reported, "");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
}

}  // namespace
