// browser-server started as a child process of a test: its standard output
// (the process id line) comes through a pipe, its log goes to a file the test
// can read. The destructor kills and reaps the child if it still runs and
// removes every named object bearing its process id, and the log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Tarv {
namespace Testing {

class ServerChild {
public:
    struct Launch {
        std::vector<std::string> args{"--engine", "script", "--workers", "2"};
        // Milliseconds the child waits before the server starts: its process
        // id is known at once, the server comes up later.
        int startDelayMs = 0;
        // Wait in the constructor until the server accepts requests.
        bool waitReady = true;
        // Before the server runs, put garbage under its ready mutex's, request
        // segment's and request channel's names (as a crashed server with the
        // same process id would have left).
        bool plantStaleObjects = false;
    };

    // The default launch with other arguments.
    static Launch WithArgs(std::vector<std::string> args);

    // Starts the server and, unless told otherwise, waits until it prints its
    // process id (it then accepts requests). Throws std::runtime_error (after
    // reaping it) when it does not start.
    explicit ServerChild(const Launch& launch);
    ServerChild() : ServerChild(Launch()) {}
    ~ServerChild();
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    long Pid() const { return static_cast<long>(pid); }

    // Waits until the server prints its process id. Throws when it does not.
    void WaitReady();
    // Not yet seen to end.
    bool Running() const { return !reaped; }

    void Signal(int signalNumber) const;
    // Waits up to `limit` for the server to end; true and its wait status in
    // `status` when it did.
    bool WaitExit(std::chrono::milliseconds limit, int& status);
    // Sends `signalNumber` (0: none, only waits) and reaps the server; returns
    // its exit status (128 + the signal when one ended it), or -1 when it did
    // not end within `limit`, after which it is killed.
    int Stop(int signalNumber, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // SIGKILL and reap: the server's named objects stay behind.
    void Kill();

    // The log written so far, and a wait until it holds `text`.
    std::string Log() const;
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const;

    // Entries of /dev/shm named after this server (its own objects and
    // tickets), and those of its tickets alone.
    std::vector<std::string> Leftovers() const;
    std::vector<std::string> Tickets() const;
    void RemoveLeftovers() const;

private:
    void Discard();  // kill, reap, remove objects and the log

    pid_t pid = -1;
    bool reaped = false;
    int output = -1;  // read end of the server's standard output until its first line
    std::string logPath;
};

// Fragments of the names of every named object of server `pid`: its own
// objects and its tickets.
std::vector<std::string> ServerNameFragments(long pid);
// Entries of /dev/shm of server `pid`: its own objects and its tickets.
std::vector<std::string> ServerLeftovers(long pid);

// Runs browser-server with `args` to its end (killed after `limit`); returns
// the wait status, standard output in `output`. Removes whatever named
// objects the run left.
int RunServerToEnd(const std::vector<std::string>& args, std::chrono::milliseconds limit, std::string& output);

// Path of the built server.
const char* ServerPath();

}  // namespace Testing
}  // namespace Tarv
