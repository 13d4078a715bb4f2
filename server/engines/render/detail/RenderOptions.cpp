// The render engine's reading of a request's options.
#include "engines/render/detail/RenderOptions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/Text.hpp"
#include "engines/detail/Http.hpp"
#include "engines/detail/Options.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

// The resource types "disable" may name.
struct Blockable {
    const char* option;  // as "disable" names it
    const char* type;    // as DevTools names it
};
// This order is also the order of the names listed in the unknown-type error.
constexpr Blockable kBlockable[] = {
    {"image", "Image"}, {"stylesheet", "Stylesheet"}, {"font", "Font"}, {"script", "Script"}, {"media", "Media"},
};

// "1" or "0"; missing or empty is "0".
template <class Tag>
bool Flag(const OptionTexts& options) {
    const std::string* text = FindOption<Tag>(options);
    // Any text other than "1", "0" or empty, such as "true" or "01", is refused rather than
    // guessed.
    if (!text || text->empty() || *text == "0") return false;
    if (*text == "1") return true;
    throw std::invalid_argument(std::string(OptionKey<Tag>()) + " must be \"1\" or \"0\", not \"" + *text + "\"");
}

// Milliseconds, any whole number that fits a long long; a negative count is
// 0, missing or empty is 0. (Looser than the fetch engine, which refuses a
// negative or larger than 32-bit count.)
template <class Tag>
std::chrono::milliseconds Milliseconds(const OptionTexts& options) {
    const std::string* text = FindOption<Tag>(options);
    if (!text || text->empty()) return std::chrono::milliseconds(0);
    // strtoll sets errno on overflow but never clears it, so it is cleared first; an out-of-range
    // count is then refused.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    // end must reach the end of the text, so "12ms" fails. strtoll accepts leading blanks and a
    // sign, so " -250" reads as -250, which the max below turns into 0.
    if (errno != 0 || end != text->c_str() + text->size())
        throw std::invalid_argument(std::string(OptionKey<Tag>()) + " must be a whole number of milliseconds, not \"" +
                                    *text + "\"");
    return std::chrono::milliseconds(std::max(0LL, value));
}

// Each piece is trimmed and lowered, and empty pieces are skipped. For example, "Image,
// ,image,font" gives Image and Font.
std::vector<std::string> Blocked(const std::string& list) {
    std::vector<std::string> types;
    for (const std::string& piece : Split(list, ',')) {
        const std::string name = Lower(std::string(Trimmed(piece)));
        if (name.empty()) continue;
        const Blockable* known = nullptr;
        for (const Blockable& blockable : kBlockable)
            if (name == blockable.option) known = &blockable;
        if (!known) {
            std::vector<const char*> names;
            for (const Blockable& blockable : kBlockable) names.push_back(blockable.option);
            throw std::invalid_argument("disable names an unknown resource type \"" + name +
                                        "\" (known: " + JoinedList(names) + ")");
        }
        // A type named twice is kept once, at its first position.
        if (std::find(types.begin(), types.end(), known->type) == types.end()) types.emplace_back(known->type);
    }
    return types;
}

}  // namespace

// The checks run in this order, which decides which error a caller sees first.
PageOptions ReadOptions(const std::map<std::string, std::string>& options, const std::string& userAgent) {
    using namespace Browser::Option;
    PageOptions read;
    read.snapshot = Flag<Snapshot>(options);
    read.keep = Milliseconds<Keep>(options);
    read.delay = Milliseconds<Delay>(options);
    read.post = OptionText<Post>(options);
    read.script = OptionText<Script>(options);
    read.cookie = OptionText<Cookie>(options);
    read.blocked = Blocked(OptionText<Disable>(options));
    if (BreaksHeaderLine(read.cookie)) throw std::invalid_argument("cookie holds a line break or a NUL byte");
    // With no method option, a post body makes the request POST; otherwise it is GET.
    read.method = read.post.empty() ? "GET" : "POST";
    if (const std::string* method = FindOption<Method>(options)) {
        // The comparison is case-sensitive, so "get" is refused.
        if (*method != "GET" && *method != "POST")
            throw std::invalid_argument("method must be GET or POST for the render engine, not \"" + *method + "\"");
        read.method = *method;
    }
    // An explicit GET together with a post body is refused rather than dropping the body.
    if (read.method == "GET" && !read.post.empty()) throw std::invalid_argument("post gives a body to a GET");
    std::string why;
    if (!ParseHeaderLines(OptionText<Headers>(options), read.headers, why))
        throw std::invalid_argument("headers: " + why);
    read.userAgent = userAgent;
    // Every User-Agent header, in any case, is removed from the headers, and the value of the last
    // one replaces the engine's default. erase returns the next element, so no header is skipped.
    for (auto header = read.headers.begin(); header != read.headers.end();) {
        if (Lower(header->first) == "user-agent") {
            read.userAgent = header->second;
            header = read.headers.erase(header);
        } else {
            ++header;
        }
    }
    return read;
}

// Pieces, names and values are trimmed of spaces and tabs. Only the first '=' splits a piece, and
// a piece without '=' gives an empty name with the whole piece as its value. For example, "a = 1;
// flag;; b=x=y" gives (a, 1), ("", flag) and (b, x=y).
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
