/*
 * Runs child programs for tests. StartProgram builds the argument and environment arrays in the
 * parent and forks. In the child it redirects descriptors, changes directory, runs the prepare
 * hook and calls execve; exit code 126 means chdir failed and 127 means execve failed. RunToEnd
 * wraps StartProgram with a pipe and reads the output until end of file or the deadline. It then
 * reaps the child with ReapWithin, killing it if the time has run out.
 */
#include "support/ProgramRun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Tarv {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;

// Time remaining until the deadline, clamped at zero, so poll never gets a negative timeout, which
// would make it wait without limit.
std::chrono::milliseconds Left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The program's environment: the test's, less what it unsets or sets anew,
// plus what it sets. Built before the fork: the child only uses it.
std::vector<std::string> Environment(const Program& program) {
    std::vector<std::string> names = program.unset;
    for (const auto& variable : program.environment) names.push_back(variable.first);
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end()) entries.push_back(text);
    }
    for (const auto& variable : program.environment) entries.push_back(variable.first + "=" + variable.second);
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    // The pointers point into the strings' buffers, so words must stay alive and unchanged while
    // the pointers are used.
    for (std::string& word : words) pointers.push_back(&word[0]);
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool ProgramRun::Exited() const {
    return WIFEXITED(status);
}
int ProgramRun::ExitCode() const {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
int ProgramRun::Signal() const {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

pid_t StartProgram(const Program& program, int outFd, int errFd, int closeFd, const std::function<void()>& prepare) {
    if (program.args.empty()) throw std::invalid_argument("a program needs at least its path");
    std::vector<std::string> args = program.args;
    std::vector<std::string> environment = Environment(program);
    // args and environment are locals that stay alive in the child until execve, and argv and envp
    // point into them.
    const std::vector<char*> argv = Pointers(args);
    const std::vector<char*> envp = Pointers(environment);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
        if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
        if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
        // closeFd is a descriptor the program should not inherit; RunToEnd passes the pipe's read
        // end here.
        if (closeFd >= 0) ::close(closeFd);
        if (!program.directory.empty() && ::chdir(program.directory.c_str()) != 0) ::_exit(126);
        if (prepare) prepare();
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        // EINTR simply retries; any other error, such as no such child, gives up at once instead
        // of waiting out the limit.
        if (done < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ProgramRun RunToEnd(const Program& program) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    int errFd = -1;
    if (program.errors == Program::Errors::IntoOutput) errFd = out[1];
    if (program.errors == Program::Errors::Discard) errFd = ::open("/dev/null", O_WRONLY);
    pid_t pid = -1;
    try {
        pid = StartProgram(program, out[1], errFd, out[0]);
    } catch (...) {
        ::close(out[0]);
        ::close(out[1]);
        if (program.errors == Program::Errors::Discard && errFd >= 0) ::close(errFd);
        throw;
    }
    ::close(out[1]);
    if (program.errors == Program::Errors::Discard && errFd >= 0) ::close(errFd);

    // The parent's write end was closed above, so read returns 0 once the child and everything
    // that inherited the pipe have closed it.
    ProgramRun run;
    run.pid = pid;
    const Clock::time_point deadline = Clock::now() + program.limit;
    for (;;) {
        const std::chrono::milliseconds left = Left(deadline);
        // At the deadline the child is killed. ReapWithin then gets zero time: one non-blocking
        // try, and if that misses, the blocking waitpid below collects the child.
        if (left.count() == 0) {
            ::kill(pid, SIGKILL);
            run.killed = true;
            break;
        }
        pollfd readable{out[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout means the deadline has arrived, so the next iteration kills the child.
        if (ready == 0) continue;
        if (ready < 0) break;
        char buffer[4096];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // Output has ended, but the child may still be running, for example after closing its stdout;
    // it gets whatever time remains before being killed.
    if (!ReapWithin(pid, Left(deadline), run.status)) {
        ::kill(pid, SIGKILL);
        run.killed = true;
        while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
    }
    return run;
}

}  // namespace Testing
}  // namespace Tarv
