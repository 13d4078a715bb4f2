/*
 * Starts headless Chromium as a child process and owns it until it ends. Start runs inside the
 * launcher's Run: it creates a private profile folder under the temporary folder, builds arguments
 * and environment, forks, and the child moves two pipe ends onto Chromium's command and event
 * descriptors before exec, while a third pipe reports an exec failure back. Every forked Chromium
 * is listed in a process-wide map from pid to profile, so EndAllNow can kill them all without
 * their owners. The destructor kills, reaps, removes the profile and unlists the pid, in that
 * order.
 */
#include "engines/render/detail/ChromiumProcess.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ProcessEnd.hpp"
#include "base/ServerLog.hpp"
#include "base/Text.hpp"
#include "engines/render/detail/RenderLimits.hpp"
#include "interprocess/ProcFs.hpp"
#include "interprocess/Process.hpp"

// The server's own environment, copied by Environment minus the variables it replaces.
extern char** environ;

namespace Tarv {
namespace Server {
namespace detail {
namespace {

namespace fs = std::filesystem;

// Variables that would lead Chromium outside its profile; they are set anew.
constexpr const char* kReplacedVariables[] = {"HOME",          "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                              "XDG_DATA_HOME", "TMPDIR",          "DBUS_SESSION_BUS_ADDRESS"};
constexpr const char* kNoBus = "DBUS_SESSION_BUS_ADDRESS=disabled:";
// The child's exit status when it could not exec or found its parent gone.
constexpr int kExecFailed = 127;
constexpr int kFirstFreeDescriptor = 10;  // above every descriptor the child sets up
// How long each waitpid poll sleeps while waiting for a killed Chromium to end.
constexpr std::chrono::milliseconds kReapPause{10};

// Every Chromium of this process from its fork until its object is gone:
// process id -> profile.
std::mutex& LiveMutex() {
    static std::mutex mutex;
    return mutex;
}
// A pid is added right after fork and erased only in the destructor, so the map also covers a
// Chromium whose Start is still waiting on its report pipe.
std::map<pid_t, std::string>& Live() {
    static std::map<pid_t, std::string> live;
    return live;
}

// An unset or empty TMPDIR falls back to the default; this is the server's TMPDIR, not the one
// given to Chromium.
std::string TemporaryDirectory() {
    const char* directory = std::getenv("TMPDIR");
    return directory && *directory ? directory : Render::kDefaultTemporaryDirectory;
}

// A binary named by the variable must be executable, or Start fails without trying the candidates;
// otherwise the first executable candidate wins.
std::string FindChromium() {
    const char* named = std::getenv(Render::kChromiumVariable);
    if (named && *named) {
        if (::access(named, X_OK) != 0)
            throw std::runtime_error(std::string(Render::kChromiumVariable) + " names " + named +
                                     ", which cannot be executed");
        return named;
    }
    for (const char* candidate : Render::kChromiumCandidates)
        if (::access(candidate, X_OK) == 0) return candidate;
    throw std::runtime_error("no Chromium found (looked for " + JoinedList(Render::kChromiumCandidates) +
                             "; install Debian's chromium-headless-shell or chromium)");
}

// Only a whole name followed by '=' counts: "HOMEPAGE=x" matches "HOME" for four characters, but
// entry[4] is 'P', so it is kept.
bool Replaced(const char* entry) {
    for (const char* name : kReplacedVariables) {
        const std::size_t length = std::strlen(name);
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
    }
    return false;
}

// All four home and config variables point at the profile, so whatever Chromium writes lands there
// and goes with it.
std::vector<std::string> Environment(const std::string& profile) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (!Replaced(*entry)) environment.emplace_back(*entry);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        environment.push_back(std::string(name) + "=" + profile);
    // What Chromium puts in the temporary folder (the full browser's
    // singleton socket folder org.chromium.Chromium.*) goes with the profile.
    environment.push_back("TMPDIR=" + profile + "/" + Render::kTemporarySubdirectory);
    environment.emplace_back(kNoBus);
    return environment;
}

std::vector<std::string> Arguments(const std::string& binary, const std::string& profile) {
    std::vector<std::string> arguments{binary};
    for (const char* flag : Render::kChromiumFlags) arguments.emplace_back(flag);
    arguments.push_back("--window-size=" + std::to_string(Render::kViewportWidth) + "," +
                        std::to_string(Render::kViewportHeight));
    arguments.push_back("--user-data-dir=" + profile);
    return arguments;
}

// The pointers aim into the strings' buffers, so `texts` must neither change nor go away before
// execve; the trailing null ends the list as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe MakePipe() {
    int ends[2];
    // Close-on-exec keeps every end out of the exec'd Chromium unless the child duplicates it onto
    // a fixed descriptor.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe2"));
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Closes the descriptors first..last (inclusive).
void CloseRange(unsigned first, unsigned last, long openMax) {
    // An empty range closes nothing.
    if (first > last) return;
    // Where close_range fails, each descriptor is closed one by one, bounded by openMax so the
    // open-ended second range does not loop up to ~0u.
    if (::close_range(first, last, 0) == 0) return;
    for (long fd = first; fd <= static_cast<long>(last) && fd < openMax; ++fd) ::close(static_cast<int>(fd));
}

// The child between fork and exec: only async-signal-safe calls. Ends in
// exec, or in _exit after writing errno to `report`.
[[noreturn]] void BecomeChromium(pid_t parent, int commandRead, int eventWrite, int report, const char* binary,
                                 char* const* arguments, char* const* environment, long openMax) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is only armed from here on; a parent that died before prctl would never
    // send it, so the child ends rather than run unowned.
    if (::getppid() != parent) ::_exit(kExecFailed);  // the server is already gone
    ::setpgid(0, 0);

    // Fork keeps the parent's blocked signals and exec keeps ignored dispositions, so both are
    // reset for Chromium; the sigaction calls that fail (SIGKILL, SIGSTOP) change nothing.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard;
    std::memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) ::sigaction(signalNumber, &standard, nullptr);

    // Everything moves above the descriptors being set up, then they are set up.
    const int error = ::fcntl(report, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    // Moving every end to 10 or above first keeps the dup2 calls below from overwriting an end
    // that still sits on a low number.
    const int command = ::fcntl(commandRead, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    const int events = ::fcntl(eventWrite, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    // dup2 clears close-on-exec on its target, so 0 to 2 and Chromium's two pipe descriptors
    // survive exec while the copies made above close.
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const bool ready = error >= 0 && command >= 0 && events >= 0 && nothing >= 0 && ::dup2(nothing, 0) == 0 &&
                       ::dup2(nothing, 1) == 1 && ::dup2(nothing, 2) == 2 &&
                       ::dup2(command, Render::kCommandDescriptor) == Render::kCommandDescriptor &&
                       ::dup2(events, Render::kEventDescriptor) == Render::kEventDescriptor;
    if (ready) {
        // Only 0 to 4 and the report pipe stay; the report closes on exec.
        CloseRange(Render::kEventDescriptor + 1, static_cast<unsigned>(error) - 1, openMax);
        // The second range runs past every open descriptor; CloseRange stops at openMax if
        // close_range fails.
        CloseRange(static_cast<unsigned>(error) + 1, ~0u, openMax);
        ::execve(binary, arguments, environment);
    }
    // errno of whichever step failed, or of execve itself.
    const int code = errno;
    if (error >= 0) {
        // Only a failure writes: on success exec closes this end and the parent's read sees end of
        // file.
        const ssize_t written = ::write(error, &code, sizeof code);
        (void)written;
    }
    ::_exit(kExecFailed);
}

// SIGKILL to Chromium's whole process group (its helpers included), and to
// Chromium itself in case the group was never made.
void KillGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

// Scans every process and adds the proportional bytes of each whose process group is `group`; a
// non-positive group yields 0 rather than matching anything.
std::size_t ProcessGroupMemory(pid_t group) {
    if (group <= 0) return 0;
    std::size_t total = 0;
    for (const long pid : Interprocess::ProcessIds()) {
        const std::optional<Interprocess::ProcessStat> stat = Interprocess::ReadProcessStat(pid);
        if (stat && stat->group == static_cast<long>(group)) total += Interprocess::ProportionalBytes(pid);
    }
    return total;
}

std::unique_ptr<ChromiumProcess> ChromiumProcess::Start(Launcher& launcher) {
    return launcher.Run([]() -> std::unique_ptr<ChromiumProcess> {
        std::unique_ptr<ChromiumProcess> process(new ChromiumProcess());
        process->binary = FindChromium();

        // The server's pid in the name lets RemoveStaleProfiles tell whose profile it is.
        std::string pattern =
            TemporaryDirectory() + "/" + Render::kProfilePrefix + std::to_string(::getpid()) + "-XXXXXX";
        if (!::mkdtemp(&pattern[0])) throw std::runtime_error(ErrnoText("mkdtemp " + pattern));
        process->profile = pattern;  // from here on the destructor removes it
        const std::string temporary = process->profile + "/" + Render::kTemporarySubdirectory;
        // The folder TMPDIR points to in Chromium's environment.
        if (::mkdir(temporary.c_str(), 0700) != 0) throw std::runtime_error(ErrnoText("mkdir " + temporary));

        std::vector<std::string> argumentTexts = Arguments(process->binary, process->profile);
        std::vector<std::string> environmentTexts = Environment(process->profile);
        // Built before fork so the child needs no allocation.
        std::vector<char*> arguments = Pointers(argumentTexts);
        std::vector<char*> environment = Pointers(environmentTexts);
        Pipe commands = MakePipe();
        Pipe events = MakePipe();
        Pipe report = MakePipe();
        const long openMax = ::sysconf(_SC_OPEN_MAX);
        // Passed to the child, which compares it with getppid to notice a parent already gone.
        const pid_t parent = ::getpid();

        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error(ErrnoText("fork"));
        if (pid == 0)
            BecomeChromium(parent, commands.read.Get(), events.write.Get(), report.write.Get(), process->binary.c_str(),
                           arguments.data(), environment.data(), openMax);

        process->pid = pid;
        {
            std::lock_guard<std::mutex> lock(LiveMutex());
            Live()[pid] = process->profile;
        }
        ::setpgid(pid, pid);  // also done by the child; whichever comes first
        // The parent drops its copies of the child's ends; while it held the report's write end,
        // the read below would never see end of file.
        commands.read.Reset();
        events.write.Reset();
        report.write.Reset();
        int code = 0;
        ssize_t got;
        // Blocks until exec succeeds (end of file, got 0) or the child writes its errno (got 4
        // bytes with a four-byte int).
        do {
            got = ::read(report.read.Get(), &code, sizeof code);
        } while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof code)) {
            // The failed child is reaped here; the object's destructor then removes the profile
            // and the map entry as the exception leaves.
            process->Reap();
            throw std::runtime_error("cannot execute " + process->binary + ": " + std::strerror(code));
        }
        // Only the parent's ends are kept: commands are written, events are read.
        process->commandEnd = std::move(commands.write);
        process->eventEnd = std::move(events.read);
        return process;
    });
}

// An empty text from Reap with a real pid means waitpid still saw it running when the reap limit
// ran out.
ChromiumProcess::~ChromiumProcess() {
    Kill();
    const std::string how = Reap();
    if (pid > 0 && how.empty())
        TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, Render::kSource,
                 "Chromium (pid " << pid << ") did not end within " << Render::kReapLimit.count()
                                  << " ms of SIGKILL; left unreaped");
    if (!profile.empty()) {
        std::error_code ignored;
        fs::remove_all(profile, ignored);
    }
    if (pid > 0) {
        std::lock_guard<std::mutex> lock(LiveMutex());
        Live().erase(pid);
    }
}

// The map is copied under the lock and worked on without it; all groups are killed first, then one
// shared deadline bounds the whole wait.
void ChromiumProcess::EndAllNow() noexcept {
    try {
        std::map<pid_t, std::string> live;
        {
            std::lock_guard<std::mutex> lock(LiveMutex());
            live = Live();
        }
        for (const auto& process : live) KillGroup(process.first);
        const auto giveUp = std::chrono::steady_clock::now() + Render::kReapLimit;
        for (const auto& process : live) {
            // Reaped here or by its owner meanwhile (ECHILD): either way gone.
            while (::waitpid(process.first, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(kReapPause);
            std::error_code ignored;
            fs::remove_all(process.second, ignored);
        }
    } catch (...) {
        // The process ends right after; nothing better can be done here.
    }
}

void ChromiumProcess::Kill() {
    // After a reap the pid may belong to an unrelated process, so no signal is sent.
    if (pid <= 0 || reaped) return;
    KillGroup(pid);
}

std::size_t ChromiumProcess::Memory() const {
    return pid > 0 && !reaped ? ProcessGroupMemory(pid) : 0;
}

// Polls waitpid every kReapPause until kReapLimit; ECHILD means another waiter such as EndAllNow
// took the status. A later call returns the kept description; a time-out returns empty text and
// leaves reaped false.
std::string ChromiumProcess::Reap() {
    if (pid <= 0 || reaped) return howEnded;
    const auto giveUp = std::chrono::steady_clock::now() + Render::kReapLimit;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) {
            reaped = true;
            howEnded = got == pid ? DescribeProcessEnd(status) : "already reaped";
            return howEnded;
        }
        if (std::chrono::steady_clock::now() >= giveUp) return std::string();
        std::this_thread::sleep_for(kReapPause);
    }
}

// A profile is removed only if its name is the prefix, a positive pid other than this server's,
// then '-', and no process with that pid exists.
void ChromiumProcess::RemoveStaleProfiles() {
    std::error_code error;
    const std::string prefix = Render::kProfilePrefix;
    for (fs::directory_iterator entry(TemporaryDirectory(), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        char* rest = nullptr;
        // For prefix P and the name "P1234-ab", owner is 1234 and rest points at the '-'.
        const long owner = std::strtol(name.c_str() + prefix.size(), &rest, 10);
        if (owner <= 0 || !rest || *rest != '-' || owner == static_cast<long>(::getpid())) continue;
        if (Interprocess::ProcessExists(owner)) continue;  // its server still runs
        std::error_code ignored;
        fs::remove_all(entry->path(), ignored);
        TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource,
                 "removed the profile " << entry->path().string() << " of a server that is gone");
    }
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
