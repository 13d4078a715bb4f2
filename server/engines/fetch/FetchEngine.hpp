// The fetch engine: pages over HTTP and HTTPS with libcurl, not rendered
// (see FetchEngine.cpp).
#pragma once

#include <memory>
#include <string>

#include "engines/Engine.hpp"

namespace Tarv {
namespace Server {

// The fetch engine's User-Agent unless --user-agent says otherwise.
std::string DefaultFetchUserAgent();

namespace detail {

std::unique_ptr<Engine> MakeFetchEngine(const EngineSettings& settings);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
