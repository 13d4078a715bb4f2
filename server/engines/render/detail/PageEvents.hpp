// One page's conversation with Chromium over the shared DevTools pipe:
// commands to the browser or to the page's session, and their answers
// awaited by id while the page's events are handed, as they come, to the
// page that listens. A crash of the page's renderer, or the page closing,
// ends the conversation (PageLost).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engines/Engine.hpp"
#include "engines/render/detail/RenderPipe.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// The page is gone (its renderer crashed, or it was closed).
class PageLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PageEvents {
public:
    // `listener` receives every event of the page but those that end it.
    using Listener = std::function<void(const Json& event)>;

    PageEvents(DevToolsPipe& pipe, Clock::time_point deadline, Listener listener);
    // Detaches, when Detach has not run.
    ~PageEvents();
    PageEvents(const PageEvents&) = delete;
    PageEvents& operator=(const PageEvents&) = delete;

    // From now on the events of `session` (the page's) come here, and
    // Session sends to it.
    void Attach(const std::string& session);
    // No more events of the session; never throws.
    void Detach() noexcept;

    // Sends a command to the browser, or to the page's session; returns the
    // id its answer will bear.
    long Browser(const std::string& method, const Json& params);
    long Session(const std::string& method, const Json& params = Json::object());
    // A session command whose answer nobody waits for.
    void Loose(const std::string& method, const Json& params);

    // Waits for the answer `id` until the deadline, handling events
    // meanwhile; its result. Throws EngineTimeOut when it did not come.
    Json Finish(long id, const std::string& method);
    // The answer `id`, or nothing when it did not come by `until`.
    std::optional<Json> Await(long id, Clock::time_point until);
    // The answer `id` if it has come already; never waits.
    std::optional<Json> TakeAnswer(long id);
    // Handles events until `until`.
    void Pump(Clock::time_point until);
    // Takes one message: an answer is kept for Await, an event is handled.
    // Returns false when none came by `until`.
    bool Step(Clock::time_point until);

private:
    DevToolsPipe& pipe;
    const Clock::time_point deadline;
    const Listener listener;
    const std::shared_ptr<Mailbox> box;
    std::string session;
    std::map<long, Json> early;  // answers that came while waiting for something else
    std::string lost;            // why the page is gone; empty while it is there
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
