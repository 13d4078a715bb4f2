// The render engine: pages loaded and rendered by headless Chromium over the
// DevTools pipe (see RenderEngine.cpp).
#pragma once

#include <memory>

#include "engines/Engine.hpp"

namespace Tarv {
namespace Server {
namespace detail {

std::unique_ptr<Engine> MakeRenderEngine(const EngineSettings& settings);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
