// The requests of a page that the render engine pauses in Chromium (the
// Fetch domain), and what it does with each: blocked resource types and
// icons fail; the caller's header lines go to the requested URL's origin
// only; the main document of a POST is sent as a POST with the body.
#pragma once

#include <string>

#include "engines/render/detail/PageEvents.hpp"
#include "engines/render/detail/RenderOrder.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// The patterns for Fetch.enable: the requests a page with `options` pauses.
Json InterceptionPatterns(const RenderOrder& options);

class RequestInterception {
public:
    explicit RequestInterception(const RenderOrder& options) : options(options) {}

    // Answers one Fetch.requestPaused event of the page that asked for
    // `requested` and whose main frame is `frame`.
    void Paused(PageEvents& events, const Json& params, const std::string& requested, const std::string& frame);

private:
    const RenderOrder& options;
    bool postSent = false;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
