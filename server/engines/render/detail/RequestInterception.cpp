/*
 * Builds the Fetch.enable patterns and answers each paused request. Type Other is always paused so
 * that icons can be found by their Accept header, and blocked types are paused so that they can be
 * failed. Caller header lines widen the patterns to every request, and a POST without them widens
 * them to documents. Paused then fails the request, continues it unchanged, or continues it with
 * rewritten header lines and, once, the POST body; postSent carries that state between calls.
 */
#include "engines/render/detail/RequestInterception.hpp"

#include <algorithm>
#include <vector>

#include "engines/detail/Http.hpp"
#include "engines/render/detail/DevToolsResponse.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

constexpr const char* kPostContentType = "application/x-www-form-urlencoded";
constexpr const char* kBlockedReason = "BlockedByClient";
constexpr const char* kImageAccept = "image/";  // the Accept header of an icon request begins so

}  // namespace

Json InterceptionPatterns(const RenderOrder& options) {
    Json patterns = Json::array();
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Other"}, {"requestStage", "Request"}});
    for (const std::string& type : options.blocked)
        patterns.push_back({{"urlPattern", "*"}, {"resourceType", type}, {"requestStage", "Request"}});
    // Header lines must be rewritten on every request, redirects to other origins included, so
    // every type is paused, which already covers a POST's document.
    if (!options.headers.empty())
        patterns.push_back({{"urlPattern", "*"}, {"requestStage", "Request"}});
    else if (options.method == "POST")
        patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
    return patterns;
}

void RequestInterception::Paused(PageEvents& events, const Json& params, const std::string& requested,
                                 const std::string& frame) {
    const std::string id = StringField(params, "requestId");
    const std::string type = StringField(params, "resourceType");
    const Json& request = params.contains("request") ? params["request"] : Json::object();
    const bool blocked = std::find(options.blocked.begin(), options.blocked.end(), type) != options.blocked.end();
    const bool icon =
        type == "Other" && HeaderValue(request.value("headers", Json::object()), "Accept")
                                   .compare(0, std::char_traits<char>::length(kImageAccept), kImageAccept) == 0;
    if (blocked || icon) {
        events.Loose("Fetch.failRequest", {{"requestId", id}, {"errorReason", kBlockedReason}});
        return;
    }
    const bool post =
        type == "Document" && options.method == "POST" && !postSent && StringField(params, "frameId") == frame;
    if (!post && options.headers.empty()) {
        events.Loose("Fetch.continueRequest", {{"requestId", id}});
        return;
    }
    // The request's own header lines, with the caller's put in where the
    // request goes to the page's origin, and taken out where it does not
    // (a redirect elsewhere may carry what was put into its first hop).
    const bool toOrigin = SameOrigin(StringField(request, "url"), requested);
    std::vector<Browser::HeaderLine> lines;
    for (const Browser::HeaderLine& line : HeaderLines(request.value("headers", Json::object()))) {
        const Browser::HeaderLine* given = FindHeader(options.headers, line.first);
        // A line whose name the caller did not give stays. Toward the origin, a named line is
        // dropped for the caller's line appended below; elsewhere it is dropped only when its
        // value equals the caller's, so a differing value the page set survives.
        if (!given || (!toOrigin && given->second != line.second)) lines.push_back(line);
    }
    if (toOrigin) lines.insert(lines.end(), options.headers.begin(), options.headers.end());
    Json continued = {{"requestId", id}};
    if (post) {
        postSent = true;
        // The form encoding is used only when neither the request nor the caller gave a
        // Content-Type.
        if (!FindHeader(lines, "Content-Type")) lines.emplace_back("Content-Type", kPostContentType);
        continued["method"] = "POST";
        // Fetch.continueRequest takes the body Base64-encoded.
        continued["postData"] = Base64Encode(options.post);
    }
    Json headers = Json::array();
    for (const Browser::HeaderLine& line : lines) headers.push_back({{"name", line.first}, {"value", line.second}});
    continued["headers"] = headers;
    events.Loose("Fetch.continueRequest", continued);
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
