/*
 * Keeps, per server process id, one shared set of handles on the server's request segment and
 * request channel, in a process-wide table guarded by one mutex. LookAtReady stats the file behind
 * the server's ready semaphore. ConnectionTo compares that identity with the one stored beside the
 * kept handles: on a match it reuses them, otherwise it opens the segment and channel anew and
 * replaces the entry. Threads that still hold an older shared_ptr keep their handles until they
 * let it go.
 */
#include "browser/detail/ServerConnections.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "protocol/Names.hpp"

namespace Tarv {
namespace Browser {
namespace detail {
namespace {

namespace bip = boost::interprocess;

// Where Linux keeps a named semaphore (a Boost named_mutex): its name with
// "sem." before it, under /dev/shm.
constexpr const char* kSemaphoreDirectory = "/dev/shm/sem.";

// Threads still use the handles while static objects are destroyed at exit:
// the table is built in static storage and never destroyed.
std::mutex tableMutex;
std::map<long, std::shared_ptr<ServerConnection>>& Table() {
    using Map = std::map<long, std::shared_ptr<ServerConnection>>;
    alignas(Map) static unsigned char storage[sizeof(Map)];
    static Map* table = ::new (storage) Map();
    return *table;
}

}  // namespace

// Two looks that both found no semaphore carry all-zero fields and compare equal.
bool ReadyIdentity::operator==(const ReadyIdentity& other) const {
    return present == other.present && device == other.device && inode == other.inode &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

ReadyIdentity LookAtReady(long serverPid) {
    ReadyIdentity identity;
    const std::string path = kSemaphoreDirectory + Protocol::ReadyMutexName(serverPid);
    struct stat status {};
    // No file means no ready mutex: the identity stays present=false with zero fields.
    if (::stat(path.c_str(), &status) != 0) return identity;
    identity.present = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.changed = status.st_ctim;
    return identity;
}

std::shared_ptr<ServerConnection> ConnectionTo(long serverPid, const ReadyIdentity& ready) {
    std::lock_guard<std::mutex> lock(tableMutex);
    // operator[] inserts an empty entry for an unseen pid, and HasConnection counts an empty entry
    // as no connection.
    std::shared_ptr<ServerConnection>& kept = Table()[serverPid];
    if (kept && kept->identity == ready) return kept;
    // The old handles leave the table before the open, so if opening throws, the entry stays empty
    // and the next call tries again.
    kept.reset();
    auto fresh = std::make_shared<ServerConnection>();
    const std::string name = Protocol::RequestSegmentName(serverPid);
    fresh->segment = Interprocess::Segment(bip::open_only, name.c_str());
    fresh->channel = ServerConnection::RequestChannel::Get(fresh->segment, name.c_str());
    fresh->identity = ready;
    kept = fresh;
    return fresh;
}

bool HasConnection(long serverPid) {
    std::lock_guard<std::mutex> lock(tableMutex);
    const auto found = Table().find(serverPid);
    return found != Table().end() && found->second;
}

void ForgetConnection(long serverPid) {
    // Declared before the lock, so it is destroyed after the lock is released, and the old handles
    // are torn down outside tableMutex.
    std::shared_ptr<ServerConnection> gone;
    std::lock_guard<std::mutex> lock(tableMutex);
    const auto found = Table().find(serverPid);
    if (found == Table().end()) return;
    gone.swap(found->second);
    Table().erase(found);
}

}  // namespace detail
}  // namespace Browser
}  // namespace Tarv
