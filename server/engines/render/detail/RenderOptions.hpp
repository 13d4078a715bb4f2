// The options of a request as the render engine reads them.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Details.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// A request's options as the render engine uses them. An option that is
// missing counts as "0" or empty.
struct PageOptions {
    bool snapshot = false;
    std::chrono::milliseconds keep{0};         // page-load limit; 0: the request's deadline
    std::chrono::milliseconds delay{0};        // wait after the load event (and the script)
    std::string post;                          // the body of a POST
    std::string method = "GET";                // GET, or POST (the default when post is non-empty)
    std::string script;                        // evaluated after the load event
    std::string cookie;                        // cookies of the page's site, as a Cookie header holds them
    std::vector<std::string> blocked;          // DevTools resource types never requested
    std::vector<Browser::HeaderLine> headers;  // sent to the requested URL's origin only
    std::string userAgent;                     // the page's whole User-Agent; empty: Chromium's own
};

// Reads the options of a request; `userAgent` is the server's (empty:
// Chromium's own), which a User-Agent line of the headers replaces. Throws
// std::invalid_argument naming the option whose value the engine cannot use.
PageOptions ReadOptions(const std::map<std::string, std::string>& options,
                        const std::string& userAgent = std::string());

// The name=value pairs of a Cookie header's text, in order: pieces between
// ';', blanks around names and values dropped, empty pieces skipped; a piece
// without '=' is a value with an empty name, as browsers read it.
std::vector<std::pair<std::string, std::string>> CookiePairs(const std::string& cookie);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
