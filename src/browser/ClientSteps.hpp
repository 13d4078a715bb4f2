// The steps of one round trip as the client makes them, in order, and a hook
// through which a program can watch them pass (the benchmark that shows where
// a round trip's time goes times the client's own code this way).
#pragma once

namespace Tarv {
namespace Browser {

enum class ClientStep {
    // SendRequest
    FirstLivenessTest,    // IsServerOK
    OpenRequestSegment,   // the server's request segment, open-only
    GetRequestChannel,    // Channel::Get: find the list, open its mutex and condition
    SecondLivenessTest,   // IsServerOK again
    CreateTicketSegment,  // remove a stale one, create the ticket segment
    CreateResultChannel,  // Channel::Create in the ticket segment
    BuildRequestRecord,   // Request with its option map, in the request segment
    AppendAndWake,        // lock, append, unlock, wake one waiter
    CloseRequestSegment,  // the call's handles on the server's objects go
    // GetResponse
    ReopenTicketSegment,  // open the ticket segment and its channel by the ticket
    PlaceholderRecord,    // an empty ServerResult for the take to replace
    WaitForAnswer,        // the first look, then the long waits
    CopyAnswer,           // the record copied into a Result
    FreeAnswerRecord,     // the record destroyed in the ticket segment
    // Destory
    TearDown,  // the result channel destroyed, the ticket segment removed
};

// Called on the client's thread each time a step has ended. Must not throw.
using ClientStepObserver = void (*)(ClientStep);

namespace Testing {
// Installs `observer` for every client of the process (null: none). Meant for
// a program that watches a single thread's round trips.
void ObserveClientSteps(ClientStepObserver observer);
}  // namespace Testing

}  // namespace Browser
}  // namespace Tarv
