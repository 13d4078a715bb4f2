// What /proc tells about processes: state, parent and group, sizes, the files
// a process maps, the program's own file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interprocess/ProcFs.hpp"
#include "support/ShmNames.hpp"

namespace Tarv {
namespace Interprocess {
namespace {

using namespace std::chrono_literals;

// A child in a process group of its own that sleeps until it is killed; the
// test kills and reaps it, also on failure.
class SleepingChild {
public:
    // Both sides call setpgid, so the child's group equals its pid once the constructor returns,
    // which the stat test checks. A failed fork leaves pid at -1, which the destructor skips.
    SleepingChild() {
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            for (;;) ::pause();
        }
        ::setpgid(pid, pid);  // also done by the child; whichever comes first
    }
    ~SleepingChild() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    long Pid() const { return pid; }
    // Ends it and waits until it is a zombie, without reaping it.
    void EndUnreaped() {
        ::kill(pid, SIGKILL);
        // This waits up to 500 tries of 10 ms. WNOWAIT reports the exit without reaping, so the
        // child stays a zombie. Under WNOHANG, si_pid stays 0 until the child has exited, hence
        // the pid check.
        for (int tries = 0; tries < 500; ++tries) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return;
            std::this_thread::sleep_for(10ms);
        }
    }
    void Reap() {
        ::waitpid(pid, nullptr, 0);
        // Resetting pid stops the destructor from killing or waiting on it a second time.
        pid = -1;
    }

private:
    pid_t pid = -1;
};

// A pid that names no process: a child that has been reaped.
long GonePid() {
    // The child exits at once and is reaped, so its pid no longer names a live process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(ProcFs, StatGivesStateParentAndGroupAndAZombieIsSeenAsOne) {
    SleepingChild child;
    const std::optional<ProcessStat> running = ReadProcessStat(child.Pid());
    ASSERT_TRUE(running);
    EXPECT_NE(running->state, 'Z');
    EXPECT_EQ(running->parent, static_cast<long>(::getpid()));
    EXPECT_EQ(running->group, child.Pid());
    EXPECT_FALSE(IsZombie(child.Pid()));

    child.EndUnreaped();
    const std::optional<ProcessStat> ended = ReadProcessStat(child.Pid());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, 'Z');
    EXPECT_TRUE(IsZombie(child.Pid()));

    // The pid is saved first because Reap resets it to -1.
    const long pid = child.Pid();
    child.Reap();
    EXPECT_FALSE(ReadProcessStat(pid));
    EXPECT_FALSE(IsZombie(pid)) << "a process that cannot be read is no zombie";
}

TEST(ProcFs, StatusSizesAreInBytesAndMissingOnesAreNothing) {
    const long self = static_cast<long>(::getpid());
    const std::optional<std::size_t> resident = StatusBytes(self, "VmRSS");
    ASSERT_TRUE(resident);
    EXPECT_GT(*resident, 0u);
    // The kernel gives the value in kB, so converted to bytes it is a multiple of 1024.
    EXPECT_EQ(*resident % 1024u, 0u) << "the kernel gives kB";
    EXPECT_FALSE(StatusBytes(self, "VmNoSuchField"));
    // "VmRS" is the start of "VmRSS", so a prefix match would wrongly find it.
    EXPECT_FALSE(StatusBytes(self, "VmRS")) << "a field is matched whole, not by its start";
    EXPECT_FALSE(StatusBytes(GonePid(), "VmRSS"));
}

TEST(ProcFs, ProportionalSizeOfALiveProcessIsSomeAndOfAGoneOneNone) {
    EXPECT_GT(ProportionalBytes(static_cast<long>(::getpid())), 0u);
    EXPECT_EQ(ProportionalBytes(GonePid()), 0u);
}

TEST(ProcFs, ProcessIdsListTheLiveOnesOnly) {
    SleepingChild child;
    const long gone = GonePid();
    const std::vector<long> pids = ProcessIds();
    const auto listed = [&pids](long pid) {
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
    EXPECT_TRUE(listed(static_cast<long>(::getpid())));
    EXPECT_TRUE(listed(child.Pid()));
    EXPECT_FALSE(listed(gone));
}

TEST(ProcFs, MappedPathsNameSharedMemoryAlsoOnceItIsRemoved) {
    const std::string name = Testing::UniqueName("procfs");
    const Testing::ShmCleanup cleanup(name);
    // With O_EXCL, an object left from an earlier run is not silently reused.
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::string path = "/dev/shm/" + name;
    const auto mapsIt = [&path] {
        const std::vector<std::string> paths = MappedPaths(static_cast<long>(::getpid()));
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    EXPECT_TRUE(mapsIt());
    ::shm_unlink(("/" + name).c_str());
    EXPECT_TRUE(mapsIt()) << "a removed object that is still mapped keeps its name, without \" (deleted)\"";
    ::munmap(mapped, 4096);
    // After munmap, nothing ties the name to this process any longer.
    EXPECT_FALSE(mapsIt());
    EXPECT_TRUE(MappedPaths(GonePid()).empty());
}

TEST(ProcFs, OwnExecutableIsThisTestProgram) {
    const std::string path = OwnExecutable();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // The file name must match the name of the test program's binary.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "interprocess_process_tests");
}

}  // namespace
}  // namespace Interprocess
}  // namespace Tarv
