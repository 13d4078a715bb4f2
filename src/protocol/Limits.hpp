// Sizes both sides of the protocol rely on.
#pragma once

#include <cstddef>

namespace Tarv {
namespace Browser {
namespace Protocol {

// Size of every ticket segment; the server's result must fit into it.
constexpr std::size_t kTicketSegmentSize = 5033164;

}  // namespace Protocol
}  // namespace Browser
}  // namespace Tarv
