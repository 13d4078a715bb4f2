// Sizes both sides of the protocol rely on.
#pragma once

#include <cstddef>

namespace Tarv {
namespace Browser {
namespace Protocol {

// Size of every ticket segment; the server's result must fit into it.
constexpr std::size_t kTicketSegmentSize = 5033164;

// Bytes of a result's four texts and its response details together. A fresh
// ticket segment takes 5032320 bytes of the four texts (with the client's
// placeholder record in it); the rest is left as slack for the allocator.
constexpr std::size_t kResultBudget = 4900000;
static_assert(kResultBudget < kTicketSegmentSize, "the result budget is part of the ticket segment");

}  // namespace Protocol
}  // namespace Browser
}  // namespace Tarv
