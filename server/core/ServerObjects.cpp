/*
 * Makes, replaces and removes the named objects a server keeps under its process id. The
 * constructor clears leftovers of an earlier process with that id and of dead processes, then
 * makes the worker board. The request segment with its channel, and the ready mutex, are made
 * later, each after any old object of the same name is removed. Destruction removes everything,
 * the ready mutex first.
 */
#include "core/ServerObjects.hpp"

#include <sys/stat.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "base/ServerLog.hpp"
#include "core/Reaper.hpp"
#include "core/detail/Shared.hpp"
#include "interprocess/NameFormat.hpp"

namespace Tarv {
namespace Server {
namespace {

namespace bip = boost::interprocess;

// The process's umask would strip the group bits from the named semaphore
// (POSIX applies it to sem_open): cleared while the objects are made.
class ScopedUmask {
public:
    // umask returns the mask it replaces, and the destructor puts that mask back, so the cleared
    // mask lasts only for the enclosing scope.
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous;
};

}  // namespace

void RemoveRequestSegment(const Browser::Protocol::ServerNames& names) {
    bip::shared_memory_object::remove(names.requestSegment.c_str());
    Interprocess::RemoveChannelNames("browser-server", names.requestSegment.c_str());
}

ServerObjects::ServerObjects(long serverPid, std::size_t size, unsigned accessMode)
    : pid(serverPid), segmentSize(size), mode(accessMode), names(Browser::Protocol::ServerNames::For(serverPid)) {
    log4cplus::Logger logger = ServerLogger();
    // Leftovers of an earlier server that had this process id.
    bip::named_mutex::remove(names.ready.c_str());
    RemoveRequestSegment(names);
    // With false, tickets of other servers that are still running stay; a ticket of this id or of
    // a gone server is removed only when no process maps any of its objects.
    for (const std::string& name : ReapLeftovers(ReapPolicy{pid, false}))
        TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, kSourceServer, "removed leftover " << name);
    const ScopedUmask noMask(0);
    board = WorkerBoardMapping::Create(pid, mode);
}

ServerObjects::~ServerObjects() {
    RemoveAll();
}

void ServerObjects::RemoveAll() {
    WithdrawReady();
    RemoveRequestObjects();
    bip::shared_memory_object::remove(WorkerBoardName(pid).c_str());
}

void ServerObjects::MakeRequestObjects() {
    RemoveRequestSegment(names);
    const ScopedUmask noMask(0);
    const bip::permissions permissions(mode);
    try {
        Interprocess::Segment segment(bip::create_only, names.requestSegment.c_str(), segmentSize, nullptr,
                                      permissions);
        detail::RequestChannel::Create(segment, names.requestSegment.c_str(), permissions);
    } catch (...) {
        RemoveRequestSegment(names);
        throw;
    }
}

void ServerObjects::RemoveRequestObjects() {
    RemoveRequestSegment(names);
}

void ServerObjects::MakeReady() {
    // Removing the name first lets create_only succeed when an earlier mutex of this name is still
    // there.
    WithdrawReady();
    const ScopedUmask noMask(0);
    ready = std::make_unique<bip::named_mutex>(bip::create_only, names.ready.c_str(), bip::permissions(mode));
}

void ServerObjects::WithdrawReady() {
    bip::named_mutex::remove(names.ready.c_str());
    ready.reset();
}

}  // namespace Server
}  // namespace Tarv
