// What the render engine makes of a request's decoded options.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engines/Options.hpp"
#include "protocol/Details.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// One page as the render engine is asked for it. An option the request does
// not give counts as false, 0 or empty.
struct RenderOrder {
    bool snapshot = false;
    std::chrono::milliseconds keep{0};         // page-load limit; 0: the request's deadline
    std::chrono::milliseconds delay{0};        // wait after the load event (and the script)
    std::string post;                          // the body of a POST
    std::string method = "GET";                // GET or POST (the default when post is non-empty)
    std::string script;                        // evaluated after the load event
    std::string cookie;                        // cookies of the page's site, as a Cookie header holds them
    std::vector<std::string> blocked;          // DevTools resource types never requested
    std::vector<Browser::HeaderLine> headers;  // sent to the requested URL's origin only
    std::string userAgent;                     // the page's whole User-Agent; empty: Chromium's own
};

// The order for a request's options; `userAgent` is the server's (empty:
// Chromium's own), which a User-Agent line of the headers replaces.
RenderOrder OrderFor(const PageOptions& options, const std::string& userAgent = std::string());

// The name=value pairs of a Cookie header's text, in order: pieces between
// ';', blanks around names and values dropped, empty pieces skipped; a piece
// without '=' is a value with an empty name, as browsers read it.
std::vector<std::pair<std::string, std::string>> CookiePairs(const std::string& cookie);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
