// The interface between the server's core and the engines that produce pages.
//
// The core owns the shared-memory side (taking requests, opening tickets,
// building and appending results) and bounds the requests in flight; an
// engine turns each PageRequest it is given into one PageAnswer, in its own
// time, on threads of its own: Begin hands a request over and returns at
// once, and the engine calls the request's completion when the answer is
// there. An engine that works one request per thread derives from
// BlockingEngine and writes Handle; one driven by events (fetch) implements
// Begin itself. Which engines there are is the program's business (its
// engine catalogue), not this interface's.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/ServerLimits.hpp"
#include "engines/OptionTable.hpp"
#include "protocol/Details.hpp"

namespace Tarv {
namespace Server {

using Clock = std::chrono::steady_clock;

struct PageRequest {
    std::string url;             // every byte the client sent, NUL included
    std::string ticket;          // names the client's ticket segment
    PageOptions options;         // decoded by the engine's rules (engines/Options.hpp)
    Clock::time_point deadline;  // answer by then, or throw EngineTimeOut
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

// Called once per request, with its answer, on any thread of the engine (or
// inside Begin itself). Must not throw.
using Completion = std::function<void(PageAnswer)>;

class Engine {
public:
    virtual ~Engine() = default;

    // The engine's name as --engine takes it and as the response details
    // carry it: "script", "fetch" or "render".
    virtual const char* Name() const = 0;

    // Called once, before any Begin, with the most requests the core will
    // have in flight with the engine at once.
    virtual void Start(std::size_t inFlight) = 0;

    // Begins one request and returns at once; `done` receives its answer
    // exactly once. Never throws: a failure is a dead answer through `done`
    // (EngineTimeOut a dead answer with the reason timeout).
    virtual void Begin(PageRequest request, Completion done) = 0;

    // Answers every request still in flight at once, dead with the reason
    // "stopped", where the engine can (a stop whose drain ran out calls it).
    virtual void Cancel() noexcept {}

    // Called when the server ends while requests are still inside the engine
    // (they may be stuck for good), in place of the destructor, which cannot
    // run under them: ends at once what the engine started outside this
    // process and removes the files it made. The process ends right after.
    virtual void Abandon() noexcept {}

    // Begins `request` and waits for its answer (for tests and tools).
    PageAnswer Run(PageRequest request);
};

// An engine that works each request on a thread of its own from start to
// answer: Start makes as many threads as requests may be in flight, Begin
// hands the request to one of them, which runs Handle. A derived engine's
// destructor runs while no request is in flight (the core sees to it); the
// threads end with this base.
class BlockingEngine : public Engine {
public:
    BlockingEngine();
    ~BlockingEngine() override;
    void Start(std::size_t inFlight) final;
    void Begin(PageRequest request, Completion done) final;

protected:
    // The engine's own start, before the threads: `slots` requests at once.
    virtual void Prepare(std::size_t slots) { (void)slots; }
    // Produces the answer for one request on slot `slot`'s thread. Any
    // exception becomes a dead answer; EngineTimeOut one with the reason
    // timeout.
    virtual PageAnswer Handle(const PageRequest& request, std::size_t slot) = 0;

private:
    struct Pool;
    std::unique_ptr<Pool> pool;
};

// The answer for a request that threw: dead, with the reason timeout for an
// EngineTimeOut and engine for anything else.
PageAnswer DeadFromException(std::exception_ptr error);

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
    // fetch: most connections to one host at once; 0: no limit.
    std::size_t maxHostConnections = 0;
};

}  // namespace Server
}  // namespace Tarv
