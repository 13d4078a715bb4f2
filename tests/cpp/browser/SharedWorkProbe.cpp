// A process that exits while a thread of its own is at work on the server's
// shared objects (SharedWork), for SharedWorkTest. It reports on standard
// output what that thread managed to do.
//
//   shared_work_probe during   exit while the thread's work is in progress
//   shared_work_probe after    a thread tries to begin work once exit began
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "browser/detail/SharedWork.hpp"

namespace {

using namespace std::chrono_literals;
using Tarv::Browser::detail::SharedWork;

std::atomic<bool> insideWork{false};
std::atomic<bool> exitBegun{false};

void Report(const char* text) {
    const ssize_t written = ::write(STDOUT_FILENO, text, std::strlen(text));
    (void)written;
}

[[noreturn]] void ExitDuringWork() {
    std::thread([] {
        const SharedWork work;
        insideWork = true;
        std::this_thread::sleep_for(300ms);
        Report("finished");
    }).detach();
    while (!insideWork) std::this_thread::sleep_for(1ms);
    std::exit(0);
}

[[noreturn]] void WorkAfterExitBegan() {
    // Exit handlers run last-registered first: this one runs after the wait
    // for work and keeps the exit going long enough for the late thread.
    std::atexit([] { std::this_thread::sleep_for(300ms); });
    { const SharedWork first; }  // sets up the wait for work
    std::atexit([] { exitBegun = true; });
    std::thread([] {
        while (!exitBegun) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // the wait for work has run by now
        const SharedWork late;
        Report("began");
    }).detach();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "during") == 0) ExitDuringWork();
    if (argc == 2 && std::strcmp(argv[1], "after") == 0) WorkAfterExitBegan();
    Report("usage: shared_work_probe during|after\n");
    return 2;
}
