// A request's options as the engines read them, and how each engine reads
// each option: engines/Options.hpp decodes a request's options into a
// PageOptions by these rules; engines/Options.cpp writes each rule once.
// Generated from src/protocol/options.toml by tools/generate_options.py:
// edit the table, not this file.
#pragma once
// The generator lays this file out:
// clang-format off

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Details.hpp"

namespace Tarv {
namespace Server {

// A request's options, each decoded from its text once, when the server takes
// the request. An option is empty when the request does not give it (the
// client always sends those with a default) or the engine ignores it.
struct PageOptions {
    // snapshot: An image of the rendered page beside its source.
    std::optional<bool> snapshot;
    // coordinate: Carried for servers that use it; no engine of browser-server does.
    std::optional<bool> coordinate;
    // keep: How long the page may take, in milliseconds; 0: as long as the server's `--engine-timeout` allows.
    std::optional<std::int32_t> keep;
    // lumo: Carried for servers that use it; no engine of browser-server does.
    std::optional<bool> lumo;
    // delay: A time in milliseconds the engine gives a step of the page (see the engines).
    std::optional<std::int32_t> delay;
    // post: The request's body; non-empty makes POST the default method.
    std::optional<std::string> post;
    // script: JavaScript run in the page once it has loaded.
    std::optional<std::string> script;
    // cookie: Cookies for the requested URL's site, as a Cookie header holds them (`a=1; b=2`).
    std::optional<std::string> cookie;
    // disable: Resource types the page never requests, comma-separated.
    std::optional<std::vector<std::string>> disable;
    // headers: Header lines sent with the request, to the requested URL's origin (scheme, host and port) only.
    std::optional<std::vector<Browser::HeaderLine>> headers;
    // method: The HTTP method; when not given, POST with a non-empty `post`, else GET.
    std::optional<std::string> method;
    // redirect: False: a redirecting response is the page itself (status 3xx, its `Location` header).
    std::optional<bool> redirect;
};

namespace detail {

// The engines the rules are written for, in the order of OptionEntry::rules.
constexpr std::string_view kOptionEngines[] = {"fetch", "render", "script"};
constexpr std::size_t kOptionEngineCount = 3;

// How an engine reads an option (the table's [rules]).
enum class OptionRule { Value, Ignore, Refuse, Milliseconds, HeaderValue, OneOf, SomeOf, Body };

// The choices of the rules one-of and some-of.
class OptionChoices {
public:
    constexpr OptionChoices() = default;
    template <std::size_t N>
    constexpr OptionChoices(const std::string_view (&list)[N]) : first(list), count(N) {}
    constexpr const std::string_view* begin() const { return first; }
    constexpr const std::string_view* end() const { return first + count; }

private:
    const std::string_view* first = nullptr;
    std::size_t count = 0;
};

struct OptionReading {
    OptionRule rule;
    OptionChoices choices;
};

struct OptionEntry {
    const char* key;
    bool always;  // every request carries it (it has a default)
    OptionReading rules[kOptionEngineCount];
};

constexpr std::string_view kDisableRenderChoices[] = {"image", "stylesheet", "font", "script", "media"};
constexpr std::string_view kMethodFetchChoices[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"};
constexpr std::string_view kMethodRenderChoices[] = {"GET", "POST"};

constexpr OptionEntry kOptionEntries[] = {
    {"snapshot", true, {{OptionRule::Ignore, {}}, {OptionRule::Value, {}}, {OptionRule::Value, {}}}},
    {"coordinate", true, {{OptionRule::Ignore, {}}, {OptionRule::Ignore, {}}, {OptionRule::Value, {}}}},
    {"keep", true, {{OptionRule::Milliseconds, {}}, {OptionRule::Milliseconds, {}}, {OptionRule::Value, {}}}},
    {"lumo", true, {{OptionRule::Ignore, {}}, {OptionRule::Ignore, {}}, {OptionRule::Value, {}}}},
    {"delay", true, {{OptionRule::Milliseconds, {}}, {OptionRule::Milliseconds, {}}, {OptionRule::Value, {}}}},
    {"post", true, {{OptionRule::Body, {}}, {OptionRule::Body, {}}, {OptionRule::Value, {}}}},
    {"script", true, {{OptionRule::Ignore, {}}, {OptionRule::Value, {}}, {OptionRule::Value, {}}}},
    {"cookie", true, {{OptionRule::HeaderValue, {}}, {OptionRule::HeaderValue, {}}, {OptionRule::Value, {}}}},
    {"disable", true, {{OptionRule::Ignore, {}}, {OptionRule::SomeOf, kDisableRenderChoices}, {OptionRule::Value, {}}}},
    {"headers", false, {{OptionRule::Value, {}}, {OptionRule::Value, {}}, {OptionRule::Value, {}}}},
    {"method", false, {{OptionRule::OneOf, kMethodFetchChoices}, {OptionRule::OneOf, kMethodRenderChoices},
                       {OptionRule::Value, {}}}},
    {"redirect", false, {{OptionRule::Value, {}}, {OptionRule::Refuse, {}}, {OptionRule::Value, {}}}},
};

// Calls visit(entry, field) for every option, in the table's order, with
// its entry in kOptionEntries and its field of `options`.
template <class Options, class Visit>
void VisitOptions(Options& options, Visit&& visit) {
    visit(kOptionEntries[0], options.snapshot);
    visit(kOptionEntries[1], options.coordinate);
    visit(kOptionEntries[2], options.keep);
    visit(kOptionEntries[3], options.lumo);
    visit(kOptionEntries[4], options.delay);
    visit(kOptionEntries[5], options.post);
    visit(kOptionEntries[6], options.script);
    visit(kOptionEntries[7], options.cookie);
    visit(kOptionEntries[8], options.disable);
    visit(kOptionEntries[9], options.headers);
    visit(kOptionEntries[10], options.method);
    visit(kOptionEntries[11], options.redirect);
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
// clang-format on
