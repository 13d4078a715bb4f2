// The script engine: answers chosen by the URL, for tests and benchmarks.
//
//   script://echo/...           src lists the received options as "key=value"
//                               lines sorted by key, each ending in "\n",
//                               each value in the text the client sent;
//                               url = the request's url, lastModified "echo"
//   script://dead               a dead result
//   script://snapshot/N         snapshot of N bytes, byte i = i % 251 (so every
//                               251st byte is NUL); src "snapshot"
//   script://nul                url "script://nul\0tail", src "before\0after"
//                               (each with an embedded NUL byte)
//   script://delay/MS           answers after MS milliseconds; src "delayed"
//   script://silent             never answers (the worker moves on at once)
//   script://crash              the worker process exits at once with status 3,
//                               without cleaning up (its supervisor answers
//                               what it held dead and starts another)
//   script://size/N             src of exactly N bytes, 'x' repeated
//   script://lastmodified/TEXT  lastModified = TEXT (may be empty)
//   script://status/N           status N (100 to 999), src "status N"
//   script://headers/...        the header lines of kHeaderSet below: a
//                               repeated name, an empty value, a Latin-1 byte
//   script://redirects/N        N redirects (302) before the page: the first
//                               from the request's url, then from url/hop/1,
//                               url/hop/2 ...; url = url/hop/N
//   anything else beginning with script://: a dead result, "unknown script"
//
// Parameters are separated by "/"; whatever follows them is ignored (as in
// script://delay/500/worker-3), so every URL can be made unique. Unless said
// otherwise above, url is the request's url, lastModified the script's name,
// the status 200 ("HTTP/1.1 200 OK") and the one header line
// "Content-Type: text/plain; charset=utf-8". Reasons of the dead results:
// "script" for script://dead, "scheme" for a URL not beginning with
// script://, "bad-url" for an unknown script or a malformed or too large
// number. A delay that would pass the request's deadline ends at the deadline
// with EngineTimeOut.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerLog.hpp"
#include "base/Text.hpp"
#include "engines/Options.hpp"
#include "engines/detail/Http.hpp"
#include "engines/script/ScriptEngine.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

constexpr const char* kScheme = "script://";
constexpr int kCrashStatus = 3;
constexpr std::uint64_t kLargestBody = 256u * 1024u * 1024u;  // snapshot/N and size/N
constexpr std::uint64_t kLongestDelayMs = 24u * 3600u * 1000u;
constexpr unsigned kSnapshotPeriod = 251;
constexpr std::uint64_t kMostRedirects = 100000;
constexpr const char* kProtocol = "HTTP/1.1";

const Browser::HeaderLine kPlainHeader{"Content-Type", "text/plain; charset=utf-8"};
const Browser::HeaderLine kHeaderSet[] = {
    {"Content-Type", "text/plain; charset=utf-8"},
    {"Set-Cookie", "a=1"},
    {"Set-Cookie", "b=2"},
    {"X-Empty", ""},
    {"X-Latin", "caf\xe9"},
};

// A decimal count no larger than `largest`; false when it is anything else.
bool Count(const std::vector<std::string>& parts, std::uint64_t largest, std::uint64_t& out) {
    if (parts.size() < 2) return false;
    const std::optional<std::uint64_t> value =
        DecimalCount(parts[1], std::numeric_limits<std::uint64_t>::digits10, largest);
    if (!value) return false;
    out = *value;
    return true;
}

PageAnswer Page(const std::string& url, const std::string& lastModified, std::string src, int status = 200) {
    PageAnswer answer;
    answer.url = url;
    answer.lastModified = lastModified;
    answer.src = std::move(src);
    answer.details.status = status;
    answer.details.statusLine = StatusLine(kProtocol, status, ReasonPhrase(status));
    answer.details.headers.push_back(kPlainHeader);
    return answer;
}

class ScriptEngine : public BlockingEngine {
public:
    const char* Name() const override { return "script"; }

protected:
    PageAnswer Handle(const PageRequest& request, std::size_t) override {
        const std::string& url = request.url;
        if (url.compare(0, std::char_traits<char>::length(kScheme), kScheme) != 0)
            return PageAnswer::Dead(Browser::Reason::kScheme, "not a script URL: " + ForLog(url));
        // The "/"-separated parts after the scheme.
        const std::vector<std::string> parts = Split(url.substr(std::char_traits<char>::length(kScheme)), '/');
        const std::string& script = parts[0];
        std::uint64_t count = 0;

        if (script == "echo") {
            return Page(url, "echo", DescribeOptions(request.options));
        }
        if (script == "dead") return PageAnswer::Dead(Browser::Reason::kScript, "script://dead");
        if (script == "snapshot") {
            if (!Count(parts, kLargestBody, count))
                return PageAnswer::Dead(Browser::Reason::kBadUrl, "bad snapshot size: " + ForLog(url));
            PageAnswer answer = Page(url, script, "snapshot");
            answer.snapshot.resize(count);
            // One period byte by byte, then the filled part copied after
            // itself: every copy starts at a multiple of the period.
            const std::uint64_t period = std::min<std::uint64_t>(count, kSnapshotPeriod);
            for (std::uint64_t i = 0; i < period; ++i) answer.snapshot[i] = static_cast<char>(i);
            for (std::uint64_t filled = period; filled < count;) {
                const std::uint64_t chunk = std::min(filled, count - filled);
                std::memcpy(&answer.snapshot[filled], answer.snapshot.data(), chunk);
                filled += chunk;
            }
            return answer;
        }
        if (script == "nul") {
            static const char kUrl[] = "script://nul\0tail";
            static const char kSrc[] = "before\0after";
            return Page(std::string(kUrl, sizeof kUrl - 1), script, std::string(kSrc, sizeof kSrc - 1));
        }
        if (script == "delay") {
            if (!Count(parts, kLongestDelayMs, count))
                return PageAnswer::Dead(Browser::Reason::kBadUrl, "bad delay: " + ForLog(url));
            const Clock::time_point due = Clock::now() + std::chrono::milliseconds(count);
            if (due > request.deadline) {
                std::this_thread::sleep_until(request.deadline);
                throw EngineTimeOut("delay of " + std::to_string(count) + " ms passes the deadline");
            }
            std::this_thread::sleep_until(due);
            return Page(url, script, "delayed");
        }
        if (script == "silent") {
            PageAnswer answer;
            answer.silent = true;
            answer.why = "script://silent";
            return answer;
        }
        if (script == "crash") {
            TARV_LOG(ServerLogger(), log4cplus::FATAL_LOG_LEVEL, kSourceScript,
                     "script://crash: exiting with status " << kCrashStatus << " without cleaning up");
            ::_exit(kCrashStatus);
        }
        if (script == "size") {
            if (!Count(parts, kLargestBody, count))
                return PageAnswer::Dead(Browser::Reason::kBadUrl, "bad size: " + ForLog(url));
            return Page(url, script, std::string(count, 'x'));
        }
        if (script == "lastmodified") {
            PageAnswer answer = Page(url, parts.size() > 1 ? parts[1] : std::string(), "lastmodified");
            return answer;
        }
        if (script == "status") {
            if (!Count(parts, 999, count) || count < 100)
                return PageAnswer::Dead(Browser::Reason::kBadUrl, "bad status: " + ForLog(url));
            return Page(url, script, "status " + std::to_string(count), static_cast<int>(count));
        }
        if (script == "headers") {
            PageAnswer answer = Page(url, script, "headers");
            answer.details.headers.assign(std::begin(kHeaderSet), std::end(kHeaderSet));
            return answer;
        }
        if (script == "redirects") {
            if (!Count(parts, kMostRedirects, count))
                return PageAnswer::Dead(Browser::Reason::kBadUrl, "bad redirect count: " + ForLog(url));
            PageAnswer answer = Page(url + (count ? "/hop/" + std::to_string(count) : std::string()), script,
                                     "redirected " + std::to_string(count) + " times");
            for (std::uint64_t hop = 0; hop < count; ++hop)
                answer.details.redirects.push_back(
                    Browser::Redirect{hop ? url + "/hop/" + std::to_string(hop) : url, 302});
            return answer;
        }
        TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, kSourceScript, "unknown script " << ForLog(url));
        return PageAnswer::Dead(Browser::Reason::kBadUrl, "unknown script");
    }
};

}  // namespace

std::unique_ptr<Engine> MakeScriptEngine(const EngineSettings&) {
    return std::make_unique<ScriptEngine>();
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
