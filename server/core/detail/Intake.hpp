// Taking requests: one thread takes each request from the request channel as
// it comes, copies it out of the request segment (freeing it there), opens
// the client's ticket and hands the request on. A ticket that is not there
// yet (a client may make it only after queueing the request) is tried again,
// with short pauses, while the taking goes on.
#pragma once

#include "core/detail/Flow.hpp"
#include "core/detail/Shared.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// Takes requests until the stop flag is set; nothing escapes.
void RunIntake(Shared& shared, Flow& flow);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
