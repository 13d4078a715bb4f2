/*
 * Makes any bytes fit for one log line: printable ASCII passes as it is, every other byte becomes
 * \xNN, and past 256 bytes the rest is dropped and "..." added.
 */
#include "base/ServerLog.hpp"

#include <cstdio>

namespace Tarv {
namespace Server {
namespace {
constexpr std::size_t kLongestLoggedText = 256;
}

std::string ForLog(const std::string& text) {
    std::string shown;
    shown.reserve(text.size() < kLongestLoggedText ? text.size() : kLongestLoggedText);
    for (std::size_t i = 0; i < text.size() && i < kLongestLoggedText; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped as well, so a "\x" in the output always starts an escape: "a\b"
        // shows as a\x5cb.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8] = {};
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    if (text.size() > kLongestLoggedText) shown += "...";
    return shown;
}

}  // namespace Server
}  // namespace Tarv
