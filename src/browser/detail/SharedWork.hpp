// Work of a client thread on what it shares with every other client and the
// server: the server's request segment and request channel. Their locks are
// not robust, so a thread that the process's exit ends inside such work
// would leave a lock held for good, and the server with it.
//
// Exit therefore waits for the work in progress: an exit handler, set up by
// the first SharedWork of the process, waits up to kExitWaitMs for it to
// finish, and a thread that would begin such work after that point stays
// where it is until the process is gone.
#pragma once

#include <cstdint>

namespace Tarv {
namespace Browser {
namespace detail {

// Longest wait of the exit for work in progress. Normal work takes
// microseconds; past this a thread is stuck on a lock of a server that died,
// and then holds nothing.
constexpr std::int32_t kExitWaitMs = 2000;

class SharedWork {
public:
    SharedWork();  // never returns once the process has begun to exit
    ~SharedWork();
    SharedWork(const SharedWork&) = delete;
    SharedWork& operator=(const SharedWork&) = delete;
};

}  // namespace detail
}  // namespace Browser
}  // namespace Tarv
