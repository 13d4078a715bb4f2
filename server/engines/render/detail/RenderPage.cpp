// One page per request, in a browser context of its own (its own cookies,
// cache and storage), closed with the context when the request is done:
//
//   context, page and session; downloads denied; Page, Network and lifecycle
//   events on; the viewport; the cookies of the page's site; Fetch
//   interception of the blocked resource types, of icons and, for a POST, of
//   the main document
//   -> Page.navigate, then wait for the "load" lifecycle event of that
//   navigation (within keep) -> script -> delay -> the DOM and the final URL
//   -> the snapshot, made to fit the ticket segment.
//
// Every wait handles the page's events as they come: paused requests are
// blocked or continued, dialogs are accepted, a crash ends the request.
#include "engines/render/detail/RenderPage.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/ServerLog.hpp"
#include "base/Text.hpp"
#include "engines/detail/Http.hpp"
#include "engines/render/detail/RenderLimits.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

// The document as it stands, its doctype first, and the URL it has now. With
// "afterLoad" true it is taken only once the document in the frame has had
// its load event: a page is never read before its own scripts ran, whatever
// the order in which events reach the engine.
constexpr const char* kCaptureFunction = R"JS((async (afterLoad) => {
  if (afterLoad && document.readyState !== "complete")
    await new Promise(loaded => addEventListener("load", loaded, {once: true}));
  const doctype = document.doctype;
  return {
    url: location.href,
    ready: document.readyState,
    src: (doctype ? new XMLSerializer().serializeToString(doctype) : "") +
         (document.documentElement ? document.documentElement.outerHTML : "")
  };
}))JS";

constexpr const char* kPostContentType = "application/x-www-form-urlencoded";
constexpr const char* kBlockedReason = "BlockedByClient";
constexpr const char* kImageAccept = "image/";  // the Accept header of an icon request begins so

// The page is gone (its renderer crashed, or it was closed).
class PageLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A header's value from a DevTools header object (names in any case).
std::string Header(const Json& headers, const std::string& name) {
    if (!headers.is_object()) return std::string();
    const std::string wanted = Lower(name);
    for (auto header = headers.begin(); header != headers.end(); ++header)
        if (Lower(header.key()) == wanted && header->is_string()) return header->get<std::string>();
    return std::string();
}

std::string Text(const Json& object, const char* key) {
    if (!object.is_object()) return std::string();
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool HttpUrl(const std::string& url) {
    return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

// The reason word for a failed navigation's network error.
const char* ReasonOfNetError(const std::string& error) {
    struct Known {
        const char* prefix;
        const char* reason;
    };
    static const Known kKnown[] = {
        {"net::ERR_NAME_NOT_RESOLVED", Browser::Reason::kDns},
        {"net::ERR_NAME_RESOLUTION_FAILED", Browser::Reason::kDns},
        {"net::ERR_CONNECTION_REFUSED", Browser::Reason::kRefused},
        {"net::ERR_CONNECTION_FAILED", Browser::Reason::kRefused},
        {"net::ERR_ADDRESS_UNREACHABLE", Browser::Reason::kRefused},
        {"net::ERR_TIMED_OUT", Browser::Reason::kTimeout},
        {"net::ERR_CONNECTION_TIMED_OUT", Browser::Reason::kTimeout},
        {"net::ERR_CERT_", Browser::Reason::kTls},
        {"net::ERR_SSL_", Browser::Reason::kTls},
        {"net::ERR_TOO_MANY_REDIRECTS", Browser::Reason::kRedirects},
        {"net::ERR_UNSAFE_REDIRECT", Browser::Reason::kScheme},
        {"net::ERR_DISALLOWED_URL_SCHEME", Browser::Reason::kScheme},
        {"net::ERR_UNKNOWN_URL_SCHEME", Browser::Reason::kScheme},
        {"net::ERR_INVALID_URL", Browser::Reason::kBadUrl},
    };
    for (const Known& known : kKnown)
        if (error.compare(0, std::char_traits<char>::length(known.prefix), known.prefix) == 0) return known.reason;
    return Browser::Reason::kNavigation;
}

// "HTTP/1.1", "HTTP/2" from DevTools' protocol names ("http/1.1", "h2").
std::string ProtocolName(const std::string& protocol) {
    const std::string lower = Lower(protocol);
    if (lower == "h2") return "HTTP/2";
    if (lower == "h3" || lower.compare(0, 3, "h3-") == 0) return "HTTP/3";
    if (lower.compare(0, 5, "http/") == 0) return "HTTP/" + lower.substr(5);
    return "HTTP/1.1";
}

// A response's raw head as HTTP/1.x sent it ("HTTP/1.1 200 OK\r\nName:
// value\r\n..."): its status line and its header lines, in order, repeats
// kept. False when the text is not such a head.
bool ReadHead(const std::string& text, std::string& statusLine, std::vector<Browser::HeaderLine>& headers) {
    std::vector<std::string> lines = Split(text, '\n');
    if (lines.empty() || !StartsWithNoCase(lines.front(), "http/")) return false;
    statusLine = std::string(Trimmed(lines.front()));
    headers.clear();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = Trimmed(lines[i], "\r");
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trimmed(line.substr(colon + 1), " \t")));
    }
    return true;
}

// A DevTools header object as header lines, in its order. Chromium joins the
// values of a repeated header with "\n": each becomes a line of its own.
std::vector<Browser::HeaderLine> HeaderLines(const Json& headers) {
    std::vector<Browser::HeaderLine> lines;
    if (!headers.is_object()) return lines;
    for (auto header = headers.begin(); header != headers.end(); ++header)
        if (header->is_string())
            for (const std::string& value : Split(header->get<std::string>(), '\n'))
                lines.emplace_back(header.key(), value);
    return lines;
}

// What a thrown script left in a Runtime.evaluate result, for the log.
std::string Exception(const Json& result) {
    const Json details = result.value("exceptionDetails", Json::object());
    const std::string described = Text(details.value("exception", Json::object()), "description");
    return described.empty() ? Text(details, "text") : described;
}

long long Elapsed(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class Page {
public:
    Page(DevToolsPipe& connection, const PageOptions& wanted, Clock::time_point until)
        : pipe(connection), options(wanted), deadline(until), box(connection.OpenMailbox()) {}

    // Closes the page with its browser context (without waiting for it).
    ~Page() {
        try {
            if (!session.empty()) pipe.Unroute(session);
            if (!context.empty() && !pipe.Closed())
                pipe.Send(nullptr, "Target.disposeBrowserContext", {{"browserContextId", context}}, std::string(),
                          Clock::now() + Render::kLooseWriteLimit);
        } catch (...) {
            // Chromium is gone or stuck: the watchdog deals with it.
        }
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    PageAnswer Render(const std::string& url) {
        requested = url;
        const Clock::time_point startedAt = Clock::now();
        Open(url);
        const Clock::time_point openedAt = Clock::now();
        std::optional<PageAnswer> failed = Load(url);
        if (failed) return *failed;
        const Clock::time_point loadedAt = Clock::now();
        if (!options.script.empty()) {
            const Json result =
                Finish(Session("Runtime.evaluate",
                               {{"expression", options.script}, {"awaitPromise", true}, {"userGesture", true}}),
                       "Runtime.evaluate");
            if (result.contains("exceptionDetails"))
                TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, Render::kSource,
                         "the script for " << ForLog(url) << " threw: " << ForLog(Exception(result)));
        }
        if (options.delay.count() > 0) {
            const Clock::time_point until = Clock::now() + options.delay;
            if (until > deadline)
                throw EngineTimeOut("the delay of " + std::to_string(options.delay.count()) +
                                    " ms passes the deadline");
            Pump(until);
        }
        PageAnswer answer = Capture();
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                 ForLog(url) << ": page opened in " << Elapsed(startedAt, openedAt) << " ms, loaded in "
                             << Elapsed(openedAt, loadedAt) << " ms, done in " << Elapsed(loadedAt, Clock::now())
                             << " ms");
        return answer;
    }

private:
    long Browser(const std::string& method, const Json& params) {
        return pipe.Send(box, method, params, std::string(), deadline);
    }
    long Session(const std::string& method, const Json& params = Json::object()) {
        return pipe.Send(box, method, params, session, deadline);
    }
    // A session command whose answer nobody waits for.
    void Loose(const std::string& method, const Json& params) {
        try {
            pipe.Send(nullptr, method, params, session, std::min(deadline, Clock::now() + Render::kLooseWriteLimit));
        } catch (const CallTimeOut&) {
            TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                     method << " could not be sent in time");
        }
    }

    // Waits for the answer `id` until the deadline, handling events meanwhile.
    Json Finish(long id, const std::string& method) {
        std::optional<Json> answer = Await(id, deadline);
        if (!answer) throw EngineTimeOut(method + " was not answered by the deadline");
        return ResultOf(*answer, method);
    }

    // The answer `id`, or nothing when it did not come by `until`.
    std::optional<Json> Await(long id, Clock::time_point until) {
        for (;;) {
            const auto found = early.find(id);
            if (found != early.end()) {
                Json answer = std::move(found->second);
                early.erase(found);
                return answer;
            }
            if (!Step(until)) return std::nullopt;
        }
    }

    // Handles events until `until`.
    void Pump(Clock::time_point until) {
        while (Step(until)) {
        }
    }

    // Takes one message: an answer is kept for Await, an event is handled.
    // Returns false when none came by `until`.
    bool Step(Clock::time_point until) {
        if (!lost.empty()) throw PageLost(lost);
        std::optional<Json> message = pipe.Next(*box, until);
        if (!message) return false;
        const auto id = message->find("id");
        if (id != message->end() && id->is_number_integer()) {
            const long answered = id->get<long>();
            early[answered] = std::move(*message);
        } else {
            Handle(*message);
        }
        if (!lost.empty()) throw PageLost(lost);
        return true;
    }

    void Open(const std::string& url) {
        context = Text(Finish(Browser("Target.createBrowserContext", Json::object()), "Target.createBrowserContext"),
                       "browserContextId");
        const long deny = Browser("Browser.setDownloadBehavior", {{"behavior", "deny"}, {"browserContextId", context}});
        const long create = Browser("Target.createTarget", {{"url", "about:blank"},
                                                            {"browserContextId", context},
                                                            {"width", Render::kViewportWidth},
                                                            {"height", Render::kViewportHeight}});
        Finish(deny, "Browser.setDownloadBehavior");
        target = Text(Finish(create, "Target.createTarget"), "targetId");
        session = Text(Finish(Browser("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}),
                              "Target.attachToTarget"),
                       "sessionId");
        pipe.Route(session, box);

        std::vector<std::pair<long, const char*>> setUp;
        setUp.emplace_back(Session("Page.enable"), "Page.enable");
        setUp.emplace_back(Session("Page.setLifecycleEventsEnabled", {{"enabled", true}}),
                           "Page.setLifecycleEventsEnabled");
        setUp.emplace_back(Session("Network.enable"), "Network.enable");
        setUp.emplace_back(Session("Emulation.setDeviceMetricsOverride", {{"width", Render::kViewportWidth},
                                                                          {"height", Render::kViewportHeight},
                                                                          {"deviceScaleFactor", 1},
                                                                          {"mobile", false}}),
                           "Emulation.setDeviceMetricsOverride");
        if (!options.userAgent.empty())
            setUp.emplace_back(Session("Emulation.setUserAgentOverride", {{"userAgent", options.userAgent}}),
                               "Emulation.setUserAgentOverride");
        if (!options.cookie.empty()) {
            // Cookies of the page's own site in its context's store, not an
            // extra header: Chromium then sends them where a browser would,
            // never to other sites the page loads from or redirects to.
            Json cookies = Json::array();
            for (const auto& pair : CookiePairs(options.cookie))
                cookies.push_back({{"name", pair.first}, {"value", pair.second}, {"url", url}, {"path", "/"}});
            setUp.emplace_back(Session("Network.setCookies", {{"cookies", cookies}}), "Network.setCookies");
        }
        Json patterns = Json::array();
        patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Other"}, {"requestStage", "Request"}});
        for (const std::string& type : options.blocked)
            patterns.push_back({{"urlPattern", "*"}, {"resourceType", type}, {"requestStage", "Request"}});
        if (!options.headers.empty())
            patterns.push_back({{"urlPattern", "*"}, {"requestStage", "Request"}});
        else if (options.method == "POST")
            patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
        setUp.emplace_back(Session("Fetch.enable", {{"patterns", patterns}}), "Fetch.enable");
        for (const auto& step : setUp) Finish(step.first, step.second);
    }

    // Navigates and waits for the load; a dead answer when the page cannot be
    // had at all.
    std::optional<PageAnswer> Load(const std::string& url) {
        const long navigate = Session("Page.navigate", {{"url", url}});
        const Clock::time_point loadUntil =
            options.keep.count() > 0 ? std::min(deadline, Clock::now() + options.keep) : deadline;
        bool navigated = false;
        for (;;) {
            if (!navigated) {
                const auto found = early.find(navigate);
                if (found != early.end()) {
                    const Json navigation = ResultOf(found->second, "Page.navigate");
                    early.erase(found);
                    const std::string error = Text(navigation, "errorText");
                    if (!error.empty()) return PageAnswer::Dead(ReasonOfNetError(error), "loading failed: " + error);
                    loader = Text(navigation, "loaderId");
                    navigated = true;
                    TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                             ForLog(url) << ": navigation started in frame " << target << " (loader " << loader << ")");
                }
            }
            if (navigated && !loader.empty() && loaded.count(loader) > 0) break;
            if (!Step(loadUntil)) break;
        }
        // Only the load event of this navigation's own loader, in the frame it
        // started in, counts (an empty loader never matches one).
        if (navigated && !loader.empty() && loaded.count(loader) > 0) return std::nullopt;
        if (loadUntil >= deadline) throw EngineTimeOut("the page did not load by the deadline");
        if (!navigated)
            return PageAnswer::Dead(Browser::Reason::kTimeout, "no answer for the page within keep (" +
                                                                   std::to_string(options.keep.count()) + " ms)");
        complete = false;
        TARV_LOG(
            ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource,
            ForLog(url) << " did not finish loading within keep (" << options.keep.count() << " ms); taken as it is");
        Loose("Page.stopLoading", Json::object());
        return std::nullopt;
    }

    PageAnswer Capture() {
        const std::string expression = std::string(kCaptureFunction) + (complete ? "(true)" : "(false)");
        const Json result = Finish(
            Session("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}),
            "Runtime.evaluate");
        if (result.contains("exceptionDetails"))
            return PageAnswer::Dead(Browser::Reason::kEngine, "the document could not be read: " + Exception(result));
        const Json value = result.value("result", Json::object()).value("value", Json::object());
        PageAnswer answer;
        answer.url = Text(value, "url");
        answer.src = Text(value, "src");
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                 ForLog(requested) << ": captured the document (" << Text(value, "ready") << ", loader " << loader
                                   << ", " << answer.src.size() << " bytes)");
        Browser::ResponseDetails& details = answer.details;
        const auto response = responseOf.find(loader);
        if (response != responseOf.end()) {
            const DocumentResponse& document = response->second;
            details.status = document.status;
            details.statusLine = document.statusLine;
            details.headers = document.headers;
            // The raw head of the final response, when the network gave it:
            // HTTP/1.x's text in its own order, else its whole header set.
            const auto heads = rawHeadsOf.find(document.requestId);
            if (heads != rawHeadsOf.end())
                for (auto head = heads->second.rbegin(); head != heads->second.rend(); ++head) {
                    if (head->status != document.status) continue;
                    if (!ReadHead(head->text, details.statusLine, details.headers) && !head->headers.empty())
                        details.headers = head->headers;
                    break;
                }
        }
        if (const Browser::HeaderLine* stamp = FindHeader(details.headers, "Last-Modified"))
            answer.lastModified = stamp->second;
        const auto hops = redirectsOf.find(loader);
        if (hops != redirectsOf.end()) details.redirects = hops->second;
        details.source = Browser::SourceForm::Document;
        details.complete = complete;
        const std::size_t texts = answer.url.size() + answer.lastModified.size() + answer.src.size();
        if (texts > Render::kResultBudget)
            return PageAnswer::Dead(Browser::Reason::kTooLarge,
                                    "the page (" + std::to_string(texts) +
                                        " bytes with its URL) does not fit in a result of " +
                                        std::to_string(Render::kResultBudget) + " bytes");
        if (!options.snapshot) return answer;
        std::string why;
        std::optional<std::string> snapshot = Snapshot(SnapshotRoom(answer), why);
        if (!snapshot) {
            TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, Render::kSource, ForLog(answer.url) << ": " << why);
            return PageAnswer::Dead(Browser::Reason::kTooLarge, why);
        }
        answer.snapshot = std::move(*snapshot);
        return answer;
    }

    // The first of PNG, JPEG at falling quality, scaled-down JPEG that fits in
    // `room` bytes; nothing (and `why`) when none does.
    std::optional<std::string> Snapshot(std::size_t room, std::string& why) {
        std::vector<std::pair<Json, std::string>> tries;
        tries.emplace_back(Json{{"format", "png"}}, "PNG");
        for (int quality : Render::kJpegQualities)
            tries.emplace_back(Json{{"format", "jpeg"}, {"quality", quality}},
                               "JPEG of quality " + std::to_string(quality));
        const int lowest = Render::kJpegQualities[sizeof Render::kJpegQualities / sizeof Render::kJpegQualities[0] - 1];
        for (double scale : Render::kSnapshotScales)
            tries.emplace_back(Json{{"format", "jpeg"},
                                    {"quality", lowest},
                                    {"clip",
                                     {{"x", 0},
                                      {"y", 0},
                                      {"width", Render::kViewportWidth},
                                      {"height", Render::kViewportHeight},
                                      {"scale", scale}}}},
                               "JPEG of quality " + std::to_string(lowest) + " scaled by " + std::to_string(scale));
        std::size_t pngSize = 0;
        for (const auto& attempt : tries) {
            const Json shot = Finish(Session("Page.captureScreenshot", attempt.first), "Page.captureScreenshot");
            std::string bytes = Base64Decode(Text(shot, "data"));
            if (pngSize == 0) pngSize = bytes.size();
            if (bytes.size() <= room) {
                if (&attempt != &tries.front())
                    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource,
                             "the PNG snapshot (" << pngSize << " bytes) does not fit beside the page (" << room
                                                  << " bytes left); sent as " << attempt.second << " (" << bytes.size()
                                                  << " bytes)");
                return bytes;
            }
        }
        why = "no snapshot fits beside the page (" + std::to_string(room) + " bytes left; the PNG has " +
              std::to_string(pngSize) + " bytes)";
        return std::nullopt;
    }

    void Handle(const Json& event) {
        const std::string method = Text(event, "method");
        const Json& params = event.contains("params") ? event["params"] : Json::object();
        if (method == "Fetch.requestPaused") {
            Paused(params);
        } else if (method == "Page.lifecycleEvent") {
            if (Text(params, "name") == "load" && Text(params, "frameId") == target) {
                loaded.insert(Text(params, "loaderId"));
                TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                         ForLog(requested)
                             << ": load event in frame " << target << " (loader " << Text(params, "loaderId") << ")");
            }
        } else if (method == "Network.responseReceived") {
            if (Text(params, "type") == "Document" && Text(params, "frameId") == target) {
                const Json& response = params.contains("response") ? params["response"] : Json::object();
                DocumentResponse& document = responseOf[Text(params, "loaderId")];
                document.requestId = Text(params, "requestId");
                document.status = response.value("status", 0);
                document.statusLine =
                    StatusLine(ProtocolName(Text(response, "protocol")), document.status, Text(response, "statusText"));
                document.headers = HeaderLines(response.value("headers", Json::object()));
            }
        } else if (method == "Network.responseReceivedExtraInfo") {
            // The head as it came over the network (Set-Cookie included,
            // repeats apart), for every response of a request, redirects
            // included.
            RawHead head;
            head.status = params.value("statusCode", 0);
            head.text = Text(params, "headersText");
            head.headers = HeaderLines(params.value("headers", Json::object()));
            rawHeadsOf[Text(params, "requestId")].push_back(std::move(head));
        } else if (method == "Network.requestWillBeSent") {
            // A redirect of the page's own document: the response that led
            // to the next request.
            if (Text(params, "type") == "Document" && Text(params, "frameId") == target &&
                params.contains("redirectResponse")) {
                const Json& redirect = params["redirectResponse"];
                redirectsOf[Text(params, "loaderId")].push_back(
                    Browser::Redirect{Text(redirect, "url"), redirect.value("status", 0)});
            }
        } else if (method == "Page.javascriptDialogOpening") {
            Loose("Page.handleJavaScriptDialog", {{"accept", true}});
        } else if (method == "Inspector.targetCrashed") {
            lost = "the page's renderer crashed";
        } else if (method == "Target.detachedFromTarget") {
            lost = "the page was closed";
        }
    }

    void Paused(const Json& params) {
        const std::string id = Text(params, "requestId");
        const std::string type = Text(params, "resourceType");
        const Json& request = params.contains("request") ? params["request"] : Json::object();
        const bool blocked = std::find(options.blocked.begin(), options.blocked.end(), type) != options.blocked.end();
        const bool icon =
            type == "Other" && Header(request.value("headers", Json::object()), "Accept")
                                       .compare(0, std::char_traits<char>::length(kImageAccept), kImageAccept) == 0;
        if (blocked || icon) {
            Loose("Fetch.failRequest", {{"requestId", id}, {"errorReason", kBlockedReason}});
            return;
        }
        const bool post =
            type == "Document" && options.method == "POST" && !postSent && Text(params, "frameId") == target;
        if (!post && options.headers.empty()) {
            Loose("Fetch.continueRequest", {{"requestId", id}});
            return;
        }
        // The request's own header lines, with the caller's put in where the
        // request goes to the page's origin, and taken out where it does not
        // (a redirect elsewhere may carry what was put into its first hop).
        const bool toOrigin = SameOrigin(Text(request, "url"), requested);
        std::vector<Browser::HeaderLine> lines;
        for (const Browser::HeaderLine& line : HeaderLines(request.value("headers", Json::object()))) {
            const Browser::HeaderLine* given = FindHeader(options.headers, line.first);
            if (!given || (!toOrigin && given->second != line.second)) lines.push_back(line);
        }
        if (toOrigin) lines.insert(lines.end(), options.headers.begin(), options.headers.end());
        Json continued = {{"requestId", id}};
        if (post) {
            postSent = true;
            if (!FindHeader(lines, "Content-Type")) lines.emplace_back("Content-Type", kPostContentType);
            continued["method"] = "POST";
            continued["postData"] = Base64Encode(options.post);
        }
        Json headers = Json::array();
        for (const Browser::HeaderLine& line : lines) headers.push_back({{"name", line.first}, {"value", line.second}});
        continued["headers"] = headers;
        Loose("Fetch.continueRequest", continued);
    }

    DevToolsPipe& pipe;
    const PageOptions& options;
    const Clock::time_point deadline;
    const std::shared_ptr<Mailbox> box;
    std::map<long, Json> early;  // answers that came while waiting for something else
    std::string context;
    std::string target;  // also the id of the page's main frame
    std::string session;
    std::string requested;         // the URL asked for
    std::string loader;            // of the navigation to the requested URL
    std::set<std::string> loaded;  // loaders whose "load" event came
    struct DocumentResponse {
        std::string requestId;
        int status = 0;
        std::string statusLine;
        std::vector<Browser::HeaderLine> headers;
    };
    struct RawHead {
        int status = 0;
        std::string text;  // HTTP/1.x only
        std::vector<Browser::HeaderLine> headers;
    };
    std::map<std::string, std::vector<RawHead>> rawHeadsOf;             // every request's, by request id
    std::map<std::string, DocumentResponse> responseOf;                 // the main document's, by loader
    std::map<std::string, std::vector<Browser::Redirect>> redirectsOf;  // the main document's, by loader
    bool complete = true;                                               // false when keep ran out before the load event
    bool postSent = false;
    std::string lost;  // why the page is gone; empty while it is there
};

}  // namespace

PageAnswer RenderPage(DevToolsPipe& pipe, const std::string& url, const PageOptions& options,
                      Clock::time_point deadline) {
    if (url.find('\0') != std::string::npos)
        return PageAnswer::Dead(Browser::Reason::kBadUrl, "the URL holds a NUL byte");
    if (!HttpUrl(url))
        return PageAnswer::Dead(Browser::Reason::kScheme,
                                "the render engine loads http:// and https:// URLs only: " + ForLog(url));
    try {
        Page page(pipe, options, deadline);
        return page.Render(url);
    } catch (const PageLost& lost) {
        return PageAnswer::Dead(Browser::Reason::kCrashed, lost.what());
    } catch (const CallFailed& failed) {
        return PageAnswer::Dead(Browser::Reason::kEngine, failed.what());
    } catch (const std::invalid_argument& bad) {
        return PageAnswer::Dead(Browser::Reason::kEngine,
                                std::string("Chromium sent something unreadable: ") + bad.what());
    }
}

std::size_t SnapshotRoom(const PageAnswer& answer) {
    const std::size_t texts = answer.url.size() + answer.lastModified.size() + answer.src.size();
    return texts >= Render::kResultBudget ? 0 : Render::kResultBudget - texts;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
