// Names of named objects: formatted into fixed buffers, too long ones
// rejected before anything is created.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/interprocess/exceptions.hpp>

#include "IpcFixtures.hpp"
#include "interprocess/NameFormat.hpp"
#include "protocol/Names.hpp"
#include "support/ShmNames.hpp"

namespace {

using namespace Tarv::Testing;
using Tarv::Browser::Request;
using Tarv::Browser::RequestOptions;
using Tarv::Interprocess::FormatName;
using Tarv::Interprocess::kNameBufferSize;
using Tarv::Interprocess::MakeChannelNames;
namespace bip = boost::interprocess;

// The longest channel name whose condition name ("<name>_Channel_Condition")
// still fits the buffer with its terminating NUL, and the same for a ticket
// and its option map ("<ticket>OptionMap").
constexpr std::size_t kLongestChannelName = kNameBufferSize - 1 - (sizeof("_Channel_Condition") - 1);
// sizeof counts the terminating NUL, so "OptionMap" adds 9 characters and 512 - 1 - 9 = 502; the
// channel limit above works the same way with 18 suffix characters, 512 - 1 - 18 = 493.
constexpr std::size_t kLongestTicket = kNameBufferSize - 1 - (sizeof("OptionMap") - 1);

// A name unique to the run, padded to exactly `length` characters.
std::string NameOfLength(const std::string& tag, std::size_t length) {
    // resize pads with 'x' up to `length`, or cuts the name down if it was already longer.
    std::string name = UniqueName(tag);
    name.resize(length, 'x');
    return name;
}

// Each test has a segment of its own to build in.
using Names = ChannelTest;

// When `text` is shorter than `prefix`, compare sees only the shorter substring, which cannot
// equal the prefix, so the result is false rather than an out-of-range access.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Pinning the derived limits to numbers means a change of kNameBufferSize fails here, where the
// cause is plain, rather than in the boundary tests below.
TEST_F(Names, LimitsFollowFromTheBufferSize) {
    EXPECT_EQ(kNameBufferSize, 512u);
    EXPECT_EQ(kLongestChannelName, 493u);
    EXPECT_EQ(kLongestTicket, 502u);
}

// 511 characters plus the NUL exactly fill the 512-byte buffer; 512 characters would need 513
// bytes. The message must begin with the operation name passed as the first argument.
TEST_F(Names, FormatNameAcceptsUpTo511BytesAndRejectsLongerNamingTheOperation) {
    EXPECT_EQ(FormatName("Op", "%s", std::string(511, 'n').c_str()), std::string(511, 'n'));
    try {
        FormatName("Op", "%s", std::string(512, 'n').c_str());
        ADD_FAILURE() << "a 512-byte name was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(StartsWith(e.what(), "Op: name too long")) << e.what();
    }
}

TEST_F(Names, FormatNameWithANumber) {
    EXPECT_EQ(FormatName("Op", "Tarv_Browser_%ld_Ready", 4242L), "Tarv_Browser_4242_Ready");
    EXPECT_EQ(FormatName("Op", "Tarv_Browser_%ld_Ready", -7L), "Tarv_Browser_-7_Ready");
    // 505 'f' plus the six digits of 123456 make 511 characters, which fit; the seven digits of
    // 1234567 make 512, one too many.
    const std::string longFormat = std::string(505, 'f') + "%ld";
    EXPECT_EQ(FormatName("Op", longFormat.c_str(), 123456L), std::string(505, 'f') + "123456");
    EXPECT_THROW(FormatName("Op", longFormat.c_str(), 1234567L), std::invalid_argument);
}

TEST_F(Names, ChannelNamesAppendTheirSuffixes) {
    // The suffixes are the same ones ScopedChannelNames removes, so a test's cleanup reaches the
    // objects a channel of that name creates.
    const auto names = MakeChannelNames("Op", "Tarv_4242_Ticket_17");
    EXPECT_EQ(names.mutex, "Tarv_4242_Ticket_17_Channel_Mutex");
    EXPECT_EQ(names.condition, "Tarv_4242_Ticket_17_Channel_Condition");
}

TEST_F(Names, EveryNameOfAServerAndOfItsTicketsStartsWithItsPrefix) {
    namespace Protocol = Tarv::Browser::Protocol;
    // The trailing underscore ends the number, which is what lets the checks at the end of this
    // test tell server 42 from server 4242.
    EXPECT_EQ(Protocol::ServerPrefix(4242), "Tarv_Browser_4242_");
    EXPECT_EQ(Protocol::TicketPrefix(4242), "Tarv_4242_Ticket_");
    const Protocol::ServerNames names = Protocol::ServerNames::For(4242);
    EXPECT_EQ(names.ready, "Tarv_Browser_4242_Ready");
    EXPECT_EQ(names.requestSegment, "Tarv_Browser_4242_Request");
    EXPECT_EQ(names.channelMutex, "Tarv_Browser_4242_Request_Channel_Mutex");
    EXPECT_EQ(names.channelCondition, "Tarv_Browser_4242_Request_Channel_Condition");
    for (const std::string& name : {names.ready, names.requestSegment, names.channelMutex, names.channelCondition})
        EXPECT_TRUE(StartsWith(name, Protocol::ServerPrefix(4242))) << name;
    EXPECT_EQ(Protocol::TicketName(4242, 4294967295u), "Tarv_4242_Ticket_4294967295");
    // Ticket 0 is formatted like any other number, as "0", not as an empty string.
    EXPECT_EQ(Protocol::TicketName(4242, 0), Protocol::TicketPrefix(4242) + "0");
    // Another server's prefix is no prefix of these: 42's names are not 4242's.
    EXPECT_FALSE(StartsWith(names.ready, Protocol::ServerPrefix(42)));
    EXPECT_FALSE(StartsWith(Protocol::TicketName(4242, 7), Protocol::TicketPrefix(42)));
}

// Each case hands a name one character over the limit to a channel operation on a fresh segment.
// It then checks the error's operation prefix, that the segment holds no named objects and has
// lost no free memory, and that /dev/shm has no entry with the name.
TEST_F(Names, ChannelOperationsRejectATooLongNameBeforeCreatingAnything) {
    struct Case {
        const char* operation;
        std::function<void(Segment&, const char*)> call;
    };
    const Case cases[] = {
        {"Channel::Create",
         [](Segment& s, const char* n) {
             ResultChannel::Create(s, n);
         }},
        {"Channel::Get",
         [](Segment& s, const char* n) {
             ResultChannel::Get(s, n);
         }},
        {"Channel::Destroy",
         [](Segment& s, const char* n) {
             ResultChannel::Destroy(s, n, &ResultChannel::DummyCallback, 100);
         }},
    };
    for (const Case& c : cases) {
        // A fresh segment for each case, so that each shows the segment untouched.
        const std::string segmentName = UniqueName("long-channel");
        ShmCleanup cleanup(segmentName);
        ScopedSegment caseSegment(segmentName, kTestSegmentSize);
        // kLongestChannelName + 1 is 494 characters, so the condition name would need 513 bytes.
        const std::string channelName = NameOfLength("long-channel-name", kLongestChannelName + 1);
        ShmCleanup channelCleanup(channelName);
        const std::size_t freeBefore = caseSegment->get_free_memory();
        try {
            c.call(*caseSegment, channelName.c_str());
            ADD_FAILURE() << c.operation << " accepted a name of " << channelName.size() << " characters";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(StartsWith(e.what(), std::string(c.operation) + ": name too long")) << e.what();
        }
        EXPECT_EQ(caseSegment->get_num_named_objects(), 0u) << c.operation;
        EXPECT_EQ(caseSegment->get_free_memory(), freeBefore) << c.operation;
        // A substring search matches any entry whose name contains these 64 characters, including
        // one made from a cut-down form of the name.
        EXPECT_TRUE(ShmEntriesContaining(channelName.substr(0, 64)).empty()) << c.operation;
    }
}

// Success and std::invalid_argument are both reported as failures; only a Boost.Interprocess error
// from the system counts as the expected outcome.
TEST_F(Names, ChannelNameThatFitsTheBufferIsHandedToTheSystem) {
    // 493 characters fit the buffer, so Create goes ahead as usual: it builds
    // the list, and the system's own refusal of so long a semaphore name
    // comes back as the Boost.Interprocess error, the list left behind.
    const std::string channelName = NameOfLength("fitting-channel-name", kLongestChannelName);
    ShmCleanup channelCleanup(channelName.substr(0, 64));
    try {
        ResultChannel::Create(*segment, channelName.c_str());
        ADD_FAILURE() << "the system accepted a " << channelName.size() << "-character semaphore name";
    } catch (const std::invalid_argument& e) {
        ADD_FAILURE() << "a name that fits was rejected: " << e.what();
    } catch (const bip::interprocess_exception&) {
    }
    // The list is still found by name afterwards, showing that Create got past the length check
    // and built it before the system refused the name.
    EXPECT_NE(segment->find<ResultChannel::List>(channelName.c_str()).first, nullptr);
}

// A ticket of 503 characters makes a 512-character option map name, with no byte left for the NUL.
// The constructor must throw before it builds anything, which the unchanged free memory and
// named-object count show.
TEST_F(Names, RequestRejectsATicketTooLongForItsOptionMapBeforeCreatingAnything) {
    const std::string ticket = NameOfLength("long-ticket", kLongestTicket + 1);
    RequestOptions options;
    options["delay"] = 1;
    const std::size_t freeBefore = segment->get_free_memory();
    try {
        segment->construct<Request>(bip::anonymous_instance)(*segment, "http://u/", ticket, options);
        ADD_FAILURE() << "a ticket of " << ticket.size() << " characters was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(StartsWith(e.what(), "Request: name too long")) << e.what();
    }
    EXPECT_EQ(segment->get_num_named_objects(), 0u);
    EXPECT_EQ(segment->get_free_memory(), freeBefore);
}

// 502 ticket characters plus the 9 of "OptionMap" give 511, the longest name the buffer holds.
TEST_F(Names, RequestAcceptsTheLongestTicketThatFits) {
    const std::string ticket = NameOfLength("fitting-ticket", kLongestTicket);
    Request* request =
        segment->construct<Request>(bip::anonymous_instance)(*segment, "http://u/", ticket, RequestOptions());
    const std::string mapName = ticket + "OptionMap";
    ASSERT_EQ(mapName.size(), kNameBufferSize - 1);
    // The option map is a named object in the segment, found by the ticket-derived name; it must
    // be the same object the request points to.
    EXPECT_EQ(segment->find<Request::OptionMap>(mapName.c_str()).first, request->options);
    segment->destroy_ptr(request);
}

}  // namespace
