// A request's options decoded as the server takes the request: each type's
// texts, each rule of each engine, the table against the engines the server
// has, and the texts the script engine echoes.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/Options.hpp"
#include "program/EngineCatalogue.hpp"

namespace Tarv {
namespace Server {
namespace {

// --- values an engine takes ------------------------------------------------------

struct Taken {
    // One decoding case: the engine whose rules apply, the raw texts by option key, the expected
    // description of the result, and a label shown on failure.
    const char* engine;
    OptionTexts texts;
    const char* decoded;  // DescribeOptions of the decoded options
    const char* what;
};

class TakenOptions : public ::testing::TestWithParam<Taken> {};

// The description has one "key=value\n" per option that was set, sorted by key, and leaves out
// unset ones. One string comparison therefore checks both which options were set and what each
// became.
TEST_P(TakenOptions, DecodeIntoTheirValues) {
    const Taken& c = GetParam();
    EXPECT_EQ(DescribeOptions(DecodeOptions(c.texts, c.engine)), c.decoded) << c.what;
}

// Script keeps texts as sent: keep -1, method "brew" and a raw disable list all pass, while "-0"
// becomes 0. Its header lines are read and written back canonically, so "C:  two words " becomes
// "C: two words". Fetch leaves options it does not read empty whatever their text, and accepts
// HEAD when the body is empty. Render lowercases and trims disable, drops empty pieces and
// repeats, and keeps first-seen order: " Image , STYLESHEET,font,,image" gives
// "image,stylesheet,font".
INSTANTIATE_TEST_SUITE_P(
    EachTypeAndRule, TakenOptions,
    ::testing::Values(
        Taken{"script", {}, "", "no options: every field empty"},
        Taken{"script",
              {{"snapshot", "1"}, {"lumo", "0"}, {"keep", "-1"}, {"delay", "2147483647"}, {"post", "a=1"}},
              "delay=2147483647\nkeep=-1\nlumo=0\npost=a=1\nsnapshot=1\n",
              "script: the values as sent, a negative keep included"},
        Taken{"script",
              {{"keep", "-2147483648"}, {"delay", "-0"}, {"method", "brew"}, {"redirect", "0"}},
              "delay=0\nkeep=-2147483648\nmethod=brew\nredirect=0\n",
              "script: the ends of the int range, any method"},
        Taken{"script",
              {{"disable", " Images ,,x"}, {"headers", "A: 1\r\n\nB:\nC:  two words "}},
              "disable= Images ,,x\nheaders=A: 1\nB: \nC: two words\n",
              "script: list pieces as they are; header lines read"},
        Taken{"fetch",
              {{"keep", "0"},
               {"delay", "1500"},
               {"cookie", "k=v; x=y"},
               {"post", "a=1"},
               {"method", "PUT"},
               {"redirect", "1"},
               {"headers", "X-A: 1"}},
              "cookie=k=v; x=y\ndelay=1500\nheaders=X-A: 1\nkeep=0\nmethod=PUT\npost=a=1\nredirect=1\n",
              "fetch: what it reads"},
        Taken{"fetch",
              {{"snapshot", "yes"}, {"coordinate", "?"}, {"lumo", ""}, {"script", "go()"}, {"disable", "nonsense"}},
              "",
              "fetch: the options it ignores stay empty, whatever their text"},
        Taken{"fetch", {{"method", "HEAD"}, {"post", ""}}, "method=HEAD\npost=\n", "fetch: an empty body with HEAD"},
        Taken{"render",
              {{"snapshot", "0"}, {"keep", "2000"}, {"delay", "0"}, {"script", "go()"}, {"method", "POST"}},
              "delay=0\nkeep=2000\nmethod=POST\nscript=go()\nsnapshot=0\n",
              "render: what it reads"},
        Taken{"render",
              {{"disable", " Image , STYLESHEET,font,,image"}, {"coordinate", "1"}, {"lumo", "1"}},
              "disable=image,stylesheet,font\n",
              "render: resource types in any case and spacing, each once; coordinate and lumo ignored"}));

// --- values an engine refuses --------------------------------------------------------

struct Refused {
    // One refusal case: the engine, the texts, the key the BadOption must carry, and a substring
    // its message must contain.
    const char* engine;
    OptionTexts texts;
    const char* key;  // the option the refusal names
    const char* why;  // a part of its message
};

class RefusedOptions : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedOptions, AreBadOptionsNamingTheOption) {
    const Refused& c = GetParam();
    // Only a thrown BadOption passes. A normal return is recorded by ADD_FAILURE, and any other
    // exception escapes the catch.
    try {
        DecodeOptions(c.texts, c.engine);
        ADD_FAILURE() << c.engine << " took " << c.key;
    } catch (const BadOption& bad) {
        EXPECT_EQ(bad.Key(), c.key);
        const std::string message = bad.what();
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with "bad option <key>: ".
        EXPECT_EQ(message.rfind(std::string("bad option ") + c.key + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
    }
}

// Traced rules: "2147483648" fails the int range check, while "-2147483649", "+5", "" and twenty
// digits are not whole numbers at all. Fetch and render refuse negative milliseconds although
// script takes -1. A cookie holding a line break is refused. Method names are case-sensitive, so
// "get" fails for render. A non-empty post is refused with GET or HEAD. Redirect is refused by
// render even as "0". When several options are bad, the one earliest in the table is named:
// snapshot before keep, and keep before method.
INSTANTIATE_TEST_SUITE_P(
    EachTypeAndRule, RefusedOptions,
    ::testing::Values(
        // A text that is no value of the option's type, for every engine that reads it.
        Refused{"render", {{"snapshot", "yes"}}, "snapshot", "\"yes\" is not 1 or 0"},
        Refused{"script", {{"snapshot", ""}}, "snapshot", "is not 1 or 0"},
        Refused{"fetch", {{"redirect", "2"}}, "redirect", "is not 1 or 0"},
        Refused{"fetch", {{"keep", "2s"}}, "keep", "is not a whole number"},
        Refused{"render", {{"keep", "1e3"}}, "keep", "is not a whole number"},
        Refused{"render", {{"keep", "99999999999999999999"}}, "keep", "is not a whole number"},
        Refused{"script", {{"keep", "2147483648"}}, "keep", "from -2147483648 to 2147483647"},
        Refused{"script", {{"delay", "-2147483649"}}, "delay", "is not a whole number"},
        Refused{"fetch", {{"delay", ""}}, "delay", "is not a whole number"},
        Refused{"fetch", {{"delay", "+5"}}, "delay", "is not a whole number"},
        Refused{"fetch", {{"headers", "no colon"}}, "headers", "no colon"},
        Refused{"render", {{"headers", "Bad Name: 1"}}, "headers", "not an HTTP token"},
        Refused{"script", {{"headers", std::string("A: 1\0B: 2", 9)}}, "headers", "NUL"},
        // milliseconds
        Refused{"fetch", {{"keep", "-1"}}, "keep", "-1 is negative"},
        Refused{"render", {{"delay", "-5"}}, "delay", "-5 is negative"},
        // header-value
        Refused{"fetch", {{"cookie", "k=v\r\nX-Injected: 1"}}, "cookie", "line break"},
        Refused{"render", {{"cookie", "k=v\n"}}, "cookie", "line break"},
        // one-of
        Refused{"fetch", {{"method", "BREW"}}, "method", "\"BREW\" is not one of GET, POST, HEAD"},
        Refused{"render", {{"method", "PUT"}}, "method", "is not one of GET, POST"},
        Refused{"render", {{"method", "get"}}, "method", "is not one of GET, POST"},
        // some-of
        Refused{"render", {{"disable", "images"}}, "disable", "\"images\" is not one of image, stylesheet"},
        Refused{"render", {{"disable", "image,document"}}, "disable", "\"document\""},
        // body
        Refused{"fetch", {{"post", "a=1"}, {"method", "GET"}}, "post", "a body with GET"},
        Refused{"fetch", {{"post", "a=1"}, {"method", "HEAD"}}, "post", "a body with HEAD"},
        Refused{"render", {{"post", "a=1"}, {"method", "GET"}}, "post", "a body with GET"},
        // refuse: an option that travels when given, to an engine that does not take it
        Refused{"render", {{"redirect", "0"}}, "redirect", "not taken by the render engine"},
        Refused{"render", {{"redirect", "1"}, {"keep", "100"}}, "redirect", "not taken by the render engine"},
        // a key that is no option at all
        Refused{"fetch", {{"colour", "red"}}, "colour", "no such option"},
        // the first bad option in the table's order is the one named
        Refused{"render", {{"snapshot", "yes"}, {"keep", "-1"}}, "snapshot", "is not 1 or 0"},
        Refused{"render", {{"keep", "-1"}, {"method", "PUT"}}, "keep", "is negative"}));

// --- the table and the engines ----------------------------------------------------

TEST(OptionTable, HasRulesForEveryEngineOfTheServerAndNoOther) {
    // Both lists are sorted so that only membership counts. Equality means every engine the
    // catalogue names has rules and no rules exist for an absent engine.
    std::vector<std::string> engines = EngineNames();
    std::vector<std::string> described(std::begin(detail::kOptionEngines), std::end(detail::kOptionEngines));
    std::sort(engines.begin(), engines.end());
    std::sort(described.begin(), described.end());
    EXPECT_EQ(engines, described);
    for (const std::string& engine : engines) EXPECT_TRUE(HasOptionRules(engine)) << engine;
    // An unknown engine is a caller error: it raises invalid_argument, not BadOption.
    EXPECT_FALSE(HasOptionRules("chrome"));
    EXPECT_THROW(DecodeOptions({}, "chrome"), std::invalid_argument);
}

// --- the texts the script engine echoes --------------------------------------------

TEST(DescribeOptions, GivesBackTheTextsTheScriptEngineWasSent) {
    // Every option is given. Post holds a NUL, kept by the length 3, and script holds high bytes,
    // to show that script echoes each byte. The headers text is already in canonical form; the
    // trimmed empty value is written back as "X-B: ", so reading it changes nothing.
    const OptionTexts texts = {
        {"snapshot", "1"},      {"coordinate", "0"},
        {"keep", "-1"},         {"lumo", "0"},
        {"delay", "100"},       {"post", std::string("a\0b", 3)},
        {"script", "\xff\xfe"}, {"cookie", ""},
        {"disable", " a,,B ,"}, {"headers", "X-A: 1\nX-B: "},
        {"method", "POST"},     {"redirect", "0"},
    };
    std::string expected;
    for (const auto& text : texts) expected += text.first + "=" + text.second + "\n";  // std::map: sorted by key
    EXPECT_EQ(DescribeOptions(DecodeOptions(texts, "script")), expected);
}

// An explicit method wins even with a body, for example post "a=1" with method PUT gives PUT.
// Without a method, a non-empty post gives POST, while an empty post counts as no body and gives
// GET.
TEST(MethodOf, IsTheGivenMethodElsePostWithABodyElseGet) {
    const struct {
        OptionTexts texts;
        const char* method;
    } cases[] = {
        {{}, "GET"},
        {{{"post", ""}}, "GET"},
        {{{"post", "a=1"}}, "POST"},
        {{{"post", "a=1"}, {"method", "PUT"}}, "PUT"},
        {{{"method", "POST"}}, "POST"},
    };
    for (const auto& c : cases) EXPECT_EQ(MethodOf(DecodeOptions(c.texts, "fetch")), c.method);
}

}  // namespace
}  // namespace Server
}  // namespace Tarv
