// Whether a peer process still runs: the one liveness test of the system,
// used for servers (by the client), for the owners of leftover objects (by the
// reaper) and for the owners of leftover browser profiles.
#pragma once

namespace Tarv {
namespace Interprocess {

// False when no process bears `pid` (kill(pid, 0) fails with ESRCH) or the
// one that does has ended and is a zombie (its parent has not reaped it, or
// has none that reaps). A process that exists but belongs to someone else
// (EPERM) counts as alive.
// A pid of 0 or below names no single process: it is never passed to kill,
// and counts as alive, since nothing can show it gone.
bool ProcessExists(long pid);

}  // namespace Interprocess
}  // namespace Tarv
