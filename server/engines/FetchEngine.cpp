// The fetch engine: gets pages over HTTP and HTTPS with libcurl, without
// rendering them.
//
// Each worker owns one libcurl easy handle, reused for all its requests, so
// connections to a host stay open between requests (keep-alive). Redirects
// are followed hop by hop by the engine itself (engines/detail/FetchTransfer).
//
// Options:
//   keep        total time limit of the page, in milliseconds (every hop of
//               its redirects included); 0: only the request's deadline (the
//               server's --engine-timeout) limits it
//   delay       time limit for connecting, in milliseconds; 0: libcurl's own
//   post        the body; non-empty makes the default method POST
//   cookie      non-empty: sent as the Cookie header, to the URL's origin
//               only (not where a redirect leads elsewhere)
//   headers     "Name: value" lines, sent to the URL's origin only; a
//               User-Agent line replaces the server's --user-agent there
//   method      GET POST HEAD PUT DELETE PATCH OPTIONS (default: POST with a
//               body, else GET); a body with GET or HEAD is refused
//   redirect    "0": a redirecting response is the page itself
//   snapshot, coordinate, lumo, script, disable: ignored (nothing is rendered)
// keep and delay must be non-negative decimal integers, redirect "0" or "1",
// headers well-formed lines (see Http.hpp), the cookie free of line breaks;
// anything else gives a dead result "bad-option" and nothing is sent.
// Missing options count as 0 or empty.
//
// Answers:
//   - every complete HTTP response is a page, whatever its status (404 and
//     500 included): url = the final URL after redirects (at most
//     FetchLimits::kMaxRedirects; 301 and 302 turn a POST into a GET, 303
//     every method but HEAD), lastModified = the final response's
//     Last-Modified value, trimmed, or empty; src = the body, every byte
//     (decoded when the server compressed it: the details then say so); the
//     response details carry the final status line and header lines as sent
//     and every redirect;
//   - no complete response gives a dead result whose reason names the cause
//     (dns, refused, timeout, tls, too-large, scheme, redirects, bad-url,
//     network), with libcurl's error in the server's log. When the request's
//     deadline, not keep, ran out, the engine reports an engine time-out
//     (also dead, reason timeout).
#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Log.hpp"
#include "engines/Text.hpp"
#include "engines/detail/Engines.hpp"
#include "engines/detail/FetchTransfer.hpp"
#include "engines/detail/Http.hpp"
#include "engines/detail/Options.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

using std::chrono::milliseconds;

// A time limit option: false when it is there but not a non-negative 32-bit
// decimal integer. (Stricter than the render engine, which takes any whole
// number and counts a negative one as 0.)
template <class Tag>
bool Limit(const PageRequest& request, milliseconds& out) {
    out = milliseconds(0);
    const std::string* text = FindOption<Tag>(request.options);
    if (!text || text->empty()) return true;
    constexpr std::size_t kDigits = std::numeric_limits<int>::digits10 + 1;  // as many as the largest int has
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    const std::optional<std::uint64_t> value = DecimalCount(*text, kDigits, kLargest);
    if (!value) return false;
    out = milliseconds(static_cast<long long>(*value));
    return true;
}

// The dead answer for an option whose value the engine cannot use.
template <class Tag>
PageAnswer BadOption(const PageRequest& request, const std::string& why = std::string()) {
    return PageAnswer::Dead(Browser::Reason::kBadOption,
                            std::string("bad option ") + OptionKey<Tag>() + ": " +
                                (why.empty() ? ForLog(OptionText<Tag>(request.options)) : why));
}

constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"};

class FetchEngine : public Engine {
public:
    explicit FetchEngine(const EngineSettings& settings)
        : userAgent(settings.userAgent.empty() ? DefaultFetchUserAgent() : settings.userAgent) {}

    const char* Name() const override { return "fetch"; }

    void Start(std::size_t workers) override {
        std::vector<FetchHandle> made(workers);
        handles = std::move(made);
    }

    PageAnswer Handle(const PageRequest& request, std::size_t worker) override {
        if (worker >= handles.size())
            throw std::out_of_range("fetch engine: worker " + std::to_string(worker) + " was not started");
        if (request.url.empty()) return PageAnswer::Dead(Browser::Reason::kBadUrl, "empty URL");
        if (request.url.find('\0') != std::string::npos)
            return PageAnswer::Dead(Browser::Reason::kBadUrl, "URL holds a NUL byte: " + ForLog(request.url));

        using namespace Browser::Option;
        FetchOrder order;
        order.url = request.url;
        order.userAgent = userAgent;
        milliseconds keep;
        if (!Limit<Keep>(request, keep)) return BadOption<Keep>(request);
        if (!Limit<Delay>(request, order.connect)) return BadOption<Delay>(request);
        order.body = OptionText<Post>(request.options);
        order.cookie = OptionText<Cookie>(request.options);
        if (BreaksHeaderLine(order.cookie)) return BadOption<Cookie>(request, "a line break or a NUL byte");
        std::string why;
        if (!ParseHeaderLines(OptionText<Headers>(request.options), order.headers, why))
            return BadOption<Headers>(request, why);
        if (const std::string* method = FindOption<Method>(request.options)) {
            if (std::find(std::begin(kMethods), std::end(kMethods), *method) == std::end(kMethods))
                return BadOption<Method>(request, "\"" + ForLog(*method) + "\" (known: " + JoinedList(kMethods) + ")");
            order.method = *method;
        } else {
            order.method = order.body.empty() ? "GET" : "POST";
        }
        if ((order.method == "GET" || order.method == "HEAD") && !order.body.empty())
            return BadOption<Post>(request, "a body with " + order.method);
        if (const std::string* redirect = FindOption<Redirect>(request.options)) {
            if (*redirect != "0" && *redirect != "1") return BadOption<Redirect>(request);
            order.followRedirects = *redirect == "1";
        }
        if (!OriginOf(request.url)) {
            const bool web = StartsWithNoCase(request.url, "http://") || StartsWithNoCase(request.url, "https://");
            return PageAnswer::Dead(web ? Browser::Reason::kBadUrl : Browser::Reason::kScheme,
                                    "not an http(s) URL: " + ForLog(request.url));
        }

        const Clock::time_point started = Clock::now();
        if (request.deadline <= started) throw EngineTimeOut("no time left for " + ForLog(request.url));
        const bool deadlineBinds = keep.count() == 0 || request.deadline < started + keep;
        order.until = deadlineBinds ? request.deadline : started + keep;

        Transfer transfer(std::move(order));
        handles[worker].Run(transfer);
        FetchOutcome& outcome = transfer.Outcome();
        if (!outcome.answered) {
            why = "curl error " + std::to_string(static_cast<int>(outcome.code)) + " for " + ForLog(request.url) +
                  ": " + outcome.error;
            if (outcome.reason == Browser::Reason::kTimeout && deadlineBinds) throw EngineTimeOut(why);
            PageAnswer dead = PageAnswer::Dead(outcome.reason, why);
            dead.details.redirects = std::move(outcome.details.redirects);
            return dead;
        }
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, kSourceFetch,
                 "fetched " << ForLog(request.url) << ": HTTP " << outcome.details.status << ", "
                            << outcome.body.size() << " bytes from " << ForLog(outcome.url) << " in "
                            << std::chrono::duration_cast<milliseconds>(Clock::now() - started).count() << " ms");
        if (outcome.url.size() + outcome.lastModified.size() + outcome.body.size() > FetchLimits::kLargestBody)
            return PageAnswer::Dead(Browser::Reason::kTooLarge,
                                    "the page with its URL is larger than " +
                                        std::to_string(FetchLimits::kLargestBody) + " bytes");
        PageAnswer answer;
        answer.url = std::move(outcome.url);
        answer.lastModified = std::move(outcome.lastModified);
        answer.src = std::move(outcome.body);
        answer.details = std::move(outcome.details);
        return answer;
    }

private:
    const std::string userAgent;
    std::vector<FetchHandle> handles;  // one per worker, indexed by worker number
};

}  // namespace

std::unique_ptr<Engine> MakeFetchEngine(const EngineSettings& settings) {
    FetchGlobalInit();
    return std::make_unique<FetchEngine>(settings);
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
