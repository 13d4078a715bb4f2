// What the render engine makes of a request's decoded options.
#include "engines/render/detail/RenderOrder.hpp"

#include <string_view>

#include "base/Text.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

// A resource type as "disable" names it ("image") and as DevTools does ("Image").
std::string DevToolsType(std::string name) {
    // Only a leading lowercase ASCII letter is raised, so "image" becomes "Image"; "Image",
    // "IMAGE" and "" come back unchanged.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

}  // namespace

// Each option the request leaves unset takes false, 0 or empty, and the disabled names become
// DevTools resource types in their given order.
RenderOrder OrderFor(const PageOptions& options, const std::string& userAgent) {
    RenderOrder order;
    order.snapshot = options.snapshot.value_or(false);
    order.keep = std::chrono::milliseconds(options.keep.value_or(0));
    order.delay = std::chrono::milliseconds(options.delay.value_or(0));
    order.post = options.post.value_or(std::string());
    order.method = MethodOf(options);
    order.script = options.script.value_or(std::string());
    order.cookie = options.cookie.value_or(std::string());
    if (options.disable)
        for (const std::string& name : *options.disable) order.blocked.push_back(DevToolsType(name));
    order.userAgent = userAgent;
    if (options.headers)
        for (const Browser::HeaderLine& header : *options.headers) {
            // The name is matched in any case. Such a line is kept out of the headers and replaces
            // the server's agent, so the last User-Agent line wins.
            if (Lower(header.first) == "user-agent")
                order.userAgent = header.second;
            else
                order.headers.push_back(header);
        }
    return order;
}

std::vector<std::pair<std::string, std::string>> CookiePairs(const std::string& cookie) {
    constexpr const char* kBlanks = " \t";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& piece : Split(cookie, ';')) {
        // The whole piece is trimmed first, so " ; ;" yields no pairs at all.
        const std::string_view trimmed = Trimmed(piece, kBlanks);
        if (trimmed.empty()) continue;
        // Only the first '=' splits the piece: " a = 1 ; k=x=y ; flag" gives ("a","1"),
        // ("k","x=y") and ("","flag").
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
