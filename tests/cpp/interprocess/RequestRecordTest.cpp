// The request record: its strings and the option map it builds beside it.
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <boost/any.hpp>
#include <boost/functional/hash.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "IpcFixtures.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "support/ShmNames.hpp"

namespace {

using namespace Tarv::Testing;
using Tarv::Browser::Request;
using Tarv::Browser::RequestOptions;
using Tarv::Interprocess::Append;
using Tarv::Interprocess::String;
namespace bip = boost::interprocess;

using OptionMap = Request::OptionMap;
using TextMap = std::map<std::string, std::string>;

// Wait in milliseconds given to Append and Take in the tests where a record crosses to or from a
// forked process.
constexpr std::int32_t kLongTimeoutMs = 5000;

// A request built in place in `segment`, owned the way the channel owns it.
RequestChannel::Element BuildRequest(Segment& segment, const std::string& url, const std::string& ticket,
                                     const RequestOptions& options) {
    // The Request is built anonymously in the segment, and the Element owns it with a deleter
    // bound to the segment's manager, so the request is freed when the Element goes out of scope.
    // The option map the Request builds is a separate named object, found by name through FindMap.
    return RequestChannel::Element(segment.construct<Request>(bip::anonymous_instance)(segment, url, ticket, options),
                                   RequestChannel::Element::deleter_type(segment.get_segment_manager()));
}

// The map's name is the ticket followed by "OptionMap": the ticket "T_Ticket" gives
// "T_TicketOptionMap".
std::string MapName(const std::string& ticket) {
    return ticket + "OptionMap";
}

// The name is passed as a C string, so it ends at the ticket's first NUL byte. A null result means
// no object of that name and type is in the segment.
const OptionMap* FindMap(Segment& segment, const std::string& ticket) {
    return segment.find<OptionMap>(MapName(ticket).c_str()).first;
}

// Keys and values are copied with data() and size(), so NUL bytes inside them survive. Because the
// result is an ordered std::map, two maps compare equal whatever the bucket order of the unordered
// OptionMap.
TextMap AsText(const OptionMap& map) {
    TextMap text;
    for (const auto& entry : map)
        text.emplace(std::string(entry.first.data(), entry.first.size()),
                     std::string(entry.second.data(), entry.second.size()));
    return text;
}

// Every test builds in a segment and channel of its own, for a ticket named
// after them.
class RequestRecord : public ChannelTest {
protected:
    // Built from the fixture's name, so no two tests look for a map under the same name.
    const std::string ticket = name + "_Ticket";
};

// A segment with little room left once the channel is in it.
class RequestRecordSmallSegment : public ChannelTest {
protected:
    // Once the channel is created in this segment, little room is free, so the tests below size
    // their texts from get_free_memory() rather than from a fixed count.
    RequestRecordSmallSegment() : ChannelTest(4096) {}
};

TEST_F(RequestRecord, CarriesTheExampleOptionsAsText) {
    RequestOptions options;
    // A bool is stored as "1" or "0", an int in decimal, and a std::string as it is, as the
    // expected map below shows.
    options["snapshot"] = true;
    options["delay"] = 3000;
    options["post"] = std::string("a=1");
    RequestChannel::Element request = BuildRequest(*segment, "http://example.org/", ticket, options);

    const OptionMap* map = FindMap(*segment, ticket);
    ASSERT_NE(map, nullptr);
    // The request's options pointer and the map found by name are the same object in this process.
    EXPECT_EQ(request->options, map);
    EXPECT_EQ(AsText(*map), (TextMap{{"snapshot", "1"}, {"delay", "3000"}, {"post", "a=1"}}));
    EXPECT_EQ(std::string(request->url.c_str()), "http://example.org/");
    EXPECT_EQ(std::string(request->ticket.c_str()), ticket);
}

// Each key is given a value of the one type it accepts. snapshot, coordinate, lumo and redirect
// take bool; keep and delay take int; the rest take std::string. The table includes the int
// extremes -1 and 2147483647, and an empty script text.
TEST_F(RequestRecord, TurnsEachOptionValueIntoItsText) {
    struct Case {
        const char* key;
        boost::any value;
        const char* text;
    };
    const Case cases[] = {
        {"snapshot", true, "1"},
        {"snapshot", false, "0"},
        {"coordinate", true, "1"},
        {"keep", -1, "-1"},
        {"keep", 2147483647, "2147483647"},
        {"lumo", false, "0"},
        {"delay", 0, "0"},
        {"post", std::string("a=1&b=2"), "a=1&b=2"},
        {"script", std::string(), ""},
        {"cookie", std::string("c=d; e=f"), "c=d; e=f"},
        {"disable", std::string("images"), "images"},
        // Options that travel when given.
        {"headers", std::string("X-A: 1\nX-B: 2"), "X-A: 1\nX-B: 2"},
        {"method", std::string("PUT"), "PUT"},
        {"redirect", false, "0"},
        {"redirect", true, "1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Every case needs its own ticket, "…_Ticket0", "…_Ticket1" and so on, because building a
        // second map under a name already taken throws.
        const std::string t = ticket + std::to_string(n++);
        RequestOptions options;
        options[c.key] = c.value;
        RequestChannel::Element request = BuildRequest(*segment, "u", t, options);
        const OptionMap* map = FindMap(*segment, t);
        ASSERT_NE(map, nullptr) << c.key;
        EXPECT_EQ(AsText(*map), (TextMap{{c.key, c.text}})) << c.key;
    }
}

// Each value has a type other than the accepted one: long long instead of int, const char* instead
// of std::string, int instead of bool. The error must end with the key, and the map must still be
// found by name, empty.
TEST_F(RequestRecord, RejectsAValueOfTheWrongTypeNamingItsKeyAndLeavesTheMap) {
    struct Case {
        const char* key;
        boost::any value;
    };
    const Case cases[] = {
        {"coordinate", std::string("true")},
        {"delay", true},
        {"delay", 3000LL},
        {"snapshot", 1},
        {"post", static_cast<const char*>("a=1")},
        {"redirect", std::string("0")},
        {"method", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string t = ticket + std::to_string(n++);
        RequestOptions options;
        options[c.key] = c.value;
        try {
            // The result is not kept: if the build ever succeeded, the request would be freed at
            // once and the case would be reported as a failure.
            BuildRequest(*segment, "u", t, options);
            ADD_FAILURE() << c.key << ": accepted a value of the wrong type";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Illegal option or option value: ") + c.key);
        }
        const OptionMap* map = FindMap(*segment, t);
        // The map is still registered after the throw, so the checks that reject a value run after
        // the map is made and leave it with no entries.
        ASSERT_NE(map, nullptr) << c.key << ": the option map should stay under its name";
        EXPECT_TRUE(map->empty()) << c.key;
    }
}

// Keys are matched exactly, so case or a trailing space makes them unknown. An unknown key is
// dropped without its value being checked, so "KEEP" holding a string raises nothing. Only "delay"
// reaches the map.
TEST_F(RequestRecord, SkipsUnknownAndWronglyCasedKeys) {
    RequestOptions options;
    options["Snapshot"] = true;
    options["lumo "] = true;
    options["colour"] = std::string("red");
    options["KEEP"] = std::string("a text where an int would be wrong");
    options["delay"] = 5;
    RequestChannel::Element request = BuildRequest(*segment, "u", ticket, options);
    const OptionMap* map = FindMap(*segment, ticket);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(AsText(*map), (TextMap{{"delay", "5"}}));
}

TEST_F(RequestRecord, WithoutOptionsHasAnEmptyMapUnderItsName) {
    // Even with no options, the map is made under the ticket's name, and the request points at it.
    RequestChannel::Element request = BuildRequest(*segment, "u", ticket, RequestOptions());
    const OptionMap* map = FindMap(*segment, ticket);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->empty());
    EXPECT_EQ(request->options, map);
}

TEST_F(RequestRecord, CopiesAUrlWithANulByteWhole) {
    const std::string url("http://host/a\0b?c", 17);
    RequestChannel::Element request = BuildRequest(*segment, url, ticket, RequestOptions());
    EXPECT_EQ(std::string(request->url.data(), request->url.size()), url);
}

TEST_F(RequestRecord, NamesItsMapAfterTheTicketUpToItsFirstNulByte) {
    // The ticket is stored whole, "\0tail" included. Its map, however, is found under the
    // fixture's plain ticket, because the name is taken up to the first NUL byte.
    const std::string ticket(this->ticket + std::string("\0tail", 5));
    RequestChannel::Element request = BuildRequest(*segment, "u", ticket, RequestOptions());
    EXPECT_EQ(std::string(request->ticket.data(), request->ticket.size()), ticket);
    EXPECT_NE(FindMap(*segment, this->ticket), nullptr);
}

TEST_F(RequestRecord, SecondRequestWithTheSameTicketFailsOnTheTakenMapName) {
    RequestOptions options;
    options["delay"] = 1;
    RequestChannel::Element first = BuildRequest(*segment, "u1", ticket, options);
    // The count of named objects is taken after the first build, to show that the failed second
    // build adds none.
    const std::size_t objects = segment->get_num_named_objects();
    options["delay"] = 2;
    try {
        BuildRequest(*segment, "u2", ticket, options);
        ADD_FAILURE() << "a second map under the same name was built";
    } catch (const bip::interprocess_exception& e) {
        // The failure comes from the segment refusing a second object under a taken name, reported
        // as already_exists_error.
        EXPECT_EQ(e.get_error_code(), bip::already_exists_error);
    }
    EXPECT_EQ(segment->get_num_named_objects(), objects);
    // The first map keeps its own value, delay 1; the 2 meant for the second request never
    // replaces it.
    EXPECT_EQ(AsText(*FindMap(*segment, ticket)), (TextMap{{"delay", "1"}}));
}

TEST_F(RequestRecordSmallSegment, TooLittleRoomForTheRecordRaisesBadAllocAndQueuesNothing) {
    auto channel = CreateChannel<RequestChannel>();
    // Measured after the channel exists, so a URL of freeBefore + 16 bytes cannot fit, while it is
    // still shorter than the segment.
    const std::size_t freeBefore = segment->get_free_memory();
    const std::size_t objectsBefore = segment->get_num_named_objects();

    // Longer than the free memory, shorter than the segment: the allocation
    // itself fails (a text longer than the whole segment is refused earlier,
    // by the string's max_size check, with std::length_error).
    const std::string url(freeBefore + 16, 'u');
    try {
        // BuildRequest throws before Append is reached, so nothing can be queued. The check below
        // that the list is empty confirms it.
        RequestChannel::Element request = BuildRequest(*segment, url, name + "_Ticket", RequestOptions());
        Append(*channel, request, kLongTimeoutMs);
        ADD_FAILURE() << "a request larger than its segment was built";
    } catch (const bip::bad_alloc& e) {
        EXPECT_EQ(std::string(e.what()), "boost::interprocess::bad_alloc");
    }
    EXPECT_TRUE(channel->list->empty());
    // With the named-object count and the free memory both back to their earlier values,
    // everything the failed build allocated was given back.
    EXPECT_EQ(segment->get_num_named_objects(), objectsBefore);
    EXPECT_EQ(segment->get_free_memory(), freeBefore);
}

TEST_F(RequestRecordSmallSegment, OptionThatDoesNotFitIsReportedAsAnIllegalOption) {
    const std::string ticket = name + "_Ticket";
    RequestOptions options;
    // The post value is 16 bytes longer than the free memory. Storing it fails inside the option
    // step, which reports it as an illegal option, not as bad_alloc.
    options["post"] = std::string(segment->get_free_memory() + 16, 'p');
    try {
        BuildRequest(*segment, "u", ticket, options);
        ADD_FAILURE() << "an option larger than the segment was stored";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Illegal option or option value: post");
    }
    const OptionMap* map = FindMap(*segment, ticket);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->empty());
}

TEST_F(RequestRecord, MapKeysUseBoostHashOfTheSharedMemoryString) {
    // These checks run at compile time: changing the map's hasher or equality type stops the
    // build.
    static_assert(std::is_same<OptionMap::hasher, boost::hash<String>>::value, "keys hashed by boost::hash");
    static_assert(std::is_same<OptionMap::key_equal, std::equal_to<String>>::value, "keys compared by equal_to");
    // The hash of a shared-memory string depends on its bytes only, so a
    // separately built server computes the same buckets.
    const String key("delay", String::allocator_type(segment->get_segment_manager()));
    const std::string text("delay");
    // The hash of the shared-memory string equals boost::hash_range over the same bytes. It
    // therefore depends on the characters only, not on the allocator or the address.
    EXPECT_EQ(boost::hash<String>()(key), boost::hash_range(text.begin(), text.end()));
}

TEST_F(RequestRecord, AnotherProcessFindsAnOptionByItsKeyInTheMapOpenedByName) {
    RequestOptions options;
    options["snapshot"] = false;
    options["delay"] = 3000;
    options["cookie"] = std::string("session=abc");
    RequestChannel::Element request = BuildRequest(*segment, "u", ticket, options);
    // Copies made before the fork. The child's lambda captures by reference and reads them in its
    // own copy of this stack.
    const std::string segmentName = name;
    const std::string mapName = MapName(ticket);

    ForkedChild server([&] {
        // The child maps the segment by name, so the addresses it sees are its own, and it finds
        // the map by name rather than through request->options.
        Segment own(bip::open_only, segmentName.c_str());
        OptionMap* map = own.find<OptionMap>(mapName.c_str()).first;
        if (!map) return int{kChildNotFound};
        const String::allocator_type alloc(own.get_segment_manager());
        const struct {
            const char* key;
            const char* text;
        } expected[] = {{"snapshot", "0"}, {"delay", "3000"}, {"cookie", "session=abc"}};
        for (const auto& e : expected) {
            // Lookup keys are built with the child's own segment allocator. They still hash to the
            // builder's buckets, because the hash depends on the bytes only.
            const auto found = map->find(String(e.key, alloc));
            if (found == map->end()) return int{kChildNotFound};
            if (found->second != String(e.text, alloc)) return int{kChildWrongData};
        }
        // "lumo" was never given, so finding it would mean the map holds more than was set.
        if (map->find(String("lumo", alloc)) != map->end()) return int{kChildWrongData};
        return int{kChildOk};
    });
    // The two failure codes tell a missing key apart from a wrong value.
    EXPECT_EQ(server.Wait(), kChildOk);
}

TEST_F(RequestRecord, TravelsThroughTheRequestChannelToAnotherProcess) {
    auto channel = CreateChannel<RequestChannel>();
    const std::string segmentName = name;

    ForkedChild client([&] {
        Segment own(bip::open_only, segmentName.c_str());
        // The child opens the channel by the segment's name and builds the request in its own
        // mapping before appending it.
        auto handle = RequestChannel::Get(own, segmentName.c_str());
        RequestOptions options;
        options["keep"] = -1;
        RequestChannel::Element request = BuildRequest(own, "http://page/", ticket, options);
        Append(*handle, request, kLongTimeoutMs);
        return int{kChildOk};
    });
    ASSERT_EQ(client.Wait(), kChildOk);

    // An empty Element tied to this segment, which Take fills with the queued record.
    RequestChannel::Element out = NoRecord<RequestChannel>(*segment);
    channel->Take(out, kLongTimeoutMs);
    // Take waits up to kLongTimeoutMs; an empty Element here means nothing arrived in that time.
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out->url.c_str()), "http://page/");
    EXPECT_EQ(std::string(out->ticket.c_str()), ticket);
    // The options pointer is the builder's address; the map is reached by name.
    const OptionMap* map = FindMap(*segment, std::string(out->ticket.c_str()));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(AsText(*map), (TextMap{{"keep", "-1"}}));
}

}  // namespace
