// The named objects a server owns under its process id: the request segment
// with the request channel in it, the ready mutex (clients take its presence,
// and which object it is, for the server's life), and the worker board. The
// supervisor makes them, withdraws the ready mutex first when it stops or
// rebuilds, and removes them; its worker only maps them.
#pragma once

#include <memory>
#include <string>

#include <boost/interprocess/sync/named_mutex.hpp>

#include "core/WorkerTable.hpp"
#include "interprocess/Permissions.hpp"
#include "protocol/Names.hpp"

namespace Tarv {
namespace Server {

class ServerObjects {
public:
    // Removes what an earlier server of this process id left, and what
    // crashed processes left in /dev/shm; makes nothing yet.
    ServerObjects(long pid, std::size_t segmentSize, unsigned mode);
    // Removes every object that is still there.
    ~ServerObjects();
    ServerObjects(const ServerObjects&) = delete;
    ServerObjects& operator=(const ServerObjects&) = delete;

    // Makes the request segment and its channel (anew: old ones of the same
    // names are removed first). Throws when they cannot be made.
    void MakeRequestObjects();
    void RemoveRequestObjects();

    // Makes the ready mutex: clients may push from now on. A new object each
    // time, so clients see that the server is not the one they pushed to.
    void MakeReady();
    void WithdrawReady();

    // Removes every object (the ready mutex, the request objects, the board).
    void RemoveAll();

    WorkerBoardMapping& Board() { return board; }
    const Browser::Protocol::ServerNames& Names() const { return names; }
    long Pid() const { return pid; }

private:
    long pid;
    std::size_t segmentSize;
    unsigned mode;
    Browser::Protocol::ServerNames names;
    WorkerBoardMapping board;
    std::unique_ptr<boost::interprocess::named_mutex> ready;
};

// Removes a server's request segment and its channel's names.
void RemoveRequestSegment(const Browser::Protocol::ServerNames& names);

}  // namespace Server
}  // namespace Tarv
