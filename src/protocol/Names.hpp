// The names of the named objects client and server share, and how each is
// formed. Every format lives here only; both sides build names through these
// functions.
#pragma once

#include <cstdint>
#include <string>

namespace Tarv {
namespace Browser {
namespace Protocol {

// The start of every name a server with process id P owns, and of every
// ticket of its requests ("%ld" receives P). The formats below are spelled
// from these two, so that a prefix always fits its names.
#define TARV_PROTOCOL_SERVER_PREFIX "Tarv_Browser_%ld_"
#define TARV_PROTOCOL_TICKET_PREFIX "Tarv_%ld_Ticket_"
constexpr const char* kServerPrefixFormat = TARV_PROTOCOL_SERVER_PREFIX;
constexpr const char* kTicketPrefixFormat = TARV_PROTOCOL_TICKET_PREFIX;

// Named objects of a server with process id P.
constexpr const char* kReadyMutexFormat = TARV_PROTOCOL_SERVER_PREFIX "Ready";        // named_mutex, never locked
constexpr const char* kRequestSegmentFormat = TARV_PROTOCOL_SERVER_PREFIX "Request";  // the request channel's segment

// A request's ticket: "Tarv_<server pid>_Ticket_<unsigned 32-bit number>". It
// names the ticket segment, the result channel inside it and the option map.
constexpr const char* kTicketFormat = TARV_PROTOCOL_TICKET_PREFIX "%ld";
#undef TARV_PROTOCOL_SERVER_PREFIX
#undef TARV_PROTOCOL_TICKET_PREFIX

// The request's option map in the request segment: "<ticket>OptionMap".
constexpr const char* kOptionMapNameFormat = "%sOptionMap";

// The answer's response details in the ticket segment: "<ticket>Details".
constexpr const char* kDetailsNameFormat = "%sDetails";

std::string ReadyMutexName(long serverPid);
std::string RequestSegmentName(long serverPid);
std::string TicketName(long serverPid, std::uint32_t number);

// "Tarv_Browser_<pid>_": every named object server `pid` makes starts so.
std::string ServerPrefix(long serverPid);
// "Tarv_<pid>_Ticket_": every ticket of server `pid`'s requests starts so,
// and with it the named objects each ticket names.
std::string TicketPrefix(long serverPid);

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
