/*
 * Turns a page request into a FetchOrder, or refuses it with a dead answer. The URL is checked
 * first (empty, NUL byte, http(s) origin) and the deadline second. The decoded options are then
 * copied onto the order, with defaults for those the request does not hold.
 */
#include "engines/fetch/detail/FetchOrder.hpp"

#include <chrono>

#include "base/ServerLog.hpp"
#include "base/Text.hpp"
#include "engines/Options.hpp"
#include "engines/detail/Http.hpp"

namespace Tarv {
namespace Server {
namespace detail {

std::optional<FetchOrder> OrderFor(const PageRequest& request, const std::string& userAgent, Clock::time_point started,
                                   PageAnswer& refused) {
    const std::string& url = request.url;
    if (url.empty()) {
        refused = PageAnswer::Dead(Browser::Reason::kBadUrl, "empty URL");
        return std::nullopt;
    }
    // A NUL byte would cut the URL short when it is handed to libcurl as a C string.
    if (url.find('\0') != std::string::npos) {
        refused = PageAnswer::Dead(Browser::Reason::kBadUrl, "URL holds a NUL byte: " + ForLog(url));
        return std::nullopt;
    }
    if (!OriginOf(url)) {
        const bool web = StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
        refused = PageAnswer::Dead(web ? Browser::Reason::kBadUrl : Browser::Reason::kScheme,
                                   "not an http(s) URL: " + ForLog(url));
        return std::nullopt;
    }
    // A deadline already reached at `started` gives the engine time-out answer and no transfer at
    // all.
    if (request.deadline <= started) {
        refused = PageAnswer::Dead(Browser::Reason::kTimeout, "engine time-out: no time left for " + ForLog(url));
        return std::nullopt;
    }
    const PageOptions& options = request.options;
    FetchOrder order;
    order.url = url;
    order.userAgent = userAgent;
    order.method = MethodOf(options);
    order.body = options.post.value_or(std::string());
    order.cookie = options.cookie.value_or(std::string());
    order.headers = options.headers.value_or(std::vector<Browser::HeaderLine>());
    // Redirects are followed unless the request says otherwise.
    order.followRedirects = options.redirect.value_or(true);
    // The delay option becomes the connect limit; 0 leaves libcurl's own connect timeout in place.
    order.connect = std::chrono::milliseconds(options.delay.value_or(0));
    const std::chrono::milliseconds keep(options.keep.value_or(0));
    // Keep 0 means the deadline alone binds. With keep 5000 ms and a deadline 30 s after
    // `started`, the order ends 5 s after `started`.
    order.until = keep.count() == 0 ? request.deadline : std::min(request.deadline, started + keep);
    return order;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
