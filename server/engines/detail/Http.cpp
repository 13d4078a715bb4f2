/*
 * Shared helpers for HTTP text and URLs: parsing a client's header-line text into name and value
 * pairs, splitting and finding single header lines, comparing URLs by origin, and building status
 * lines. Origins come from libcurl's URL parser; each parsed handle is freed through UrlFree, and
 * Part copies and releases each extracted part. The functions keep no state between calls.
 */
#include "engines/detail/Http.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "base/Text.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

bool IsTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The check against '\0' is needed because strchr counts the terminating NUL as part of the
    // string, so without it a NUL would pass as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL; empty when it has none.
std::string Part(CURLU* url, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    // curl_url_get allocates the text, so it is copied and handed back with curl_free; a part the
    // URL lacks, or any failure, gives an empty string.
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::string();
    std::string copy(text);
    curl_free(text);
    return copy;
}

}  // namespace

bool ParseHeaderLines(const std::string& text, std::vector<Browser::HeaderLine>& out, std::string& why) {
    // Lines are collected apart and moved into `out` only at the end, so after a refusal `out`
    // still holds what it held before.
    std::vector<Browser::HeaderLine> parsed;
    for (std::string line : Split(text, '\n')) {
        // Dropping one trailing CR lets CR LF text through, and blank lines are then skipped, so a
        // text ending in an empty CR LF line adds nothing for it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (Trimmed(line).empty()) continue;
        // The explicit length 3 is needed because the literal would otherwise end at its NUL; this
        // catches a CR left inside the line and any NUL byte.
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            why = "a header line holds a CR or a NUL byte";
            return false;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            why = "a header line has no colon";
            return false;
        }
        // The name is everything before the first colon, untrimmed, so "X-Id : 7" is refused
        // because a space is no token character; later colons stay in the value, which loses only
        // surrounding spaces and tabs.
        const std::string name = line.substr(0, colon);
        if (name.empty()) {
            why = "a header line has no name";
            return false;
        }
        for (char c : name)
            if (!IsTokenCharacter(c)) {
                why = "the header name \"" + name + "\" is not an HTTP token";
                return false;
            }
        parsed.emplace_back(name, std::string(Trimmed(std::string_view(line).substr(colon + 1), " \t")));
    }
    out = std::move(parsed);
    return true;
}

std::optional<Browser::HeaderLine> SplitHeaderLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Unlike ParseHeaderLines, this checks nothing but the colon: ": x" gives an empty name and
    // the value x.
    return Browser::HeaderLine(std::string(line.substr(0, colon)), std::string(Trimmed(line.substr(colon + 1), " \t")));
}

const Browser::HeaderLine* FindHeader(const std::vector<Browser::HeaderLine>& headers, const std::string& name) {
    // Names compare in lower case and the first match wins; the pointer points into `headers` and
    // holds only while that vector is unchanged.
    const std::string wanted = Lower(name);
    for (const Browser::HeaderLine& header : headers)
        if (Lower(header.first) == wanted) return &header;
    return nullptr;
}

std::optional<Origin> OriginOf(const std::string& url) {
    // A NUL would cut the text passed through c_str, so the parsed URL would not be the whole
    // string; such text gets no origin.
    if (url.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    Origin origin{Lower(Part(parsed.get(), CURLUPART_SCHEME, 0)), Lower(Part(parsed.get(), CURLUPART_HOST, 0)),
                  Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if ((origin.scheme != "http" && origin.scheme != "https") || origin.host.empty()) return std::nullopt;
    return origin;
}

bool SameOrigin(const std::string& a, const std::string& b) {
    const std::optional<Origin> first = OriginOf(a);
    const std::optional<Origin> second = OriginOf(b);
    // A URL without an origin matches nothing, not even an identical string.
    return first && second && *first == *second;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

std::string StatusLine(const std::string& protocol, int status, const std::string& reason) {
    std::string line = protocol + " " + std::to_string(status);
    // A code that ReasonPhrase does not list gets an empty reason, which is left out here:
    // protocol HTTP/1.1 with status 299 gives "HTTP/1.1 299".
    if (!reason.empty()) line += " " + reason;
    return line;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
