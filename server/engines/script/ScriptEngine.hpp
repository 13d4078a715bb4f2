// The script engine: answers from a fixed script of test pages, without any
// network (see ScriptEngine.cpp).
#pragma once

#include <memory>

#include "engines/Engine.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// Source path named in the script engine's log records.
constexpr const char* kSourceScript = "server/engines/Script";

std::unique_ptr<Engine> MakeScriptEngine(const EngineSettings& settings);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
