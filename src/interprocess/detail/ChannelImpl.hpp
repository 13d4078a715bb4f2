// Implementation of Channel; included by Channel.hpp only.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/move/utility_core.hpp>
#include <boost/optional.hpp>

#include "interprocess/ChannelProtocol.hpp"
#include "interprocess/Deadline.hpp"
#include "interprocess/NameFormat.hpp"

namespace Tarv {
namespace Interprocess {

// Opens, or creates, the mutex and condition in the Boost mode passed in (open_only for Get) and
// binds them to a list found in the segment.
template <class Segment, class Record>
template <class Mode>
Channel<Segment, Record>::Channel(List* l, Mode mode, const char* mutexName, const char* conditionName)
    : list(l), mutex(mode, mutexName), condition(mode, conditionName) {}

// The create_only mode makes Boost throw if either named object already exists. Create therefore
// removes leftover names before calling this.
template <class Segment, class Record>
Channel<Segment, Record>::Channel(List* l, const char* mutexName, const char* conditionName,
                                  const boost::interprocess::permissions& permissions)
    : list(l),
      mutex(boost::interprocess::create_only, mutexName, permissions),
      condition(boost::interprocess::create_only, conditionName, permissions) {}

template <class Segment, class Record>
boost::shared_ptr<Channel<Segment, Record>> Channel<Segment, Record>::Get(Segment& segment, const char* name) {
    // The names are formatted before the segment is searched, so a name too long fails first.
    const ChannelNames names = MakeChannelNames("Channel::Get", name);
    List* found = segment.template find<List>(name).first;
    // find gives a null pointer when the segment holds no list of this name.
    if (!found) throw std::runtime_error(std::string("Unable to find ") + name);
    return boost::shared_ptr<Channel>(
        new Channel(found, boost::interprocess::open_only, names.mutex.c_str(), names.condition.c_str()));
}

template <class Segment, class Record>
boost::shared_ptr<Channel<Segment, Record>> Channel<Segment, Record>::Create(
    Segment& segment, const char* name, const boost::interprocess::permissions& permissions) {
    const ChannelNames names = MakeChannelNames("Channel::Create", name);
    // This clears names left behind by an earlier channel of the same name, whose mutex and
    // condition would otherwise make the create_only opens below fail.
    RemoveChannelNames("Channel::Create", name);
    // Boost throws if the segment already holds an object of this name; the list allocates from
    // the segment through its manager.
    List* made = segment.template construct<List>(name)(segment.get_segment_manager());
    return boost::shared_ptr<Channel>(new Channel(made, names.mutex.c_str(), names.condition.c_str(), permissions));
}

template <class Segment, class Record>
void Channel<Segment, Record>::Destroy(Segment& segment, const char* name, Callback callback, std::int32_t timeout) {
    MakeChannelNames("Channel::Destroy", name);  // a name too long fails here, before anything is opened
    // Get throws std::runtime_error when no list of this name is in the segment, so nothing is
    // dismantled then.
    const boost::shared_ptr<Channel> channel = Get(segment, name);
    Dismantle(*channel, name, callback, timeout);
}

template <class Segment, class Record>
void Channel<Segment, Record>::Take(Element& out, std::int32_t timeout) {
    // One deadline covers both the lock and the waiting, so `timeout` bounds the whole call
    // instead of each step.
    const boost::posix_time::ptime deadline = DeadlineAfter(timeout);
    boost::interprocess::scoped_lock<boost::interprocess::named_mutex> lock(mutex, deadline);
    // `out` is left untouched when the lock is not obtained in time.
    if (!lock.owns()) throw TimeOutException();
    for (;;) {
        if (!list->empty()) {
            // Ownership of the oldest record moves into `out`; the moved-from front is then
            // popped.
            out = boost::move(list->front());
            list->pop_front();
            return;
        }
        // The loop rechecks the list after every wake, because a wake need not mean a record is
        // there; only a passed deadline ends it with TimeOutException.
        if (!condition.timed_wait(lock, deadline)) throw TimeOutException();
    }
}

}  // namespace Interprocess
}  // namespace Tarv
