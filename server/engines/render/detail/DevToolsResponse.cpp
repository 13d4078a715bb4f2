/*
 * Turns Chromium's DevTools JSON and raw texts into the pieces of the response details. Each
 * function is standalone, with no state shared between them. Input that is not an object, or a
 * value that is not a string, gives an empty result or a default rather than an error, so callers
 * can pass whatever Chromium sent.
 */
#include "engines/render/detail/DevToolsResponse.hpp"

#include <optional>
#include <string_view>

#include "base/Text.hpp"
#include "engines/detail/Http.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// A key that is absent, or that holds a non-string such as a number or null, gives the same empty
// string as an empty value, so callers cannot tell these cases apart.
std::string StringField(const Json& object, const char* key) {
    if (!object.is_object()) return std::string();
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Both names are lowered before comparing. The first matching key in the object's iteration order
// whose value is a string wins; a match holding a non-string is skipped and the search goes on.
std::string HeaderValue(const Json& headers, const std::string& name) {
    if (!headers.is_object()) return std::string();
    const std::string wanted = Lower(name);
    for (auto header = headers.begin(); header != headers.end(); ++header)
        if (Lower(header.key()) == wanted && header->is_string()) return header->get<std::string>();
    return std::string();
}

// Non-string values are dropped. For example, {"Set-Cookie": "a=1\nb=2"} gives two lines,
// Set-Cookie: a=1 and Set-Cookie: b=2.
std::vector<Browser::HeaderLine> HeaderLines(const Json& headers) {
    std::vector<Browser::HeaderLine> lines;
    if (!headers.is_object()) return lines;
    for (auto header = headers.begin(); header != headers.end(); ++header)
        if (header->is_string())
            for (const std::string& value : Split(header->get<std::string>(), '\n'))
                lines.emplace_back(header.key(), value);
    return lines;
}

// Case is ignored. "h2" gives HTTP/2 and "h3-29" gives HTTP/3. "HTTP/1.0" gives HTTP/1.0, built
// from the lowered text after the slash. Anything else, empty included, falls back to HTTP/1.1.
std::string ProtocolName(const std::string& protocol) {
    const std::string lower = Lower(protocol);
    if (lower == "h2") return "HTTP/2";
    if (lower == "h3" || lower.compare(0, 3, "h3-") == 0) return "HTTP/3";
    if (lower.compare(0, 5, "http/") == 0) return "HTTP/" + lower.substr(5);
    return "HTTP/1.1";
}

// Only the first line is checked. statusLine and headers are written only after it passes, so on
// false both outputs keep what they held. Each later line has "\r" trimmed before SplitHeaderLine,
// and lines it yields nothing for are skipped rather than failing the read.
bool ReadHead(const std::string& text, std::string& statusLine, std::vector<Browser::HeaderLine>& headers) {
    std::vector<std::string> lines = Split(text, '\n');
    if (lines.empty() || !StartsWithNoCase(lines.front(), "http/")) return false;
    statusLine = std::string(Trimmed(lines.front()));
    headers.clear();
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (std::optional<Browser::HeaderLine> line = SplitHeaderLine(Trimmed(lines[i], "\r")))
            headers.push_back(std::move(*line));
    return true;
}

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
    // Prefixes are matched in table order and the first match wins, so
    // "net::ERR_CERT_DATE_INVALID" maps to kTls through "net::ERR_CERT_". An unlisted error, or an
    // empty text, gives kNavigation.
    for (const Known& known : kKnown)
        if (error.compare(0, std::char_traits<char>::length(known.prefix), known.prefix) == 0) return known.reason;
    return Browser::Reason::kNavigation;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
