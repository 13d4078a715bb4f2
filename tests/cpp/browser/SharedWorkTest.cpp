// The process's exit and a client thread in the middle of work on the
// server's shared objects, each case in a probe process of its own.
#include <string>

#include <gtest/gtest.h>

#include "support/ProgramRun.hpp"

namespace {

using Tarv::Testing::Program;
using Tarv::Testing::ProgramRun;
using Tarv::Testing::RunToEnd;

// The probe in `mode`; its standard output is what it reports.
ProgramRun RunProbe(const char* mode) {
    Program probe;
    probe.args = {TARV_SHARED_WORK_PROBE_PATH, mode};
    return RunToEnd(probe);
}

TEST(SharedWorkTest, ExitWaitsForWorkInProgressToFinish) {
    const ProgramRun run = RunProbe("during");
    EXPECT_EQ(run.output, "finished");
    EXPECT_EQ(run.ExitCode(), 0) << "status " << run.status;
}

TEST(SharedWorkTest, WorkThatWouldBeginOnceExitHasBegunNeverRuns) {
    const ProgramRun run = RunProbe("after");
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.ExitCode(), 0) << "status " << run.status;
}

}  // namespace
