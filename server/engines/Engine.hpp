// The interface between the server's core and the engines that produce pages.
//
// The core owns the shared-memory side (taking requests, opening tickets,
// building and appending results); an engine only turns one PageRequest into
// one PageAnswer. One engine object serves every worker thread at once: state
// that must not be shared (a connection handle, a browser tab) is kept per
// worker, sized by Start and indexed by the worker number Handle receives.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Limits.hpp"
#include "protocol/Details.hpp"

namespace Tarv {
namespace Server {

using Clock = std::chrono::steady_clock;

struct PageRequest {
    std::string url;                              // every byte the client sent, NUL included
    std::string ticket;                           // names the client's ticket segment
    std::map<std::string, std::string> options;  // option key -> value text
    Clock::time_point deadline;                   // answer by then, or throw EngineTimeOut
};

struct PageAnswer {
    std::string url;
    std::string lastModified;
    std::string src;
    std::string snapshot;  // any bytes
    bool dead = false;     // refuse the request: the client receives a dead result
    bool silent = false;   // send nothing at all: the client's wait runs out
    std::string why;       // for the log (and the refusal's message), when dead or silent
    // Status, header lines, redirects, how the source relates to what was
    // sent, whether the page was complete; for a refusal its reason. The core
    // adds the engine's name and the timing.
    Browser::ResponseDetails details;

    // A refusal for `reason` (one of Browser::Reason): the client receives a
    // dead result carrying the reason, `why` goes to the log and is the
    // refusal's message.
    static PageAnswer Dead(const char* reason, std::string why) {
        PageAnswer answer;
        answer.dead = true;
        answer.details.reason = reason;
        answer.why = std::move(why);
        return answer;
    }
};

// Thrown by an engine that cannot answer by the request's deadline.
class EngineTimeOut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Engine {
public:
    virtual ~Engine() = default;

    // The engine's name as --engine takes it and as the response details
    // carry it: "script", "fetch" or "render".
    virtual const char* Name() const = 0;

    // Called once, before any Handle, with the number of workers that will
    // call Handle (worker numbers run from 0 to workers - 1).
    virtual void Start(std::size_t workers) { (void)workers; }

    // Produces the answer for one request, on worker `worker`'s thread. Any
    // exception becomes a dead result; EngineTimeOut is logged as a time-out.
    virtual PageAnswer Handle(const PageRequest& request, std::size_t worker) = 0;

    // Called when the server ends while workers are still inside Handle (they
    // may be stuck for good), in place of the destructor, which cannot run
    // under them: ends at once what the engine started outside this process
    // and removes the files it made. The process ends right after.
    virtual void Abandon() noexcept {}
};

// What the command line tells the engines; each reads what concerns it.
struct EngineSettings {
    // render: Chromium is replaced, between requests, once it has been given
    // this many pages, or once its processes use more than this many bytes
    // together (proportional set size, checked once a second); 0: never.
    std::size_t renderRestartPages = Limits::kDefaultRenderRestartPages;
    std::size_t renderRestartMemory = Limits::kDefaultRenderRestartMemoryMiB * 1024u * 1024u;
    // fetch: the User-Agent sent unless a request's headers name one.
    // render: empty keeps Chromium's own; else every page uses this one.
    std::string userAgent;
};

// The fetch engine's User-Agent unless --user-agent says otherwise.
std::string DefaultFetchUserAgent();

// Makes the engine called `name`; throws std::invalid_argument naming the
// known engines when there is none of that name.
std::unique_ptr<Engine> MakeEngine(const std::string& name, const EngineSettings& settings = EngineSettings());

// Names MakeEngine accepts.
std::vector<std::string> EngineNames();

}  // namespace Server
}  // namespace Tarv
