// The response details block: what the writer puts in, the reader gets back;
// the cut to a room; and a reader that never reads outside the bytes it is
// given and refuses whatever is not a whole block of its version.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/Details.hpp"
#include "protocol/Limits.hpp"

namespace {

using Tarv::Browser::Redirect;
using Tarv::Browser::ResponseDetails;
using Tarv::Browser::SourceForm;
namespace Details = Tarv::Browser::Details;

// 1 MiB of room, enough that nothing in FullDetails is cut.
constexpr std::size_t kRoomy = 1 << 20;

// Sets every field away from its default: a repeated Set-Cookie name, a header value holding a NUL
// and high bytes (built with an explicit length of 3 so the NUL is kept), an empty value, two
// redirects, and an incomplete result with a reason and message.
ResponseDetails FullDetails() {
    ResponseDetails details;
    details.status = 404;
    details.statusLine = "HTTP/1.1 404 Not Found";
    details.headers = {{"Content-Type", "text/html; charset=iso-8859-1"},
                       {"Set-Cookie", "a=1"},
                       {"Set-Cookie", "b=2"},
                       {"X-Bytes", std::string("\xe9\x00\xff", 3)},
                       {"Empty", ""}};
    details.redirects = {{"http://a.test/old", 301}, {"http://a.test/older", 302}};
    details.source = SourceForm::Decoded;
    details.removedEncoding = "gzip";
    details.elapsedUs = 123456789;
    details.queuedUs = 42;
    details.engine = "fetch";
    details.complete = false;
    details.reason = "refused";
    details.message = "curl error 7: Connection refused";
    return details;
}

std::string Encode(const ResponseDetails& details, std::size_t room = kRoomy) {
    Details::Cut cut;
    // The cut report is thrown away; callers that check the cut call Details::Encode themselves.
    return Details::Encode(details, room, cut);
}

// Compares field by field, so a failure names the field that differs.
void ExpectSame(const ResponseDetails& wanted, const ResponseDetails& got) {
    EXPECT_EQ(wanted.status, got.status);
    EXPECT_EQ(wanted.statusLine, got.statusLine);
    EXPECT_EQ(wanted.headers, got.headers);
    EXPECT_EQ(wanted.redirects, got.redirects);
    EXPECT_EQ(wanted.source, got.source);
    EXPECT_EQ(wanted.removedEncoding, got.removedEncoding);
    EXPECT_EQ(wanted.elapsedUs, got.elapsedUs);
    EXPECT_EQ(wanted.queuedUs, got.queuedUs);
    EXPECT_EQ(wanted.engine, got.engine);
    EXPECT_EQ(wanted.complete, got.complete);
    EXPECT_EQ(wanted.reason, got.reason);
    EXPECT_EQ(wanted.message, got.message);
}

TEST(ResponseDetailsBlock, ReadsBackEveryFieldInOrderWithRepeatsAndAnyBytes) {
    const ResponseDetails wanted = FullDetails();
    const std::string block = Encode(wanted);
    ResponseDetails got;
    std::string why;
    ASSERT_TRUE(Details::Decode(block.data(), block.size(), got, why)) << why;
    ExpectSame(wanted, got);
}

TEST(ResponseDetailsBlock, StartsWithItsHeader) {
    const std::string block = Encode(FullDetails());
    ASSERT_GE(block.size(), Details::kHeaderSize);
    EXPECT_EQ(0, std::memcmp(block.data(), "TRVD", 4));
    EXPECT_EQ(1, block[4]);
    EXPECT_EQ(0, block[5]);
    // Bytes 8 to 11 hold the total length, low byte first, matching how Block below writes it.
    const std::uint32_t total = static_cast<unsigned char>(block[8]) | static_cast<unsigned char>(block[9]) << 8 |
                                static_cast<unsigned char>(block[10]) << 16 |
                                static_cast<unsigned char>(block[11]) << 24;
    EXPECT_EQ(block.size(), total);
}

TEST(ResponseDetailsBlock, APageCarriesNoReason) {
    ResponseDetails page = FullDetails();
    page.reason.clear();
    // With the reason empty, the message is not written either, so it comes back empty even though
    // it is set here.
    page.message = "not sent without a reason";
    ResponseDetails got;
    std::string why;
    const std::string block = Encode(page);
    ASSERT_TRUE(Details::Decode(block.data(), block.size(), got, why)) << why;
    EXPECT_EQ("", got.reason);
    EXPECT_EQ("", got.message);
}

TEST(ResponseDetailsBlock, CutsHeaderLinesFirstThenRedirectsToFitTheRoom) {
    ResponseDetails details = FullDetails();
    details.headers.assign(50, {"X-Long", std::string(200, 'h')});
    details.redirects.assign(20, {"http://a.test/" + std::string(200, 'r'), 302});
    // The size of the block with no header lines or redirects, from which the rooms below are
    // measured.
    const std::string minimal = [&] {
        ResponseDetails bare = details;
        bare.headers.clear();
        bare.redirects.clear();
        return Encode(bare);
    }();
    struct Case {
        std::size_t room;
        bool allRedirects;
        bool someHeaders;
    };
    const std::string whole = Encode(details);
    // Each header line carries 206 bytes of text, so 300 bytes fewer drops at least one while
    // keeping some; 20 * 230 + 10 leaves 230 bytes for each 214-byte redirect URL and its framing,
    // but no room for a header line.
    const Case cases[] = {
        {whole.size(), true, true},                     // everything fits
        {whole.size() - 300, true, true},               // the last header lines go
        {minimal.size() + 20 * 230 + 10, true, false},  // only the redirects fit
        {minimal.size() + 500, false, false},           // a couple of redirects
        {Details::kMinimumRoom, false, false},          // the minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room));
        Details::Cut cut;
        const std::string block = Details::Encode(details, c.room, cut);
        EXPECT_LE(block.size(), c.room);
        ResponseDetails got;
        std::string why;
        ASSERT_TRUE(Details::Decode(block.data(), block.size(), got, why)) << why;
        // The Cut report must agree with what a reader actually finds in the block.
        EXPECT_EQ(cut.headersKept, got.headers.size());
        EXPECT_EQ(cut.redirectsKept, got.redirects.size());
        if (c.allRedirects) {
            EXPECT_EQ(details.redirects.size(), got.redirects.size());
        }
        EXPECT_EQ(c.someHeaders, !got.headers.empty());
        // Redirects are cut only once every header line has gone.
        if (got.redirects.size() < details.redirects.size()) {
            EXPECT_TRUE(got.headers.empty()) << "header lines go before redirects";
        }
        // The fixed fields survive at every room, the minimum included.
        EXPECT_EQ(details.statusLine, got.statusLine);
        EXPECT_EQ(details.reason, got.reason);
        EXPECT_EQ(details.engine, got.engine);
    }
}

// kMinimumRoom holds the fixed fields once each is cut to its limit: the status line to
// kLongestStatusLine, the message to kLongestMessage and the reason to kLongestWord.
TEST(ResponseDetailsBlock, LongTextsOfTheFixedFieldsAreCutSoTheyAlwaysFitTheMinimum) {
    ResponseDetails details;
    details.statusLine = std::string(100000, 's');
    details.engine = std::string(1000, 'e');
    details.reason = std::string(1000, 'r');
    details.message = std::string(100000, 'm');
    details.removedEncoding = std::string(1000, 'z');
    const std::string block = Encode(details, Details::kMinimumRoom);
    EXPECT_LE(block.size(), Details::kMinimumRoom);
    ResponseDetails got;
    std::string why;
    ASSERT_TRUE(Details::Decode(block.data(), block.size(), got, why)) << why;
    EXPECT_EQ(Details::kLongestStatusLine, got.statusLine.size());
    EXPECT_EQ(Details::kLongestMessage, got.message.size());
    EXPECT_EQ(Details::kLongestWord, got.reason.size());
}

// Little-endian helpers to forge blocks.
void Put(std::string& out, std::uint64_t value, std::size_t bytes) {
    // Writes `value` low byte first, in `bytes` bytes.
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Forges a block with a 16-byte header (magic, version, a zero 16-bit word, total length, field
// count) followed by fields, each a 2-byte tag, a 4-byte length and the value. For example,
// Block(1, {{1, U32(200)}}) has a 10-byte body, a total of 26 and a count of 1; totalDelta and
// countDelta skew those two numbers.
std::string Block(std::uint16_t version, const std::vector<std::pair<std::uint16_t, std::string>>& fields,
                  long totalDelta = 0, long countDelta = 0) {
    std::string body;
    for (const auto& field : fields) {
        Put(body, field.first, 2);
        Put(body, field.second.size(), 4);
        body += field.second;
    }
    std::string block;
    Put(block, Details::kMagic, 4);
    Put(block, version, 2);
    Put(block, 0, 2);
    // The sum is worked out as a signed long, so a delta of -1 on an empty body writes 15 rather
    // than wrapping.
    Put(block, static_cast<std::uint64_t>(static_cast<long>(16 + body.size()) + totalDelta), 4);
    Put(block, static_cast<std::uint64_t>(static_cast<long>(fields.size()) + countDelta), 4);
    return block + body;
}

std::string U32(std::uint32_t value) {
    std::string out;
    Put(out, value, 4);
    return out;
}

TEST(ResponseDetailsBlock, RefusesWhatIsNotAWholeBlockOfItsVersion) {
    struct Case {
        const char* name;
        std::string block;
        const char* why;  // the start of the reason given
    };
    // Only the first magic byte is changed, so everything else about the block is valid.
    std::string badMagic = Block(1, {});
    badMagic[0] = 'X';
    // Each `why` gives the start of the refusal text. "A value beyond the end" keeps 30 of its 37
    // bytes, so the stated total exceeds the bytes given. "More fields than bytes" claims 2 fields
    // but holds 1. Tag 1 refuses 2 bytes, tag 6 refuses 4, and tag 3 needs a name length that fits
    // inside its field.
    const Case cases[] = {
        {"empty", std::string(), "shorter than its header"},
        {"a header cut short", Block(1, {}).substr(0, 10), "shorter than its header"},
        {"another magic number", badMagic, "no magic number"},
        {"version 2", Block(2, {{1, U32(200)}}), "unknown version 2"},
        {"version 0", Block(0, {}), "unknown version 0"},
        {"a length beyond the bytes", Block(1, {{1, U32(200)}}, 1), "its length"},
        {"a length below the header", Block(1, {}, -1), "its length"},
        {"more fields than bytes", Block(1, {{1, U32(200)}}, 0, 1), "field 1 runs past the end"},
        {"a value beyond the end", Block(1, {{2, "HTTP/1.1 200 OK"}}).substr(0, 30), "its length"},
        {"a status of two bytes", Block(1, {{1, "xx"}}), "field 0 (tag 1) has 2 bytes"},
        {"a header without its name length", Block(1, {{3, "ab"}}), "field 0 (tag 3) has 2 bytes"},
        {"a header name past its field", Block(1, {{3, U32(99) + "Name"}}), "a header line's name runs past"},
        {"an unknown source form", Block(1, {{5, std::string(1, '\x07')}}), "unknown source form 7"},
        {"the status twice", Block(1, {{1, U32(200)}, {1, U32(404)}}), "tag 1 appears twice"},
        {"an elapsed time of four bytes", Block(1, {{6, U32(1)}}), "field 0 (tag 6) has 4 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseDetails got;
        // A sentinel status, which shows whether a refused decode wrote into the details.
        got.status = 7;
        std::string why;
        EXPECT_FALSE(Details::Decode(c.block.data(), c.block.size(), got, why));
        // A result of zero from find means the reason begins with the expected text.
        EXPECT_EQ(0u, why.find(c.why)) << why;
        EXPECT_EQ(7, got.status) << "a refused block leaves the details untouched";
    }
}

TEST(ResponseDetailsBlock, SkipsFieldsOfALaterWriterAndBytesAfterTheBlock) {
    // Tag 99 is unknown and is skipped; the bytes after the stated total are ignored; tag 8 is
    // read as the engine.
    const std::string block = Block(1, {{1, U32(201)}, {99, "later"}, {8, "script"}}) + "trailing bytes";
    ResponseDetails got;
    std::string why;
    ASSERT_TRUE(Details::Decode(block.data(), block.size(), got, why)) << why;
    EXPECT_EQ(201, got.status);
    EXPECT_EQ("script", got.engine);
}

TEST(ResponseDetailsBlock, RefusesABlockLargerThanATicketSegment) {
    // A zero-filled block would also fail the magic check, so this reason shows the size is
    // checked first.
    const std::string huge(Tarv::Browser::Protocol::kTicketSegmentSize + 1, '\0');
    ResponseDetails got;
    std::string why;
    EXPECT_FALSE(Details::Decode(huge.data(), huge.size(), got, why));
    EXPECT_EQ(0u, why.find("larger than a ticket segment")) << why;
}

// Random bytes, and valid blocks with bytes changed or cut off: the reader
// answers every one without reading outside it (the sanitizer build checks
// that) and, when it accepts one, gives details no larger than the block.
TEST(ResponseDetailsBlock, SurvivesRandomAndDamagedBlocks) {
    // A fixed seed, so any failing round repeats from run to run.
    std::mt19937 random(20261212);
    const std::string valid = Encode(FullDetails());
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string block;
        // Rounds rotate through three kinds of block: random bytes, a valid block with 1 to 4
        // bytes overwritten, and a valid block cut short.
        switch (round % 3) {
            case 0: {
                block.resize(random() % 200);
                for (char& c : block) c = static_cast<char>(random());
                // Odd rounds of this kind take the real magic and version, so the reader gets past
                // its header checks and into the fields.
                if (block.size() >= 8 && round % 2) block.replace(0, 6, valid.substr(0, 6));
                break;
            }
            case 1: {
                block = valid;
                for (int flips = 1 + random() % 4; flips > 0; --flips)
                    block[random() % block.size()] = static_cast<char>(random());
                break;
            }
            default:
                // The modulo keeps the length below the full size, so every block of this kind is
                // cut, possibly to nothing.
                block = valid.substr(0, random() % valid.size());
                break;
        }
        // A copy of exactly the block's size, so that a read past it is caught.
        std::vector<char> exact(block.begin(), block.end());
        ResponseDetails got;
        std::string why;
        // An empty input is passed as a null pointer with size 0, which the reader must accept
        // without touching memory.
        if (Details::Decode(exact.empty() ? nullptr : exact.data(), exact.size(), got, why)) {
            ++accepted;
            std::size_t texts = got.statusLine.size() + got.engine.size() + got.reason.size() + got.message.size();
            for (const auto& header : got.headers) texts += header.first.size() + header.second.size();
            for (const auto& redirect : got.redirects) texts += redirect.url.size();
            // Decoded texts can never total more than the input bytes, so no length field can make
            // the reader invent data.
            EXPECT_LE(texts, block.size());
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
    EXPECT_GT(accepted, 0) << "some damaged blocks (a changed text byte) stay readable";
}

}  // namespace
