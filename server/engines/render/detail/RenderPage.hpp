// One request of the render engine: a fresh browser context with one page in
// Chromium, loaded, scripted, captured and closed again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "engines/Engine.hpp"
#include "engines/render/detail/RenderOrder.hpp"
#include "engines/render/detail/RenderPipe.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// Renders `url` through `pipe`. Throws EngineTimeOut when the deadline passes,
// PipeClosed when Chromium goes away; other failures are dead answers.
PageAnswer RenderPage(DevToolsPipe& pipe, const std::string& url, const RenderOrder& options,
                      Clock::time_point deadline);

// Bytes left for the snapshot beside the three texts; 0 when they alone fill
// the result budget.
std::size_t SnapshotRoom(const PageAnswer& answer);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
