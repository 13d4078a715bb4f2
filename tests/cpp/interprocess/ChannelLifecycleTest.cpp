// Creating, opening and tearing down channels, also after a crashed holder.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include "IpcFixtures.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "support/NamedObjects.hpp"
#include "support/ShmNames.hpp"

namespace {

using namespace Tarv::Testing;
using Tarv::Interprocess::Append;
namespace bip = boost::interprocess;

// The short timeout is for the Destroy that must give up on a mutex held by another process; the
// long one bounds every wait that is expected to succeed.
constexpr std::int32_t kShortTimeoutMs = 100;
constexpr std::int32_t kLongTimeoutMs = 5000;

using ChannelCreate = ChannelNamesTest;
using ChannelGet = ChannelTest;
using ChannelDestroy = ChannelTest;

// Counts the calls of a Destroy callback and what it was shown.
struct CallbackProbe {
    int calls = 0;
    // The address of the list the callback was handed, so a test can check it is the list in the
    // segment itself and not a copy.
    const ResultChannel::List* seen = nullptr;
    std::size_t seenSize = 0;

    // The returned callback captures this, so the probe must stay alive until Destroy has
    // returned.
    ResultChannel::Callback Callback() {
        return [this](ResultChannel::List& list) {
            ++calls;
            seen = &list;
            seenSize = list.size();
        };
    }
};

// The leftover named mutex refuses try_lock, yet Create on a new segment of the same name must
// hand back a mutex that can be taken, and the channel must still carry records.
TEST_F(ChannelCreate, AfterACrashedHolderYieldsAFreshUnlockedMutex) {
    // The crashed process: creates its segment and channel, locks the mutex
    // and dies without unlocking or tearing anything down.
    ForkedChild crashed([&] {
        Segment own(bip::create_only, name.c_str(), kTestSegmentSize);
        auto channel = ResultChannel::Create(own, name.c_str());
        channel->mutex.lock();
        // _exit skips destructors and exit handlers, so the lock, mutex and segment stay behind as
        // after a crash; the return below is never reached and only gives the lambda its int
        // result.
        _exit(kChildOk);
        return int{kChildWrongData};
    });
    ASSERT_EQ(crashed.Wait(), kChildOk);
    {
        // Scoped so this handle to the leftover mutex is closed before the new channel is created.
        bip::named_mutex leftover(bip::open_only, names.mutex.c_str());
        ASSERT_FALSE(leftover.try_lock()) << "the crashed holder's lock should still be in place";
    }
    ASSERT_TRUE(NamedConditionExists(names.condition));

    // The next life of the ticket: a new segment of the same name.
    bip::shared_memory_object::remove(name.c_str());
    ScopedSegment segment(name, kTestSegmentSize);
    auto channel = ResultChannel::Create(*segment, name.c_str());
    ASSERT_TRUE(channel->mutex.try_lock());
    channel->mutex.unlock();

    // The fresh objects work as a channel: append, notify, take.
    ResultChannel::Element record = MakeResult(*segment, "after-crash");
    // A round trip through the new objects: Append notifies, Take gets the record back.
    Append(*channel, record, kLongTimeoutMs);
    ResultChannel::Element out = NoRecord<ResultChannel>(*segment);
    channel->Take(out, kLongTimeoutMs);
    EXPECT_EQ(UrlOf(out), "after-crash");
}

// Create must refuse a name already taken in the segment, whether by a plain object or by an
// earlier channel, and add no named object of its own while failing.
TEST_F(ChannelCreate, FailsWithTheBoostErrorWhenTheSegmentAlreadyHoldsTheName) {
    struct Case {
        const char* what;
        std::function<void(Segment&, const std::string&)> occupy;
    };
    const Case cases[] = {
        {"an int",
         [](Segment& s, const std::string& n) {
             s.construct<int>(n.c_str())(7);
         }},
        {"a channel",
         [](Segment& s, const std::string& n) {
             ResultChannel::Create(s, n.c_str());
         }},
    };
    for (const Case& c : cases) {
        // A name and segment of each case's own: the first case leaves its name taken.
        const std::string caseName = UniqueName("taken");
        ShmCleanup cleanup(caseName);
        ScopedChannelNames caseNames(caseName);
        ScopedSegment segment(caseName, kTestSegmentSize);
        c.occupy(*segment, caseName);
        // Counted before Create, so any named object left behind by a failed Create shows up in
        // the check below.
        const std::size_t objects = segment->get_num_named_objects();
        try {
            ResultChannel::Create(*segment, caseName.c_str());
            ADD_FAILURE() << c.what << ": Create succeeded on a taken name";
        } catch (const bip::interprocess_exception& e) {
            EXPECT_EQ(e.get_error_code(), bip::already_exists_error) << c.what;
        }
        EXPECT_EQ(segment->get_num_named_objects(), objects) << c.what;
    }
}

TEST_F(ChannelGet, WithoutTheListFailsWithUnableToFindEvenWhenMutexAndConditionExist) {
    // The mutex and condition exist under the channel's names, so only the list is missing, and
    // the error must name the channel.
    bip::named_mutex mutex(bip::create_only, names.mutex.c_str());
    bip::named_condition condition(bip::create_only, names.condition.c_str());

    try {
        ResultChannel::Get(*segment, name.c_str());
        ADD_FAILURE() << "Get found a channel without its list";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to find " + name);
    }
}

TEST_F(ChannelGet, OpensTheSameQueueAsItsCreator) {
    auto created = CreateChannel();
    auto opened = ResultChannel::Get(*segment, name.c_str());
    // Two distinct channel objects that must point at one list, so a record appended through one
    // is taken through the other.
    ASSERT_NE(created, opened);
    EXPECT_EQ(created->list, opened->list);

    ResultChannel::Element record = MakeResult(*segment, "shared");
    Append(*opened, record, kLongTimeoutMs);
    ResultChannel::Element out = NoRecord<ResultChannel>(*segment);
    created->Take(out, kLongTimeoutMs);
    EXPECT_EQ(UrlOf(out), "shared");
}

TEST_F(ChannelDestroy, WithAnEmptyQueueSkipsTheCallbackAndRemovesTheNames) {
    CreateChannel();

    CallbackProbe probe;
    // An empty queue never reaches the callback, yet the mutex and condition names still go.
    ResultChannel::Destroy(*segment, name.c_str(), probe.Callback(), kLongTimeoutMs);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_FALSE(NamedMutexExists(names.mutex));
    EXPECT_FALSE(NamedConditionExists(names.condition));
    // The list itself stays in the segment.
    EXPECT_NE(segment->find<ResultChannel::List>(name.c_str()).first, nullptr);
}

TEST_F(ChannelDestroy, WithOneRecordCallsTheCallbackOnceWithTheList) {
    auto channel = CreateChannel();
    ResultChannel::Element record = MakeResult(*segment, "left");
    Append(*channel, record, kLongTimeoutMs);

    CallbackProbe probe;
    ResultChannel::Destroy(*segment, name.c_str(), probe.Callback(), kLongTimeoutMs);
    EXPECT_EQ(probe.calls, 1);
    // The callback saw the very list found in the segment, holding the one record left.
    EXPECT_EQ(probe.seen, segment->find<ResultChannel::List>(name.c_str()).first);
    EXPECT_EQ(probe.seenSize, 1u);
    EXPECT_FALSE(NamedMutexExists(names.mutex));
    EXPECT_FALSE(NamedConditionExists(names.condition));
}

TEST_F(ChannelDestroy, DropsTheCallbacksErrorAndStillRemovesTheNames) {
    auto channel = CreateChannel();
    ResultChannel::Element record = MakeResult(*segment, "left");
    Append(*channel, record, kLongTimeoutMs);

    int calls = 0;
    // Destroy must absorb the callback's error and still remove both names.
    ResultChannel::Callback throwing = [&calls](ResultChannel::List&) {
        ++calls;
        throw std::runtime_error("callback failed");
    };
    EXPECT_NO_THROW(ResultChannel::Destroy(*segment, name.c_str(), throwing, kLongTimeoutMs));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(NamedMutexExists(names.mutex));
    EXPECT_FALSE(NamedConditionExists(names.condition));
}

TEST_F(ChannelDestroy, WithTheMutexHeldElsewhereSkipsTheCallbackWakesWaitersAndRemovesTheNames) {
    const std::string gateName = name + "_WaiterGate";  // removed with the test's name
    auto channel = CreateChannel();
    ResultChannel::Element record = MakeResult(*segment, "left");
    Append(*channel, record, kLongTimeoutMs);
    // Created before the waiter is forked, so the child can open it with open_only.
    bip::named_mutex gate(bip::create_only, gateName.c_str());

    SignalPipe locked;
    SignalPipe release;
    SignalPipe waiting;

    // One process keeps the channel's mutex for longer than Destroy waits.
    ForkedChild holder([&] {
        bip::named_mutex mutex(bip::open_only, names.mutex.c_str());
        bip::scoped_lock<bip::named_mutex> lock(mutex);
        locked.Send();
        release.Await();
        return int{kChildOk};
    });
    // Another waits on the channel's condition. It waits under a mutex of its
    // own (the channel's is taken); the parent takes that mutex once the
    // waiter is inside the wait, so the notification cannot come too early.
    ForkedChild waiter([&] {
        bip::named_mutex own(bip::open_only, gateName.c_str());
        bip::named_condition condition(bip::open_only, names.condition.c_str());
        bip::scoped_lock<bip::named_mutex> lock(own);
        waiting.Send();
        const boost::posix_time::ptime limit =
            boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(kLongTimeoutMs);
        // kChildNotWoken means the long limit passed without a notification reaching the
        // condition.
        return condition.timed_wait(lock, limit) ? int{kChildOk} : int{kChildNotWoken};
    });
    ASSERT_TRUE(locked.Await());
    ASSERT_TRUE(waiting.Await());
    { bip::scoped_lock<bip::named_mutex> inside(gate); }

    CallbackProbe probe;
    // With the mutex held elsewhere, Destroy must give up after the short timeout, skip the
    // callback, wake the waiter and still remove the names.
    ResultChannel::Destroy(*segment, name.c_str(), probe.Callback(), kShortTimeoutMs);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(waiter.Wait(), kChildOk);
    EXPECT_FALSE(NamedMutexExists(names.mutex));
    EXPECT_FALSE(NamedConditionExists(names.condition));

    // Only now may the holder unlock and exit, after Destroy has finished without the mutex.
    release.Send();
    EXPECT_EQ(holder.Wait(), kChildOk);
}

TEST_F(ChannelDestroy, GetAfterDestroyFindsTheListButFailsOnTheMissingMutex) {
    CreateChannel();
    // Destroy leaves the list in the segment but removes the mutex and condition names.
    ResultChannel::Destroy(*segment, name.c_str(), &ResultChannel::DummyCallback, kLongTimeoutMs);

    ASSERT_NE(segment->find<ResultChannel::List>(name.c_str()).first, nullptr);
    // Get finds the list this time, so it fails with the interprocess error from opening the
    // missing mutex rather than the runtime error for a missing list.
    EXPECT_THROW(ResultChannel::Get(*segment, name.c_str()), bip::interprocess_exception);
    // A second Destroy cannot open the mutex either.
    EXPECT_THROW(ResultChannel::Destroy(*segment, name.c_str(), &ResultChannel::DummyCallback, kLongTimeoutMs),
                 bip::interprocess_exception);
}

}  // namespace
