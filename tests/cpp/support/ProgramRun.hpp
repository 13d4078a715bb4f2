// Programs run by a test as child processes: to their end with their output
// collected, or started for the test to drive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Tarv {
namespace Testing {

struct Program {
    enum class Errors { Keep, IntoOutput, Discard };

    std::vector<std::string> args;                                 // args[0]: the path of the executable
    std::string directory;                                         // its working directory; empty: the test's
    std::vector<std::pair<std::string, std::string>> environment;  // set for it
    std::vector<std::string> unset;                                // taken out of its environment
    // Its standard error (RunToEnd): the test's, into the output, or nowhere.
    Errors errors = Errors::Keep;
    // RunToEnd kills it when it still runs after this long.
    std::chrono::milliseconds limit{60000};
};

struct ProgramRun {
    pid_t pid = -1;       // its process id
    int status = -1;      // the wait status
    bool killed = false;  // it ran past its limit
    std::string output;   // its standard output (and error, when asked)

    bool Exited() const;
    // The exit status, or -1 when a signal ended it.
    int ExitCode() const;
    // The signal that ended it, or 0.
    int Signal() const;
};

// Runs `program` to its end (or its limit) and collects its output.
ProgramRun RunToEnd(const Program& program);

// Forks and executes `program` with its standard output on `outFd` and its
// standard error on `errFd` (kept when negative); `closeFd` (when not
// negative) is closed in the child and `prepare` runs there just before the
// executable starts (only what is safe after fork). The child never outlives
// the test. Throws std::runtime_error when it cannot fork.
pid_t StartProgram(const Program& program, int outFd, int errFd, int closeFd = -1,
                   const std::function<void()>& prepare = {});

// Waits up to `limit` for child `pid` to end: true, with its wait status in
// `status`, when it did.
bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int& status);

}  // namespace Testing
}  // namespace Tarv
