// Writing an answer into the client's ticket: the response details beside
// the result, cut to the result budget, then the result appended to the
// result channel. A page that cannot be written goes as a dead result.
#pragma once

#include "core/detail/Shared.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// Never throws; every failure becomes a log record.
void WriteAnswer(Job& job, PageAnswer& answer, const char* engineName);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
