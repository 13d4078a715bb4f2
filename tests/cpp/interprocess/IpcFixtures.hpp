// Helpers of the interprocess suites: segments and channel names that are
// removed when the test ends, the fixtures built from them, and one-byte
// signals between the two sides of a fork (the children themselves are
// ForkedChild).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_condition.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/shared_ptr.hpp>

#include "interprocess/Channel.hpp"
#include "interprocess/Segment.hpp"
#include "protocol/Records.hpp"
#include "support/ForkedChild.hpp"
#include "support/ShmNames.hpp"

namespace Tarv {
namespace Testing {

using Interprocess::Segment;
using ResultChannel = Interprocess::Channel<Segment, Browser::ServerResult>;
using RequestChannel = Interprocess::Channel<Segment, Browser::Request>;

// Large enough for every record these suites build, small enough to be cheap.
constexpr std::size_t kTestSegmentSize = 256 * 1024;

// How long a parent waits for a child's signal before giving up.
constexpr int kSignalWaitMs = 5000;

inline void SleepMs(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

// A managed segment created for the test and removed when it ends.
class ScopedSegment {
public:
    ScopedSegment(std::string segmentName, std::size_t size)
        : name(std::move(segmentName)), segment(boost::interprocess::create_only, name.c_str(), size) {}
    ~ScopedSegment() { boost::interprocess::shared_memory_object::remove(name.c_str()); }
    ScopedSegment(const ScopedSegment&) = delete;
    ScopedSegment& operator=(const ScopedSegment&) = delete;

    Segment& operator*() { return segment; }
    Segment* operator->() { return &segment; }
    const std::string& Name() const { return name; }

private:
    std::string name;
    Segment segment;
};

// Removes the named mutex and named condition of channel `name` on both ends
// of the test, whatever the test left behind.
class ScopedChannelNames {
public:
    explicit ScopedChannelNames(const std::string& name)
        : mutex(name + "_Channel_Mutex"), condition(name + "_Channel_Condition") {
        Remove();
    }
    ~ScopedChannelNames() { Remove(); }
    ScopedChannelNames(const ScopedChannelNames&) = delete;
    ScopedChannelNames& operator=(const ScopedChannelNames&) = delete;

    const std::string mutex;
    const std::string condition;

private:
    void Remove() const {
        boost::interprocess::named_mutex::remove(mutex.c_str());
        boost::interprocess::named_condition::remove(condition.c_str());
    }
};

// A channel name of the test's own (the test's name, made unique for the
// run), with the channel's named mutex and condition and everything else in
// /dev/shm bearing the name removed when the test ends.
class ChannelNamesTest : public ::testing::Test {
protected:
    ChannelNamesTest()
        : name(UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name())),
          cleanup(name),
          names(name) {}

    const std::string name;
    ShmCleanup cleanup;
    ScopedChannelNames names;
};

// ...and a segment of that name for the channel and its records.
class ChannelTest : public ChannelNamesTest {
protected:
    explicit ChannelTest(std::size_t segmentSize = kTestSegmentSize) : segment(name, segmentSize) {}

    // Creates the channel of the test's name in its segment.
    template <class ChannelT = ResultChannel>
    boost::shared_ptr<ChannelT> CreateChannel() {
        return ChannelT::Create(*segment, name.c_str());
    }

    ScopedSegment segment;
};

// A pipe carrying one-byte signals between the two sides of a fork.
class SignalPipe {
public:
    SignalPipe() {
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    }
    ~SignalPipe() {
        close(fds[0]);
        close(fds[1]);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    void Send() const {
        const char byte = 'x';
        while (write(fds[1], &byte, 1) < 0) {
        }
    }
    // True when a signal arrived within `timeoutMs`.
    bool Await(int timeoutMs = kSignalWaitMs) const {
        pollfd entry{fds[0], POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) != 1) return false;
        char byte = 0;
        return read(fds[0], &byte, 1) == 1;
    }

private:
    int fds[2];
};

// An element that owns no record yet; its deleter frees records in `segment`.
template <class ChannelT>
typename ChannelT::Element NoRecord(Segment& segment) {
    return typename ChannelT::Element(nullptr, typename ChannelT::Element::deleter_type(segment.get_segment_manager()));
}

// A ServerResult built in `segment` and owned the way the channel owns it.
inline ResultChannel::Element MakeResult(Segment& segment, const std::string& url,
                                         const std::string& snapshot = std::string()) {
    ResultChannel::Element element(
        segment.construct<Browser::ServerResult>(boost::interprocess::anonymous_instance)(segment),
        ResultChannel::Element::deleter_type(segment.get_segment_manager()));
    element->url.assign(url.data(), url.size());
    element->snapshot.assign(snapshot.data(), snapshot.size());
    return element;
}

inline std::string UrlOf(const ResultChannel::Element& element) {
    return element ? std::string(element->url.data(), element->url.size()) : std::string("<empty>");
}

}  // namespace Testing
}  // namespace Tarv
