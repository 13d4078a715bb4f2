#include "engines/Engine.hpp"

#include "engines/Text.hpp"
#include "engines/detail/Engines.hpp"

namespace Tarv {
namespace Server {
namespace {

struct Known {
    const char* name;
    std::unique_ptr<Engine> (*make)(const EngineSettings&);
};

// Every engine the server can run, by the name --engine takes.
constexpr Known kEngines[] = {
    {"script", &detail::MakeScriptEngine},
    {"fetch", &detail::MakeFetchEngine},
    {"render", &detail::MakeRenderEngine},
};

}  // namespace

std::vector<std::string> EngineNames() {
    std::vector<std::string> names;
    for (const Known& known : kEngines) names.emplace_back(known.name);
    return names;
}

std::string DefaultFetchUserAgent() { return std::string("tarv-browser-server/") + TARV_VERSION + " (fetch)"; }

std::unique_ptr<Engine> MakeEngine(const std::string& name, const EngineSettings& settings) {
    for (const Known& known : kEngines)
        if (name == known.name) return known.make(settings);
    throw std::invalid_argument("unknown engine \"" + name + "\" (known: " + JoinedList(EngineNames()) + ")");
}

}  // namespace Server
}  // namespace Tarv
