// One connection from a calling thread to the browser server: the identity of
// one page request (URL, server process id, ticket) and the handles on the
// ticket segment and result channel through which its answer comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <boost/shared_ptr.hpp>

#include "interprocess/Channel.hpp"
#include "protocol/Options.hpp"
#include "protocol/Records.hpp"

namespace Tarv {
namespace Browser {
namespace detail {
struct ReadyIdentity;
struct ServerConnection;
}  // namespace detail

class Client {
public:
    using ResultChannel = Interprocess::Channel<Segment, ServerResult>;
    using RequestChannel = Interprocess::Channel<Segment, Request>;

    // Touches no named object.
    Client(const std::string& url, std::int32_t serverPid);
    // Logs, runs Destory; an error of Destory becomes an ERROR record.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Binds the logger "Client" and names the ticket "Tarv_<pid>_Ticket_<n>",
    // distinct from the ticket of every other live client of this process.
    void Init();

    // Whether the server's ready mutex exists and its process is alive (one
    // stat and one kill(pid, 0)). Never throws.
    bool IsServerOK() const;

    // Creates the ticket segment and result channel, then queues the request
    // in the server's request channel and wakes the server. Returns the
    // ticket. The server's request segment and channel are opened once per
    // process and kept while the server's ready mutex stays the same object.
    // On failure Destory has run; a channel time-out is raised as
    // TimeOutException, a server that stopped serving as ServerGoneException.
    boost::shared_ptr<std::string> SendRequest(const RequestOptions& options);

    // Waits for the server's answer under this client's own ticket, on the
    // handles SendRequest made (opened by the ticket's name when there are
    // none): a first look, then long waits with a liveness test after each.
    // Raises TimeOutException, ServerGoneException ("Server terminated."),
    // DeadResultException ("Server sent dead result.", with the URL and the
    // reason of the response details), or std::invalid_argument for a ticket
    // that is not this client's.
    boost::shared_ptr<Result> GetResponse(const std::string& ticket);

    // Destroys the result channel and removes the ticket segment. Safe to
    // call repeatedly and on a client that never submitted.
    void Destory();

    const std::string& Ticket() const { return ticket; }

private:
    // The steps, in the order SendRequest and GetResponse run them (see
    // ClientSteps.hpp for their names as the step hook reports them).
    std::shared_ptr<detail::ServerConnection> OpenServer();
    bool AwaitRebuild(int poll) const;
    void Withdraw(detail::ServerConnection& server, RequestChannel::Element& record);
    void CreateTicket();
    void Submit(std::shared_ptr<detail::ServerConnection> server, const RequestOptions& options);
    bool IsServerOK(detail::ReadyIdentity& ready) const;
    void ReopenTicket(const std::string& wanted);
    void AwaitAnswer(ResultChannel::Element& record, const std::string& wanted);
    ResponseDetails TakeDetails(const std::string& wanted);

    log4cplus::Logger logger;
    std::int32_t serverPid;
    std::string url;
    boost::shared_ptr<Segment> segment;
    std::string ticket;
    boost::shared_ptr<ResultChannel> channel;
    // The server's ready mutex the request was submitted under: an answer
    // is not waited for past one slice once the server's objects were made
    // anew (the request was lost with the old ones).
    std::shared_ptr<detail::ReadyIdentity> submittedUnder;
    std::uint32_t ticketNumber = 0;
    bool ticketReserved = false;
};

}  // namespace Browser
}  // namespace Tarv
