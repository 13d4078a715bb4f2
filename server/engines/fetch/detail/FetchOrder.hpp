// A page request turned into what the fetch engine's transfer is asked to do:
// the URL checked, the decoded options mapped onto a FetchOrder.
#pragma once

#include <optional>
#include <string>

#include "engines/Engine.hpp"
#include "engines/fetch/detail/FetchTransfer.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// The order for `request`, begun at `started`, sent with the server's
// `userAgent` unless the request's headers name one; nothing, with the dead
// answer in `refused`, when the URL is not an http(s) URL or no time is left.
// The order ends at the request's deadline or when keep runs out, whichever
// comes first.
std::optional<FetchOrder> OrderFor(const PageRequest& request, const std::string& userAgent, Clock::time_point started,
                                   PageAnswer& refused);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
