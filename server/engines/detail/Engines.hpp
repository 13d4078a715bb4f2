// Makers of the built-in engines, listed by engines/Engine.cpp.
#pragma once

#include <memory>

#include "engines/Engine.hpp"

namespace Tarv {
namespace Server {
namespace detail {

std::unique_ptr<Engine> MakeScriptEngine(const EngineSettings& settings);
std::unique_ptr<Engine> MakeFetchEngine(const EngineSettings& settings);
std::unique_ptr<Engine> MakeRenderEngine(const EngineSettings& settings);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
