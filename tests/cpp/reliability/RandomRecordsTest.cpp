// Seeded random input to the records: option maps of every value type and
// texts of every length, built into a segment too small for the longest of
// them. Every case ends in a record or a described error, and the segment's
// free memory comes back once the record (and, for a request, its option map,
// which stays in the segment by design) is destroyed.
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/any.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include "protocol/Records.hpp"
#include "support/ShmNames.hpp"

namespace {

namespace bip = boost::interprocess;
using Tarv::Browser::Request;
using Tarv::Browser::RequestOptions;
using Tarv::Browser::ServerResult;
using Tarv::Interprocess::Segment;
using Tarv::Testing::ShmCleanup;
using Tarv::Testing::UniqueName;
using OptionMap = Request::OptionMap;
using TextMap = std::map<std::string, std::string>;

// Fixed, so that a failing case comes back on the next run; the trace names
// the case.
constexpr std::uint32_t kSeed = 20240611;
// Case counts for the two tests. Each case draws from one generator in turn, so raising a count
// only adds cases after the existing ones and leaves earlier case numbers unchanged.
constexpr int kRequestCases = 3000;
constexpr int kResultCases = 2000;
// Small enough that the longest generated texts do not fit.
constexpr std::size_t kSegmentSize = 128 * 1024;
// Cases whose texts add up to less than this must always fit.
constexpr std::size_t kSurelyFits = kSegmentSize / 8;
// Prefix of every std::invalid_argument message the request test accepts; the text after it is
// read as the offending option's key.
constexpr const char* kIllegalOption = "Illegal option or option value: ";

// The value type a known option key must hold; None marks a key the records do not know, whose
// value is never checked.
enum class Kind { Bool, Int, Text, None };

// Nine known keys. Lookup compares whole std::string values, so near misses such as "Snapshot",
// "lumo " or "keep" followed by a NUL (length 5) all give None.
Kind KindOf(const std::string& key) {
    static const std::map<std::string, Kind> kinds = {
        {"snapshot", Kind::Bool}, {"coordinate", Kind::Bool}, {"keep", Kind::Int},
        {"lumo", Kind::Bool},     {"delay", Kind::Int},       {"post", Kind::Text},
        {"script", Kind::Text},   {"cookie", Kind::Text},     {"disable", Kind::Text}};
    const auto found = kinds.find(key);
    return found == kinds.end() ? Kind::None : found->second;
}

// Exact typeid match: a long, short or unsigned under an Int key counts as the wrong type, and so
// does a const char* under a Text key. None accepts anything because unknown keys are skipped.
bool HoldsKind(const boost::any& value, Kind kind) {
    switch (kind) {
        case Kind::Bool:
            return value.type() == typeid(bool);
        case Kind::Int:
            return value.type() == typeid(int);
        case Kind::Text:
            return value.type() == typeid(std::string);
        case Kind::None:
            return true;
    }
    // Reached only if kind holds a value outside the four enumerators.
    return false;
}

// The text the option map holds for a value of the right kind.
std::string TextOf(const boost::any& value, Kind kind) {
    // Precondition: HoldsKind(value, kind) is true, or any_cast throws. Bools become "1" or "0"
    // and ints their decimal text, so -1 gives "-1".
    switch (kind) {
        case Kind::Bool:
            return boost::any_cast<bool>(value) ? "1" : "0";
        case Kind::Int:
            return std::to_string(boost::any_cast<int>(value));
        case Kind::Text:
            return boost::any_cast<std::string>(value);
        case Kind::None:
            break;
    }
    return std::string();
}

// All randomness comes from one mt19937 seeded in the constructor, so the order of calls fixes
// every case. Adding or moving a call shifts every later case.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : random(seed) {}

    // Uniform in [0, n-1]; n must be at least 1.
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

    // Mostly short, sometimes a few KiB, now and then longer than the segment.
    std::string Text() {
        // Band 0–6 (70%) gives 0–16 bytes and band 7–8 (20%) gives 100–4099 bytes. Band 9 (10%)
        // gives 32768 up to 32768+204799 bytes, so the longest is well past the 131072-byte
        // segment.
        const int band = Below(10);
        const std::size_t length = band < 7 ? Below(17) : band < 9 ? 100 + Below(4000) : 32 * 1024 + Below(200 * 1024);
        std::string text(length, '\0');
        // Every byte value 0–255 can appear, so texts often hold embedded NULs.
        for (char& c : text) c = static_cast<char>(Below(256));
        return text;
    }

    std::string Key() {
        static const char* const keys[] = {"snapshot", "coordinate", "keep",   "lumo",   "delay",
                                           "post",     "script",     "cookie", "disable"};
        static const std::string nearMisses[] = {"Snapshot", "lumo ", "POST", "", std::string("keep\0", 5)};
        // 70% a known key, 20% a near miss, 10% up to 600 random bytes.
        const int pick = Below(10);
        if (pick < 7) return keys[Below(9)];
        if (pick < 9) return nearMisses[Below(5)];
        return Text().substr(0, 600);
    }

    // Most often of the key's own type, else of any type at all.
    boost::any Value(const std::string& key) {
        // 60% of the time the key's own kind; an unknown key gives None either way, which falls
        // through to the second switch.
        switch (Below(10) < 6 ? KindOf(key) : Kind::None) {
            case Kind::Bool:
                return Below(2) == 1;
            case Kind::Int:
                // Raw 32-bit engine output cast to int, so it may be negative.
                return static_cast<int>(random());
            case Kind::Text:
                return Text();
            case Kind::None:
                break;
        }
        // Eleven outcomes. Only 0–3 (bool, int, std::string) can match a kind; the rest never do,
        // so a known key that draws them makes the case wrongly typed.
        switch (Below(11)) {
            case 0:
                return Below(2) == 1;
            case 1:
                return static_cast<int>(random());
            case 2:
            case 3:
                return Text();
            case 4:
                return static_cast<long>(random());
            case 5:
                return static_cast<double>(Below(1000)) / 7.0;
            case 6:
                // Holds a const char*, not a std::string, so even a Text key rejects it.
                return "a C string";
            case 7:
                return static_cast<unsigned>(random());
            case 8:
                return static_cast<short>(Below(100));
            case 9:
                return std::vector<int>(3, 1);
            default:
                return boost::any();
        }
    }

    RequestOptions Options() {
        RequestOptions options;
        // 0 to 12 draws; a repeated key overwrites the earlier value, so the map may have fewer
        // entries.
        const int entries = Below(13);
        for (int i = 0; i < entries; ++i) {
            const std::string key = Key();
            options[key] = Value(key);
        }
        return options;
    }

    // Half of the URLs are short; the others hold any bytes, and some take
    // nearly all of the segment.
    std::string Url() {
        // 50% a short echo URL, 40% a random Text. 10% a run of 'u' between kSegmentSize-4095 and
        // kSegmentSize bytes, which leaves no room for the rest of the request.
        const int pick = Below(10);
        if (pick < 5) return "script://echo/" + std::to_string(Below(1000));
        if (pick < 9) return Text();
        return std::string(kSegmentSize - static_cast<std::size_t>(Below(4096)), 'u');
    }

private:
    std::mt19937 random;
};

// Outcome counts; every field must end above zero. requests counts built records in both tests.
struct Tally {
    int requests = 0;
    int invalidArgument = 0;
    int badAlloc = 0;
    int lengthError = 0;
};

class RandomRecordsTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so name exists before cleanup and segment use it.
    // create_only throws if the name is already taken, hence the fresh UniqueName.
    RandomRecordsTest()
        : name(UniqueName("records")), cleanup(name), segment(bip::create_only, name.c_str(), kSegmentSize) {}

    const std::string name;
    ShmCleanup cleanup;
    Segment segment;
};

TEST_F(RandomRecordsTest, RandomOptionMapsEndInARequestOrADescribedErrorAndGiveBackTheirMemory) {
    Generator generate(kSeed);
    Tally tally;
    // Free memory of the empty segment: the level every case must return to.
    const std::size_t empty = segment.get_free_memory();
    for (int c = 0; c < kRequestCases; ++c) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", case " + std::to_string(c));
        const std::string url = generate.Url();
        const std::string ticket = "Tarv_1_Ticket_" + std::to_string(c);
        const RequestOptions options = generate.Options();

        bool wrongType = false;
        // Payload estimate: the URL plus key and text of each known, well-typed option. Unknown
        // keys and wrongly typed values add nothing.
        std::size_t bytes = url.size();
        TextMap expected;
        for (const auto& [key, value] : options) {
            const Kind kind = KindOf(key);
            if (kind == Kind::None) continue;
            // A known key with the wrong type must make construction fail; a success with this
            // flag set is reported below.
            if (!HoldsKind(value, kind)) {
                wrongType = true;
                continue;
            }
            expected[key] = TextOf(value, kind);
            bytes += key.size() + expected[key].size();
        }
        // Threshold is 16384 bytes. For example, a 17-byte echo URL plus "delay" and "3000" comes
        // to 26 bytes, which must build.
        const bool surelyFits = bytes < kSurelyFits;

        const std::size_t before = segment.get_free_memory();
        // Every earlier case gave its memory back, so each starts from the empty segment.
        ASSERT_EQ(before, empty);
        // The request names its option map after the ticket, e.g. "Tarv_1_Ticket_7OptionMap" for
        // case 7.
        const std::string mapName = ticket + "OptionMap";
        bool built = false;
        try {
            // An anonymous instance, so the option map is the only named object a case leaves.
            Request* request = segment.construct<Request>(bip::anonymous_instance)(segment, url, ticket, options);
            built = true;
            ++tally.requests;
            EXPECT_FALSE(wrongType) << "a value of the wrong type was taken";
            EXPECT_EQ(std::string(request->url.data(), request->url.size()), url);
            EXPECT_EQ(std::string(request->ticket.data(), request->ticket.size()), ticket);
            // The map is found by name, independently of the request, and the request's pointer
            // must then match it.
            const OptionMap* map = segment.find<OptionMap>(mapName.c_str()).first;
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(request->options, map);
            TextMap held;
            // Keys and values are copied by data() and size() so embedded NULs survive the
            // comparison.
            for (const auto& entry : *map)
                held.emplace(std::string(entry.first.data(), entry.first.size()),
                             std::string(entry.second.data(), entry.second.size()));
            EXPECT_EQ(held, expected);
            // Frees only the request; its option map stays and is destroyed by name below.
            segment.destroy_ptr(request);
        } catch (const std::invalid_argument& error) {
            ++tally.invalidArgument;
            const std::string what = error.what();
            // The message must start with the prefix; the rest is taken as the key.
            ASSERT_EQ(what.compare(0, std::string(kIllegalOption).size(), kIllegalOption), 0) << what;
            const std::string key = what.substr(std::string(kIllegalOption).size());
            // The key must be one that was given and that the records know; an unknown key never
            // causes this error.
            ASSERT_TRUE(options.count(key) == 1 && KindOf(key) != Kind::None) << "names no option given: " << key;
            // A value of the right type fails only for want of room.
            if (HoldsKind(options.at(key), KindOf(key))) {
                EXPECT_FALSE(surelyFits) << key;
            }
        } catch (const bip::bad_alloc&) {
            ++tally.badAlloc;
            EXPECT_FALSE(surelyFits) << "no room for " << bytes << " bytes";
        } catch (const std::length_error&) {
            ++tally.lengthError;
            EXPECT_FALSE(surelyFits) << "too long: " << bytes << " bytes";
        } catch (const std::exception& error) {
            ADD_FAILURE() << "undescribed error: " << error.what();
        }
        // Small, well-typed cases must build; wrongly typed or large ones may go either way.
        if (!wrongType && surelyFits) {
            EXPECT_TRUE(built) << "a small, well-typed request failed";
        }
        // The option map stays by design, with what was put in before a failure.
        segment.destroy<OptionMap>(mapName.c_str());
        // Covers failures too: a map left half filled by a failed construction is destroyed above,
        // and the memory must still match.
        ASSERT_EQ(segment.get_free_memory(), before) << "the case kept memory in the segment";
        // Destroying by name removes the map whether or not the request was built, so no named
        // object may outlive the case.
        ASSERT_EQ(segment.get_num_named_objects(), 0u);
    }
    std::printf(
        "random requests: %d cases into %zu bytes: %d requests, %d invalid_argument, %d bad_alloc, "
        "%d length_error\n",
        kRequestCases, kSegmentSize, tally.requests, tally.invalidArgument, tally.badAlloc, tally.lengthError);
    // The generator reaches every outcome.
    EXPECT_GT(tally.requests, 0);
    EXPECT_GT(tally.invalidArgument, 0);
    EXPECT_GT(tally.badAlloc, 0);
    EXPECT_GT(tally.lengthError, 0);
}

TEST_F(RandomRecordsTest, RandomResultTextsEndInACopyOrAnAllocationErrorAndGiveBackTheirMemory) {
    // A different seed from the request test, so the two draw independent sequences.
    Generator generate(kSeed + 1);
    Tally tally;
    const std::size_t empty = segment.get_free_memory();
    for (int c = 0; c < kResultCases; ++c) {
        SCOPED_TRACE("seed " + std::to_string(kSeed + 1) + ", case " + std::to_string(c));
        std::vector<std::string> texts;
        // One draw in eight is exactly "DEAD", so texts[1] is sometimes the dead mark and
        // IsDeadResult is exercised both ways.
        for (int i = 0; i < 4; ++i) texts.push_back(generate.Below(8) == 0 ? std::string("DEAD") : generate.Text());
        std::size_t bytes = 0;
        for (const std::string& text : texts) bytes += text.size();

        // Stays null if construction throws, so the destroy below runs only on a record that
        // exists.
        ServerResult* record = nullptr;
        try {
            record = segment.construct<ServerResult>(bip::anonymous_instance)(segment);
            // Any assign can throw once room runs out. The record already exists then, and
            // destroying it below must release the strings assigned before.
            record->url.assign(texts[0].data(), texts[0].size());
            record->lastModified.assign(texts[1].data(), texts[1].size());
            record->src.assign(texts[2].data(), texts[2].size());
            record->snapshot.assign(texts[3].data(), texts[3].size());
            ++tally.requests;
            const Tarv::Browser::Result copy = Tarv::Browser::CopyResult(*record);
            // The test expects url, lastModified and src to keep only the text before the first
            // NUL (the c_str() view), but snapshot to keep every byte.
            EXPECT_EQ(copy.url, std::string(texts[0].c_str()));
            EXPECT_EQ(copy.lastModified, std::string(texts[1].c_str()));
            EXPECT_EQ(copy.src, std::string(texts[2].c_str()));
            EXPECT_EQ(copy.snapshot, texts[3]);
            // Dead exactly when lastModified holds the four bytes "DEAD".
            EXPECT_EQ(Tarv::Browser::IsDeadResult(*record), texts[1] == "DEAD");
        } catch (const bip::bad_alloc&) {
            ++tally.badAlloc;
            // An allocation failure is allowed only when the four texts total at least 16 KiB.
            EXPECT_GE(bytes, kSurelyFits);
        } catch (const std::length_error&) {
            ++tally.lengthError;
            EXPECT_GE(bytes, kSurelyFits);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "undescribed error: " << error.what();
        }
        if (record) segment.destroy_ptr(record);
        // Each case must return the segment to its empty level, failed cases included.
        ASSERT_EQ(segment.get_free_memory(), empty) << "the case kept memory in the segment";
    }
    std::printf("random results: %d cases into %zu bytes: %d copied, %d bad_alloc, %d length_error\n", kResultCases,
                kSegmentSize, tally.requests, tally.badAlloc, tally.lengthError);
    EXPECT_GT(tally.requests, 0);
    EXPECT_GT(tally.badAlloc, 0);
    EXPECT_GT(tally.lengthError, 0);
}

}  // namespace
