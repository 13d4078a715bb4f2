// What both web engines read alike: the caller's header lines, the origin of
// a URL, status lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/detail/Http.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

using Lines = std::vector<Browser::HeaderLine>;

// Each text must parse and give exactly these lines, in order. LF ends a line and a CR just before
// it is dropped, so "A: 1\r\nB:2\n\nA: 3\r" gives three lines. Blank lines are skipped, a repeated
// name stays twice, the value is trimmed of spaces and tabs, and only the first colon splits name
// from value.
TEST(HeaderLines, AreReadLineByLine) {
    const struct {
        const char* text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"\n\n  \n", {}},
        {"Accept-Language: de", {{"Accept-Language", "de"}}},
        {"A: 1\r\nB:2\n\nA: 3\r", {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
        {"X-Empty:", {{"X-Empty", ""}}},
        {"X-Blanks:   spaced out \t", {{"X-Blanks", "spaced out"}}},
        {"X-Colon: a:b", {{"X-Colon", "a:b"}}},
        {"X-Tokens!#$%&'*+-.^_`|~: ok", {{"X-Tokens!#$%&'*+-.^_`|~", "ok"}}},
    };
    for (const auto& c : cases) {
        Lines lines;
        std::string why;
        ASSERT_TRUE(ParseHeaderLines(c.text, lines, why)) << c.text << ": " << why;
        EXPECT_EQ(c.lines, lines) << c.text;
    }
}

// Each case starts from a one-line vector and expects false, the exact message and that one line
// still there. ParseHeaderLines is all-or-nothing: in "X-Ok: 1\nbroken" the good first line is not
// kept either.
TEST(HeaderLines, AreRefusedWhenTheyCouldSendSomethingElse) {
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {"no colon", "a header line has no colon"},
        {": no name", "a header line has no name"},
        {"Bad Name: 1", "the header name \"Bad Name\" is not an HTTP token"},
        {"X-A: 1\rX-B: 2", "a header line holds a CR or a NUL byte"},
        {std::string("X-A: 1\0X-B: 2", 13), "a header line holds a CR or a NUL byte"},
        {"X-Ok: 1\nbroken", "a header line has no colon"},
    };
    for (const auto& c : cases) {
        Lines lines = {{"kept", "as it was"}};
        std::string why;
        EXPECT_FALSE(ParseHeaderLines(c.text, lines, why)) << c.text;
        EXPECT_EQ(c.why, why);
        EXPECT_EQ(1u, lines.size()) << "a refused text changes nothing";
    }
}

// Host case and path do not matter, and an omitted 80 or 443 equals the written default. A scheme
// other than http or https has no origin, so two equal ftp URLs still differ. An embedded NUL,
// kept by the explicit length 16, also gives no origin.
TEST(Origins, AreSchemeHostAndPortWithTheDefaultPortFilledIn) {
    EXPECT_TRUE(SameOrigin("http://a.test/x", "http://A.TEST:80/y?z"));
    EXPECT_TRUE(SameOrigin("https://a.test/", "https://a.test:443/"));
    EXPECT_FALSE(SameOrigin("http://a.test/", "https://a.test/"));
    EXPECT_FALSE(SameOrigin("http://a.test/", "http://a.test:8080/"));
    EXPECT_FALSE(SameOrigin("http://a.test/", "http://b.test/"));
    EXPECT_FALSE(SameOrigin("ftp://a.test/", "ftp://a.test/"));
    EXPECT_FALSE(OriginOf("file:///etc/passwd"));
    EXPECT_FALSE(OriginOf("not a url"));
    EXPECT_FALSE(OriginOf(std::string("http://a.test/\0x", 16)));
}

// An empty reason drops the trailing space as well. A code without a known phrase, such as 299,
// gives "".
TEST(StatusLines, NameTheirReasonWhenThereIsOne) {
    EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLine("HTTP/1.1", 404, ReasonPhrase(404)));
    EXPECT_EQ("HTTP/2 200", StatusLine("HTTP/2", 200, ""));
    EXPECT_STREQ("", ReasonPhrase(299));
}

}  // namespace
}  // namespace detail
}  // namespace Server
}  // namespace Tarv
