// What the engines read and write the same way: the caller's header lines,
// the lines of a response's head, the origin a URL belongs to, and the words
// of a status line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Details.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// The "headers" option: "Name: value" lines separated by "\n". Blank lines
// are skipped and a trailing CR is dropped; blanks around a value are not
// part of it; "Name:" alone is a header with an empty value. False, with the
// reason in `why`, for a line without a colon, a name outside the HTTP token
// characters, or a CR, LF or NUL inside a line.
bool ParseHeaderLines(const std::string& text, std::vector<Browser::HeaderLine>& out, std::string& why);

// One "Name: value" line of a response's head: the name as sent, the value
// without the blanks around it; nothing for a line without a colon.
std::optional<Browser::HeaderLine> SplitHeaderLine(std::string_view line);

// The first header line named `name` (any case), or null.
const Browser::HeaderLine* FindHeader(const std::vector<Browser::HeaderLine>& headers, const std::string& name);

// Scheme, host and port of an absolute http:// or https:// URL, in lower case
// with the scheme's default port filled in; nothing for any other URL.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};
std::optional<Origin> OriginOf(const std::string& url);

// True when both URLs have the same origin (and both have one).
bool SameOrigin(const std::string& a, const std::string& b);

// The usual reason phrase of an HTTP status ("Not Found"), "" when unknown.
const char* ReasonPhrase(int status);

// "HTTP/1.1 404 Not Found"; the protocol as given, no trailing blank when
// there is no reason phrase ("HTTP/2 200").
std::string StatusLine(const std::string& protocol, int status, const std::string& reason);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
