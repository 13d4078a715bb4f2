// The render engine: pages loaded and rendered by one long-lived headless
// Chromium, driven over the DevTools pipe (see detail/).
//
// Chromium starts with the engine (a server whose Chromium cannot start does
// not start either). Each request gets a page of its own in a fresh browser
// context, so pages in flight are bounded by the workers. When Chromium ends
// or stops answering, the requests in flight answer dead, and the watchdog
// kills what is left of it, reaps it and starts a new one (a request that
// finds no running Chromium starts one itself).
//
// A Chromium that has been given --render-restart-pages pages, or whose
// processes use more than --render-restart-memory, is retired: the watchdog
// starts its replacement at once, new requests go to the replacement, and the
// requests still on the old one finish there before it is ended.
//
// Options: as docs/options.md (from src/protocol/options.toml) says; the
// server decodes them before the engine sees them (engines/Options.hpp), and
// detail/RenderOrder.hpp turns them into what a page is asked to be.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/ServerLog.hpp"
#include "engines/render/RenderEngine.hpp"
#include "engines/render/detail/RenderLimits.hpp"
#include "engines/render/detail/RenderPage.hpp"
#include "engines/render/detail/RenderPipe.hpp"
#include "engines/render/detail/RunningChromium.hpp"
#include "engines/render/detail/Unlocked.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

std::size_t MiB(std::size_t bytes) {
    return bytes / (1024u * 1024u);
}

class RenderEngine : public BlockingEngine {
public:
    explicit RenderEngine(const EngineSettings& settings)
        : restartPages(settings.renderRestartPages),
          restartMemory(settings.renderRestartMemory),
          userAgent(settings.userAgent) {}

    ~RenderEngine() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            if (launching) launching->process->Kill();  // the watchdog's start then fails at once
        }
        watchWake.notify_all();
        if (watchdog.joinable()) watchdog.join();
        std::shared_ptr<RunningChromium> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last.swap(current);
        }
    }

    // No new Chromium from here on; every one that runs is killed and its
    // profile removed, also one still held by a request.
    const char* Name() const override { return "render"; }

    void Abandon() noexcept override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        ChromiumProcess::EndAllNow();
    }

protected:
    void Prepare(std::size_t pages) override {
        pageSlots = pages;
        ChromiumProcess::RemoveStaleProfiles();
        std::shared_ptr<RunningChromium> first = StartBrowser(launcher, Clock::now() + Render::kStartLimit);
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = std::move(first);
        }
        TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource,
                 "render engine ready: up to " << pages << " pages at once; Chromium is replaced after "
                                               << Limit(restartPages, " pages") << " or above "
                                               << Limit(MiB(restartMemory), " MiB"));
        watchdog = std::thread([this] { Watch(); });
    }

    PageAnswer Handle(const PageRequest& request, std::size_t) override {
        const RenderOrder order = OrderFor(request.options, userAgent);
        const std::shared_ptr<RunningChromium> browser = Lease(request.deadline);
        const OpenPage counted(*this, request.url);
        try {
            return RenderPage(*browser->pipe, request.url, order, request.deadline);
        } catch (const PipeClosed& closed) {
            return PageAnswer::Dead(Tarv::Browser::Reason::kCrashed,
                                    std::string("Chromium went away: ") + closed.what());
        }
    }

private:
    // Counts the pages open at once, for the log: never more than the slots.
    class OpenPage {
    public:
        OpenPage(RenderEngine& engine, const std::string& url) : engine(engine) {
            const std::size_t now = ++engine.pagesOpen;
            TARV_LOG(
                ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, Render::kSource,
                "opening a page for " << ForLog(url) << ": " << now << " of at most " << engine.pageSlots << " open");
        }
        ~OpenPage() { --engine.pagesOpen; }
        OpenPage(const OpenPage&) = delete;
        OpenPage& operator=(const OpenPage&) = delete;

    private:
        RenderEngine& engine;
    };

    static std::string Limit(std::size_t value, const char* unit) {
        return value ? std::to_string(value) + unit : std::string("no limit of") + unit;
    }

    // The Chromium for one more page. A request that finds none running, and
    // nobody starting one, starts it. While a replacement for a retiring
    // Chromium is being started, a request waits for it a little (see
    // Render::kReplacementWait), then takes the old one, which still works:
    // a replacement never costs a request.
    std::shared_ptr<RunningChromium> Lease(Clock::time_point deadline) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point fallback =
            now + std::min<Clock::duration>(Render::kReplacementWait, (deadline - now) / 4);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const bool running = current && !current->pipe->Closed();
            if (running && (current->retiring.empty() || Clock::now() >= fallback)) {
                RunningChromium& browser = *current;
                ++browser.pages;
                if (!browser.retiring.empty())
                    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource,
                             "the replacement of Chromium (pid " << browser.process->Pid()
                                                                 << ") is late; it is given page " << browser.pages);
                if (restartPages && browser.pages >= restartPages && browser.retiring.empty())
                    Retire(browser, "was given " + std::to_string(browser.pages) + " pages");
                return current;
            }
            if (!running && !starting) {
                SayGone();
                Replace(lock, deadline);
                continue;
            }
            if (!running && Clock::now() >= deadline)
                throw EngineTimeOut("Chromium was still being started at the deadline");
            currentChanged.wait_until(lock, running ? fallback : deadline);
        }
    }

    void SayGone() const {
        if (current)
            TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, Render::kSource,
                     "Chromium (pid " << current->process->Pid() << ") is gone (" << current->pipe->WhyClosed()
                                      << "); starting a new one");
        else
            TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource, "starting a new Chromium");
    }

    // Marks `browser` for replacement; the watchdog starts the new one.
    void Retire(RunningChromium& browser, const std::string& why) {
        browser.retiring = why;
        TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource,
                 "Chromium (pid " << browser.process->Pid() << ") " << why << "; replacing it between requests");
        watchWake.notify_all();
    }

    // Starts a Chromium with `lock` released and puts it in place of the
    // current one, which ends once no request holds it. Returns with `lock`
    // held; throws what the start threw, once the Chromium that failed to
    // start has ended.
    void Replace(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        starting = true;
        std::exception_ptr failure;
        {
            const Unlocked unlocked(lock);
            try {
                Launch(deadline);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        starting = false;
        // The Chromium that goes: the one replaced, or the one that failed.
        std::shared_ptr<RunningChromium> ended =
            failure ? std::move(launching) : std::exchange(current, std::move(launching));
        currentChanged.notify_all();
        {
            const Unlocked unlocked(lock);
            ended.reset();  // outside the lock: ending Chromium takes a while
        }
        if (failure) std::rethrow_exception(failure);
    }

    // Starts a Chromium and waits for its first answer, without the lock; the
    // Chromium is left in launching, also when the wait fails. While it
    // starts, a stop kills it (the wait for its first answer then ends at
    // once) rather than waiting for it.
    void Launch(Clock::time_point deadline) {
        const std::shared_ptr<RunningChromium> fresh = LaunchBrowser(launcher);
        {
            std::lock_guard<std::mutex> pending(mutex);
            launching = fresh;
            if (stopping) fresh->process->Kill();
        }
        Greet(*fresh, deadline);
    }

    bool ReplacementWanted() const { return current && !current->retiring.empty() && !starting; }

    // Starts the replacement of a retiring Chromium as soon as it is wanted;
    // once a watch interval, replaces a Chromium that ended, kills one that
    // does not answer within the hang limit and retires one that uses more
    // memory than allowed.
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex);
        Clock::time_point nextRound = Clock::now() + Render::kWatchInterval;
        for (;;) {
            watchWake.wait_until(lock, nextRound, [this] { return stopping || ReplacementWanted(); });
            if (stopping) return;
            const bool round = Clock::now() >= nextRound;
            if (round) nextRound = Clock::now() + Render::kWatchInterval;
            if (starting) continue;
            if (!current || current->pipe->Closed()) {
                if (round) ReplaceInBackground(lock);
                continue;
            }
            if (!current->retiring.empty()) {
                ReplaceInBackground(lock);
                continue;
            }
            if (!round) continue;
            const std::shared_ptr<RunningChromium> browser = current;
            std::string why;
            {
                const Unlocked unlocked(lock);
                why = Check(*browser);
            }
            if (!why.empty() && current == browser && browser->retiring.empty()) Retire(*browser, why);
        }
    }

    // Replace for the watchdog: a start that fails is logged, and a retiring
    // Chromium then goes on serving (retired again after as many pages).
    void ReplaceInBackground(std::unique_lock<std::mutex>& lock) {
        if (!current || current->pipe->Closed()) SayGone();
        try {
            Replace(lock, Clock::now() + Render::kStartLimit);
        } catch (const std::exception& error) {
            if (stopping) return;  // killed by the stop
            if (current && !current->pipe->Closed() && !current->retiring.empty()) {
                TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, Render::kSource,
                         "no replacement for Chromium (pid " << current->process->Pid() << ") (" << error.what()
                                                             << "); it goes on serving");
                current->retiring.clear();
                current->pages = 0;
            } else {
                TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, Render::kSource,
                         "no new Chromium (" << error.what() << "); the next request tries again");
            }
        }
    }

    // One watch round on a running Chromium: kills it when it does not
    // answer; returns why it should be retired, or an empty text.
    std::string Check(RunningChromium& browser) {
        try {
            browser.pipe->Call("Browser.getVersion", Json::object(), Clock::now() + Render::kHangLimit);
        } catch (const CallTimeOut&) {
            TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, Render::kSource,
                     "Chromium (pid " << browser.process->Pid() << ") did not answer within "
                                      << Render::kHangLimit.count() << " ms; killing it");
            browser.process->Kill();
            return std::string();
        } catch (const std::exception&) {
            return std::string();  // closed meanwhile: the next round replaces it
        }
        if (!restartMemory) return std::string();
        const std::size_t used = browser.process->Memory();
        if (used <= restartMemory) return std::string();
        return "uses " + std::to_string(MiB(used)) + " MiB, more than " + std::to_string(MiB(restartMemory)) + " MiB";
    }

    const std::size_t restartPages;   // 0: no limit
    const std::size_t restartMemory;  // bytes; 0: no limit
    const std::string userAgent;      // every page's, when set
    std::size_t pageSlots = 0;        // pages open at once, at most
    std::atomic<std::size_t> pagesOpen{0};

    Launcher launcher;  // first in, last out: Chromium is forked from its thread

    std::mutex mutex;                          // guards everything below, and each RunningChromium's pages and retiring
    std::shared_ptr<RunningChromium> current;  // the Chromium new requests go to
    bool starting = false;                     // a Chromium is being started (mutex released meanwhile)
    std::shared_ptr<RunningChromium> launching;  // that Chromium, once launched, until Replace takes it
    bool stopping = false;
    std::condition_variable currentChanged;  // current or starting changed
    std::condition_variable watchWake;       // stopping, or a Chromium retired
    std::thread watchdog;
};

}  // namespace

std::unique_ptr<Engine> MakeRenderEngine(const EngineSettings& settings) {
    return std::make_unique<RenderEngine>(settings);
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
