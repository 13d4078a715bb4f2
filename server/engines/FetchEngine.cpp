// The fetch engine: gets pages over HTTP and HTTPS with libcurl, without
// rendering them.
//
// Each worker owns one libcurl easy handle, reused for all its requests, so
// connections to a host stay open between requests (keep-alive).
//
// Options:
//   keep        total time limit of the transfer, in milliseconds (redirects
//               included); 0: only the request's deadline (the server's
//               --engine-timeout) limits it
//   delay       time limit for connecting, in milliseconds; 0: libcurl's own
//   post        non-empty: the request is a POST with exactly this body
//   cookie      non-empty: sent as the Cookie header, to the URL's host and
//               port only (not where a redirect leads elsewhere); a line
//               break in it gives a dead result
//   snapshot, coordinate, lumo, script, disable: ignored (nothing is rendered)
// keep and delay must be non-negative decimal integers; anything else gives a
// dead result. Missing options count as 0 or empty.
//
// Answers:
//   - every complete HTTP response is a page, whatever its status (404 and
//     500 included): url = the effective URL after redirects (at most
//     FetchLimits::kMaxRedirects), lastModified = the final response's
//     Last-Modified value, trimmed, or empty; src = the body, every byte
//     (decoded when the server compressed it);
//   - no complete response (connection refused, DNS failure, time-out, TLS or
//     transport error, too many redirects, a body larger than a ticket
//     segment, a scheme other than http or https) gives a dead result, with
//     libcurl's error in the server's log. When the request's deadline, not
//     keep, ran out, the engine reports an engine time-out (also dead).
#include <chrono>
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
PageAnswer BadOption(const PageRequest& request) {
    return PageAnswer::Dead(std::string("bad option ") + OptionKey<Tag>() + ": " +
                            ForLog(OptionText<Tag>(request.options)));
}

class FetchEngine : public Engine {
public:
    void Start(std::size_t workers) override {
        std::vector<FetchHandle> made(workers);
        handles = std::move(made);
    }

    PageAnswer Handle(const PageRequest& request, std::size_t worker) override {
        if (worker >= handles.size())
            throw std::out_of_range("fetch engine: worker " + std::to_string(worker) + " was not started");
        if (request.url.empty()) return PageAnswer::Dead("empty URL");
        if (request.url.find('\0') != std::string::npos)
            return PageAnswer::Dead("URL holds a NUL byte: " + ForLog(request.url));

        using namespace Browser::Option;
        FetchOrder order;
        order.url = request.url;
        milliseconds keep;
        if (!Limit<Keep>(request, keep)) return BadOption<Keep>(request);
        if (!Limit<Delay>(request, order.connect)) return BadOption<Delay>(request);
        order.post = OptionText<Post>(request.options);
        order.cookie = OptionText<Cookie>(request.options);
        if (BreaksHeaderLine(order.cookie))
            return PageAnswer::Dead("cookie holds a line break or a NUL byte: " + ForLog(order.cookie));

        const Clock::time_point started = Clock::now();
        const milliseconds left = std::chrono::duration_cast<milliseconds>(request.deadline - started);
        if (left.count() <= 0) throw EngineTimeOut("no time left for " + ForLog(request.url));
        const bool deadlineBinds = keep.count() == 0 || left < keep;
        order.total = deadlineBinds ? left : keep;

        FetchOutcome outcome = handles[worker].Run(order);
        if (!outcome.answered) {
            const std::string why = "curl error " + std::to_string(static_cast<int>(outcome.code)) + " for " +
                                    ForLog(request.url) + ": " + outcome.error;
            if (outcome.code == CURLE_OPERATION_TIMEDOUT && deadlineBinds) throw EngineTimeOut(why);
            return PageAnswer::Dead(why);
        }
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, kSourceFetch,
                 "fetched " << ForLog(request.url) << ": HTTP " << outcome.status << ", " << outcome.body.size()
                            << " bytes from " << ForLog(outcome.url) << " in "
                            << std::chrono::duration_cast<milliseconds>(Clock::now() - started).count() << " ms");
        PageAnswer answer;
        answer.url = std::move(outcome.url);
        answer.lastModified = std::move(outcome.lastModified);
        answer.src = std::move(outcome.body);
        return answer;
    }

private:
    std::vector<FetchHandle> handles;  // one per worker, indexed by worker number
};

}  // namespace

std::unique_ptr<Engine> MakeFetchEngine(const EngineSettings&) {
    FetchGlobalInit();
    return std::make_unique<FetchEngine>();
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
