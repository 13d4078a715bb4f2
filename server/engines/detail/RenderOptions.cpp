// The render engine's reading of a request's options.
#include "engines/detail/RenderOptions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "engines/Text.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

// The resource types "disable" may name.
struct Blockable {
    // The word a caller writes in the "disable" list; matched after the list's piece is trimmed
    // and lower-cased.
    const char* option;  // as "disable" names it
    // The resource type name that Blocked returns, so the render engine can block that type by
    // this name.
    const char* type;    // as DevTools names it
};
constexpr Blockable kBlockable[] = {
    {"image", "Image"}, {"stylesheet", "Stylesheet"}, {"font", "Font"}, {"script", "Script"}, {"media", "Media"},
};

// Looks `key` up in the option texts; null when the request does not hold that option.
const std::string* Find(const std::map<std::string, std::string>& options, const char* key) {
    const auto found = options.find(key);
    return found == options.end() ? nullptr : &found->second;
}

// Absent, empty and "0" are all false, and only "1" is true; any other text, such as "yes" or
// "true", throws std::invalid_argument naming the option.
bool Flag(const std::map<std::string, std::string>& options, const char* key) {
    const std::string* text = Find(options, key);
    if (!text || text->empty() || *text == "0") return false;
    if (*text == "1") return true;
    throw std::invalid_argument(std::string(key) + " must be \"1\" or \"0\", not \"" + *text + "\"");
}

// Milliseconds; a negative count is 0.
std::chrono::milliseconds Milliseconds(const std::map<std::string, std::string>& options, const char* key) {
    const std::string* text = Find(options, key);
    if (!text || text->empty()) return std::chrono::milliseconds(0);
    errno = 0;
    char* end = nullptr;
    // The whole text must parse, so "250ms" or "1.5" throws; errno catches a count too large for
    // long long. A negative count such as "-20" parses and is raised to 0 below.
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || end != text->c_str() + text->size())
        throw std::invalid_argument(std::string(key) + " must be a whole number of milliseconds, not \"" + *text +
                                    "\"");
    return std::chrono::milliseconds(std::max(0LL, value));
}

std::vector<std::string> Blocked(const std::string& list) {
    std::vector<std::string> types;
    // "image, Font,,image" gives {"Image", "Font"}: blank pieces are skipped, case does not
    // matter, and a repeated type is kept once.
    for (const std::string& piece : Split(list, ',')) {
        const std::string name = Lower(std::string(Trimmed(piece)));
        if (name.empty()) continue;
        const Blockable* known = nullptr;
        for (const Blockable& blockable : kBlockable)
            if (name == blockable.option) known = &blockable;
        // An unknown name throws, and the message lists every accepted name.
        if (!known) {
            std::vector<const char*> names;
            for (const Blockable& blockable : kBlockable) names.push_back(blockable.option);
            throw std::invalid_argument("disable names an unknown resource type \"" + name + "\" (known: " +
                                        JoinedList(names) + ")");
        }
        // Compares by text, so a type that is already in the list is not added again.
        if (std::find(types.begin(), types.end(), known->type) == types.end()) types.emplace_back(known->type);
    }
    return types;
}

}  // namespace

PageOptions ReadOptions(const std::map<std::string, std::string>& options) {
    PageOptions read;
    // Each reader may throw std::invalid_argument, so one bad option ends the whole read with no
    // PageOptions.
    read.snapshot = Flag(options, "snapshot");
    read.keep = Milliseconds(options, "keep");
    read.delay = Milliseconds(options, "delay");
    // Copies post, script and cookie only when the request holds them; an absent one keeps its
    // PageOptions default.
    for (auto text : {std::make_pair("post", &read.post), std::make_pair("script", &read.script),
                      std::make_pair("cookie", &read.cookie)})
        if (const std::string* value = Find(options, text.first)) *text.second = *value;
    if (const std::string* disable = Find(options, "disable")) read.blocked = Blocked(*disable);
    // The cookie is checked after it is read, whether it came from the request or is the default.
    // A cookie that BreaksHeaderLine flags is refused rather than sent on.
    if (BreaksHeaderLine(read.cookie))
        throw std::invalid_argument("cookie holds a line break or a NUL byte");
    return read;
}

// "a=1; b ; c = 2" gives ("a","1"), ("","b"), ("c","2"). A piece without '=' becomes a pair with
// an empty name, and blanks (space, tab) around names and values are dropped.
std::vector<std::pair<std::string, std::string>> CookiePairs(const std::string& cookie) {
    constexpr const char* kBlanks = " \t";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& piece : Split(cookie, ';')) {
        const std::string_view trimmed = Trimmed(piece, kBlanks);
        if (trimmed.empty()) continue;
        const std::size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos)
            pairs.emplace_back(std::string(), std::string(trimmed));
        else
            pairs.emplace_back(std::string(Trimmed(trimmed.substr(0, equals), kBlanks)),
                               std::string(Trimmed(trimmed.substr(equals + 1), kBlanks)));
    }
    return pairs;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
