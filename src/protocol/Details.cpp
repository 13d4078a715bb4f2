/*
 * Writes and reads the response-details block laid out in Details.hpp. Encode builds the block
 * through Writer, which appends each field's tag, length and value behind a 16-byte header; Finish
 * patches in the header's length and field count. The fixed fields come first, cut to fixed
 * lengths, and then redirects and header lines are appended while they fit in `room`. Decode walks
 * the header and every field with bounds checks against the block's stated total, rejects repeated
 * single fields and wrong sizes, and fills `out` only after the whole block has been read.
 */
#include "protocol/Details.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/Limits.hpp"

namespace Tarv {
namespace Browser {
namespace Details {
namespace {

// These are the wire values of the tags. Decode sizes its table of seen tags by kMessage, so tags
// above it are never checked for repeats.
enum Tag : std::uint16_t {
    kStatus = 1,
    kStatusLine = 2,
    kHeader = 3,
    kRedirect = 4,
    kSource = 5,
    kElapsed = 6,
    kQueued = 7,
    kEngine = 8,
    kComplete = 9,
    kReason = 10,
    kMessage = 11,
};

constexpr std::size_t kFieldHead = 6;  // u16 tag, u32 length

// Little-endian, low byte first: PutUnsigned(out, 0x0102, 2) appends 0x02 and then 0x01, and any
// bits beyond `bytes` are dropped.
void PutUnsigned(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The inverse of PutUnsigned; the caller must make sure `bytes` readable bytes lie at `at`.
std::uint64_t GetUnsigned(const unsigned char* at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return value;
}

// substr keeps the whole text when it is shorter than `longest`.
std::string Prefix(const std::string& text, std::size_t longest) {
    return text.substr(0, longest);
}

class Writer {
public:
    // Writes the header in layout order (magic, version, a reserved zero, then two placeholders),
    // so the block is 16 bytes long before any field.
    Writer() {
        PutUnsigned(block, kMagic, 4);
        PutUnsigned(block, kVersion, 2);
        PutUnsigned(block, 0, 2);
        PutUnsigned(block, 0, 4);  // total length, set by Finish
        PutUnsigned(block, 0, 4);  // number of fields, set by Finish
    }

    void Field(Tag tag, const std::string& value) {
        PutUnsigned(block, tag, 2);
        PutUnsigned(block, value.size(), 4);
        block += value;
        ++fields;
    }
    void Number(Tag tag, std::uint64_t value, std::size_t bytes) {
        std::string text;
        PutUnsigned(text, value, bytes);
        Field(tag, text);
    }
    // The bytes a field adds to the block: a redirect to a 20-byte URL takes 6 + 4 + 20 = 30.
    static std::size_t FieldSize(std::size_t valueSize) { return kFieldHead + valueSize; }

    std::size_t Size() const { return block.size(); }

    std::string Finish() {
        // Patches a copy, so the writer's own block keeps its placeholders. The total length goes
        // at offset 8 and the field count at offset 12, both little-endian.
        std::string done = block;
        for (std::size_t i = 0; i < 4; ++i) {
            done[8 + i] = static_cast<char>((done.size() >> (8 * i)) & 0xff);
            done[12 + i] = static_cast<char>((fields >> (8 * i)) & 0xff);
        }
        return done;
    }

private:
    std::string block;
    std::uint32_t fields = 0;
};

// The name length comes first, so reading can split name from value without a separator: ("Host",
// "x") becomes 4, 0, 0, 0, "Host", "x", nine bytes in all.
std::string HeaderValue(const HeaderLine& header) {
    std::string value;
    PutUnsigned(value, header.first.size(), 4);
    return value + header.first + header.second;
}

std::string RedirectValue(const Redirect& redirect) {
    std::string value;
    PutUnsigned(value, static_cast<std::uint32_t>(redirect.status), 4);
    return value + redirect.url;
}

}  // namespace

std::string Encode(const ResponseDetails& details, std::size_t room, Cut& cut) {
    Writer writer;
    // At their longest, the fixed fields and the header take 16 + 10 + 518 + 39 + 14 + 14 + 38 + 7
    // + 38 + 1030 = 1724 bytes, which is why they always fit in kMinimumRoom.
    writer.Number(kStatus, static_cast<std::uint32_t>(details.status), 4);
    writer.Field(kStatusLine, Prefix(details.statusLine, kLongestStatusLine));
    std::string source(1, static_cast<char>(details.source));
    source += Prefix(details.removedEncoding, kLongestWord);
    writer.Field(kSource, source);
    // Negative times are written as 0, because the field is unsigned.
    writer.Number(kElapsed, static_cast<std::uint64_t>(std::max<std::int64_t>(0, details.elapsedUs)), 8);
    writer.Number(kQueued, static_cast<std::uint64_t>(std::max<std::int64_t>(0, details.queuedUs)), 8);
    writer.Field(kEngine, Prefix(details.engine, kLongestWord));
    writer.Number(kComplete, details.complete ? 1 : 0, 1);
    // Reason and message travel only for a refusal; a page's block carries neither field.
    if (!details.reason.empty()) {
        writer.Field(kReason, Prefix(details.reason, kLongestWord));
        writer.Field(kMessage, Prefix(details.message, kLongestMessage));
    }
    // Redirects before header lines: when room runs short, header lines go
    // first.
    cut = Cut();
    for (const Redirect& redirect : details.redirects) {
        const std::string value = RedirectValue(redirect);
        // The first redirect that does not fit ends the loop, so the redirects kept are always a
        // leading run of the list, and cut.redirectsKept gives its length.
        if (writer.Size() + Writer::FieldSize(value.size()) > room) break;
        writer.Field(kRedirect, value);
        ++cut.redirectsKept;
    }
    for (const HeaderLine& header : details.headers) {
        const std::string value = HeaderValue(header);
        // Header lines get only the room the redirects left. The first line that does not fit
        // stops the loop, dropping it and every line after it.
        if (writer.Size() + Writer::FieldSize(value.size()) > room) break;
        writer.Field(kHeader, value);
        ++cut.headersKept;
    }
    return writer.Finish();
}

bool Decode(const void* data, std::size_t size, ResponseDetails& out, std::string& why) {
    const unsigned char* const bytes = static_cast<const unsigned char*>(data);
    // Checked before any read: the block must hold at least the 16 header bytes and no more than a
    // ticket segment.
    if (!bytes || size < kHeaderSize) {
        why = "shorter than its header (" + std::to_string(size) + " bytes)";
        return false;
    }
    if (size > Protocol::kTicketSegmentSize) {
        why = "larger than a ticket segment (" + std::to_string(size) + " bytes)";
        return false;
    }
    if (GetUnsigned(bytes, 4) != kMagic) {
        why = "no magic number";
        return false;
    }
    const std::uint64_t version = GetUnsigned(bytes + 4, 2);
    if (version != kVersion) {
        why = "unknown version " + std::to_string(version);
        return false;
    }
    const std::uint64_t total = GetUnsigned(bytes + 8, 4);
    // From here on, reads stop at `total` rather than `size`, and any bytes past total are
    // ignored.
    if (total < kHeaderSize || total > size) {
        why = "its length " + std::to_string(total) + " does not fit its " + std::to_string(size) + " bytes";
        return false;
    }
    const std::uint64_t fields = GetUnsigned(bytes + 12, 4);

    ResponseDetails read;
    // A block without a complete field reads as a finished page, which matches the default in
    // ResponseDetails.
    read.complete = true;
    bool seen[kMessage + 1] = {};
    std::size_t at = kHeaderSize;
    for (std::uint64_t field = 0; field < fields; ++field) {
        // Every step keeps at no larger than total, so total - at cannot wrap.
        if (total - at < kFieldHead) {
            why = "field " + std::to_string(field) + " runs past the end";
            return false;
        }
        const std::uint64_t tag = GetUnsigned(bytes + at, 2);
        const std::uint64_t length = GetUnsigned(bytes + at + 2, 4);
        at += kFieldHead;
        // The length is checked against what remains, so the value lies wholly inside the block.
        if (length > total - at) {
            why = "field " + std::to_string(field) + " (tag " + std::to_string(tag) + ") runs past the end";
            return false;
        }
        const unsigned char* const value = bytes + at;
        const std::string text(reinterpret_cast<const char*>(value), static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        // Reports a size mismatch: with atLeast the length must be at least `wanted`, otherwise
        // exactly `wanted`. A true result means the block is rejected.
        const auto wrongSize = [&](std::uint64_t wanted, bool atLeast) {
            if (atLeast ? length >= wanted : length == wanted) return false;
            why = "field " + std::to_string(field) + " (tag " + std::to_string(tag) + ") has " +
                  std::to_string(length) + " bytes";
            return true;
        };
        // Header lines and redirects may repeat, but every other known tag may appear once; a
        // second appearance rejects the block.
        if (tag <= kMessage && tag != kHeader && tag != kRedirect) {
            if (seen[tag]) {
                why = "tag " + std::to_string(tag) + " appears twice";
                return false;
            }
            seen[tag] = true;
        }
        switch (tag) {
            case kStatus:
                if (wrongSize(4, false)) return false;
                // Clamped to 999999 so that the u32 fits an int without turning negative.
                read.status = static_cast<int>(std::min<std::uint64_t>(GetUnsigned(value, 4), 999999));
                break;
            case kStatusLine:
                read.statusLine = text;
                break;
            case kHeader: {
                if (wrongSize(4, true)) return false;
                const std::uint64_t nameLength = GetUnsigned(value, 4);
                // nameLength is checked against the bytes after its own four, so both substrings
                // below stay inside the field.
                if (nameLength > length - 4) {
                    why = "a header line's name runs past its field";
                    return false;
                }
                read.headers.emplace_back(text.substr(4, static_cast<std::size_t>(nameLength)),
                                          text.substr(4 + static_cast<std::size_t>(nameLength)));
                break;
            }
            case kRedirect:
                if (wrongSize(4, true)) return false;
                read.redirects.push_back(
                    Redirect{text.substr(4), static_cast<int>(std::min<std::uint64_t>(GetUnsigned(value, 4), 999999))});
                break;
            case kSource: {
                if (wrongSize(1, true)) return false;
                // Only the three known SourceForm values are accepted.
                if (value[0] > static_cast<unsigned char>(SourceForm::Document)) {
                    why = "unknown source form " + std::to_string(value[0]);
                    return false;
                }
                read.source = static_cast<SourceForm>(value[0]);
                read.removedEncoding = text.substr(1);
                break;
            }
            case kElapsed:
            case kQueued: {
                if (wrongSize(8, false)) return false;
                // Clamped to INT64_MAX so the cast to a signed value cannot turn negative.
                const std::uint64_t us = std::min<std::uint64_t>(GetUnsigned(value, 8), INT64_MAX);
                (tag == kElapsed ? read.elapsedUs : read.queuedUs) = static_cast<std::int64_t>(us);
                break;
            }
            case kEngine:
                read.engine = text;
                break;
            case kComplete:
                if (wrongSize(1, false)) return false;
                read.complete = value[0] != 0;
                break;
            case kReason:
                read.reason = text;
                break;
            case kMessage:
                read.message = text;
                break;
            default:
                break;  // a field of a later writer: skipped
        }
    }
    // `out` is written only here, after every field has passed, so a failure leaves it as it was.
    out = std::move(read);
    return true;
}

}  // namespace Details
}  // namespace Browser
}  // namespace Tarv
