// The script engine in-process: the answer each script URL chooses.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>

#include "engines/Engine.hpp"
#include "program/EngineCatalogue.hpp"

namespace Tarv {
namespace Server {
namespace {

using namespace std::chrono_literals;

// The initializer sets up log4cplus for the whole test binary and shuts it down when the binary
// exits, so the engine can log during these tests.
log4cplus::Initializer logging;

// The ticket name is fixed and the deadline is measured from the call, five seconds by default.
PageRequest RequestFor(const std::string& url, std::chrono::milliseconds budget = 5000ms) {
    PageRequest request;
    request.url = url;
    request.ticket = "Tarv_1_Ticket_1";
    request.deadline = Clock::now() + budget;
    return request;
}

// Each call builds a fresh engine with one worker, so no state carries over between cases.
PageAnswer Script(const PageRequest& request) {
    const std::unique_ptr<Engine> engine = MakeEngine("script");
    engine->Start(1);
    return engine->Run(request);
}

// The lines come out sorted by key: cookie, delay, post, snapshot. A true flag prints as 1, and a
// post set to empty still gives the line "post=".
TEST(ScriptEngine, EchoListsOptionsSortedByKey) {
    PageRequest request = RequestFor("script://echo/x");
    request.options.snapshot = true;
    request.options.cookie = "a=b";
    request.options.delay = 100;
    request.options.post = "";

    const PageAnswer answer = Script(request);

    EXPECT_EQ(answer.src, "cookie=a=b\ndelay=100\npost=\nsnapshot=1\n");
    EXPECT_EQ(answer.url, "script://echo/x");
    EXPECT_EQ(answer.lastModified, "echo");
    EXPECT_FALSE(answer.dead);
}

TEST(ScriptEngine, EchoWithoutOptionsHasEmptySource) {
    const PageAnswer answer = Script(RequestFor("script://echo"));
    EXPECT_EQ(answer.src, "");
    EXPECT_EQ(answer.lastModified, "echo");
}

TEST(ScriptEngine, SnapshotBytesFollowTheirPositionModulo251) {
    // Around one period, around its doublings, and a size of a few MiB.
    for (const std::size_t size : {0u, 1u, 250u, 251u, 252u, 600u, 1004u, 1005u, 4u * 1024u * 1024u + 3u}) {
        // The path segment after the size is ignored, so only the number sets the length.
        const PageAnswer answer = Script(RequestFor("script://snapshot/" + std::to_string(size) + "/ignored"));
        ASSERT_EQ(answer.snapshot.size(), size);
        for (std::size_t i = 0; i < answer.snapshot.size(); ++i)
            ASSERT_EQ(static_cast<unsigned char>(answer.snapshot[i]), i % 251) << "byte " << i << " of " << size;
        EXPECT_EQ(answer.src, "snapshot");
    }
}

// One entry per URL the engine must answer dead. The two fields are matched against why and
// details.reason.
struct RefusedCase {
    const char* url;
    const char* why;     // part of `why`
    const char* reason;  // the reason word of the details
};

// The cases cover a URL that asks to be dead and unknown names, including "echoes", which merely
// starts with a known one. They also cover a foreign scheme, numbers that are empty, non-digit or
// overflowing, a negative size, and status codes 99 and 1000.
TEST(ScriptEngine, MalformedOrUnknownScriptsAreDead) {
    const std::vector<RefusedCase> cases = {
        {"script://dead", "script://dead", "script"},
        {"script://whatever", "unknown script", "bad-url"},
        {"script://echoes", "unknown script", "bad-url"},
        {"script://", "unknown script", "bad-url"},
        {"http://example.invalid/", "not a script URL", "scheme"},
        {"script://snapshot/", "bad snapshot size", "bad-url"},
        {"script://snapshot/12a", "bad snapshot size", "bad-url"},
        {"script://snapshot/99999999999999999999", "bad snapshot size", "bad-url"},
        {"script://size/-1", "bad size", "bad-url"},
        {"script://delay/soon", "bad delay", "bad-url"},
        {"script://status/99", "bad status", "bad-url"},
        {"script://status/1000", "bad status", "bad-url"},
        {"script://redirects/x", "bad redirect count", "bad-url"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.url);
        const PageAnswer answer = Script(RequestFor(c.url));
        EXPECT_TRUE(answer.dead);
        EXPECT_NE(answer.why.find(c.why), std::string::npos) << answer.why;
        EXPECT_EQ(answer.details.reason, c.reason);
    }
}

// Known codes get a reason phrase in the status line, while 599 gets the bare code. Header values
// are passed through as given, including an empty one and a byte outside UTF-8.
TEST(ScriptEngine, PagesCarryStatusAndHeaderLines) {
    const PageAnswer plain = Script(RequestFor("script://echo/plain"));
    EXPECT_EQ(plain.details.status, 200);
    EXPECT_EQ(plain.details.statusLine, "HTTP/1.1 200 OK");
    const std::vector<Browser::HeaderLine> one = {{"Content-Type", "text/plain; charset=utf-8"}};
    EXPECT_EQ(plain.details.headers, one);
    EXPECT_TRUE(plain.details.redirects.empty());

    const PageAnswer missing = Script(RequestFor("script://status/404/x"));
    EXPECT_FALSE(missing.dead);
    EXPECT_EQ(missing.details.status, 404);
    EXPECT_EQ(missing.details.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing.src, "status 404");
    EXPECT_EQ(Script(RequestFor("script://status/599")).details.statusLine, "HTTP/1.1 599");

    const PageAnswer headers = Script(RequestFor("script://headers/x"));
    const std::vector<Browser::HeaderLine> set = {{"Content-Type", "text/plain; charset=utf-8"},
                                                  {"Set-Cookie", "a=1"},
                                                  {"Set-Cookie", "b=2"},
                                                  {"X-Empty", ""},
                                                  {"X-Latin", "caf\xe9"}};
    EXPECT_EQ(headers.details.headers, set);
}

// Three hops list the requested URL and then hop/1 and hop/2, each with 302, and the final URL is
// hop/3. With zero hops there is no list and the URL is unchanged.
TEST(ScriptEngine, RedirectsAreListedFromTheRequestedUrlOn) {
    const PageAnswer answer = Script(RequestFor("script://redirects/3"));
    const std::vector<Browser::Redirect> hops = {
        {"script://redirects/3", 302}, {"script://redirects/3/hop/1", 302}, {"script://redirects/3/hop/2", 302}};
    EXPECT_EQ(answer.details.redirects, hops);
    EXPECT_EQ(answer.url, "script://redirects/3/hop/3");
    const PageAnswer none = Script(RequestFor("script://redirects/0"));
    EXPECT_TRUE(none.details.redirects.empty());
    EXPECT_EQ(none.url, "script://redirects/0");
}

// The expected strings are built with explicit lengths, 17 and 12, so the embedded NUL and the
// bytes after it are compared.
TEST(ScriptEngine, NulScriptEmbedsNulBytes) {
    const PageAnswer answer = Script(RequestFor("script://nul"));
    EXPECT_EQ(answer.url, std::string("script://nul\0tail", 17));
    EXPECT_EQ(answer.src, std::string("before\0after", 12));
}

TEST(ScriptEngine, DelayAnswersAfterItsTime) {
    const Clock::time_point start = Clock::now();
    const PageAnswer answer = Script(RequestFor("script://delay/30/worker-3"));
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_EQ(answer.src, "delayed");
    EXPECT_FALSE(answer.dead);
}

// The 60 s delay must end as a timeout at the 50 ms deadline. The 5 s bound only shows the engine
// did not wait out the delay.
TEST(ScriptEngine, DelayPastTheDeadlineIsATimeOutAtTheDeadline) {
    const Clock::time_point start = Clock::now();
    const PageAnswer answer = Script(RequestFor("script://delay/60000", 50ms));
    EXPECT_TRUE(answer.dead);
    EXPECT_EQ(answer.details.reason, "timeout");
    EXPECT_EQ(answer.why.find("engine time-out: "), 0u) << answer.why;
    EXPECT_LT(Clock::now() - start, 5000ms);
}

// A silent page is marked silent, not dead.
TEST(ScriptEngine, SilentSendsNothing) {
    const PageAnswer answer = Script(RequestFor("script://silent"));
    EXPECT_TRUE(answer.silent);
    EXPECT_FALSE(answer.dead);
}

// size/5 gives five 'x'. lastmodified takes the text up to the next '/', keeping its trailing
// space, and an empty segment gives "".
TEST(ScriptEngine, SizeAndLastModifiedAreTakenFromTheUrl) {
    EXPECT_EQ(Script(RequestFor("script://size/5/x")).src, "xxxxx");
    EXPECT_EQ(Script(RequestFor("script://lastmodified/DEAD /rest")).lastModified, "DEAD ");
    EXPECT_EQ(Script(RequestFor("script://lastmodified/")).lastModified, "");
}

// An unknown engine name throws std::invalid_argument rather than returning null.
TEST(EngineFactory, KnowsScriptAndRefusesUnknownNames) {
    const std::vector<std::string> names = EngineNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "script"), names.end());
    EXPECT_NE(MakeEngine("script"), nullptr);
    EXPECT_THROW(MakeEngine("no-such-engine"), std::invalid_argument);
}

}  // namespace
}  // namespace Server
}  // namespace Tarv
