/*
 * Builds the names of named objects with snprintf into a fixed buffer of kNameBufferSize bytes,
 * and throws std::invalid_argument for any name that would not fit. The channel name pair is
 * derived from one base name, and RemoveChannelNames uses that same pair, so creating and removing
 * a channel name the same objects.
 */
#include "interprocess/NameFormat.hpp"

#include <cstdio>
#include <stdexcept>

#include <boost/interprocess/sync/named_condition.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

namespace Tarv {
namespace Interprocess {
namespace {

// Shows at most the first 64 bytes of the offending text, so a huge name cannot blow up the
// message; the limit it reports is kNameBufferSize - 1 = 511, the room left after the NUL.
[[noreturn]] void RejectLong(const char* operation, const char* format, const char* text) {
    std::string shown = text ? std::string(text).substr(0, 64) : std::string();
    throw std::invalid_argument(std::string(operation) + ": name too long (more than " +
                                std::to_string(kNameBufferSize - 1) + " bytes): format \"" + format + "\" with \"" +
                                shown + "...\"");
}

}  // namespace

std::string FormatName(const char* operation, const char* format, const char* text) {
    char buffer[kNameBufferSize] = {};
    // snprintf returns the length the full result would have had. For example, a 500-byte name
    // with "%s_Channel_Mutex" needs 514 bytes, and 514 >= 512 is rejected rather than silently
    // cut.
    int n = std::snprintf(buffer, sizeof buffer, format, text);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) RejectLong(operation, format, text);
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string FormatName(const char* operation, const char* format, long number) {
    char buffer[kNameBufferSize] = {};
    int n = std::snprintf(buffer, sizeof buffer, format, number);
    // The number has no text form to show, so the message carries an empty sample.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) RejectLong(operation, format, "");
    return std::string(buffer, static_cast<std::size_t>(n));
}

ChannelNames MakeChannelNames(const char* operation, const char* name) {
    // Both names are formatted before anything is opened, so a name too long for either one fails
    // here with no side effect.
    return ChannelNames{FormatName(operation, "%s_Channel_Mutex", name),
                        FormatName(operation, "%s_Channel_Condition", name)};
}

void RemoveChannelNames(const char* operation, const char* name) {
    const ChannelNames names = MakeChannelNames(operation, name);
    // Boost's remove reports a missing object by its return value, which is ignored here, so
    // removing names that were never created passes quietly.
    boost::interprocess::named_condition::remove(names.condition.c_str());
    boost::interprocess::named_mutex::remove(names.mutex.c_str());
}

}  // namespace Interprocess
}  // namespace Tarv
