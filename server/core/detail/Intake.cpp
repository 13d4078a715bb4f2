#include "core/detail/Intake.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ServerLog.hpp"
#include "core/WorkerTable.hpp"
#include "engines/Options.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "interprocess/SegmentState.hpp"
#include "protocol/Names.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

namespace bip = boost::interprocess;
using Interprocess::Segment;

// A name no object in the request segment bears: looking it up takes the
// lock of the segment's index of named objects.
constexpr const char* kIndexProbeName = "browser-server index probe";

std::string Bytes(const Browser::ShmString& text) {
    return std::string(text.data(), text.size());
}

// Copies the request's options out of "<ticket>OptionMap" and destroys the map.
OptionTexts TakeOptions(Segment& segment, const std::string& ticket, const std::string& url) {
    const std::string name = Browser::Protocol::OptionMapName("browser-server", ticket.c_str());
    OptionTexts options;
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

// One try at the ticket segment and its result channel; false, with the
// reason in `why`, when they are not (yet) there.
bool TryOpenTicket(Job& job, std::string& why) {
    const std::string& ticket = job.request.ticket;
    try {
        if (!job.ticketOpen) {
            // A segment that exists but was never initialised (its creator
            // died half-way) would make the open wait for good.
            const Interprocess::SegmentState state = Interprocess::InspectSegment(ticket.c_str());
            if (state != Interprocess::SegmentState::Ready) {
                why = state == Interprocess::SegmentState::Missing ? "no ticket segment " + ticket
                                                                   : "ticket segment " + ticket + " not initialised";
                return false;
            }
            job.ticketSegment = Segment(bip::open_only, ticket.c_str());
            job.ticketOpen = true;
        }
        job.resultChannel = ResultChannel::Get(job.ticketSegment, ticket.c_str());
        return true;
    } catch (const std::exception& error) {
        why = error.what();
        return false;
    }
}

// A request whose ticket did not open yet.
struct Pending {
    JobPtr job;
    Clock::time_point nextTry;
    std::chrono::milliseconds pause;
    Clock::time_point giveUp;
    std::string why;
};

class Intake {
public:
    Intake(Shared& shared, Flow& flow) : shared(shared), flow(flow) {}

    void Run() {
        log4cplus::Logger logger = ServerLogger();
        while (!shared.stopping) {
            RequestChannel::Element taken = Interprocess::EmptyElement<RequestChannel>(shared.requestSegment);
            try {
                const Interprocess::Took took =
                    Interprocess::TakeUnlessStopped(*shared.channel, taken, PollMs(), shared.stopping);
                if (took == Interprocess::Took::Record) Admit(std::move(taken));
                // Each time the channel's lock (and now and then the
                // segment's allocator lock) was had, the supervisor hears of
                // it; a lock left held for good shows as silence.
                if (took != Interprocess::Took::Busy && shared.presence && !wedged && AllocatorFree())
                    shared.presence->Beat();
            } catch (const std::exception& error) {
                TARV_LOG(logger, log4cplus::ERROR_LOG_LEVEL, kSourceWorker, "request channel failed: " << error.what());
                std::this_thread::sleep_for(Limits::kTakeErrorPause);
            }
            RetryTickets();
        }
        // A retiring worker serves what it took: the tickets it still waits
        // for are tried until they appear or their wait runs out.
        while (shared.serveTaken && !waiting.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(PollMs()));
            RetryTickets();
        }
        for (const Pending& pending : waiting)
            TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceWorker,
                     "dropped " << ForLog(pending.job->request.url) << " (" << ForLog(pending.job->request.ticket)
                                << "): the server stopped before its ticket appeared");
    }

private:
    // One tiny allocation in the request segment, at most every
    // kAllocatorProbeInterval: false (for good) when the allocator's lock
    // stays held past the lock time-out.
    bool AllocatorFree() {
        const Clock::time_point now = Clock::now();
        if (now < nextAllocatorProbe) return true;
        nextAllocatorProbe = now + Limits::kAllocatorProbeInterval;
        try {
            // The memory algorithm's lock, then the lock of the named
            // objects' index (every option map is a named object).
            void* probe = shared.requestSegment.allocate(1, std::nothrow);
            if (probe) shared.requestSegment.deallocate(probe);
            (void)shared.requestSegment.find<char>(kIndexProbeName);
            return true;
        } catch (const boost::interprocess::interprocess_exception& error) {
            if (!Interprocess::IsLockTimeOut(error)) throw;
            TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, kSourceWorker,
                     "the request segment stays locked (" << error.what() << "); no more heartbeats");
            wedged = true;
            return false;
        }
    }

    // The longest wait for a request: short while tickets are to be tried
    // again.
    std::int32_t PollMs() const {
        if (waiting.empty()) return Limits::kTakePollMs;
        Clock::time_point next = waiting.front().nextTry;
        for (const Pending& pending : waiting) next = std::min(next, pending.nextTry);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<std::int32_t>(std::clamp<long long>(ms, 1, Limits::kTakePollMs));
    }

    void Admit(RequestChannel::Element taken) {
        auto job = std::make_shared<Job>();
        job->takenAt = Clock::now();
        PageRequest& request = job->request;
        request.url = Bytes(taken->url);
        request.ticket = Bytes(taken->ticket);
        request.deadline = job->takenAt + shared.settings.engineTimeout;
        if (shared.presence)
            if (const std::optional<std::uint32_t> number = TicketNumberOf(request.ticket, shared.servingPid))
                job->heldPlace = shared.presence->Hold(*number);
        try {
            const OptionTexts texts = TakeOptions(shared.requestSegment, request.ticket, request.url);
            taken.reset();  // nothing of the request stays in the request segment
            Decode(texts, *job);
        } catch (const boost::interprocess::interprocess_exception& error) {
            // The segment's allocator is held for good (a client killed in
            // it): nothing can be freed or read there any more. The request
            // is refused; the silence on the board lets the supervisor
            // rebuild the server's objects.
            TARV_LOG(ServerLogger(), log4cplus::ERROR_LOG_LEVEL, kSourceWorker,
                     "the request segment stays locked (" << error.what() << "); no more heartbeats");
            wedged = true;
            job->refusal = PageAnswer::Dead(Browser::Reason::kCrashed, "the server's request segment stays locked");
            (void)taken.release();  // its memory cannot be freed under the held lock
        }
        TARV_LOG(ServerLogger(), log4cplus::DEBUG_LOG_LEVEL, kSourceWorker,
                 "took " << ForLog(request.url) << " (" << ForLog(request.ticket) << ")");
        std::string why;
        if (TryOpenTicket(*job, why)) {
            flow.Submit(std::move(job));
            return;
        }
        const Clock::time_point now = Clock::now();
        waiting.push_back(Pending{std::move(job), now + Limits::kTicketFirstPause, Limits::kTicketFirstPause,
                                  now + Limits::kTicketWait, why});
    }

    // The request's options as the engine reads them, decoded once here; an
    // option the engine cannot use refuses the request (nothing is sent).
    void Decode(const OptionTexts& texts, Job& job) const {
        try {
            job.request.options = DecodeOptions(texts, shared.engine->Name());
        } catch (const BadOption& bad) {
            job.refusal = PageAnswer::Dead(Browser::Reason::kBadOption, bad.what());
        } catch (const std::exception& error) {
            job.refusal = PageAnswer::Dead(Browser::Reason::kEngine, std::string("engine error: ") + error.what());
        }
    }

    void RetryTickets() {
        const Clock::time_point now = Clock::now();
        for (auto pending = waiting.begin(); pending != waiting.end();) {
            if (now < pending->nextTry) {
                ++pending;
                continue;
            }
            if (TryOpenTicket(*pending->job, pending->why)) {
                flow.Submit(std::move(pending->job));
                pending = waiting.erase(pending);
            } else if (now >= pending->giveUp) {
                TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, kSourceWorker,
                         "dropped " << ForLog(pending->job->request.url) << " (" << ForLog(pending->job->request.ticket)
                                    << "): ticket did not appear within " << Limits::kTicketWait.count()
                                    << " ms: " << pending->why);
                if (shared.presence && pending->job->heldPlace) shared.presence->Release(*pending->job->heldPlace);
                pending = waiting.erase(pending);
            } else {
                pending->pause = std::min(pending->pause * 2, Limits::kTicketLongestPause);
                pending->nextTry = now + pending->pause;
                ++pending;
            }
        }
    }

    Shared& shared;
    Flow& flow;
    std::vector<Pending> waiting;
    bool wedged = false;  // the request segment stays locked: no more heartbeats
    Clock::time_point nextAllocatorProbe{};
};

}  // namespace

void RunIntake(Shared& shared, Flow& flow) {
    try {
        Intake(shared, flow).Run();
    } catch (const std::exception& error) {
        TARV_LOG(ServerLogger(), log4cplus::FATAL_LOG_LEVEL, kSourceWorker, "taking requests failed: " << error.what());
    }
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
