// Writes an answer into its ticket.
#include "core/detail/Reply.hpp"

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/interprocess/exceptions.hpp>

#include "base/ServerLog.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "interprocess/SegmentState.hpp"
#include "protocol/Limits.hpp"
#include "protocol/Names.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

namespace bip = boost::interprocess;
using Interprocess::Segment;

// The ticket segment and result channel of one answer.
struct TicketSide {
    Segment& segment;
    ResultChannel& channel;
};

// The response details block for an answer whose four texts take `texts`
// bytes: cut to what the result budget leaves. Empty when not even the
// minimum fits (the page goes without details then: never dead for them).
std::string DetailsBlock(const Browser::ResponseDetails& details, std::size_t texts, const std::string& url,
                         const std::string& ticket) {
    // Suppose the budget is B and the four texts take B minus kMinimumRoom plus 1 bytes. The sum
    // then exceeds B, and the page goes without any details block at all.
    if (texts + Browser::Details::kMinimumRoom > Browser::Protocol::kResultBudget) {
        TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                 ForLog(url) << " (" << ForLog(ticket) << "): no room left for the response details beside " << texts
                             << " bytes of page; sent without them");
        return std::string();
    }
    Browser::Details::Cut cut;
    // Encode gets only what the texts leave of the budget. It reports in `cut` how many header
    // lines and redirects it kept, and this is compared with the full counts below.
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
    // The block is copied in as a named char array of block.size() bytes. An empty block makes no
    // object, and then the destructor has nothing to remove.
    DetailsObject(Segment& segment, const std::string& ticket, const std::string& block)
        : segment(segment), name(Browser::Protocol::DetailsName("browser-server", ticket.c_str())) {
        if (block.empty()) return;
        segment.construct_it<char>(name.c_str())[block.size()](block.data());
        made = true;
    }
    // Keep is never reached when building or appending the record throws, so the details object is
    // destroyed again. This leaves no orphaned details beside a result that was never sent.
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
void Send(const TicketSide& side, const std::string& ticket, const std::string& url, const std::string& lastModified,
          const std::string& src, const std::string& snapshot, const Browser::ResponseDetails& details) {
    // These are the four texts the budget check counts. For a dead result only the dead mark is
    // counted, because the url, src and snapshot are empty.
    const std::size_t texts = url.size() + lastModified.size() + src.size() + snapshot.size();
    DetailsObject detailsObject(side.segment, ticket, DetailsBlock(details, texts, url, ticket));
    // The record is built in the ticket segment, and any exception in the assigns below frees it
    // again, as the contract above states.
    ResultChannel::Element record = Interprocess::MakeElement<ResultChannel>(side.segment, side.segment);
    record->url.assign(url.data(), url.size());
    record->lastModified.assign(lastModified.data(), lastModified.size());
    record->src.assign(src.data(), src.size());
    record->snapshot.assign(snapshot.data(), snapshot.size());
    // The record is appended under a lock of at most kResultLockMs, waking one waiter. A lock
    // time-out throws Interprocess::TimeOutException, which callers treat apart from the size
    // failures.
    Interprocess::Append(side.channel, record, Limits::kResultLockMs, Interprocess::Wake::One);
    // Keep is called only after the append succeeded, so the details stay exactly when their
    // result is in the channel.
    detailsObject.Keep();
}

void SendDead(const TicketSide& side, const std::string& url, const std::string& ticket,
              const Browser::ResponseDetails& details) {
    try {
        // A dead result is an empty url, src and snapshot with the dead mark as Last-Modified. The
        // reason and message travel in the details block.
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

std::int64_t Microseconds(Clock::duration duration) {
    // duration_cast truncates toward zero, so an interval of 999 ns reports 0 µs.
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

}  // namespace

void WriteAnswer(Job& job, PageAnswer& answer, const char* engineName) {
    log4cplus::Logger logger = ServerLogger();
    const PageRequest& request = job.request;
    const std::string& ticket = request.ticket;
    // A silent answer writes nothing into the ticket; it is only logged.
    if (answer.silent) {
        TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceWorker,
                 "no answer for " << ForLog(request.url) << " (" << ForLog(ticket) << "): " << answer.why);
        return;
    }
    // This dereferences resultChannel, so the ticket must already be open. Intake only submits
    // jobs after TryOpenTicket succeeded, and RefuseTicket opens the ticket itself.
    const TicketSide side{job.ticketSegment, *job.resultChannel};
    Browser::ResponseDetails& details = answer.details;
    details.engine = engineName;
    // Suppose a job is taken at t, begun at t+2 ms and answered at t+50 ms. Then queuedUs is 2000
    // and elapsedUs is 48000.
    details.elapsedUs = Microseconds(job.answered - job.began);
    details.queuedUs = Microseconds(job.began - job.takenAt);
    std::string why;
    if (!answer.dead) {
        // A page whose Last-Modified is the dead mark itself would reach the
        // client as a refusal; it is no date either, so it goes as none.
        const bool deadMark = answer.lastModified == Browser::kDeadMark;
        if (deadMark)
            TARV_LOG(logger, log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                     ForLog(request.url) << " (" << ForLog(ticket) << "): its Last-Modified \"" << Browser::kDeadMark
                                         << "\" would read as a dead result; sent empty");
        // Any reason the engine set on a page is dropped, so a delivered page carries no reason.
        details.reason.clear();
        try {
            Send(side, ticket, answer.url, deadMark ? std::string() : answer.lastModified, answer.src, answer.snapshot,
                 details);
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
            // No dead result follows, because SendDead would have to append to the same channel
            // whose lock was just not had.
            return;
        } catch (const std::exception& error) {
            why = std::string("building the result failed: ") + error.what();
        }
        // Every failure that falls through here marks the result too large, including
        // out-of-memory and other building errors, with `why` telling them apart.
        details.reason = Browser::Reason::kTooLarge;
    } else {
        why = answer.why;
        // The engine's own reason is kept when it gave one; kEngine covers dead answers that came
        // without one.
        if (details.reason.empty()) details.reason = Browser::Reason::kEngine;
    }
    details.message = why;
    TARV_LOG(
        logger, log4cplus::WARN_LOG_LEVEL, kSourceWorker,
        "dead result for " << ForLog(request.url) << " (" << ForLog(ticket) << "): " << details.reason << ": " << why);
    SendDead(side, request.url, ticket, details);
}

bool RefuseTicket(long serverPid, std::uint32_t number, const char* reason, const std::string& why,
                  const char* engineName) {
    Job job;
    job.request.ticket = Browser::Protocol::TicketName(serverPid, number);
    const std::string& ticket = job.request.ticket;
    try {
        // Opening a segment that is missing or not initialised would fail or wait for good, so
        // only a Ready segment is opened.
        if (Interprocess::InspectSegment(ticket.c_str()) != Interprocess::SegmentState::Ready) return false;
        job.ticketSegment = Segment(bip::open_only, ticket.c_str());
        job.ticketOpen = true;
        job.resultChannel = ResultChannel::Get(job.ticketSegment, ticket.c_str());
        // Details left by the worker are removed first, so that DetailsObject can create the named
        // object afresh for the refusal.
        job.ticketSegment.destroy<char>(Browser::Protocol::DetailsName("browser-server", ticket.c_str()).c_str());
    } catch (const std::exception& error) {
        TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                 "could not refuse " << ForLog(ticket) << ": " << error.what());
        return false;
    }
    // All three times are equal, so the refusal reports zero queued and zero elapsed microseconds.
    job.began = job.answered = job.takenAt = Clock::now();
    PageAnswer answer = PageAnswer::Dead(reason, why);
    // WriteAnswer logs its own failures and does not throw. True is returned as soon as the ticket
    // and its channel have opened.
    WriteAnswer(job, answer, engineName);
    return true;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
