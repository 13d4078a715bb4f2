// Small text helpers of the engines (and of the server's command line, which
// lists the engines): each written once here instead of once per engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarv {
namespace Server {

// The items one after the other, ", " between them: "a, b, c" ("" for none).
template <class Items>
std::string JoinedList(const Items& items) {
    std::string list;
    for (const auto& item : items) {
        if (!list.empty()) list += ", ";
        list += item;
    }
    return list;
}

// The pieces of `text` between the separators, empty ones included: n
// separators make n + 1 pieces, so "" is one empty piece.
std::vector<std::string> Split(const std::string& text, char separator);

// `text` without the `blanks` at its start and its end.
std::string_view Trimmed(std::string_view text, std::string_view blanks = " \t\r\n");

// `text` with its ASCII letters in lower case (whatever the locale: header
// names, schemes and option words are ASCII).
std::string Lower(std::string text);

// True when `text` begins with `prefix`, ASCII letters in either case
// matching; `prefix` is written in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The number `text` writes when it is 1 to `maxDigits` decimal digits and
// nothing else, and no larger than `largest`; nothing otherwise. maxDigits
// above 19 counts as 19, so the number always fits.
std::optional<std::uint64_t> DecimalCount(std::string_view text, std::size_t maxDigits, std::uint64_t largest);

// True when `text` holds a line break or a NUL byte: sent as (part of) a
// header line, it could add header lines of its own.
bool BreaksHeaderLine(const std::string& text);

// "`what`: " and the text of the current errno, for a failed system call.
std::string ErrnoText(std::string_view what);

}  // namespace Server
}  // namespace Tarv
