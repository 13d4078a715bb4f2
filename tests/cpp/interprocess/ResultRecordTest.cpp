// The server's result record and the process-local Result copied from it.
#include <string>

#include <gtest/gtest.h>

#include "IpcFixtures.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "support/ShmNames.hpp"

namespace {

using namespace Tarv::Testing;
using Tarv::Browser::CopyResult;
using Tarv::Browser::IsDeadResult;
using Tarv::Browser::Result;
using Tarv::Browser::ServerResult;
using Tarv::Interprocess::Append;
namespace bip = boost::interprocess;

// Wait in milliseconds for Append and Take between the server child and this process.
constexpr std::int32_t kLongTimeoutMs = 5000;

// 1000 bytes with a NUL at every seventh position, the first byte included.
std::string SnapshotBytes() {
    // A NUL is placed where i % 7 == 0, that is at 0, 7, 14 and so on. Other positions hold 'a' +
    // i % 26, so index 1 is 'b' and index 27 is 'b' again. The bytes are the same on every call,
    // so parent and child build equal copies.
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % 7 == 0 ? '\0' : static_cast<char>('a' + i % 26);
    return bytes;
}

using ResultRecord = ChannelTest;

TEST_F(ResultRecord, FreshRecordHasFourEmptyFieldsAndCopiesToFourEmptyStrings) {
    // A record built from the segment alone: all four strings start empty. Empty lastModified is
    // not "DEAD", so the record is not dead.
    ResultChannel::Element record(segment->construct<ServerResult>(bip::anonymous_instance)(*segment),
                                  ResultChannel::Element::deleter_type(segment->get_segment_manager()));
    EXPECT_TRUE(record->url.empty());
    EXPECT_TRUE(record->lastModified.empty());
    EXPECT_TRUE(record->src.empty());
    EXPECT_TRUE(record->snapshot.empty());
    EXPECT_FALSE(IsDeadResult(*record));

    const Result result = CopyResult(*record);
    EXPECT_EQ(result.url, "");
    EXPECT_EQ(result.lastModified, "");
    EXPECT_EQ(result.src, "");
    EXPECT_EQ(result.snapshot, "");
}

TEST_F(ResultRecord, SnapshotWithNulBytesArrivesWholeFromAnotherProcess) {
    // The channel is created before the fork, so the child can open it by the segment's name.
    auto channel = CreateChannel();

    ForkedChild server([&] {
        Segment own(bip::open_only, name.c_str());
        auto handle = ResultChannel::Get(own, name.c_str());
        // The snapshot starts with a NUL. If it were copied as a C string, nothing would arrive;
        // the size check below shows it is copied by its length.
        ResultChannel::Element record = MakeResult(own, "http://page/", SnapshotBytes());
        record->lastModified = "Tue, 01 Jan 2030 00:00:00 GMT";
        record->src = "<html></html>";
        Append(*handle, record, kLongTimeoutMs);
        return int{kChildOk};
    });
    ASSERT_EQ(server.Wait(), kChildOk);

    ResultChannel::Element out = NoRecord<ResultChannel>(*segment);
    channel->Take(out, kLongTimeoutMs);
    ASSERT_TRUE(out);
    const Result result = CopyResult(*out);
    EXPECT_EQ(result.snapshot.size(), 1000u);
    EXPECT_EQ(result.snapshot, SnapshotBytes());
    EXPECT_EQ(result.url, "http://page/");
    EXPECT_EQ(result.lastModified, "Tue, 01 Jan 2030 00:00:00 GMT");
    EXPECT_EQ(result.src, "<html></html>");
}

TEST_F(ResultRecord, TextsAreCutAtTheirFirstNulByteInTheResult) {
    ResultChannel::Element record = MakeResult(*segment, std::string("http://a/\0hidden", 16));
    record->lastModified.assign(std::string("Mon\0day", 7).data(), 7);
    record->src.assign(std::string("<p>\0</p>", 8).data(), 8);
    ASSERT_EQ(record->url.size(), 16u);

    const Result result = CopyResult(*record);
    EXPECT_EQ(result.url, "http://a/");
    EXPECT_EQ(result.lastModified, "Mon");
    EXPECT_EQ(result.src, "<p>");
}

TEST(Result, SnapshotSizeZeroGivesAnEmptySnapshotWhateverThePointer) {
    const char bytes[] = "not to be copied";
    // With a size of 0, no byte is read through the pointer, so even a null pointer gives an empty
    // snapshot.
    for (const char* pointer : {static_cast<const char*>(bytes), static_cast<const char*>(nullptr)}) {
        const Result result("u", "l", "s", pointer, 0);
        EXPECT_EQ(result.snapshot, "");
        EXPECT_EQ(result.url, "u");
        EXPECT_EQ(result.lastModified, "l");
        EXPECT_EQ(result.src, "s");
    }
}

TEST(Result, CopiesExactlySnapshotSizeBytes) {
    const char bytes[] = {'a', '\0', 'b', '\0', 'c'};
    // Only the first 4 of the 5 bytes are copied, NULs included: "a\0b\0". The copy constructor
    // keeps all 4.
    const Result result("u", "l", "s", bytes, 4);
    EXPECT_EQ(result.snapshot, std::string("a\0b\0", 4));
    const Result copy(result);
    EXPECT_EQ(copy.snapshot, result.snapshot);
}

TEST_F(ResultRecord, OnlyExactlyDeadMarksADeadResult) {
    struct Case {
        std::string lastModified;
        bool dead;
    };
    const Case cases[] = {
        {"DEAD", true},   {"dead", false},     {"Dead", false}, {"DEAD ", false},
        {" DEAD", false}, {"DEADLINE", false}, {"DEA", false},  {std::string("DEAD\0", 5), false},
        {"", false},
    };
    for (const Case& c : cases) {
        ResultChannel::Element record = MakeResult(*segment, "u");
        record->lastModified.assign(c.lastModified.data(), c.lastModified.size());
        EXPECT_EQ(IsDeadResult(*record), c.dead) << '"' << c.lastModified << '"' << " size " << c.lastModified.size();
    }
}

}  // namespace
