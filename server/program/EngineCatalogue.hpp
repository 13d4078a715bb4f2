// Every engine the server can run, by the name --engine takes: the one place
// that knows the concrete engines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engines/Engine.hpp"

namespace Tarv {
namespace Server {

// Makes the engine called `name`; throws std::invalid_argument naming the
// known engines when there is none of that name.
std::unique_ptr<Engine> MakeEngine(const std::string& name, const EngineSettings& settings = EngineSettings());

// Names MakeEngine accepts.
std::vector<std::string> EngineNames();

}  // namespace Server
}  // namespace Tarv
