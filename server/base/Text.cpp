/*
 * The engines' small text helpers, all by plain ASCII rules with no locale: splitting, trimming,
 * case folding, bounded decimal parsing, the header-line check and errno messages.
 */
#include "base/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace Tarv {
namespace Server {
namespace {

char LowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find(separator, start);
        // end - start is the piece's length, and npos as the length takes the rest, so "a,,b"
        // split on ',' gives "a", "" and "b".
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

std::string_view Trimmed(std::string_view text, std::string_view blanks) {
    const std::string_view::size_type first = text.find_first_not_of(blanks);
    // Text that is all blanks, or empty, gives an empty view; the substr below would otherwise
    // start at npos.
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), LowerChar);
    return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::string_view::size_type i = 0; i < prefix.size(); ++i)
        if (LowerChar(text[i]) != prefix[i]) return false;
    return true;
}

std::optional<std::uint64_t> DecimalCount(std::string_view text, std::size_t maxDigits, std::uint64_t largest) {
    // digits10 of uint64 is 19, and every 19-digit number is below 2^64, so value * 10 + digit
    // cannot overflow in the loop.
    constexpr std::size_t kMostDigits = std::numeric_limits<std::uint64_t>::digits10;
    if (text.empty() || text.size() > std::min(maxDigits, kMostDigits)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > largest) return std::nullopt;
    return value;
}

bool BreaksHeaderLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string ErrnoText(std::string_view what) {
    // errno is read before the string is built, since building it may allocate and so change
    // errno.
    const int error = errno;
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace Server
}  // namespace Tarv
