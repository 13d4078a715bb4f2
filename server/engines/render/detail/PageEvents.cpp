/*
 * Carries one page over the shared DevTools pipe through a mailbox of its own. Browser, Session
 * and Loose write commands. Step reads one message from the mailbox: answers are filed by id in
 * `early`, and events go to the listener. Await and Finish alternate TakeAnswer and Step, so
 * answers that arrive out of order wait in `early` until they are asked for. Once a crash or
 * detach event is seen, `lost` is set and every later Step throws PageLost.
 */
#include "engines/render/detail/PageEvents.hpp"

#include <algorithm>
#include <utility>

#include "base/ServerLog.hpp"
#include "engines/render/detail/DevToolsResponse.hpp"
#include "engines/render/detail/RenderLimits.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// The mailbox is opened here, but the session's messages are routed to it only once Attach runs.
PageEvents::PageEvents(DevToolsPipe& connection, Clock::time_point until, Listener listening)
    : pipe(connection), deadline(until), listener(std::move(listening)), box(connection.OpenMailbox()) {}

PageEvents::~PageEvents() {
    Detach();
}

// The session is stored before routing, so Session and Detach use it from now on; before Attach,
// Session sends with an empty session.
void PageEvents::Attach(const std::string& attached) {
    session = attached;
    pipe.Route(session, box);
}

// With no session attached this does nothing. Any exception from Unroute is swallowed, so the
// destructor can call it.
void PageEvents::Detach() noexcept {
    try {
        if (!session.empty()) pipe.Unroute(session);
    } catch (...) {
        // Chromium is gone or stuck: the watchdog deals with it.
    }
}

long PageEvents::Browser(const std::string& method, const Json& params) {
    return pipe.Send(box, method, params, std::string(), deadline);
}

long PageEvents::Session(const std::string& method, const Json& params) {
    return pipe.Send(box, method, params, session, deadline);
}

// The command is sent with no mailbox, so its answer is not collected here. The write is limited
// to kLooseWriteLimit but never runs past the page's deadline. A timeout is only logged at debug
// level; any other exception propagates.
void PageEvents::Loose(const std::string& method, const Json& params) {
    try {
        pipe.Send(nullptr, method, params, session, std::min(deadline, Clock::now() + Render::kLooseWriteLimit));
    } catch (const CallTimeOut&) {
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource, method << " could not be sent in time");
    }
}

// Waits against the page's own deadline, then ResultOf turns the answer into its result.
Json PageEvents::Finish(long id, const std::string& method) {
    std::optional<Json> answer = Await(id, deadline);
    if (!answer) throw EngineTimeOut(method + " was not answered by the deadline");
    return ResultOf(*answer, method);
}

// Kept answers are checked before each read, so an answer that came during an earlier wait is
// returned without reading the pipe.
std::optional<Json> PageEvents::Await(long id, Clock::time_point until) {
    for (;;) {
        if (std::optional<Json> answer = TakeAnswer(id)) return answer;
        if (!Step(until)) return std::nullopt;
    }
}

std::optional<Json> PageEvents::TakeAnswer(long id) {
    const auto found = early.find(id);
    if (found == early.end()) return std::nullopt;
    Json answer = std::move(found->second);
    early.erase(found);
    return answer;
}

void PageEvents::Pump(Clock::time_point until) {
    while (Step(until)) {
    }
}

bool PageEvents::Step(Clock::time_point until) {
    // Throwing here makes every call after the page was lost fail at once.
    if (!lost.empty()) throw PageLost(lost);
    std::optional<Json> message = pipe.Next(*box, until);
    if (!message) return false;
    const auto id = message->find("id");
    // Only messages with an integer id are answers. For example, an answer with id 7 arriving
    // while Await(5) waits is stored in early[7]; a later answer with the same id would overwrite
    // it.
    if (id != message->end() && id->is_number_integer()) {
        const long answered = id->get<long>();
        early[answered] = std::move(*message);
    } else {
        const std::string method = StringField(*message, "method");
        if (method == "Inspector.targetCrashed")
            lost = "the page's renderer crashed";
        else if (method == "Target.detachedFromTarget")
            lost = "the page was closed";
        else
            listener(*message);
    }
    // Throws on the very message that ended the page.
    if (!lost.empty()) throw PageLost(lost);
    return true;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
