// One worker: takes requests from the request channel and answers each one.
//
// Per request: copy url, ticket and options out of the request segment and
// free all of it there (the option map and the record); open the client's
// ticket segment and result channel, which the client makes only after it has
// queued the request, so they may take a moment to appear; run the engine;
// build the ServerResult in the ticket segment and append it. A result that
// does not fit, an engine error or an engine time-out becomes a dead result.
#include <algorithm>
#include <exception>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/interprocess/exceptions.hpp>
#include <boost/move/utility_core.hpp>
#include <boost/optional.hpp>

#include "core/Log.hpp"
#include "core/detail/Shared.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "protocol/Limits.hpp"
#include "protocol/Names.hpp"
#include "interprocess/SegmentState.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

namespace bip = boost::interprocess;
using Interprocess::Segment;

std::string Bytes(const Browser::ShmString& text) { return std::string(text.data(), text.size()); }

// Copies the request's options out of "<ticket>OptionMap" and destroys the map.
std::map<std::string, std::string> TakeOptions(Segment& segment, const std::string& ticket,
                                               const std::string& url) {
    const std::string name = Browser::Protocol::OptionMapName("browser-server", ticket.c_str());
    std::map<std::string, std::string> options;
    Browser::Request::OptionMap* map = segment.find<Browser::Request::OptionMap>(name.c_str()).first;
    if (!map) {
        TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                 "no option map " << ForLog(name) << " for " << ForLog(url) << "; serving without options");
        return options;
    }
    try {
        for (const auto& entry : *map) options.emplace(Bytes(entry.first), Bytes(entry.second));
    } catch (...) {
        segment.destroy<Browser::Request::OptionMap>(name.c_str());
        throw;
    }
    segment.destroy<Browser::Request::OptionMap>(name.c_str());
    return options;
}

struct TicketSide {
    Segment segment;
    boost::shared_ptr<ResultChannel> channel;
};

// Opens the ticket segment and its result channel, trying again with short
// pauses for up to Limits::kTicketWait. Returns false, with the last error in
// `why`, when they did not appear in time.
bool OpenTicket(const std::string& ticket, TicketSide& side, std::string& why) {
    const Clock::time_point giveUp = Clock::now() + Limits::kTicketWait;
    std::chrono::milliseconds pause = Limits::kTicketFirstPause;
    bool segmentOpen = false;
    for (;;) {
        try {
            if (!segmentOpen) {
                // A segment that exists but was never initialised (its
                // creator died half-way) would make the open wait for good.
                const Interprocess::SegmentState state = Interprocess::InspectSegment(ticket.c_str());
                if (state != Interprocess::SegmentState::Ready)
                    throw std::runtime_error(state == Interprocess::SegmentState::Missing
                                                 ? "no ticket segment " + ticket
                                                 : "ticket segment " + ticket + " not initialised");
                side.segment = Segment(bip::open_only, ticket.c_str());
                segmentOpen = true;
            }
            side.channel = ResultChannel::Get(side.segment, ticket.c_str());
            return true;
        } catch (const std::exception& error) {
            why = error.what();
        }
        if (Clock::now() + pause > giveUp) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, Limits::kTicketLongestPause);
    }
}

// The response details block for an answer whose four texts take `texts`
// bytes: cut to what the result budget leaves. Empty when not even the
// minimum fits (the page goes without details then: never dead for them).
std::string DetailsBlock(const Browser::ResponseDetails& details, std::size_t texts, const std::string& url,
                         const std::string& ticket) {
    if (texts + Browser::Details::kMinimumRoom > Browser::Protocol::kResultBudget) {
        TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                 ForLog(url) << " (" << ForLog(ticket) << "): no room left for the response details beside "
                             << texts << " bytes of page; sent without them");
        return std::string();
    }
    Browser::Details::Cut cut;
    std::string block = Browser::Details::Encode(details, Browser::Protocol::kResultBudget - texts, cut);
    if (cut.headersKept < details.headers.size() || cut.redirectsKept < details.redirects.size())
        TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                 ForLog(url) << " (" << ForLog(ticket) << "): response details cut to fit beside the page: "
                             << cut.headersKept << " of " << details.headers.size() << " header lines and "
                             << cut.redirectsKept << " of " << details.redirects.size() << " redirects kept");
    return block;
}

// The response details as a named object of the ticket segment, removed
// again when the result that goes with them cannot be sent.
class DetailsObject {
public:
    DetailsObject(Segment& segment, const std::string& ticket, const std::string& block)
        : segment(segment), name(Browser::Protocol::DetailsName("browser-server", ticket.c_str())) {
        if (block.empty()) return;
        segment.construct_it<char>(name.c_str())[block.size()](block.data());
        made = true;
    }
    ~DetailsObject() {
        if (made && !kept) segment.destroy<char>(name.c_str());
    }
    void Keep() { kept = true; }
    DetailsObject(const DetailsObject&) = delete;
    DetailsObject& operator=(const DetailsObject&) = delete;

private:
    Segment& segment;
    const std::string name;
    bool made = false;
    bool kept = false;
};

// Builds one result in the ticket segment, with its response details beside
// it, and appends it. Throws boost::interprocess::bad_alloc, or
// std::length_error for a text longer than the segment could ever hold, when
// it does not fit; the partial record and the details are freed again then.
void Send(TicketSide& side, const std::string& ticket, const std::string& url, const std::string& lastModified,
          const std::string& src, const std::string& snapshot, const Browser::ResponseDetails& details) {
    const std::size_t texts = url.size() + lastModified.size() + src.size() + snapshot.size();
    DetailsObject detailsObject(side.segment, ticket, DetailsBlock(details, texts, url, ticket));
    ResultChannel::Element record = Interprocess::MakeElement<ResultChannel>(side.segment, side.segment);
    record->url.assign(url.data(), url.size());
    record->lastModified.assign(lastModified.data(), lastModified.size());
    record->src.assign(src.data(), src.size());
    record->snapshot.assign(snapshot.data(), snapshot.size());
    Interprocess::Append(*side.channel, record, Limits::kResultLockMs, Interprocess::Wake::One);
    detailsObject.Keep();
}

void SendDead(TicketSide& side, const std::string& url, const std::string& ticket,
              const Browser::ResponseDetails& details) {
    try {
        Send(side, ticket, std::string(), Browser::kDeadMark, std::string(), std::string(), details);
    } catch (const Interprocess::TimeOutException&) {
        TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, kSourceWorker,
                 "dropped " << ForLog(url) << " (" << ticket << "): result channel not locked within "
                            << Limits::kResultLockMs << " ms");
    } catch (const std::exception& error) {
        TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, kSourceWorker,
                 "dropped " << ForLog(url) << " (" << ticket << "): even the dead result failed: " << error.what());
    }
}

PageAnswer RunEngine(Shared& shared, const PageRequest& request, std::size_t worker) {
    try {
        return shared.engine->Handle(request, worker);
    } catch (const EngineTimeOut& error) {
        return PageAnswer::Dead(Browser::Reason::kTimeout, std::string("engine time-out: ") + error.what());
    } catch (const std::exception& error) {
        return PageAnswer::Dead(Browser::Reason::kEngine, std::string("engine error: ") + error.what());
    } catch (...) {
        return PageAnswer::Dead(Browser::Reason::kEngine, "engine error: unknown exception");
    }
}

std::int64_t Microseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

void Handle(Shared& shared, RequestChannel::Element taken, std::size_t worker) {
    const Clock::time_point takenAt = Clock::now();
    log4cplus::Logger logger = ServerLogger();
    PageRequest request;
    request.url = Bytes(taken->url);
    request.ticket = Bytes(taken->ticket);
    request.options = TakeOptions(shared.requestSegment, request.ticket, request.url);
    taken.reset();  // nothing of the request stays in the request segment
    const std::string& ticket = request.ticket;
    TARV_LOG(logger, log4cplus::DEBUG_LOG_LEVEL, kSourceWorker,
             "worker " << worker << " took " << ForLog(request.url) << " (" << ForLog(ticket) << ")");

    TicketSide side;
    std::string why;
    if (!OpenTicket(ticket, side, why)) {
        TARV_LOG(logger, log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                 "dropped " << ForLog(request.url) << " (" << ForLog(ticket) << "): ticket did not appear within "
                            << Limits::kTicketWait.count() << " ms: " << why);
        return;
    }

    const Clock::time_point began = Clock::now();
    request.deadline = began + shared.settings.engineTimeout;
    PageAnswer answer = RunEngine(shared, request, worker);
    if (answer.silent) {
        TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceWorker,
                 "no answer for " << ForLog(request.url) << " (" << ForLog(ticket) << "): " << answer.why);
        return;
    }
    Browser::ResponseDetails& details = answer.details;
    details.engine = shared.engine->Name();
    details.elapsedUs = Microseconds(Clock::now() - began);
    details.queuedUs = Microseconds(began - takenAt);
    if (!answer.dead) {
        // A page whose Last-Modified is the dead mark itself would reach the
        // client as a refusal; it is no date either, so it goes as none.
        const bool deadMark = answer.lastModified == Browser::kDeadMark;
        if (deadMark)
            TARV_LOG(logger, log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                     ForLog(request.url) << " (" << ForLog(ticket) << "): its Last-Modified \""
                                         << Browser::kDeadMark << "\" would read as a dead result; sent empty");
        details.reason.clear();
        try {
            Send(side, ticket, answer.url, deadMark ? std::string() : answer.lastModified, answer.src,
                 answer.snapshot, details);
            TARV_LOG(logger, log4cplus::DEBUG_LOG_LEVEL, kSourceWorker,
                     "answered " << ForLog(request.url) << " (" << ForLog(ticket) << ")");
            return;
        } catch (const bip::bad_alloc&) {
            why = "result does not fit in the ticket segment";
        } catch (const std::length_error&) {
            why = "result does not fit in the ticket segment";
        } catch (const std::bad_alloc&) {
            why = "out of memory building the result";
        } catch (const Interprocess::TimeOutException&) {
            TARV_LOG(logger, log4cplus::ERROR_LOG_LEVEL, kSourceWorker,
                     "dropped " << ForLog(request.url) << " (" << ForLog(ticket)
                                << "): result channel not locked within " << Limits::kResultLockMs << " ms");
            return;
        } catch (const std::exception& error) {
            why = std::string("building the result failed: ") + error.what();
        }
        details.reason = Browser::Reason::kTooLarge;
    } else {
        why = answer.why;
        if (details.reason.empty()) details.reason = Browser::Reason::kEngine;
    }
    details.message = why;
    TARV_LOG(logger, log4cplus::WARN_LOG_LEVEL, kSourceWorker,
             "dead result for " << ForLog(request.url) << " (" << ForLog(ticket) << "): " << details.reason << ": "
                                << why);
    SendDead(side, request.url, ticket, details);
}

}  // namespace

void RunWorker(const std::shared_ptr<Shared>& shared, std::size_t worker) {
    log4cplus::Logger logger = ServerLogger();
    TARV_LOG(logger, log4cplus::DEBUG_LOG_LEVEL, kSourceWorker, "worker " << worker << " started");
    while (!shared->stopping) {
        RequestChannel::Element taken = Interprocess::EmptyElement<RequestChannel>(shared->requestSegment);
        try {
            if (!Interprocess::TakeUnlessStopped(*shared->channel, taken, Limits::kTakePollMs, shared->stopping))
                continue;
        } catch (const std::exception& error) {
            TARV_LOG(logger, log4cplus::ERROR_LOG_LEVEL, kSourceWorker,
                     "worker " << worker << ": request channel failed: " << error.what());
            std::this_thread::sleep_for(Limits::kTakeErrorPause);
            continue;
        }
        try {
            Handle(*shared, boost::move(taken), worker);
        } catch (const std::exception& error) {
            TARV_LOG(logger, log4cplus::ERROR_LOG_LEVEL, kSourceWorker,
                     "worker " << worker << ": request failed and was dropped: " << error.what());
        } catch (...) {
            TARV_LOG(logger, log4cplus::ERROR_LOG_LEVEL, kSourceWorker,
                     "worker " << worker << ": request failed and was dropped: unknown exception");
        }
    }
    TARV_LOG(logger, log4cplus::DEBUG_LOG_LEVEL, kSourceWorker, "worker " << worker << " stopped");
    std::lock_guard<std::mutex> lock(shared->runningMutex);
    if (--shared->running == 0) shared->runningChanged.notify_all();
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
