// Writing an answer into the client's ticket: the response details beside
// the result, cut to the result budget, then the result appended to the
// result channel. A page that cannot be written goes as a dead result.
#pragma once

#include <cstdint>
#include <string>

#include "core/detail/Shared.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// Never throws; every failure becomes a log record.
void WriteAnswer(Job& job, PageAnswer& answer, const char* engineName);

// Answers the request of ticket number `number` of server `serverPid` dead,
// for `reason`, when its ticket is there (for requests whose worker is gone:
// whatever of an answer the worker left half-made is replaced). True when the
// refusal was appended. Never throws.
bool RefuseTicket(long serverPid, std::uint32_t number, const char* reason, const std::string& why,
                  const char* engineName);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
