/*
 * A test client that speaks the server's shared-memory protocol directly. RequestQueue opens the
 * request segment the server already created, found by the server's pid, and appends Request
 * records to its channel. TicketBox creates its own ticket segment and result channel, takes one
 * ServerResult, copies its fields and decodes any response details stored beside it. RoundTrip
 * queues a request naming a fresh ticket and only then opens that ticket. ClientDiesHolding forks
 * a child that opens the server's shared objects and exits while it holds one of their locks,
 * leaving that lock taken.
 */
#include "server/RawClient.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include <boost/interprocess/detail/managed_open_or_create_impl.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/named_condition.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/move/utility_core.hpp>

#include "interprocess/ChannelProtocol.hpp"
#include "interprocess/Deadline.hpp"
#include "interprocess/NameFormat.hpp"
#include "protocol/Limits.hpp"
#include "protocol/Names.hpp"
#include "support/ForkedChild.hpp"

namespace Tarv {
namespace Testing {
namespace {

namespace bip = boost::interprocess;
// Bound in milliseconds on taking the request channel lock in Push and PushAll, and on tearing
// down a ticket channel.
constexpr std::int32_t kLockMs = 5000;

// Copies by explicit size so embedded NUL bytes survive, keeping every byte of each field.
std::string Bytes(const Browser::ShmString& text) {
    return std::string(text.data(), text.size());
}

// Ticket numbers unique to this test process: its id in the high bits, a
// counter in the low ones.
long NextTicketNumber() {
    static std::atomic<std::uint32_t> counter{0};
    // For pid 1234 the base is 1234 << 12 = 5054464, and counter value 5 gives 5054469. The atomic
    // counter gives concurrent callers distinct low bits, and the low 12 bits wrap every 4096
    // calls.
    const std::uint32_t number = (static_cast<std::uint32_t>(::getpid()) << 12) + (counter++ & 0xfffu);
    return static_cast<long>(number);
}

// The record is built in the segment, which is passed along so its fields and option map are
// allocated there too. Its Element's deleter is bound to the segment manager, so the record is
// freed inside the segment rather than on the heap.
RequestChannel::Element BuildRequest(Interprocess::Segment& segment, const std::string& url, const std::string& ticket,
                                     const Browser::RequestOptions& options) {
    return RequestChannel::Element(
        segment.construct<Browser::Request>(bip::anonymous_instance)(segment, url, ticket, options),
        RequestChannel::Element::deleter_type(segment.get_segment_manager()));
}

}  // namespace

// open_only means the server must already have created the segment. The same name is formatted
// again to look up the channel stored in it.
RequestQueue::RequestQueue(long serverPid)
    : segment(bip::open_only,
              Interprocess::FormatName("test", Browser::Protocol::kRequestSegmentFormat, serverPid).c_str()) {
    const std::string name = Interprocess::FormatName("test", Browser::Protocol::kRequestSegmentFormat, serverPid);
    channel = RequestChannel::Get(segment, name.c_str());
}

void RequestQueue::Push(const std::string& url, const std::string& ticket, const Browser::RequestOptions& options) {
    RequestChannel::Element record = BuildRequest(segment, url, ticket, options);
    Interprocess::Append(*channel, record, kLockMs, Interprocess::Wake::One);
}

// Every record is built before the lock is taken, so the lock covers only the list pushes. If the
// lock is not taken within kLockMs, TimeOutException is thrown and the records still in the vector
// are destroyed. Each request gets default options, and the one notify comes after the lock is
// released.
void RequestQueue::PushAll(const std::vector<std::pair<std::string, std::string>>& urlsAndTickets) {
    std::vector<RequestChannel::Element> records;
    for (const auto& request : urlsAndTickets)
        records.push_back(BuildRequest(segment, request.first, request.second, Browser::RequestOptions()));
    {
        bip::scoped_lock<bip::named_mutex> lock(channel->mutex, Interprocess::DeadlineAfter(kLockMs));
        if (!lock.owns()) throw Interprocess::TimeOutException();
        for (RequestChannel::Element& record : records) channel->list->push_back(boost::move(record));
    }
    channel->condition.notify_one();
}

bool RequestQueue::HasOptionMap(const std::string& ticket) {
    const std::string name = Interprocess::FormatName("test", Browser::Protocol::kOptionMapNameFormat, ticket.c_str());
    // Each option map is a named object whose name comes from the ticket; find gives a null
    // pointer once it has been removed.
    return segment.find<Browser::Request::OptionMap>(name.c_str()).first != nullptr;
}

bool RequestQueue::WaitTaken(const std::string& ticket, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 2 ms. The deadline is checked only while the map still exists, so a map already
    // gone returns true at once.
    while (HasOptionMap(ticket)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {
std::string TicketName(long serverPid) {
    char name[Interprocess::kNameBufferSize] = {};
    // snprintf truncates to kNameBufferSize; the name combines the server pid with this process's
    // ticket number.
    std::snprintf(name, sizeof name, Browser::Protocol::kTicketFormat, serverPid, NextTicketNumber());
    return name;
}
}  // namespace

TicketBox::TicketBox(long serverPid) : name(TicketName(serverPid)) {}

void TicketBox::Open() {
    // Any leftover object of the same name is removed first, because create_only fails if the name
    // already exists.
    bip::shared_memory_object::remove(name.c_str());
    segment =
        std::make_unique<Interprocess::Segment>(bip::create_only, name.c_str(), Browser::Protocol::kTicketSegmentSize);
    channel = ResultChannel::Create(*segment, name.c_str());
}

boost::optional<Answer> TicketBox::Take(std::chrono::milliseconds limit) {
    // Starts empty, with a deleter bound to this segment, and is filled by the channel's Take. A
    // timeout is reported as none rather than as an exception.
    ResultChannel::Element taken(nullptr, ResultChannel::Element::deleter_type(segment->get_segment_manager()));
    try {
        channel->Take(taken, static_cast<std::int32_t>(limit.count()));
    } catch (const Interprocess::TimeOutException&) {
        return boost::none;
    }
    Answer answer;
    answer.url = Bytes(taken->url);
    answer.lastModified = Bytes(taken->lastModified);
    answer.src = Bytes(taken->src);
    answer.snapshot = Bytes(taken->snapshot);
    answer.dead = Browser::IsDeadResult(*taken);
    const std::string detailsName = Browser::Protocol::DetailsName("test", name.c_str());
    // The details are a named char block in the ticket segment. When it is missing, details stay
    // default; when present but undecodable, Take throws.
    const std::pair<char*, Interprocess::Segment::size_type> block = segment->find<char>(detailsName.c_str());
    std::string why;
    if (block.first && !Browser::Details::Decode(block.first, block.second, answer.details, why))
        throw std::runtime_error("unreadable response details: " + why);
    return answer;
}

TicketBox::~TicketBox() {
    if (segment) {
        // The channel reference is dropped before Destroy. If Destroy throws, its named mutex and
        // condition are removed directly by their derived names so they are not left behind.
        channel.reset();
        try {
            ResultChannel::Destroy(*segment, name.c_str(), &ResultChannel::DummyCallback, kLockMs);
        } catch (...) {
            const Interprocess::ChannelNames names = Interprocess::MakeChannelNames("test", name.c_str());
            bip::named_mutex::remove(names.mutex.c_str());
            bip::named_condition::remove(names.condition.c_str());
        }
        segment.reset();
    }
    // Runs even if Open was never called, and removes any object carrying this name.
    bip::shared_memory_object::remove(name.c_str());
}

boost::optional<Answer> RoundTrip(long serverPid, const std::string& url, const Browser::RequestOptions& options,
                                  std::chrono::milliseconds limit) {
    RequestQueue queue(serverPid);
    TicketBox ticket(serverPid);
    queue.Push(url, ticket.Name(), options);
    ticket.Open();
    return ticket.Take(limit);
}

// A value outside the four enumerators falls past the switch and gives "?".
const char* Describe(SharedLock lock) {
    switch (lock) {
        case SharedLock::ChannelMutex:
            return "the request channel's mutex";
        case SharedLock::ConditionInside:
            return "the lock inside the request channel's condition";
        case SharedLock::SegmentAllocator:
            return "the request segment's allocator";
        case SharedLock::SegmentIndex:
            return "the request segment's index of named objects";
    }
    return "?";
}

// The channel's mutex and condition names are the segment name plus "_Channel" and then "_Mutex"
// or "_Condition". The parent only waits: any child status other than kChildOk, including a failed
// lock, throws a runtime_error naming the lock.
void ClientDiesHolding(long pid, SharedLock which) {
    const std::string segmentName = Browser::Protocol::RequestSegmentName(pid);
    const std::string channel = segmentName + "_Channel";
    ForkedChild client([&] {
        if (which == SharedLock::ChannelMutex) {
            bip::named_mutex mutex(bip::open_only, (channel + "_Mutex").c_str());
            mutex.lock();
        } else if (which == SharedLock::ConditionInside) {
            // The condition's own lock sits at the start of the object's
            // user area.
            bip::shared_memory_object condition(bip::open_only, (channel + "_Condition").c_str(), bip::read_write);
            bip::mapped_region region(condition, bip::read_write);
            using Layout = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
            auto* inside = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(region.get_address()) +
                                                              Layout::ManagedOpenOrCreateUserOffset);
            if (pthread_mutex_lock(inside) != 0) return int{kChildWrongData};
        } else if (which == SharedLock::SegmentAllocator) {
            // The allocator's lock is the first thing in the segment manager
            // (the memory algorithm's header derives from its mutex).
            Interprocess::Segment segment(bip::open_only, segmentName.c_str());
            // This casts the segment manager's address to the allocator's mutex, which works only
            // because that mutex comes first, as the comment above says.
            auto* allocator = reinterpret_cast<pthread_mutex_t*>(segment.get_segment_manager());
            if (pthread_mutex_lock(allocator) != 0) return int{kChildWrongData};
        } else {
            // The index's lock is held while a function runs "atomically";
            // this one ends the process inside it.
            Interprocess::Segment segment(bip::open_only, segmentName.c_str());
            auto endInside = [] {
                ::_exit(kChildOk);
            };
            // _exit skips destructors and unwinding, so neither the Segment nor atomic_func gets
            // to release the index lock.
            segment.atomic_func(endInside);
        }
        return int{kChildOk};  // ends still holding it
    });
    if (client.Wait() != kChildOk) throw std::runtime_error(std::string("could not hold ") + Describe(which));
}

}  // namespace Testing
}  // namespace Tarv
