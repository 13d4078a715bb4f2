/*
 * Builds the fetch engine's default User-Agent from the build's TARV_VERSION.
 */
#include "engines/fetch/FetchEngine.hpp"

namespace Tarv {
namespace Server {

std::string DefaultFetchUserAgent() {
    // For example "tarv-browser-server/<TARV_VERSION> (fetch)".
    return std::string("tarv-browser-server/") + TARV_VERSION + " (fetch)";
}

}  // namespace Server
}  // namespace Tarv
