// The render engine's parts that need no Chromium: the order a request's
// options make, the DevTools pipe against a forked peer that speaks its
// framing, the repairs and encodings of the wire, and the result budget in a
// real ticket segment.
#include <gtest/gtest.h>
#include <log4cplus/initializer.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/render/detail/ChromiumProcess.hpp"
#include "engines/render/detail/RenderLimits.hpp"
#include "engines/render/detail/RenderOrder.hpp"
#include "engines/render/detail/RenderPage.hpp"
#include "engines/render/detail/RenderPipe.hpp"
#include "interprocess/Channel.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "interprocess/Segment.hpp"
#include "protocol/Limits.hpp"
#include "protocol/Names.hpp"
#include "protocol/Records.hpp"
#include "support/ForkedChild.hpp"
#include "support/ShmNames.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

using namespace std::chrono_literals;
namespace bip = boost::interprocess;

// The initializer sets up log4cplus for the whole test binary and shuts it down when the binary
// exits, so the engine code under test can log.
log4cplus::Initializer logging;
// Writing to a peer that has ended must fail, not end the suite (browser-server ignores SIGPIPE too).
const auto sigpipe = ::signal(SIGPIPE, SIG_IGN);

// --- options ----------------------------------------------------------------

// The order for options as the server decodes them for the render engine.
RenderOrder OrderOf(const OptionTexts& texts, const std::string& userAgent = std::string()) {
    // The texts go through the same decoding the server applies for the "render" engine, so these
    // tests see what a client's options really become.
    return OrderFor(DecodeOptions(texts, "render"), userAgent);
}

// With no options at all, every field keeps its default and the method is GET.
TEST(RenderOrder, MissingOptionsMeanNothingAtAll) {
    const RenderOrder order = OrderOf({});
    EXPECT_FALSE(order.snapshot);
    EXPECT_EQ(order.keep, 0ms);
    EXPECT_EQ(order.delay, 0ms);
    EXPECT_TRUE(order.post.empty() && order.script.empty() && order.cookie.empty());
    EXPECT_TRUE(order.blocked.empty());
    EXPECT_EQ(order.method, "GET");
}

// Options the order has no asserted field for ("coordinate", "lumo", and "disable" with an empty
// value) are passed alongside, and only the listed fields are checked.
TEST(RenderOrder, TheClientsOptionsAreRead) {
    const RenderOrder order = OrderOf({{"snapshot", "1"},
                                       {"coordinate", "1"},
                                       {"keep", "2000"},
                                       {"lumo", "1"},
                                       {"delay", "50"},
                                       {"post", "a=1"},
                                       {"script", "go()"},
                                       {"cookie", "k=v"},
                                       {"disable", ""}});
    EXPECT_TRUE(order.snapshot);
    EXPECT_EQ(order.keep, 2000ms);
    EXPECT_EQ(order.delay, 50ms);
    EXPECT_EQ(order.post, "a=1");
    EXPECT_EQ(order.script, "go()");
    EXPECT_EQ(order.cookie, "k=v");
}

TEST(RenderOrder, DisabledResourceTypesGoByTheirDevToolsNames) {
    // Each entry is trimmed and matched without regard to case, then given its DevTools
    // capitalisation. Empty entries and repeats are dropped and first-seen order is kept, so
    // "script,media,,image,image" gives Script, Media, Image, and " , " gives nothing.
    const struct {
        const char* disable;
        std::vector<std::string> blocked;
    } cases[] = {
        {"image", {"Image"}},
        {" Image , STYLESHEET,font", {"Image", "Stylesheet", "Font"}},
        {"script,media,,image,image", {"Script", "Media", "Image"}},
        {" , ", {}},
    };
    for (const auto& item : cases)
        EXPECT_EQ(OrderOf({{"disable", item.disable}}).blocked, item.blocked) << item.disable;
}

// An explicit method is honoured even with no body, and any post body forces POST.
TEST(RenderOrder, MethodIsGetOrPostAndAPostBodyMakesItAPost) {
    EXPECT_EQ(OrderOf({}).method, "GET");
    EXPECT_EQ(OrderOf({{"post", "a=1"}}).method, "POST");
    EXPECT_EQ(OrderOf({{"method", "POST"}}).method, "POST");  // a POST with an empty body
}

// Header text is newline-separated "Name: value" lines, and an empty value stays an empty string.
// A User-Agent line, matched here in lower case, is taken out of the header list and replaces the
// server's agent. With neither, the agent is empty.
TEST(RenderOrder, AUserAgentLineReplacesTheServersForTheWholePage) {
    const RenderOrder plain = OrderOf({{"headers", "Accept-Language: de\nX-Empty:"}}, "server/1");
    EXPECT_EQ(plain.userAgent, "server/1");
    const std::vector<Tarv::Browser::HeaderLine> lines = {{"Accept-Language", "de"}, {"X-Empty", ""}};
    EXPECT_EQ(plain.headers, lines);
    const RenderOrder own = OrderOf({{"headers", "user-agent: mine/2\nReferer: http://a.test/"}}, "server/1");
    EXPECT_EQ(own.userAgent, "mine/2");
    const std::vector<Tarv::Browser::HeaderLine> rest = {{"Referer", "http://a.test/"}};
    EXPECT_EQ(own.headers, rest) << "the User-Agent line is the page's, not a header of its origin";
    EXPECT_EQ(OrderOf({}).userAgent, "") << "Chromium's own";
}

// The text is split on ';', pieces that are blank after trimming are skipped, and names and values
// are trimmed. A piece splits only at its first '=', so "a=b=c" gives a and "b=c". A piece with no
// '=' becomes a value with an empty name.
TEST(RenderOrder, CookieTextIsReadIntoPairsAsABrowserReadsIt) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* cookie;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {" ; ;", {}},
        {"k=v", {{"k", "v"}}},
        {" k = v ;; other=2 ", {{"k", "v"}, {"other", "2"}}},
        {"a=b=c;k=", {{"a", "b=c"}, {"k", ""}}},
        {"flag; k=v", {{"", "flag"}, {"k", "v"}}},
    };
    for (const auto& item : cases) EXPECT_EQ(CookiePairs(item.cookie), item.pairs) << item.cookie;
}

// --- wire helpers -------------------------------------------------------------

TEST(RenderWire, LoneSurrogateEscapesAreReplacedAndPairsKept) {
    // Case four: the first high surrogate has no low one after it and is replaced, while the
    // second pairs with the low one and stays. Case five begins with an escaped backslash, so
    // "ud800" there is plain text and nothing changes.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"v":"a\ud800b"})", R"({"v":"a\ufffdb"})"},
        {R"({"v":"\udc00"})", R"({"v":"\ufffd"})"},
        {R"({"v":"\ud83d\ude00"})", R"({"v":"\ud83d\ude00"})"},
        {R"({"v":"\ud800\ud800\udc00"})", R"({"v":"\ufffd\ud800\udc00"})"},
        {R"({"v":"\\ud800 \" \u0041"})", R"({"v":"\\ud800 \" \u0041"})"},
    };
    // Each repaired text must be accepted by the JSON parser without exceptions.
    for (const auto& item : cases) {
        const std::string repaired = RepairLoneSurrogates(item.in);
        EXPECT_EQ(repaired, item.out);
        EXPECT_FALSE(Json::parse(repaired, nullptr, false).is_discarded()) << repaired;
    }
    // The unrepaired input is rejected by that same parser, which is why the repair exists.
    EXPECT_TRUE(Json::parse(R"({"v":"a\ud800b"})", nullptr, false).is_discarded());
}

// The cases cover each padding length (0, 2 and 1 '=') and bytes with the high bit set or zero.
TEST(RenderWire, Base64RoundTripsAnyBytes) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(Base64Encode(item.bytes), item.text);
        EXPECT_EQ(Base64Decode(item.text), item.bytes);
    }
    // All 256 byte values in one string must survive encode then decode.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
    // The rejected inputs are a length that is not a multiple of four, a character outside the
    // alphabet, and padding followed by more data.
    for (const char* bad : {"Zg=", "Z!==", "Zg==Zg=="}) EXPECT_THROW(Base64Decode(bad), std::invalid_argument) << bad;
}

// --- the pipe against a forked peer ----------------------------------------------

// A child process on the far end of the two pipes, speaking DevTools framing:
//   Test.echo      answers {"echo": <params>}
//   Test.fail      answers an error whose message is "refused"
//   Test.event     sends an event "Test.happened" for the command's session
//                  (or Target.detachedFromTarget for it, told to the browser,
//                  when params.detach is true), then answers {}
//   Test.silent    never answers
//   Test.exit      ends the child at once
class Peer {
public:
    Peer() {
        int commands[2], events[2];
        if (::pipe(commands) != 0 || ::pipe(events) != 0) throw std::runtime_error("pipe");
        // The lambda runs in the forked child, which keeps only the read end of the command pipe
        // and the write end of the event pipe.
        child = std::make_unique<Testing::ForkedChild>([&] {
            ::close(commands[1]);
            ::close(events[0]);
            Serve(commands[0], events[1]);
        });
        ::close(commands[0]);
        ::close(events[1]);
        // The parent keeps the opposite ends, so the pipe writes commands into commands[1] and
        // reads answers and events from events[0].
        devTools = std::make_unique<DevToolsPipe>(UniqueFd(commands[1]), UniqueFd(events[0]));
    }
    ~Peer() {
        devTools.reset();  // closes our ends: the child sees end of file
        // This must come after the reset: until our ends close, Serve keeps waiting on read and
        // Wait would never return.
        child->Wait();
    }
    DevToolsPipe& Pipe() { return *devTools; }

private:
    // The child reads until end of file or a read error and then exits with status 0. It never
    // returns into the test's code.
    [[noreturn]] static void Serve(int in, int out) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(in, chunk, sizeof chunk);
            if (got <= 0) ::_exit(0);
            buffer.append(chunk, static_cast<std::size_t>(got));
            // Messages are NUL-terminated. Every complete one in the buffer is handled, and a
            // partial tail stays until more bytes arrive.
            for (std::size_t end; (end = buffer.find('\0')) != std::string::npos;) {
                const Json command = Json::parse(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                const std::string method = command["method"];
                const std::string session = command.value("sessionId", "");
                // Each answer carries the command's id and, when the command named one, its
                // sessionId. Any method not listed gets an answer holding only these.
                Json answer = {{"id", command["id"]}};
                if (!session.empty()) answer["sessionId"] = session;
                if (method == "Test.echo") {
                    answer["result"] = {{"echo", command["params"]}};
                } else if (method == "Test.fail") {
                    answer["error"] = {{"code", -32000}, {"message", "refused"}};
                } else if (method == "Test.event") {
                    Json event;
                    if (command["params"].value("detach", false))
                        event = {{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", session}}}};
                    else
                        event = {{"method", "Test.happened"}, {"params", {{"n", 1}}}, {"sessionId", session}};
                    Write(out, event.dump());
                    answer["result"] = Json::object();
                } else if (method == "Test.silent") {
                    // This skips the shared Write below, so the command is never answered.
                    continue;
                } else if (method == "Test.exit") {
                    ::_exit(0);
                }
                Write(out, answer.dump());
            }
        }
    }
    // A short write means the parent's end is gone, and the child exits with status 1.
    static void Write(int out, std::string text) {
        text.push_back('\0');
        if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
    }

    std::unique_ptr<Testing::ForkedChild> child;
    std::unique_ptr<DevToolsPipe> devTools;
};

// Five seconds is a deadline that only a broken pipe should reach.
PipeClock::time_point Soon() {
    return PipeClock::now() + 5s;
}

TEST(RenderPipe, CallReturnsTheResultOfItsOwnCommand) {
    Peer peer;
    EXPECT_EQ(peer.Pipe().Call("Test.echo", {{"x", 1}}, Soon()), Json({{"echo", {{"x", 1}}}}));
    // A null params value reaches the peer as an empty object, since the echo returns {}.
    EXPECT_EQ(peer.Pipe().Call("Test.echo", Json(), Soon()), Json({{"echo", Json::object()}}));
}

TEST(RenderPipe, AnErrorAnswerThrowsCallFailedNamingTheMethod) {
    Peer peer;
    try {
        peer.Pipe().Call("Test.fail", Json::object(), Soon());
        FAIL() << "no error";
    } catch (const CallFailed& failed) {
        // The message is the method, a colon, and the peer's error message.
        EXPECT_STREQ(failed.what(), "Test.fail: refused");
    }
}

TEST(RenderPipe, AnswersGoToTheirSendersAndEventsToTheirSessionsMailbox) {
    Peer peer;
    DevToolsPipe& pipe = peer.Pipe();
    // Answers go to the mailbox given to Send. Events go to the mailbox routed to their sessionId.
    const auto first = pipe.OpenMailbox();
    const auto second = pipe.OpenMailbox();
    pipe.Route("S1", first);
    pipe.Route("S2", second);

    const long event = pipe.Send(second, "Test.event", Json::object(), "S2", Soon());
    const long echo = pipe.Send(first, "Test.echo", {{"n", 7}}, "S1", Soon());

    std::optional<Json> got = pipe.Next(*first, Soon());
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["id"], echo);
    got = pipe.Next(*second, Soon());
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["method"], "Test.happened");  // the event comes before the answer
    got = pipe.Next(*second, Soon());
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["id"], event);
    // Once its answer is taken, the first mailbox has nothing more.
    EXPECT_FALSE(pipe.Next(*first, PipeClock::now() + 50ms));
}

TEST(RenderPipe, EventsOfUnroutedSessionsAndAnswersWithoutMailboxAreDropped) {
    Peer peer;
    DevToolsPipe& pipe = peer.Pipe();
    const auto box = pipe.OpenMailbox();
    pipe.Route("S", box);
    pipe.Unroute("S");
    // A null mailbox means the answer to this command has nowhere to go.
    pipe.Send(nullptr, "Test.event", Json::object(), "S", Soon());
    pipe.Send(nullptr, "Test.echo", Json::object(), "S", Soon());
    // The peer answers in order on one pipe, so once this answer arrives both earlier messages
    // have already been read and dropped.
    pipe.Call("Test.echo", Json::object(), Soon());  // both came back before this answer
    EXPECT_FALSE(pipe.Next(*box, PipeClock::now() + 50ms));
}

TEST(RenderPipe, TheBrowsersDetachNoticeReachesTheSessionThatWentAway) {
    Peer peer;
    DevToolsPipe& pipe = peer.Pipe();
    const auto box = pipe.OpenMailbox();
    pipe.Route("S", box);
    // The notice names its session only inside params, and it is still delivered to that session's
    // mailbox.
    pipe.Send(nullptr, "Test.event", {{"detach", true}}, "S", Soon());
    const std::optional<Json> got = pipe.Next(*box, Soon());
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["method"], "Target.detachedFromTarget");
}

TEST(RenderPipe, NoAnswerByTheDeadlineIsCallTimeOut) {
    Peer peer;
    const auto started = PipeClock::now();
    // The throw must come near the 100 ms deadline, and the pipe must remain open and usable
    // afterwards.
    EXPECT_THROW(peer.Pipe().Call("Test.silent", Json::object(), started + 100ms), CallTimeOut);
    EXPECT_LT(PipeClock::now() - started, 2s);
    EXPECT_FALSE(peer.Pipe().Closed());
    EXPECT_NO_THROW(peer.Pipe().Call("Test.echo", Json::object(), Soon()));
}

TEST(RenderPipe, APeerThatEndsClosesThePipeForEveryWaiter) {
    Peer peer;
    DevToolsPipe& pipe = peer.Pipe();
    const auto box = pipe.OpenMailbox();
    // This waiter's command is never answered, so only the pipe closing can wake it.
    pipe.Send(box, "Test.silent", Json::object(), std::string(), Soon());
    pipe.Send(nullptr, "Test.exit", Json::object(), std::string(), Soon());
    const auto started = PipeClock::now();
    // Waking must come from end of file well before the 5 s deadline, and later calls fail at
    // once.
    EXPECT_THROW(pipe.Next(*box, started + 5s), PipeClosed);
    EXPECT_LT(PipeClock::now() - started, 4s);
    EXPECT_TRUE(pipe.Closed());
    EXPECT_NE(pipe.WhyClosed().find("closed"), std::string::npos) << pipe.WhyClosed();
    EXPECT_THROW(pipe.Call("Test.echo", Json::object(), Soon()), PipeClosed);
}

// --- the result budget ----------------------------------------------------------
// (That a result filling the budget fits in a ticket segment is the
// protocol's own test.)

TEST(RenderBudget, SnapshotRoomIsWhatTheTextsLeave) {
    // The room is the budget minus the lengths of url, lastModified and src: 100 + 5 + 1000 =
    // 1105.
    PageAnswer answer;
    answer.url = std::string(100, 'u');
    answer.lastModified = "stamp";
    answer.src = std::string(1000, 's');
    EXPECT_EQ(SnapshotRoom(answer), Render::kResultBudget - 1105);
    // When src alone fills the budget, the room is 0 rather than a wrapped-around unsigned value.
    answer.src = std::string(Render::kResultBudget, 's');
    EXPECT_EQ(SnapshotRoom(answer), 0u);
}

// --- memory of a process group ----------------------------------------------

// A forked child in a process group of its own that has touched `bytes` of
// fresh memory (plus `helperBytes` in a grandchild of the same group), until
// the destructor kills the group.
class MemoryHog {
public:
    // Both child and parent call setpgid, so the group exists whichever runs first. Each holder
    // writes one byte on ready once its memory is touched.
    MemoryHog(std::size_t bytes, std::size_t helperBytes) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        child = std::make_unique<Testing::ForkedChild>([&] {
            ::setpgid(0, 0);
            // The grandchild runs Hold with helperBytes. Hold never returns, so it never reaches
            // the second call.
            if (helperBytes && ::fork() == 0) Hold(helperBytes, ready[1]);
            Hold(bytes, ready[1]);
        });
        ::setpgid(child->Pid(), child->Pid());
        ::close(ready[1]);
        char byte;
        // The constructor returns only after one ready byte, or two with a helper. A read of end
        // of file, meaning a holder died first, throws.
        for (int reported = 0; reported < (helperBytes ? 2 : 1); ++reported)
            if (::read(ready[0], &byte, 1) != 1) throw std::runtime_error("the hog did not start");
        ::close(ready[0]);
    }
    ~MemoryHog() { End(); }
    MemoryHog(const MemoryHog&) = delete;
    MemoryHog& operator=(const MemoryHog&) = delete;

    pid_t Group() const { return child->Pid(); }
    // The negative pid signals the whole group, grandchild included. The flag keeps the destructor
    // from signalling again after an explicit End.
    void End() {
        if (ended) return;
        ::kill(-Group(), SIGKILL);
        child->Wait();
        ended = true;
    }

private:
    // Child side: only async-signal-safe calls after fork.
    [[noreturn]] static void Hold(std::size_t bytes, int ready) {
        void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) ::_exit(1);
        // Writing every byte makes the pages resident, so they count toward the group's memory.
        std::memset(memory, 1, bytes);
        if (::write(ready, "r", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }

    std::unique_ptr<Testing::ForkedChild> child;
    bool ended = false;
};

TEST(RenderMemory, ProcessGroupMemoryCountsEveryProcessOfTheGroup) {
    constexpr std::size_t kMiB = 1024 * 1024;
    MemoryHog alone(64 * kMiB, 0);
    MemoryHog pair(64 * kMiB, 32 * kMiB);
    // Each group's reading must cover its own pages and stay below one more block of 32 MiB.
    const std::size_t one = ProcessGroupMemory(alone.Group());
    const std::size_t two = ProcessGroupMemory(pair.Group());
    EXPECT_GE(one, 64 * kMiB);
    EXPECT_LT(one, 96 * kMiB);  // the rest is the shared test binary, counted in part
    EXPECT_GE(two, 96 * kMiB);
    EXPECT_LT(two, 128 * kMiB);

    const pid_t gone = alone.Group();
    alone.End();
    // A group with no processes left reads 0, and so do the group ids 0 and -1.
    EXPECT_EQ(ProcessGroupMemory(gone), 0u);
    EXPECT_EQ(ProcessGroupMemory(0), 0u);
    EXPECT_EQ(ProcessGroupMemory(-1), 0u);
}

}  // namespace
}  // namespace detail
}  // namespace Server
}  // namespace Tarv
