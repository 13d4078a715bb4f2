// The names of the named objects client and server share, and how each is
// formed. Every format lives here only; both sides build names through these
// functions.
#pragma once

#include <cstdint>
#include <string>

namespace Tarv {
namespace Browser {
namespace Protocol {

// Named objects of a server with process id P ("%ld" receives P).
constexpr const char* kReadyMutexFormat = "Tarv_Browser_%ld_Ready";        // named_mutex, never locked by clients
constexpr const char* kRequestSegmentFormat = "Tarv_Browser_%ld_Request";  // segment; the request channel has its name

// A request's ticket: "Tarv_<server pid>_Ticket_<unsigned 32-bit number>". It
// names the ticket segment, the result channel inside it and the option map.
constexpr const char* kTicketFormat = "Tarv_%ld_Ticket_%ld";

// The request's option map in the request segment: "<ticket>OptionMap".
constexpr const char* kOptionMapNameFormat = "%sOptionMap";

// The answer's response details in the ticket segment: "<ticket>Details".
constexpr const char* kDetailsNameFormat = "%sDetails";

std::string ReadyMutexName(long serverPid);
std::string RequestSegmentName(long serverPid);
std::string TicketName(long serverPid, std::uint32_t number);

// The option map's and the response details' names for `ticket` (a C string:
// up to its first NUL). Throws
// std::invalid_argument naming `operation` when the name would be too long.
std::string OptionMapName(const char* operation, const char* ticket);
std::string DetailsName(const char* operation, const char* ticket);

// Every named object a server owns.
struct ServerNames {
    std::string ready;             // named_mutex: exists while the server accepts requests
    std::string requestSegment;    // managed segment; the request channel has the same name
    std::string channelMutex;      // the request channel's named mutex
    std::string channelCondition;  // the request channel's named condition

    static ServerNames For(long serverPid);
};

}  // namespace Protocol
}  // namespace Browser
}  // namespace Tarv
