// The decoding of a request's options, and each rule of the table's [rules]
// written once.
#include "engines/Options.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ServerLog.hpp"
#include "base/Text.hpp"
#include "engines/detail/Http.hpp"

namespace Tarv {
namespace Server {
namespace {

using detail::OptionEntry;
using detail::OptionReading;
using detail::OptionRule;
using Lines = std::vector<Browser::HeaderLine>;
using Pieces = std::vector<std::string>;

// Wraps ForLog's form of the text in double quotes, the form every refusal message below uses to
// show a value.
std::string Quoted(const std::string& text) {
    return "\"" + ForLog(text) + "\"";
}

// --- a text into a value of the option's type and form -------------------------

bool FromText(const std::string& text, bool& value, std::string& why) {
    // Only the exact texts 1 and 0 are booleans; "true", "" or " 1" are refused, with the reason
    // left in `why`.
    if (text == "1" || text == "0") {
        value = text == "1";
        return true;
    }
    why = Quoted(text) + " is not 1 or 0";
    return false;
}

// The sign is taken off here and the digits go to DecimalCount with a limit of 10 digits and a
// largest magnitude one higher for a negative text, because the int32 range is asymmetric: for
// "-2147483648" the largest is 2147483648, and the magnitude is negated as int64 before narrowing,
// so INT32_MIN fits, while "2147483648" exceeds 2147483647 and is refused.
bool FromText(const std::string& text, std::int32_t& value, std::string& why) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::uint64_t largest =
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
    const std::optional<std::uint64_t> count = DecimalCount(std::string_view(text).substr(negative ? 1 : 0),
                                                            std::numeric_limits<std::int32_t>::digits10 + 1, largest);
    if (!count) {
        why = Quoted(text) + " is not a whole number from " + std::to_string(std::numeric_limits<std::int32_t>::min()) +
              " to " + std::to_string(std::numeric_limits<std::int32_t>::max());
        return false;
    }
    const auto magnitude = static_cast<std::int64_t>(*count);
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

bool FromText(const std::string& text, std::string& value, std::string&) {
    value = text;
    return true;
}

// Form lines.
bool FromText(const std::string& text, Lines& value, std::string& why) {
    return detail::ParseHeaderLines(text, value, why);
}

// Form list: the pieces between commas, as they are.
bool FromText(const std::string& text, Pieces& value, std::string&) {
    // Spaces, case and empty pieces are kept here; the some-of rule is where pieces are trimmed,
    // lowered, checked and deduplicated.
    value = Split(text, ',');
    return true;
}

// --- a value back into its text ----------------------------------------------

std::string ToText(bool value) {
    return value ? "1" : "0";
}
std::string ToText(std::int32_t value) {
    return std::to_string(value);
}
std::string ToText(const std::string& value) {
    return value;
}
// Each line is written back as name, ": ", value; because parsing trimmed each value and dropped
// blank lines, this is a normalised text and can differ from what the client sent.
std::string ToText(const Lines& lines) {
    std::string text;
    for (const Browser::HeaderLine& line : lines) {
        if (!text.empty()) text += "\n";
        text += line.first + ": " + line.second;
    }
    return text;
}
std::string ToText(const Pieces& pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? "," : "") + pieces[i];
    return text;
}

// --- the rules -----------------------------------------------------------------

[[noreturn]] void Refuse(const OptionEntry& entry, const std::string& why) {
    // Always throws, so callers need no return after a refusal; DecodeOptions relies on this right
    // after the refuse rule.
    throw BadOption(entry.key, why);
}

std::string ChoiceList(const detail::OptionChoices& choices) {
    std::vector<std::string> names;
    for (std::string_view choice : choices) names.emplace_back(choice);
    return JoinedList(names);
}

// milliseconds: 0 or more.
void Milliseconds(const OptionEntry& entry, std::int32_t value) {
    // 0 passes, since keep gives 0 its own meaning; only a negative count is refused.
    if (value < 0) Refuse(entry, std::to_string(value) + " is negative (milliseconds, 0 or more)");
}

// header-value: nothing that ends a header line.
void HeaderValue(const OptionEntry& entry, const std::string& value) {
    if (BreaksHeaderLine(value)) Refuse(entry, Quoted(value) + " holds a line break or a NUL byte");
}

// one-of: exactly one of the choices.
void OneOf(const OptionEntry& entry, const OptionReading& reading, const std::string& value) {
    const auto& choices = reading.choices;
    // The match is exact and case-sensitive: for method under the render engine, "get" and "PUT"
    // are both refused, and the message lists "GET, POST".
    if (std::find(choices.begin(), choices.end(), value) == choices.end())
        Refuse(entry, Quoted(value) + " is not one of " + ChoiceList(choices));
}

// some-of: the pieces become the choices they name, in lower case, each once,
// empty pieces skipped.
void SomeOf(const OptionEntry& entry, const OptionReading& reading, Pieces& pieces) {
    Pieces names;
    for (const std::string& piece : pieces) {
        // Each piece is trimmed of spaces and tabs and lowered before the lookup, so "
        // Image,font,,IMAGE" becomes image, font: the empty piece is skipped and the second image
        // dropped, keeping first-seen order.
        const std::string name = Lower(std::string(Trimmed(piece, " \t")));
        if (name.empty()) continue;
        const auto& choices = reading.choices;
        if (std::find(choices.begin(), choices.end(), name) == choices.end())
            Refuse(entry, Quoted(name) + " is not one of " + ChoiceList(choices));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    pieces = std::move(names);
}

// Checks `value` by `reading`'s rule (ignore, refuse and body have had their
// turn elsewhere). The table's generator lets a rule apply only to the types
// it is written for here.
template <class T>
void Check(const OptionEntry& entry, const OptionReading& reading, T& value) {
    // Each branch is compiled only for its own type, so no check is ever called with a value it
    // cannot take; a bool or header-line value passes through unchanged whatever its rule.
    if constexpr (std::is_same_v<T, std::int32_t>) {
        if (reading.rule == OptionRule::Milliseconds) Milliseconds(entry, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (reading.rule == OptionRule::HeaderValue) HeaderValue(entry, value);
        if (reading.rule == OptionRule::OneOf) OneOf(entry, reading, value);
    } else if constexpr (std::is_same_v<T, Pieces>) {
        if (reading.rule == OptionRule::SomeOf) SomeOf(entry, reading, value);
    }
}

// body: no body with GET or HEAD (the method given; without one, a body
// makes the method POST).
void Body(const OptionEntry& entry, const std::string& body, const std::optional<std::string>& method) {
    // An empty body never conflicts, and with no method given the check passes, because MethodOf
    // then picks POST for a non-empty body.
    if (!body.empty() && method && (*method == "GET" || *method == "HEAD")) Refuse(entry, "a body with " + *method);
}

// The column is the engine's position in kOptionEngines, which is also its index into every
// OptionEntry::rules; an unknown name gives nullopt.
std::optional<std::size_t> EngineColumn(std::string_view engine) {
    for (std::size_t column = 0; column < detail::kOptionEngineCount; ++column)
        if (detail::kOptionEngines[column] == engine) return column;
    return std::nullopt;
}

}  // namespace

BadOption::BadOption(const std::string& k, const std::string& why)
    : std::invalid_argument("bad option " + k + ": " + why), key(k) {}

bool HasOptionRules(std::string_view name) {
    return EngineColumn(name).has_value();
}

PageOptions DecodeOptions(const OptionTexts& texts, std::string_view engine) {
    const std::optional<std::size_t> column = EngineColumn(engine);
    if (!column) throw std::invalid_argument("no option rules for the engine \"" + std::string(engine) + "\"");
    // All keys are checked before any value is decoded, so a misspelt key is reported ahead of a
    // bad value of a known option.
    for (const auto& given : texts) {
        const auto known = [&](const OptionEntry& entry) {
            return given.first == entry.key;
        };
        if (std::none_of(std::begin(detail::kOptionEntries), std::end(detail::kOptionEntries), known))
            throw BadOption(ForLog(given.first), "no such option");
    }
    PageOptions options;
    detail::VisitOptions(options, [&](const OptionEntry& entry, auto& field) {
        const OptionReading& reading = entry.rules[*column];
        const auto text = texts.find(entry.key);
        // An absent option stays empty whatever its rule, so refuse fires only when the text is
        // given; an ignored option returns before its text is parsed, so even a malformed value is
        // accepted.
        if (text == texts.end() || reading.rule == OptionRule::Ignore) return;
        if (reading.rule == OptionRule::Refuse) Refuse(entry, "not taken by the " + std::string(engine) + " engine");
        // value_type is the type inside the field's optional, such as std::int32_t for keep; the
        // value is value-initialised, parsed and checked, and moved into the field only once both
        // steps pass.
        typename std::decay_t<decltype(field)>::value_type value{};
        std::string why;
        if (!FromText(text->second, value, why)) Refuse(entry, why);
        Check(entry, reading, value);
        field = std::move(value);
    });
    // The body rule needs its own pass because method comes after post in the table's order:
    // checked in the first pass, post with method GET would find no method decoded yet and pass.
    detail::VisitOptions(options, [&](const OptionEntry& entry, const auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::optional<std::string>>)
            if (entry.rules[*column].rule == OptionRule::Body && field) Body(entry, *field, options.method);
    });
    return options;
}

std::string DescribeOptions(const PageOptions& options) {
    std::map<std::string, std::string> lines;
    detail::VisitOptions(options, [&](const OptionEntry& entry, const auto& field) {
        // Only options that hold a value appear: an empty PageOptions gives "", and keep 500 with
        // snapshot 1 gives the two lines keep=500 and snapshot=1, each ending in a newline.
        if (field) lines.emplace(entry.key, ToText(*field));
    });
    std::string text;
    for (const auto& line : lines) text += line.first + "=" + line.second + "\n";
    return text;
}

std::string MethodOf(const PageOptions& options) {
    if (options.method) return *options.method;
    // A post that is present but empty counts as no body, so post "" with no method gives GET.
    return options.post && !options.post->empty() ? "POST" : "GET";
}

}  // namespace Server
}  // namespace Tarv
