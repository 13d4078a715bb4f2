// The result budget: a result whose texts and response details fill it fits
// in a fresh ticket segment, made as the client makes it (its result channel
// and placeholder record in it); the whole segment's size does not.
#include <string>

#include <gtest/gtest.h>
#include <boost/interprocess/shared_memory_object.hpp>

#include "interprocess/Channel.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "protocol/Details.hpp"
#include "protocol/Limits.hpp"
#include "protocol/Names.hpp"
#include "protocol/Records.hpp"
#include "support/ShmNames.hpp"

namespace {

namespace bip = boost::interprocess;
using Tarv::Browser::ServerResult;
using Tarv::Interprocess::Segment;
using ResultChannel = Tarv::Interprocess::Channel<Segment, ServerResult>;
namespace Protocol = Tarv::Browser::Protocol;

constexpr const char* kStamp = "Wed, 21 Oct 2015 07:28:00 GMT";

// Builds and appends a result with texts of these sizes and a details block
// of `details` bytes.
bool ResultFits(std::size_t url, std::size_t src, std::size_t snapshot, std::size_t details) {
    const std::string name = Tarv::Testing::UniqueName("budget");
    Tarv::Testing::ShmCleanup cleanup(name);
    bool fits = true;
    {
        Segment segment(bip::create_only, name.c_str(), Protocol::kTicketSegmentSize);
        auto channel = ResultChannel::Create(segment, name.c_str());
        auto placeholder = Tarv::Interprocess::MakeElement<ResultChannel>(segment, segment);
        try {
            if (details) {
                const std::string block(details, 'd');
                segment.construct_it<char>(Protocol::DetailsName("test", name.c_str()).c_str())[details](block.data());
            }
            auto record = Tarv::Interprocess::MakeElement<ResultChannel>(segment, segment);
            record->url.assign(std::string(url, 'u').c_str(), url);
            record->lastModified.assign(kStamp);
            record->src.assign(std::string(src, 's').c_str(), src);
            record->snapshot.assign(std::string(snapshot, 'p').c_str(), snapshot);
            Tarv::Interprocess::Append(*channel, record, 1000);
        } catch (const bip::bad_alloc&) {
            fits = false;
        }
        ResultChannel::Destroy(segment, name.c_str(), ResultChannel::DummyCallback, 1000);
    }
    return fits;
}

TEST(ResultBudget, AResultFillingTheBudgetWithItsDetailsFitsInATicketSegment) {
    const std::size_t url = 2048;
    const std::size_t stamp = std::string(kStamp).size();
    const std::size_t minimum = Tarv::Browser::Details::kMinimumRoom;
    const std::size_t page = Protocol::kResultBudget - minimum - url - stamp;
    EXPECT_TRUE(ResultFits(url, page / 2, page - page / 2, minimum));
    EXPECT_TRUE(ResultFits(url, 0, page, minimum));
    // Small texts, details filling the rest of the budget.
    EXPECT_TRUE(ResultFits(url, 1000, 0, Protocol::kResultBudget - url - stamp - 1000));
    // A result of the whole segment's size does not: the budget is what it must be held to.
    EXPECT_FALSE(ResultFits(url, 0, Protocol::kTicketSegmentSize - url, 0));
}

}  // namespace
