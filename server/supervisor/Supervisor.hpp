// The supervisor: the process whose id is in every name. It owns the named
// objects (ready mutex, request segment and channel, worker board), does no
// request work, and keeps one worker process serving: a worker that dies is
// replaced at once, the requests it held answered dead (crashed); a worker
// that no longer gets the request channel's lock (a client killed while it
// held a lock leaves it held for good) is ended and the objects are made anew
// under the same names; a worker above its memory limit, or every worker on
// SIGHUP, is replaced without losing a request (the new one takes new
// requests while the old one answers those it holds).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Tarv {
namespace Server {

struct SupervisorSettings {
    std::string engine;                        // for the response details of the refusals it writes
    std::string binary;                        // the program workers are started from
    std::vector<std::string> workerArguments;  // the command line for a worker, as given
    std::size_t segmentSize = 0;
    unsigned mode = 0;
    std::chrono::milliseconds wedgeLimit{10000};
    std::size_t maxRssBytes = 0;  // 0: no limit
    std::chrono::milliseconds workerStartLimit{60000};
};

// Runs the supervisor until SIGTERM or SIGINT; prints the process id alone on
// the first line of standard output once the first worker serves. Returns
// the exit status: 0 after a stop, 1 when no worker could be started.
int RunSupervisor(const SupervisorSettings& settings);

// The ticket names queued in the request channel of server `serverPid`,
// read without taking any lock (for a channel whose lock is held for good);
// one per line on standard output. Run in a process of its own: a list a
// killed client left half-changed may crash it. Returns the exit status.
int ListQueuedTickets(long serverPid);

}  // namespace Server
}  // namespace Tarv
