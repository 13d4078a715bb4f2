/*
 * The shared worker board and a worker's view of its own slot. Create replaces any old object and
 * stores the magic value; Open checks the size and that value before anyone uses the board.
 * WorkerPresence writes one slot's heartbeat, state and held tickets with atomics only.
 * HeldTickets reads the tickets back, and TicketNumberOf turns a ticket name into the number
 * stored there.
 */
#include "core/WorkerTable.hpp"

#include <time.h>

#include <cstring>
#include <stdexcept>

#include "interprocess/NameFormat.hpp"
#include "protocol/Names.hpp"

namespace Tarv {
namespace Server {
namespace {

namespace bip = boost::interprocess;

constexpr std::uint32_t kBoardMagic = 0x57524b53;  // "SKRW"
constexpr const char* kBoardNameFormat = "Tarv_Browser_%ld_Workers";

}  // namespace

std::int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are scaled to nanoseconds in 64 bits, which overflows only after about 292 years of
    // uptime.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string WorkerBoardName(long supervisorPid) {
    return Interprocess::FormatName("browser-server", kBoardNameFormat, supervisorPid);
}

WorkerBoardMapping WorkerBoardMapping::Create(long supervisorPid, unsigned mode) {
    const std::string name = WorkerBoardName(supervisorPid);
    bip::shared_memory_object::remove(name.c_str());
    bip::shared_memory_object object(bip::create_only, name.c_str(), bip::read_write, bip::permissions(mode));
    // The object is exactly one WorkerBoard in size, the size Open insists on.
    object.truncate(static_cast<bip::offset_t>(sizeof(WorkerBoard)));
    WorkerBoardMapping mapping;
    mapping.region = bip::mapped_region(object, bip::read_write);
    // A fresh object is zeroed: every slot is free, every ticket place too.
    mapping.board = static_cast<WorkerBoard*>(mapping.region.get_address());
    mapping.board->magic.store(kBoardMagic);
    return mapping;
}

WorkerBoardMapping WorkerBoardMapping::Open(long supervisorPid) {
    const std::string name = WorkerBoardName(supervisorPid);
    bip::shared_memory_object object(bip::open_only, name.c_str(), bip::read_write);
    bip::offset_t size = 0;
    if (!object.get_size(size) || size != static_cast<bip::offset_t>(sizeof(WorkerBoard)))
        throw std::runtime_error("the worker board " + name + " has the wrong size");
    WorkerBoardMapping mapping;
    mapping.region = bip::mapped_region(object, bip::read_write);
    mapping.board = static_cast<WorkerBoard*>(mapping.region.get_address());
    if (mapping.board->magic.load() != kBoardMagic)
        throw std::runtime_error("the worker board " + name + " is not one");
    return mapping;
}

WorkerPresence::WorkerPresence(WorkerBoard& board, std::size_t place, pid_t pid) : slot(board.slots[place]) {
    // The heartbeat is written before the pid, so a slot that shows a pid already has a current
    // beat.
    Beat();
    slot.pid.store(pid);
}

std::optional<std::size_t> WorkerPresence::Hold(std::uint32_t ticketNumber) {
    // 0 marks a free place, so ticket 0 is stored as 1.
    const std::uint64_t value = static_cast<std::uint64_t>(ticketNumber) + 1;
    for (std::size_t tried = 0; tried < kHeldTicketSlots; ++tried) {
        const std::size_t place = (hint + tried) % kHeldTicketSlots;
        std::uint64_t empty = 0;
        // The relaxed load skips busy places cheaply; the compare-exchange from 0 still decides
        // any race, so one place never gets two tickets.
        if (slot.tickets[place].load(std::memory_order_relaxed) == 0 &&
            slot.tickets[place].compare_exchange_strong(empty, value)) {
            // The next search starts after this place; hint may reach 65536, which the modulo
            // above wraps to 0.
            hint = place + 1;
            return place;
        }
    }
    return std::nullopt;
}

void WorkerPresence::Release(std::size_t place) {
    slot.tickets[place].store(0);
}

std::vector<std::uint32_t> HeldTickets(const WorkerSlot& slot) {
    std::vector<std::uint32_t> held;
    for (const auto& ticket : slot.tickets) {
        const std::uint64_t value = ticket.load();
        if (value) held.push_back(static_cast<std::uint32_t>(value - 1));
    }
    return held;
}

std::optional<std::uint32_t> TicketNumberOf(const std::string& ticket, long serverPid) {
    const std::string prefix = "Tarv_" + std::to_string(serverPid) + "_Ticket_";
    // More than 10 digits cannot fit 32 bits, and this bound keeps number far from overflowing in
    // the loop.
    if (ticket.compare(0, prefix.size(), prefix) != 0 || ticket.size() == prefix.size() ||
        ticket.size() > prefix.size() + 10)
        return std::nullopt;
    std::uint64_t number = 0;
    for (std::size_t i = prefix.size(); i < ticket.size(); ++i) {
        if (ticket[i] < '0' || ticket[i] > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(ticket[i] - '0');
    }
    // A name that TicketName would not write for this number is rejected.
    if (number > 0xffffffffULL ||
        Browser::Protocol::TicketName(serverPid, static_cast<std::uint32_t>(number)) != ticket)
        return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

}  // namespace Server
}  // namespace Tarv
