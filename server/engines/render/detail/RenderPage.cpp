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
// Every wait handles the page's events as they come (PageEvents): paused
// requests are blocked or continued (RequestInterception), dialogs are
// accepted, a crash ends the request.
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
#include "engines/render/detail/DevToolsResponse.hpp"
#include "engines/render/detail/PageEvents.hpp"
#include "engines/render/detail/RenderLimits.hpp"
#include "engines/render/detail/RequestInterception.hpp"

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

bool HttpUrl(const std::string& url) {
    return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

// What a thrown script left in a Runtime.evaluate result, for the log.
std::string Exception(const Json& result) {
    const Json details = result.value("exceptionDetails", Json::object());
    const std::string described = StringField(details.value("exception", Json::object()), "description");
    return described.empty() ? StringField(details, "text") : described;
}

long long Elapsed(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class Page {
public:
    Page(DevToolsPipe& connection, const RenderOrder& wanted, Clock::time_point until)
        : pipe(connection),
          options(wanted),
          deadline(until),
          events(connection, until, [this](const Json& event) { Handle(event); }),
          interception(wanted) {}

    // Closes the page with its browser context (without waiting for it).
    ~Page() {
        events.Detach();
        try {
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
            const Json result = events.Finish(
                events.Session("Runtime.evaluate",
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
            events.Pump(until);
        }
        PageAnswer answer = Capture();
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                 ForLog(url) << ": page opened in " << Elapsed(startedAt, openedAt) << " ms, loaded in "
                             << Elapsed(openedAt, loadedAt) << " ms, done in " << Elapsed(loadedAt, Clock::now())
                             << " ms");
        return answer;
    }

private:
    void Open(const std::string& url) {
        context = StringField(
            events.Finish(events.Browser("Target.createBrowserContext", Json::object()), "Target.createBrowserContext"),
            "browserContextId");
        const long deny =
            events.Browser("Browser.setDownloadBehavior", {{"behavior", "deny"}, {"browserContextId", context}});
        const long create = events.Browser("Target.createTarget", {{"url", "about:blank"},
                                                                   {"browserContextId", context},
                                                                   {"width", Render::kViewportWidth},
                                                                   {"height", Render::kViewportHeight}});
        events.Finish(deny, "Browser.setDownloadBehavior");
        target = StringField(events.Finish(create, "Target.createTarget"), "targetId");
        session = StringField(
            events.Finish(events.Browser("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}),
                          "Target.attachToTarget"),
            "sessionId");
        events.Attach(session);

        std::vector<std::pair<long, const char*>> setUp;
        setUp.emplace_back(events.Session("Page.enable"), "Page.enable");
        setUp.emplace_back(events.Session("Page.setLifecycleEventsEnabled", {{"enabled", true}}),
                           "Page.setLifecycleEventsEnabled");
        setUp.emplace_back(events.Session("Network.enable"), "Network.enable");
        setUp.emplace_back(events.Session("Emulation.setDeviceMetricsOverride", {{"width", Render::kViewportWidth},
                                                                                 {"height", Render::kViewportHeight},
                                                                                 {"deviceScaleFactor", 1},
                                                                                 {"mobile", false}}),
                           "Emulation.setDeviceMetricsOverride");
        if (!options.userAgent.empty())
            setUp.emplace_back(events.Session("Emulation.setUserAgentOverride", {{"userAgent", options.userAgent}}),
                               "Emulation.setUserAgentOverride");
        if (!options.cookie.empty()) {
            // Cookies of the page's own site in its context's store, not an
            // extra header: Chromium then sends them where a browser would,
            // never to other sites the page loads from or redirects to.
            Json cookies = Json::array();
            for (const auto& pair : CookiePairs(options.cookie))
                cookies.push_back({{"name", pair.first}, {"value", pair.second}, {"url", url}, {"path", "/"}});
            setUp.emplace_back(events.Session("Network.setCookies", {{"cookies", cookies}}), "Network.setCookies");
        }
        setUp.emplace_back(events.Session("Fetch.enable", {{"patterns", InterceptionPatterns(options)}}),
                           "Fetch.enable");
        for (const auto& step : setUp) events.Finish(step.first, step.second);
    }

    // Navigates and waits for the load; a dead answer when the page cannot be
    // had at all.
    std::optional<PageAnswer> Load(const std::string& url) {
        const long navigate = events.Session("Page.navigate", {{"url", url}});
        const Clock::time_point loadUntil =
            options.keep.count() > 0 ? std::min(deadline, Clock::now() + options.keep) : deadline;
        bool navigated = false;
        for (;;) {
            if (!navigated) {
                if (const std::optional<Json> answer = events.TakeAnswer(navigate)) {
                    const Json navigation = ResultOf(*answer, "Page.navigate");
                    const std::string error = StringField(navigation, "errorText");
                    if (!error.empty()) return PageAnswer::Dead(ReasonOfNetError(error), "loading failed: " + error);
                    loader = StringField(navigation, "loaderId");
                    navigated = true;
                    TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                             ForLog(url) << ": navigation started in frame " << target << " (loader " << loader << ")");
                }
            }
            if (navigated && !loader.empty() && loaded.count(loader) > 0) break;
            if (!events.Step(loadUntil)) break;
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
        events.Loose("Page.stopLoading", Json::object());
        return std::nullopt;
    }

    PageAnswer Capture() {
        const std::string expression = std::string(kCaptureFunction) + (complete ? "(true)" : "(false)");
        const Json result =
            events.Finish(events.Session("Runtime.evaluate",
                                         {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}),
                          "Runtime.evaluate");
        if (result.contains("exceptionDetails"))
            return PageAnswer::Dead(Browser::Reason::kEngine, "the document could not be read: " + Exception(result));
        const Json value = result.value("result", Json::object()).value("value", Json::object());
        PageAnswer answer;
        answer.url = StringField(value, "url");
        answer.src = StringField(value, "src");
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                 ForLog(requested) << ": captured the document (" << StringField(value, "ready") << ", loader "
                                   << loader << ", " << answer.src.size() << " bytes)");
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
            const Json shot =
                events.Finish(events.Session("Page.captureScreenshot", attempt.first), "Page.captureScreenshot");
            std::string bytes = Base64Decode(StringField(shot, "data"));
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
        const std::string method = StringField(event, "method");
        const Json& params = event.contains("params") ? event["params"] : Json::object();
        if (method == "Fetch.requestPaused") {
            interception.Paused(events, params, requested, target);
        } else if (method == "Page.lifecycleEvent") {
            if (StringField(params, "name") == "load" && StringField(params, "frameId") == target) {
                loaded.insert(StringField(params, "loaderId"));
                TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                         ForLog(requested) << ": load event in frame " << target << " (loader "
                                           << StringField(params, "loaderId") << ")");
            }
        } else if (method == "Network.responseReceived") {
            if (StringField(params, "type") == "Document" && StringField(params, "frameId") == target) {
                const Json& response = params.contains("response") ? params["response"] : Json::object();
                DocumentResponse& document = responseOf[StringField(params, "loaderId")];
                document.requestId = StringField(params, "requestId");
                document.status = response.value("status", 0);
                document.statusLine = StatusLine(ProtocolName(StringField(response, "protocol")), document.status,
                                                 StringField(response, "statusText"));
                document.headers = HeaderLines(response.value("headers", Json::object()));
            }
        } else if (method == "Network.responseReceivedExtraInfo") {
            // The head as it came over the network (Set-Cookie included,
            // repeats apart), for every response of a request, redirects
            // included.
            RawHead head;
            head.status = params.value("statusCode", 0);
            head.text = StringField(params, "headersText");
            head.headers = HeaderLines(params.value("headers", Json::object()));
            rawHeadsOf[StringField(params, "requestId")].push_back(std::move(head));
        } else if (method == "Network.requestWillBeSent") {
            // A redirect of the page's own document: the response that led
            // to the next request.
            if (StringField(params, "type") == "Document" && StringField(params, "frameId") == target &&
                params.contains("redirectResponse")) {
                const Json& redirect = params["redirectResponse"];
                redirectsOf[StringField(params, "loaderId")].push_back(
                    Browser::Redirect{StringField(redirect, "url"), redirect.value("status", 0)});
            }
        } else if (method == "Page.javascriptDialogOpening") {
            events.Loose("Page.handleJavaScriptDialog", {{"accept", true}});
        }
    }

    DevToolsPipe& pipe;
    const RenderOrder& options;
    const Clock::time_point deadline;
    PageEvents events;
    RequestInterception interception;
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
};

}  // namespace

PageAnswer RenderPage(DevToolsPipe& pipe, const std::string& url, const RenderOrder& options,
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
