/*
 * Builds the names of the shared objects from the format strings in Names.hpp. All but TicketName
 * go through Interprocess::FormatName with the process id or the ticket, while TicketName formats
 * into a fixed buffer with snprintf directly. ServerNames::For derives the request channel's mutex
 * and condition names from the request segment's name, so all four names of one server follow from
 * its pid.
 */
#include "protocol/Names.hpp"

#include <cstdio>
#include <utility>

#include "interprocess/NameFormat.hpp"

namespace Tarv {
namespace Browser {
namespace Protocol {

// A process id or a ticket number never makes a name too long, so the
// operation named in that error does not matter for these.
constexpr const char* kOperation = "protocol";

std::string ReadyMutexName(long serverPid) {
    return Interprocess::FormatName(kOperation, kReadyMutexFormat, serverPid);
}

std::string RequestSegmentName(long serverPid) {
    return Interprocess::FormatName(kOperation, kRequestSegmentFormat, serverPid);
}

std::string TicketName(long serverPid, std::uint32_t number) {
    char name[Interprocess::kNameBufferSize] = {};
    // The 32-bit number is passed as long to match the format's %ld, and snprintf writes nothing
    // past the buffer.
    std::snprintf(name, sizeof name, kTicketFormat, serverPid, static_cast<long>(number));
    return name;
}

std::string ServerPrefix(long serverPid) {
    return Interprocess::FormatName(kOperation, kServerPrefixFormat, serverPid);
}

std::string TicketPrefix(long serverPid) {
    return Interprocess::FormatName(kOperation, kTicketPrefixFormat, serverPid);
}

// Unlike the pid-based names, these take the caller's operation, so a ticket that makes the name
// too long is reported under the caller's name.
std::string OptionMapName(const char* operation, const char* ticket) {
    return Interprocess::FormatName(operation, kOptionMapNameFormat, ticket);
}

std::string DetailsName(const char* operation, const char* ticket) {
    return Interprocess::FormatName(operation, kDetailsNameFormat, ticket);
}

ServerNames ServerNames::For(long serverPid) {
    const std::string segment = RequestSegmentName(serverPid);
    // The channel's names are derived from the segment's name, since the request channel shares
    // that name.
    Interprocess::ChannelNames channel = Interprocess::MakeChannelNames(kOperation, segment.c_str());
    return ServerNames{ReadyMutexName(serverPid), segment, std::move(channel.mutex), std::move(channel.condition)};
}

}  // namespace Protocol
}  // namespace Browser
}  // namespace Tarv
