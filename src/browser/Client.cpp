#include "browser/Client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "browser/ClientSteps.hpp"
#include "browser/Errors.hpp"
#include "browser/TimeLimits.hpp"
#include "browser/TimeOutException.hpp"
#include "browser/detail/ServerConnections.hpp"
#include "browser/detail/SharedWork.hpp"
#include "browser/detail/Tickets.hpp"
#include "config/LogRecord.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "interprocess/Permissions.hpp"
#include "interprocess/Process.hpp"
#include "protocol/Limits.hpp"
#include "protocol/Names.hpp"

namespace Tarv {
namespace Browser {
namespace {

namespace bip = boost::interprocess;
using Logging::kSourceClient;
constexpr log4cplus::LogLevel DEBUG = log4cplus::DEBUG_LOG_LEVEL;
constexpr log4cplus::LogLevel INFO = log4cplus::INFO_LOG_LEVEL;
constexpr log4cplus::LogLevel ERROR = log4cplus::ERROR_LOG_LEVEL;

const char* const kLoggerName = "Client";
const char* const kStopped = "Server stop serve request.";

std::atomic<ClientStepObserver> stepObserver{nullptr};

void Passed(ClientStep step) {
    if (const ClientStepObserver observer = stepObserver.load(std::memory_order_relaxed)) observer(step);
}

}  // namespace

void Testing::ObserveClientSteps(ClientStepObserver observer) {
    stepObserver.store(observer);
}

Client::Client(const std::string& u, std::int32_t pid)
    // Bound here already so that a client whose Init failed can still log its
    // release; Init binds it again.
    : logger(log4cplus::Logger::getInstance(kLoggerName)), serverPid(pid), url(u) {}

Client::~Client() {
    TARV_LOG(logger, DEBUG, kSourceClient, "~Client");
    try {
        Destory();
    } catch (const std::exception& e) {
        TARV_LOG(logger, ERROR, kSourceClient, "~Client Exception: " << e.what());
    } catch (...) {
        TARV_LOG(logger, ERROR, kSourceClient, "~Client EXCEPTION");
    }
    if (ticketReserved) detail::ReleaseTicketNumber(ticketNumber);
    channel.reset();
    ticket.clear();
    segment.reset();
}

void Client::Init() {
    logger = log4cplus::Logger::getInstance(kLoggerName);
    ticketNumber = detail::ReserveTicketNumber(url);
    ticketReserved = true;
    ticket = Protocol::TicketName(serverPid, ticketNumber);
    TARV_LOG(logger, DEBUG, kSourceClient,
             "Client::Init => " << url << " (" << ticket << ") ServerPid => " << serverPid);
}

bool Client::IsServerOK() const {
    detail::ReadyIdentity ready;
    return IsServerOK(ready);
}

bool Client::IsServerOK(detail::ReadyIdentity& ready) const {
    bool ok = false;
    try {
        ready = detail::LookAtReady(serverPid);
        ok = ready.present && Interprocess::ProcessExists(serverPid);
    } catch (...) {
        ok = false;
    }
    TARV_LOG(logger, DEBUG, kSourceClient,
             "Client::IsServerOK (PID: " << serverPid << ") => " << (ok ? "TRUE" : "FALSE"));
    return ok;
}

boost::shared_ptr<std::string> Client::SendRequest(const RequestOptions& options) {
    TARV_LOG(logger, DEBUG, kSourceClient, "Client::SendRequest => " << url << " (" << ticket << ")");
    try {
        {
            // Up to the append and its wake-up, locks shared with the server
            // and every other client are taken: the process's exit waits for
            // this.
            const detail::SharedWork sharedWork;
            const std::shared_ptr<detail::ServerConnection> server = OpenServer();
            TARV_LOG(logger, INFO, kSourceClient, "Client::SendRequest => " << url << " (" << ticket << ")");
            // The place of the answer exists before the server learns of the
            // request, so a server may open it as soon as it takes the request.
            CreateTicket();
            Submit(server, options);
        }
        Passed(ClientStep::CloseRequestSegment);
        return boost::shared_ptr<std::string>(new std::string(ticket));
    } catch (const Interprocess::TimeOutException&) {
        TARV_LOG(logger, INFO, kSourceClient, "SendRequst: TIMEOUT " << url << "(" << ticket << ")");
        Destory();
        throw TimeOutException();
    } catch (const std::exception& e) {
        const auto* lock = dynamic_cast<const bip::interprocess_exception*>(&e);
        if (lock && Interprocess::IsLockTimeOut(*lock)) {
            // A lock of the server's objects held past the lock time-out.
            TARV_LOG(logger, INFO, kSourceClient, "SendRequst: TIMEOUT " << url << "(" << ticket << ")");
            Destory();
            throw TimeOutException();
        }
        TARV_LOG(logger, ERROR, kSourceClient,
                 "SendRequst: " << url << "(" << ticket << ") => "
                                << "Exception: " << e.what());
        Destory();
        throw;
    }
}

std::shared_ptr<detail::ServerConnection> Client::OpenServer() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(CurrentTimeLimits().requestLockMs);
    for (int poll = 0;; ++poll) {
        detail::ReadyIdentity ready;
        if (!IsServerOK(ready)) {
            if (AwaitRebuild(poll)) continue;
            detail::ForgetConnection(serverPid);
            throw ServerGoneException(kStopped);
        }
        Passed(ClientStep::FirstLivenessTest);
        // Kept from an earlier request of the process when the server is the
        // same; opened (the segment, then its channel) otherwise.
        std::shared_ptr<detail::ServerConnection> server;
        try {
            server = detail::ConnectionTo(serverPid, ready);
        } catch (const bip::interprocess_exception& error) {
            // A lock of the segment held past the lock time-out (a dead
            // client's): tried again, as a push tries the channel's lock,
            // until the server has made its objects anew.
            if (Interprocess::IsLockTimeOut(error) && std::chrono::steady_clock::now() < giveUp) continue;
            if (AwaitRebuild(poll)) continue;
            throw;
        }
        Passed(ClientStep::OpenRequestSegment);
        Passed(ClientStep::GetRequestChannel);
        if (!IsServerOK()) throw ServerGoneException(kStopped);
        Passed(ClientStep::SecondLivenessTest);
        return server;
    }
}

// What a try to submit left in the server's request segment (the record, if
// it was built, and the option map beside it) is freed again. Where the
// segment's allocator stays locked, what cannot be freed stays: the server
// makes that segment anew.
void Client::Withdraw(detail::ServerConnection& server, RequestChannel::Element& record) {
    try {
        record.reset();
        Request::DiscardOptionMap(server.segment, ticket);
    } catch (const bip::interprocess_exception&) {
        (void)record.release();
    }
}

// A server this process has pushed to before, still running, whose objects
// are not all there: it is making them anew (after a lock was left held for
// good). Waits one server poll for that and returns true, or returns false
// at once when the server is not such a one or the polls are used up.
bool Client::AwaitRebuild(int poll) const {
    const TimeLimits& limits = CurrentTimeLimits();
    if (poll >= limits.serverPolls || !detail::HasConnection(serverPid) || !Interprocess::ProcessExists(serverPid))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.serverPollMs));
    return true;
}

void Client::CreateTicket() {
    bip::shared_memory_object::remove(ticket.c_str());
    detail::NoteTicketObjects(ticket);
    segment = boost::shared_ptr<Segment>(new Segment(bip::create_only, ticket.c_str(), Protocol::kTicketSegmentSize,
                                                     nullptr, Interprocess::OwnerOnly()));
    Passed(ClientStep::CreateTicketSegment);
    channel = ResultChannel::Create(*segment, ticket.c_str(), Interprocess::OwnerOnly());
    Passed(ClientStep::CreateResultChannel);
}

// Builds the record in the server's request segment and appends it, in
// slices: a lock a dead client left held is never waited for without end.
// Between slices, a server whose objects were made anew under the same
// process id (a new ready mutex) is submitted to there. Throws
// Interprocess::TimeOutException when the request lock's limit runs out.
void Client::Submit(std::shared_ptr<detail::ServerConnection> server, const RequestOptions& options) {
    const TimeLimits& limits = CurrentTimeLimits();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.requestLockMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        const std::int32_t slice =
            static_cast<std::int32_t>(std::max<long long>(1, std::min<long long>(limits.submitSliceMs, left.count())));
        RequestChannel::Element record = Interprocess::EmptyElement<RequestChannel>(server->segment);
        try {
            record = Interprocess::MakeElement<RequestChannel>(server->segment, server->segment, url, ticket, options);
            Passed(ClientStep::BuildRequestRecord);
            Interprocess::Append(*server->channel, record, slice, Interprocess::Wake::One);
            submittedUnder = std::make_shared<detail::ReadyIdentity>(server->identity);
            Passed(ClientStep::AppendAndWake);
            return;
        } catch (const Interprocess::TimeOutException&) {
            Withdraw(*server, record);
        } catch (const bip::interprocess_exception& error) {
            // The segment's allocator, held past the lock time-out.
            Withdraw(*server, record);
            if (!Interprocess::IsLockTimeOut(error)) throw;
        } catch (...) {
            Withdraw(*server, record);
            throw;
        }
        if (std::chrono::steady_clock::now() >= giveUp) throw Interprocess::TimeOutException();
        detail::ReadyIdentity ready;
        if (!IsServerOK(ready)) {
            if (!Interprocess::ProcessExists(serverPid)) {
                detail::ForgetConnection(serverPid);
                throw ServerGoneException(kStopped);
            }
            continue;  // the server is between its old objects and new ones
        }
        if (!(ready == server->identity)) {
            TARV_LOG(logger, INFO, kSourceClient,
                     "Client::SendRequest => " << url << " (" << ticket << ") server " << serverPid
                                               << " made its objects anew; submitting there");
            server = detail::ConnectionTo(serverPid, ready);
        }
    }
}

boost::shared_ptr<Result> Client::GetResponse(const std::string& wanted) {
    TARV_LOG(logger, DEBUG, kSourceClient, "Client::GetResponse => " << url << " (" << wanted << ")");
    try {
        // Another request's ticket would drain that request's result channel.
        if (wanted != ticket)
            throw std::invalid_argument("GetResponse: ticket " + wanted + " is not this client's ticket " + ticket);
        if (!segment || !channel) ReopenTicket(wanted);
        Passed(ClientStep::ReopenTicketSegment);
        ResultChannel::Element record = Interprocess::MakeElement<ResultChannel>(*segment, *segment);
        Passed(ClientStep::PlaceholderRecord);
        AwaitAnswer(record, wanted);
        Passed(ClientStep::WaitForAnswer);
        TARV_LOG(logger, INFO, kSourceClient, "Client::GetResponse => " << url << " (" << wanted << ")");
        ResponseDetails details = TakeDetails(wanted);
        if (IsDeadResult(*record)) {
            TARV_LOG(logger, ERROR, kSourceClient, "Client::GetResponse => " << url << " (" << wanted << ") (DEAD)");
            if (!details.reason.empty())
                TARV_LOG(logger, ERROR, kSourceClient,
                         "Client::GetResponse => " << url << " (" << wanted << ") refused: " << details.reason << " ("
                                                   << details.message << ")");
            throw DeadResultException(url, details.reason);
        }
        boost::shared_ptr<Result> result(new Result(CopyResult(*record, std::move(details))));
        Passed(ClientStep::CopyAnswer);
        record.reset();
        Passed(ClientStep::FreeAnswerRecord);
        return result;
    } catch (const Interprocess::TimeOutException&) {
        TARV_LOG(logger, INFO, kSourceClient, "GetResponse: TIMEOUT " << url << "(" << wanted << ")");
        Destory();
        throw TimeOutException();
    } catch (const std::exception& e) {
        TARV_LOG(logger, ERROR, kSourceClient,
                 "GetResponse: " << url << "(" << wanted << ") => "
                                 << "Exception: " << e.what());
        Destory();
        throw;
    }
}

void Client::ReopenTicket(const std::string& wanted) {
    segment = boost::shared_ptr<Segment>(new Segment(bip::open_only, wanted.c_str()));
    channel = ResultChannel::Get(*segment, wanted.c_str());
}

// The answer's response details, read and removed from the ticket segment.
// A block that is missing gives empty details; one that cannot be read gives
// empty details and an ERROR record: the page itself is never lost to them.
ResponseDetails Client::TakeDetails(const std::string& wanted) {
    ResponseDetails details;
    try {
        const std::string name = Protocol::DetailsName("Client::GetResponse", wanted.c_str());
        const std::pair<char*, Segment::size_type> block = segment->find<char>(name.c_str());
        if (!block.first) return details;
        // Copied out first: the block is not read in place.
        const std::string bytes(block.first, block.second);
        segment->destroy<char>(name.c_str());
        std::string why;
        if (!Details::Decode(bytes.data(), bytes.size(), details, why))
            TARV_LOG(logger, ERROR, kSourceClient,
                     "Client::GetResponse => " << url << " (" << wanted << ") unreadable response details: " << why);
    } catch (const std::exception& e) {
        TARV_LOG(logger, ERROR, kSourceClient,
                 "Client::GetResponse => " << url << " (" << wanted << ") unreadable response details: " << e.what());
    }
    return details;
}

// A first look, then long waits with a liveness test after each. Throws
// Interprocess::TimeOutException when the last wait runs out.
void Client::AwaitAnswer(ResultChannel::Element& record, const std::string& wanted) {
    const TimeLimits& limits = CurrentTimeLimits();
    try {
        channel->Take(record, limits.firstLookMs);
        return;
    } catch (const Interprocess::TimeOutException&) {
    } catch (const bip::interprocess_exception& error) {
        if (!Interprocess::IsLockTimeOut(error)) throw;
    }
    for (int counter = 0;;) {
        try {
            try {
                channel->Take(record, limits.sliceMs);
                return;
            } catch (const bip::interprocess_exception& error) {
                // The channel's lock, held past the lock time-out by a
                // server that died in it: a slice without an answer.
                if (!Interprocess::IsLockTimeOut(error)) throw;
                throw Interprocess::TimeOutException();
            }
        } catch (const Interprocess::TimeOutException&) {
            TARV_LOG(logger, DEBUG, kSourceClient,
                     "Client::GetResponse TIMEOUT => " << url << "(" << wanted << ")"
                                                       << "(" << counter << ")");
            detail::ReadyIdentity ready;
            // A server whose objects were made anew since the request was
            // submitted lost it with the old ones.
            if (!IsServerOK(ready) || (submittedUnder && !(ready == *submittedUnder))) {
                TARV_LOG(logger, ERROR, kSourceClient,
                         "Client::GetResponse => " << url << "Server terminated (" << serverPid << ")");
                throw ServerGoneException("Server terminated.");
            }
            if (++counter >= limits.slices) throw;
        }
    }
}

void Client::Destory() {
    TARV_LOG(logger, DEBUG, kSourceClient, "Client::Destory => " << url);
    if (!segment) {
        detail::ForgetTicketObjects(ticket);
        return;
    }
    if (channel) {
        try {
            // Through the client's own handles: the channel need not be
            // opened again by its name to be torn down.
            Interprocess::Dismantle(*channel, ticket.c_str(), &ResultChannel::DummyCallback,
                                    CurrentTimeLimits().tearDownLockMs);
        } catch (...) {
            // The names go all the same: a failed tear-down leaves neither
            // the ticket segment nor the channel's mutex and condition behind.
            channel.reset();
            detail::RemoveTicketObjects(ticket);
            segment.reset();
            throw;
        }
        channel.reset();
    }
    bip::shared_memory_object::remove(ticket.c_str());
    segment.reset();
    detail::ForgetTicketObjects(ticket);
    Passed(ClientStep::TearDown);
}

}  // namespace Browser
}  // namespace Tarv
