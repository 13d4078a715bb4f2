// A request's options, decoded once, when the server takes the request: the
// texts of its option map become one PageOptions (engines/OptionTable.hpp,
// generated from src/protocol/options.toml), read by each option's rule for
// the engine that serves it. The engines read only the decoded values.
//
// Decoding an option the engine reads: its text becomes a value of its type
// (bool "1" or "0"; int in decimal, 32-bit; a string as it is) and form
// (header lines, a comma-separated list), then the engine's rule checks it.
// An option the engine ignores stays empty, whatever its text.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engines/OptionTable.hpp"

namespace Tarv {
namespace Server {

// Option key -> value text, as a request's option map holds them.
using OptionTexts = std::map<std::string, std::string>;

// An option the engine cannot use. what(): "bad option <key>: <why>".
class BadOption : public std::invalid_argument {
public:
    BadOption(const std::string& key, const std::string& why);
    const std::string& Key() const { return key; }

private:
    std::string key;
};

// The options of `texts` as engine `engine` reads them. Throws BadOption for
// a key that is no option, then for the first option, in the table's order,
// whose text or value the engine cannot use or that it does not take (the
// body's check comes last, once the method is known); std::invalid_argument
// for an engine the table has no rules for.
PageOptions DecodeOptions(const OptionTexts& texts, std::string_view engine);

// Whether the table has rules for engine `name`.
bool HasOptionRules(std::string_view name);

// The options `options` holds as "key=value" lines sorted by key, each ending
// in "\n", each value in the text a client sends for it (header lines joined
// by "\n", list pieces by ",").
std::string DescribeOptions(const PageOptions& options);

// The page's method: the one given, else POST with a non-empty body, else GET.
std::string MethodOf(const PageOptions& options);

}  // namespace Server
}  // namespace Tarv
