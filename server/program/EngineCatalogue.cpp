/*
 * Maps each engine name to the function that builds it through one constant table, kEngines.
 * EngineNames lists the table's names in table order, and MakeEngine searches the same table, so
 * one new entry in kEngines is enough for both to accept an engine.
 */
#include "program/EngineCatalogue.hpp"

#include <stdexcept>

#include "base/Text.hpp"
#include "engines/fetch/FetchEngine.hpp"
#include "engines/render/RenderEngine.hpp"
#include "engines/script/ScriptEngine.hpp"

namespace Tarv {
namespace Server {
namespace {

struct Known {
    const char* name;
    std::unique_ptr<Engine> (*make)(const EngineSettings&);
};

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

std::unique_ptr<Engine> MakeEngine(const std::string& name, const EngineSettings& settings) {
    for (const Known& known : kEngines)
        if (name == known.name) return known.make(settings);
    // Reached only when no entry matched; the message lists every known name, for example "known:
    // script, fetch, render" as JoinedList writes it.
    throw std::invalid_argument("unknown engine \"" + name + "\" (known: " + JoinedList(EngineNames()) + ")");
}

}  // namespace Server
}  // namespace Tarv
