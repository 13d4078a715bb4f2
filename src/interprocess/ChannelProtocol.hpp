// The steps of the channel protocol that client, server, benchmarks and tests
// share, each written once: building a record owned through the channel's
// element type, appending it (a step on the channel's fields), taking the
// oldest record unless a stop is asked for, and removing a channel's names.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/segment_manager.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/move/utility_core.hpp>

#include "interprocess/ChannelTimeOut.hpp"
#include "interprocess/Deadline.hpp"
#include "interprocess/NameFormat.hpp"

namespace Tarv {
namespace Interprocess {

enum class Wake { One, All };

// Builds a record as an anonymous object in `segment` and returns it owned
// through the channel's element type: releasing the element destroys the
// record and frees it in that segment. Throws what the construction throws
// (boost::interprocess::bad_alloc when the segment has no room); nothing is
// left in the segment then.
template <class ChannelT, class SegmentT, class... Args>
typename ChannelT::Element MakeElement(SegmentT& segment, Args&&... args) {
    using Element = typename ChannelT::Element;
    using Record = typename Element::element_type;
    return Element(
        segment.template construct<Record>(boost::interprocess::anonymous_instance)(std::forward<Args>(args)...),
        typename Element::deleter_type(segment.get_segment_manager()));
}

// An empty element bound to `segment`, for a take to fill.
template <class ChannelT, class SegmentT>
typename ChannelT::Element EmptyElement(SegmentT& segment) {
    using Element = typename ChannelT::Element;
    return Element(nullptr, typename Element::deleter_type(segment.get_segment_manager()));
}

// The writer's side: lock with a deadline, append at the back (ownership moves
// into the list), unlock, then notify. Throws TimeOutException (the element
// stays with the caller) when the channel's mutex is not obtained within
// `timeoutMs` (0 means kMaxTimeoutMs).
template <class ChannelT>
void Append(ChannelT& channel, typename ChannelT::Element& element, std::int32_t timeoutMs, Wake wake = Wake::One) {
    {
        boost::interprocess::scoped_lock<boost::interprocess::named_mutex> lock(channel.mutex,
                                                                                DeadlineAfter(timeoutMs));
        if (!lock.owns()) throw TimeOutException();
        channel.list->push_back(boost::move(element));
    }
    // The element is in the list: a wake-up whose lock stays held (its holder
    // died) is not a failed append, and the reader finds the element at its
    // next poll.
    try {
        if (wake == Wake::One)
            channel.condition.notify_one();
        else
            channel.condition.notify_all();
    } catch (const boost::interprocess::interprocess_exception& error) {
        if (!IsLockTimeOut(error)) throw;
    }
}

// What one slice of a serving reader came to.
enum class Took {
    Record,   // the oldest record is in `out`
    Nothing,  // the lock was had, but no record came within the slice (or a stop is asked for)
    Busy,     // the lock was not had within the slice
};

// One slice of a reader that serves until it is told to stop: waits up to
// `pollMs` for the lock and for a record, and moves the oldest record into
// `out`. Takes nothing when `stop` is set or the slice ends first; the caller
// calls again. Writers wake one waiter per record, so a reader that leaves
// records behind wakes another.
template <class ChannelT>
Took TakeUnlessStopped(ChannelT& channel, typename ChannelT::Element& out, std::int32_t pollMs,
                       const std::atomic<bool>& stop) {
    const boost::posix_time::ptime deadline = DeadlineAfter(pollMs);
    boost::interprocess::scoped_lock<boost::interprocess::named_mutex> lock(channel.mutex, deadline);
    if (!lock.owns()) return Took::Busy;
    while (channel.list->empty()) {
        if (stop) return Took::Nothing;
        if (!channel.condition.timed_wait(lock, deadline) && channel.list->empty()) return Took::Nothing;
    }
    if (stop) return Took::Nothing;
    out = boost::move(channel.list->front());
    channel.list->pop_front();
    const bool more = !channel.list->empty();
    lock.unlock();
    if (more) channel.condition.notify_one();
    return Took::Record;
}

// The tear-down of a channel through a handle already held: wakes every
// waiter, lets `callback` see the records still queued (only when the lock
// was obtained within `timeoutMs`; its errors are contained), and removes the
// names of the mutex and condition. The list stays in the segment.
template <class ChannelT, class Callback>
void Dismantle(ChannelT& channel, const char* name, Callback callback, std::int32_t timeoutMs) {
    {
        const bool locked = channel.mutex.timed_lock(DeadlineAfter(timeoutMs));
        if (locked && callback && !channel.list->empty()) {
            try {
                callback(*channel.list);
            } catch (...) {
                // A callback's error does not stop the tear-down.
            }
        }
        try {
            channel.condition.notify_all();
        } catch (...) {
            if (locked) channel.mutex.unlock();
            throw;
        }
        if (locked) channel.mutex.unlock();
    }
    RemoveChannelNames("Dismantle", name);
}

}  // namespace Interprocess
}  // namespace Tarv
