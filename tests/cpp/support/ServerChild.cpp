/*
 * Launches the browser-server binary as a child for tests and cleans up after it. The constructor
 * creates a log file for its standard error and a pipe for its standard output, then starts it
 * through StartProgram. By default it waits for the server to print its own process id as a ready
 * line. Discard, called on failure and by the destructor, kills and reaps an unreaped child,
 * removes shared-memory entries whose names carry its pid, and deletes the log. Stop, WaitExit and
 * Signal share the reaped flag, so a pid is waited on at most once.
 */
#include "support/ServerChild.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/ProgramRun.hpp"
#include "support/ScratchDirectory.hpp"
#include "support/ShmNames.hpp"

#ifndef TARV_BROWSER_SERVER_PATH
#error "TARV_BROWSER_SERVER_PATH must name the browser-server binary"
#endif

namespace Tarv {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
// How long WaitReady gives the server to print its ready line; kPoll is the sleep between
// WaitForLog's rereads of the log.
constexpr std::chrono::milliseconds kStartLimit{10000};
constexpr std::chrono::milliseconds kPoll{5};

// In the child, before the server starts: garbage under the names it will use.
void PlantStaleObjects() {
    // Runs in the forked child before execve, which keeps the process id. So these files carry the
    // same pid as the names OwnFragment matches for this server.
    const long pid = static_cast<long>(::getpid());
    const char* formats[] = {"/dev/shm/sem.Tarv_Browser_%ld_Ready", "/dev/shm/Tarv_Browser_%ld_Request",
                             "/dev/shm/sem.Tarv_Browser_%ld_Request_Channel_Mutex",
                             "/dev/shm/Tarv_Browser_%ld_Request_Channel_Condition"};
    for (const char* format : formats) {
        char path[256] = {};
        std::snprintf(path, sizeof path, format, pid);
        const int fd = ::open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
        // A failure skips only that file; the other paths are still tried.
        if (fd < 0) continue;
        const char garbage[] = "left behind by a crashed server";
        if (::write(fd, garbage, sizeof garbage) < 0) {
        }
        ::close(fd);
    }
}

std::string OwnFragment(long pid) {
    return "Tarv_Browser_" + std::to_string(pid) + "_";
}
std::string TicketFragment(long pid) {
    return "Tarv_" + std::to_string(pid) + "_Ticket_";
}

Program ServerProgram(const std::vector<std::string>& args) {
    Program program;
    program.args.push_back(ServerPath());
    program.args.insert(program.args.end(), args.begin(), args.end());
    return program;
}

// Reads from `fd` until a newline, the end, or the deadline.
std::string ReadLine(int fd, Clock::time_point deadline) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char c;
        const ssize_t got = ::read(fd, &c, 1);  // one byte at a time: nothing after the line is taken
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line.push_back(c);
    }
    return line;
}

}  // namespace

const char* ServerPath() {
    return TARV_BROWSER_SERVER_PATH;
}

std::vector<std::string> ServerNameFragments(long pid) {
    return {OwnFragment(pid), TicketFragment(pid)};
}

ServerChild::Launch ServerChild::WithArgs(std::vector<std::string> args) {
    Launch launch;
    launch.args = std::move(args);
    return launch;
}

ServerChild::ServerChild(const Launch& launch) {
    // mkstemp replaces the XXXXXX in place, so afterwards logTemplate holds the created file's
    // path.
    char logTemplate[] = "/tmp/tarv-browser-server-log-XXXXXX";
    const int logFd = ::mkstemp(logTemplate);
    if (logFd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    logPath = logTemplate;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ::close(logFd);
        std::remove(logPath.c_str());
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // Copied into locals so the lambda that runs in the child captures plain values, not a
    // reference to launch.
    const bool plant = launch.plantStaleObjects;
    const int delayMs = launch.startDelayMs;
    try {
        pid = StartProgram(ServerProgram(launch.args), pipeFds[1], logFd, pipeFds[0], [plant, delayMs] {
            if (plant) PlantStaleObjects();
            if (delayMs > 0) ::usleep(static_cast<useconds_t>(delayMs) * 1000);
        });
    } catch (...) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::close(logFd);
        std::remove(logPath.c_str());
        throw;
    }
    ::close(pipeFds[1]);
    ::close(logFd);
    // Only the pipe's read end stays open in the parent. The write end and the log descriptor were
    // closed above, because the child holds its own copies as stdout and stderr.
    output = pipeFds[0];
    if (launch.waitReady) WaitReady();
}

void ServerChild::WaitReady() {
    if (output < 0) return;
    const std::string line = ReadLine(output, Clock::now() + kStartLimit);
    ::close(output);
    output = -1;
    // The ready line must be exactly the pid followed by a newline; for example, pid 4242 must
    // print "4242\n". Anything else, including end of file or the 10-second start limit, discards
    // the child and throws with the log.
    if (line != std::to_string(static_cast<long>(pid)) + "\n") {
        // Read before Discard, which deletes the log file.
        const std::string log = Log();
        Discard();
        throw std::runtime_error("browser-server did not print its process id; printed \"" + line + "\"; log: " + log);
    }
}

ServerChild::~ServerChild() {
    Discard();
}

void ServerChild::Discard() {
    if (output >= 0) ::close(output);
    output = -1;
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    // Runs even after a normal reap, so shared-memory entries left by a server that already ended
    // are removed too.
    if (pid > 0) RemoveLeftovers();
    if (!logPath.empty()) std::remove(logPath.c_str());
    logPath.clear();
}

void ServerChild::Signal(int signalNumber) const {
    if (!reaped) ::kill(pid, signalNumber);
}

bool ServerChild::WaitExit(std::chrono::milliseconds limit, int& status) {
    if (reaped) return false;
    reaped = ReapWithin(pid, limit, status);
    return reaped;
}

int ServerChild::Stop(int signalNumber, std::chrono::milliseconds limit) {
    if (reaped) return -1;
    // Signal number 0 sends nothing and only waits.
    if (signalNumber != 0) Signal(signalNumber);
    int status = 0;
    if (!WaitExit(limit, status)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        // -1 means the child had to be killed or was already reaped.
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal end is reported shell style: SIGTERM (15) gives 143.
    return 128 + WTERMSIG(status);
}

void ServerChild::Kill() {
    Stop(SIGKILL);
}

std::string ServerChild::Log() const {
    return ReadFile(logPath);
}

bool ServerChild::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        // Rereads the whole log file each round, every 5 ms, until text appears or the limit
        // passes.
        if (Log().find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

std::vector<std::string> ServerLeftovers(long pid) {
    std::vector<std::string> found;
    for (const std::string& fragment : ServerNameFragments(pid))
        for (const std::string& name : ShmEntriesContaining(fragment)) found.push_back(name);
    return found;
}

std::vector<std::string> ServerChild::Leftovers() const {
    return ServerLeftovers(Pid());
}

std::vector<std::string> ServerChild::Tickets() const {
    // Only the entries named with the ticket fragment, a subset of what Leftovers returns.
    return ShmEntriesContaining(TicketFragment(Pid()));
}

void ServerChild::RemoveLeftovers() const {
    for (const std::string& fragment : ServerNameFragments(Pid())) RemoveShmEntriesContaining(fragment);
}

int RunServerToEnd(const std::vector<std::string>& args, std::chrono::milliseconds limit, std::string& output) {
    Program program = ServerProgram(args);
    program.errors = Program::Errors::Discard;
    program.limit = limit;
    const ProgramRun run = RunToEnd(program);
    // A server that started after all leaves nothing behind either.
    for (const std::string& fragment : ServerNameFragments(static_cast<long>(run.pid)))
        RemoveShmEntriesContaining(fragment);
    // Returns the raw wait status, not a decoded exit code. Standard error was discarded, so
    // output holds stdout only.
    output = run.output;
    return run.status;
}

}  // namespace Testing
}  // namespace Tarv
