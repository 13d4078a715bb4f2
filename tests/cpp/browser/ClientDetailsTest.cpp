// The response details as the client reads them: from a server of this test
// (in this process, under this process's id) that answers one request with a
// block of bytes the test chooses, or with none. Whatever the block holds,
// the page arrives; only a whole, well-formed block gives details.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "ClientFixture.hpp"
#include "interprocess/ChannelProtocol.hpp"
#include "protocol/Details.hpp"
#include "protocol/Names.hpp"

using namespace Tarv::Testing;
using Tarv::Browser::Client;
using Tarv::Browser::ResponseDetails;
namespace bip = boost::interprocess;
namespace Details = Tarv::Browser::Details;
namespace Protocol = Tarv::Browser::Protocol;

namespace {

// The request segment this server creates is 1 MiB.
constexpr std::size_t kRequestSegmentSize = 1 << 20;

// A server under this process's id that answers each request with the page
// "page", and, beside it, the details block the test planted (none when
// empty).
class PlantingServer {
public:
    // Every name comes from this process's id, so a client given Pid() reaches this server and no
    // other.
    PlantingServer()
        : pid(::getpid()),
          names(Protocol::ServerNames::For(pid)),
          cleanup("Tarv_Browser_" + std::to_string(pid) + "_"),
          tickets("Tarv_" + std::to_string(pid) + "_Ticket_") {
        // create_only throws if a segment of this name is still present, so a leftover from an
        // earlier run fails the fixture instead of being reused.
        segment = Tarv::Interprocess::Segment(bip::create_only, names.requestSegment.c_str(), kRequestSegmentSize);
        channel = Client::RequestChannel::Create(segment, names.requestSegment.c_str());
        ready = std::make_unique<bip::named_mutex>(bip::create_only, names.ready.c_str());
    }
    // Teardown releases each handle before removing its name: the mutex first, then the channel
    // and its segment, then the channel's own names.
    ~PlantingServer() {
        ready.reset();
        bip::named_mutex::remove(names.ready.c_str());
        channel.reset();
        bip::shared_memory_object::remove(names.requestSegment.c_str());
        Tarv::Interprocess::RemoveChannelNames("test", names.requestSegment.c_str());
    }

    long Pid() const { return pid; }

    // Takes one request and answers it: a page, or a dead result when
    // `dead`, with `block` planted as its details.
    void AnswerOne(const std::string& block, bool dead = false) {
        auto taken = Tarv::Interprocess::EmptyElement<Client::RequestChannel>(segment);
        channel->Take(taken, 5000);
        // The ticket is copied out before taken.reset, because after that the taken element's
        // strings can no longer be read.
        const std::string ticket(taken->ticket.data(), taken->ticket.size());
        // The request's option map is destroyed here, so the request segment keeps nothing of this
        // ticket.
        segment.destroy<Client::RequestChannel::Element::element_type::OptionMap>(
            Protocol::OptionMapName("test", ticket.c_str()).c_str());
        taken.reset();
        // open_only needs the answer segment to exist already; RoundTrip sends its request before
        // starting this thread, so it does.
        Tarv::Interprocess::Segment answers(bip::open_only, ticket.c_str());
        auto results = Client::ResultChannel::Get(answers, ticket.c_str());
        // An empty block plants nothing, which models a server that writes no details; otherwise
        // block.size() chars are copied into an object named after the ticket.
        if (!block.empty())
            answers.construct_it<char>(Protocol::DetailsName("test", ticket.c_str()).c_str())[block.size()](
                block.data());
        auto record = Tarv::Interprocess::MakeElement<Client::ResultChannel>(answers, answers);
        record->url.assign("http://planted.test/");
        // kDeadMark makes the record match IsDeadResult on the client side; a dead record also
        // leaves src empty.
        record->lastModified.assign(dead ? Tarv::Browser::kDeadMark : "stamp");
        if (!dead) record->src.assign("page");
        Tarv::Interprocess::Append(*results, record, 5000);
    }

private:
    long pid;
    Protocol::ServerNames names;
    ShmCleanup cleanup;
    ShmCleanup tickets;
    Tarv::Interprocess::Segment segment;
    boost::shared_ptr<Client::RequestChannel> channel;
    std::unique_ptr<bip::named_mutex> ready;
};

class ClientDetailsTest : public ::testing::Test {
protected:
    // One round trip through a client while the server answers with `block`.
    boost::shared_ptr<Tarv::Browser::Result> RoundTrip(const std::string& block, bool dead = false) {
        // Each round trip builds a new client, so each one gets a new ticket.
        Client client("http://planted.test/", static_cast<std::int32_t>(server.Pid()));
        client.Init();
        // The request is queued before the answering thread starts, because AnswerOne takes it and
        // then opens the ticket's segment.
        const std::string ticket = *client.SendRequest(DefaultOptions());
        std::thread answering([&] { server.AnswerOne(block, dead); });
        // The guard joins the thread even when GetResponse throws; a joinable std::thread
        // destroyed during unwinding would call std::terminate.
        struct Join {
            std::thread& thread;
            ~Join() { thread.join(); }
        } join{answering};
        return client.GetResponse(ticket);
    }

    PlantingServer server;
};

ResponseDetails SomeDetails() {
    ResponseDetails details;
    details.status = 503;
    details.statusLine = "HTTP/1.1 503 Service Unavailable";
    // Set-Cookie appears twice, so the comparison also checks that repeated header names both
    // survive and keep their order.
    details.headers = {{"Retry-After", "5"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    details.redirects = {{"http://planted.test/old", 301}};
    details.elapsedUs = 2500;
    details.engine = "fetch";
    return details;
}

std::string Block(const ResponseDetails& details) {
    Details::Cut cut;
    return Details::Encode(details, 1 << 20, cut);
}

TEST_F(ClientDetailsTest, AWholeBlockArrivesBesideThePageAndIsRemovedFromTheTicket) {
    const auto result = RoundTrip(Block(SomeDetails()));
    EXPECT_EQ("page", result->src);
    EXPECT_EQ(503, result->details.status);
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable", result->details.statusLine);
    EXPECT_EQ(SomeDetails().headers, result->details.headers);
    EXPECT_EQ(SomeDetails().redirects, result->details.redirects);
    EXPECT_EQ(2500, result->details.elapsedUs);
    EXPECT_EQ("fetch", result->details.engine);
}

TEST_F(ClientDetailsTest, AServerThatWritesNoDetailsGivesThePageWithStatusZero) {
    LogCapture log("Client", log4cplus::ERROR_LOG_LEVEL);
    const auto result = RoundTrip(std::string());
    EXPECT_EQ("page", result->src);
    EXPECT_EQ("stamp", result->lastModified);
    EXPECT_EQ(0, result->details.status);
    EXPECT_TRUE(result->details.headers.empty());
    EXPECT_TRUE(log.Records().empty()) << "no details is no error";
}

TEST_F(ClientDetailsTest, ABlockThatCannotBeReadGivesThePageWithStatusZeroAndAnErrorRecord) {
    const std::string whole = Block(SomeDetails());
    std::string otherVersion = whole;
    // Byte 4 becomes 9, and the case expects the reader to report "unknown version 9".
    otherVersion[4] = 9;
    std::string longer = whole;
    // Bytes 8 and 9 become 0xff, and the case expects the reader to reject the block for its
    // length.
    longer[8] = static_cast<char>(0xff);
    longer[9] = static_cast<char>(0xff);
    const struct {
        const char* name;
        std::string block;
        const char* why;
    } cases[] = {
        {"a few bytes", "abc", "shorter than its header"},
        {"cut short", whole.substr(0, whole.size() / 2), "its length"},
        {"another version", otherVersion, "unknown version 9"},
        {"a length beyond the object", longer, "its length"},
        {"text", std::string(200, 'x'), "no magic number"},
    };
    // A new LogCapture per case means exactly one error record is expected from each round trip.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("Client", log4cplus::ERROR_LOG_LEVEL);
        const auto result = RoundTrip(c.block);
        EXPECT_EQ("page", result->src);
        EXPECT_EQ(0, result->details.status);
        EXPECT_TRUE(result->details.headers.empty());
        ASSERT_EQ(1u, log.Records().size());
        EXPECT_NE(std::string::npos,
                  log.Records()[0].message.find(" unreadable response details: " + std::string(c.why)))
            << log.Records()[0].message;
    }
}

// Random bytes, and a whole block with bytes changed: every page arrives,
// and nothing is left of any ticket.
TEST_F(ClientDetailsTest, RandomBlocksNeverCostThePage) {
    // A fixed seed makes every round repeatable when one fails.
    std::mt19937 random(1212);
    const std::string whole = Block(SomeDetails());
    for (int round = 0; round < 150; ++round) {
        std::string block = whole;
        // Odd rounds send 1 to 300 random bytes; even rounds change 1 to 3 bytes of a whole block,
        // whose size is never zero.
        if (round % 2) {
            block.resize(1 + random() % 300);
            for (char& c : block) c = static_cast<char>(random());
        } else {
            for (int changes = 1 + random() % 3; changes > 0; --changes)
                block[random() % block.size()] = static_cast<char>(random());
        }
        // Only FATAL records are captured, so the expected error records stay out of the way.
        LogCapture quiet("Client", log4cplus::FATAL_LOG_LEVEL);
        const auto result = RoundTrip(block);
        ASSERT_EQ("page", result->src) << "round " << round;
    }
    // After 150 rounds, no shared-memory entry with this server's ticket prefix may remain,
    // whether or not that round's block could be read.
    EXPECT_TRUE(ShmEntriesContaining("Tarv_" + std::to_string(server.Pid()) + "_Ticket_").empty());
}

TEST_F(ClientDetailsTest, ARefusalsReasonGoesIntoAnErrorRecord) {
    ResponseDetails refused;
    refused.engine = "fetch";
    refused.reason = "refused";
    refused.message = "curl error 7";
    LogCapture log("Client", log4cplus::ERROR_LOG_LEVEL);
    // A dead answer throws; the details block planted beside it still has its reason and message
    // read into an error record.
    EXPECT_THROW(RoundTrip(Block(refused), true), std::runtime_error);
    bool found = false;
    for (const std::string& message : log.Messages())
        found = found || message.find(") refused: refused (curl error 7)") != std::string::npos;
    EXPECT_TRUE(found);
}

}  // namespace
