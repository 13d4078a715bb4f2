// A client process's handles on the servers it talks to: each server's
// request segment and request channel, opened once and kept while the
// server's ready mutex stays the same object (the same inode and change
// time). A server restarted or rebuilt under the same process id has a new
// ready mutex, so its objects are opened anew and the old mapping is never
// written to.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "interprocess/Channel.hpp"
#include "interprocess/Segment.hpp"
#include "protocol/Records.hpp"

namespace Tarv {
namespace Browser {
namespace detail {

// Which ready mutex a server has now, read from the file that backs it.
struct ReadyIdentity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
    bool operator==(const ReadyIdentity& other) const;
};

// One look at the ready mutex of server `serverPid` (a single stat).
ReadyIdentity LookAtReady(long serverPid);

struct ServerConnection {
    using RequestChannel = Interprocess::Channel<Interprocess::Segment, Request>;
    Interprocess::Segment segment;
    boost::shared_ptr<RequestChannel> channel;
    ReadyIdentity identity;
};

// The handles on server `serverPid`, whose ready mutex is `ready`: those kept
// when the ready mutex is the one they were opened under, else opened anew
// (and kept). Throws what opening the segment or the channel throws.
std::shared_ptr<ServerConnection> ConnectionTo(long serverPid, const ReadyIdentity& ready);

// Whether this process holds handles on server `serverPid` (it has pushed to
// it before).
bool HasConnection(long serverPid);

// Lets go of the handles on a server that is gone.
void ForgetConnection(long serverPid);

}  // namespace detail
}  // namespace Browser
}  // namespace Tarv
