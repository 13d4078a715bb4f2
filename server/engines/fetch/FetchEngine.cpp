// The fetch engine: gets pages over HTTP and HTTPS with libcurl, without
// rendering them.
//
// One thread drives every transfer through libcurl's multi interface: the
// requests in flight share its connections (kept alive between requests, and
// multiplexed over HTTP/2 where the site offers it), its DNS answers and,
// through a share handle, TLS sessions; easy handles are reused. Redirects
// are followed hop by hop by the engine itself (detail/FetchTransfer).
// --max-host-connections caps the connections to one host (default: no cap;
// politeness is the crawler's decision).
//
// Options: as docs/options.md (from src/protocol/options.toml) says; the
// server decodes them before the engine sees them (engines/Options.hpp), and
// detail/FetchOrder turns them into a transfer's order.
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
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerLog.hpp"
#include "engines/fetch/FetchEngine.hpp"
#include "engines/fetch/detail/EasyPool.hpp"
#include "engines/fetch/detail/FetchOrder.hpp"
#include "engines/fetch/detail/FetchTransfer.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

using std::chrono::milliseconds;

// The longest the loop sleeps when nothing happens: a stop is seen by then.
constexpr int kLongestPollMs = 1000;

// A request on its way: its transfer, on the easy handle it uses now.
struct Active {
    std::unique_ptr<Transfer> transfer;
    Completion done;
    std::string url;  // as asked, for the log
    bool deadlineBinds = false;
    Clock::time_point started;
    CURL* easy = nullptr;
};

class FetchEngine : public Engine {
public:
    explicit FetchEngine(const EngineSettings& settings)
        : userAgent(settings.userAgent.empty() ? DefaultFetchUserAgent() : settings.userAgent),
          maxHostConnections(settings.maxHostConnections) {}

    ~FetchEngine() override {
        if (!loop.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi.get());
        loop.join();
    }

    const char* Name() const override { return "fetch"; }

    void Start(std::size_t inFlight) override {
        multi.reset(curl_multi_init());
        share.reset(curl_share_init());
        if (!multi || !share) throw std::runtime_error("libcurl gave no multi or share handle");
        if (curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
            throw std::runtime_error("libcurl cannot share TLS sessions and DNS answers");
        // Room in the connection cache for a connection per request in flight.
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<std::size_t>(inFlight, 16)));
        if (maxHostConnections)
            curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(maxHostConnections));
        loop = std::thread([this] { Loop(); });
        TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, kSourceFetch,
                 "fetch engine ready: up to " << inFlight << " transfers at once on one event loop; "
                                              << (maxHostConnections ? std::to_string(maxHostConnections) : "no")
                                              << " cap on the connections to one host");
    }

    void Begin(PageRequest request, Completion done) override {
        const Clock::time_point started = Clock::now();
        PageAnswer refused;
        std::optional<FetchOrder> order = OrderFor(request, userAgent, started, refused);
        if (!order) {
            done(std::move(refused));
            return;
        }
        auto active = std::make_unique<Active>();
        active->started = started;
        active->deadlineBinds = order->until == request.deadline;
        active->url = request.url;
        active->transfer = std::make_unique<Transfer>(std::move(*order));
        active->done = std::move(done);
        {
            std::lock_guard<std::mutex> lock(mutex);
            inbox.push_back(std::move(active));
        }
        curl_multi_wakeup(multi.get());
    }

    void Cancel() noexcept override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelling = true;
        }
        curl_multi_wakeup(multi.get());
    }

private:
    void Loop() {
        for (;;) {
            std::vector<std::unique_ptr<Active>> arrived;
            bool stop = false;
            bool cancel = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                arrived.swap(inbox);
                stop = stopping;
                cancel = cancelling;
                cancelling = false;
            }
            for (std::unique_ptr<Active>& active : arrived) Launch(std::move(active));
            if (stop || cancel) {
                EndAll(stop ? "the fetch engine ended" : "the server stopped");
                if (stop) return;
            }
            int running = 0;
            curl_multi_perform(multi.get(), &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
                if (message->msg == CURLMSG_DONE) HopDone(message->easy_handle, message->data.result);
            curl_multi_poll(multi.get(), nullptr, 0, kLongestPollMs, nullptr);
        }
    }

    // Starts the first hop of a request (or answers it, when it cannot).
    void Launch(std::unique_ptr<Active> active) {
        try {
            active->easy = easies.Take();
        } catch (const std::exception& error) {
            active->done(PageAnswer::Dead(Browser::Reason::kEngine, std::string("engine error: ") + error.what()));
            return;
        }
        Active* const raw = active.get();
        actives.emplace(raw, std::move(active));
        StartHop(*raw);
    }

    void StartHop(Active& active) {
        try {
            if (!active.transfer->Prepare(active.easy)) {
                Complete(active);
                return;
            }
            curl_easy_setopt(active.easy, CURLOPT_SHARE, share.get());
            curl_easy_setopt(active.easy, CURLOPT_PRIVATE, static_cast<void*>(&active));
            if (curl_multi_add_handle(multi.get(), active.easy) != CURLM_OK)
                throw std::runtime_error("curl_multi_add_handle failed");
        } catch (const std::exception& error) {
            Answer(active, PageAnswer::Dead(Browser::Reason::kEngine, std::string("engine error: ") + error.what()));
        }
    }

    void HopDone(CURL* easy, CURLcode code) {
        void* data = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
        curl_multi_remove_handle(multi.get(), easy);
        Active& active = *static_cast<Active*>(data);
        if (active.transfer->Finish(easy, code))
            StartHop(active);
        else
            Complete(active);
    }

    // The answer of a transfer that came to its end.
    void Complete(Active& active) {
        FetchOutcome& outcome = active.transfer->Outcome();
        if (!outcome.answered) {
            std::string why = "curl error " + std::to_string(static_cast<int>(outcome.code)) + " for " +
                              ForLog(active.url) + ": " + outcome.error;
            if (outcome.reason == Browser::Reason::kTimeout && active.deadlineBinds) why = "engine time-out: " + why;
            PageAnswer dead = PageAnswer::Dead(outcome.reason, why);
            dead.details.redirects = std::move(outcome.details.redirects);
            Answer(active, std::move(dead));
            return;
        }
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, kSourceFetch,
                 "fetched " << ForLog(active.url) << ": HTTP " << outcome.details.status << ", " << outcome.body.size()
                            << " bytes from " << ForLog(outcome.url) << " in "
                            << std::chrono::duration_cast<milliseconds>(Clock::now() - active.started).count()
                            << " ms");
        if (outcome.url.size() + outcome.lastModified.size() + outcome.body.size() > FetchLimits::kLargestBody) {
            Answer(active, PageAnswer::Dead(Browser::Reason::kTooLarge, "the page with its URL is larger than " +
                                                                            std::to_string(FetchLimits::kLargestBody) +
                                                                            " bytes"));
            return;
        }
        PageAnswer answer;
        answer.url = std::move(outcome.url);
        answer.lastModified = std::move(outcome.lastModified);
        answer.src = std::move(outcome.body);
        answer.details = std::move(outcome.details);
        Answer(active, std::move(answer));
    }

    // Hands the answer over and lets the request go; its easy handle goes
    // back for the next request.
    void Answer(Active& active, PageAnswer answer) {
        const auto found = actives.find(&active);
        std::unique_ptr<Active> ended = std::move(found->second);
        actives.erase(found);
        easies.GiveBack(ended->easy);
        ended->done(std::move(answer));
    }

    // Answers every request on its way, dead.
    void EndAll(const std::string& why) {
        while (!actives.empty()) {
            Active& active = *actives.begin()->second;
            curl_multi_remove_handle(multi.get(), active.easy);
            Answer(active,
                   PageAnswer::Dead(Browser::Reason::kStopped, why + " before " + ForLog(active.url) + " was fetched"));
        }
    }

    const std::string userAgent;
    const std::size_t maxHostConnections;
    std::unique_ptr<CURLM, MultiFree> multi;
    std::unique_ptr<CURLSH, ShareFree> share;

    std::mutex mutex;  // guards the three below
    std::vector<std::unique_ptr<Active>> inbox;
    bool stopping = false;
    bool cancelling = false;

    // The loop's own.
    std::map<Active*, std::unique_ptr<Active>> actives;
    EasyPool easies;
    std::thread loop;
};

}  // namespace

std::unique_ptr<Engine> MakeFetchEngine(const EngineSettings& settings) {
    FetchGlobalInit();
    return std::make_unique<FetchEngine>(settings);
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
