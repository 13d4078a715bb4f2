// The response details of one answer: what a crawler needs beside the page's
// four texts (HTTP status, header lines, redirects, timing, the engine, and
// for a refusal its reason). The server writes them, before it appends the
// result, as one named object in the ticket segment ("<ticket>Details", a
// byte array); a client that does not know them never looks for the object,
// and a server that does not write them leaves the client with status 0.
//
// The object is a flat, versioned, length-prefixed block of bytes, read with
// bounds checks since it comes from another process:
//
//   header (16 bytes, integers little-endian)
//     u32 magic "TRVD" (0x44565254)   u16 version (1)   u16 reserved (0)
//     u32 total length of the block   u32 number of fields
//   fields, one after the other, each
//     u16 tag   u32 length of the value   value (length bytes)
//
//   tag  value
//   1    status         u32: the HTTP status of the final response
//   2    status line    bytes: as sent ("HTTP/1.1 404 Not Found")
//   3    header line    u32 name length, name, value (the rest), bytes as sent
//   4    redirect       u32 status, then the URL that answered with it
//   5    source         u8 form (0 as sent, 1 content decoding removed,
//                       2 document serialised as UTF-8), then the content
//                       encoding that was removed (form 1)
//   6    elapsed        u64: microseconds the engine spent on the request
//   7    queued         u64: microseconds it waited in the server before that
//   8    engine         bytes: "fetch", "render" or "script"
//   9    complete       u8: 0 when the page was taken before it finished loading
//   10   reason         bytes: why the request was refused (one word)
//   11   message        bytes: the engine's own words on the refusal
//
// Header lines and redirects keep their order and may repeat; every other
// field appears at most once. A reader skips tags it does not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Tarv {
namespace Browser {

// Why a request was refused: the reason of a dead result, one of these words.
namespace Reason {
constexpr const char* kDns = "dns";                // the host name did not resolve
constexpr const char* kRefused = "refused";        // no connection: refused or unreachable
constexpr const char* kTimeout = "timeout";        // a time limit ran out
constexpr const char* kTls = "tls";                // the TLS handshake or the certificate failed
constexpr const char* kTooLarge = "too-large";     // the page does not fit in a result
constexpr const char* kScheme = "scheme";          // not an http:// or https:// URL
constexpr const char* kBadOption = "bad-option";   // an option the engine cannot use; nothing was sent
constexpr const char* kBadUrl = "bad-url";         // the URL cannot be parsed
constexpr const char* kRedirects = "redirects";    // too many redirects
constexpr const char* kNetwork = "network";        // the connection broke, or the response was not HTTP
constexpr const char* kNavigation = "navigation";  // the browser could not load the page
constexpr const char* kCrashed = "crashed";        // the browser or the page's renderer died
constexpr const char* kScript = "script";          // the script engine was asked for a refusal
constexpr const char* kStopped = "stopped";        // the server stopped before it could answer
constexpr const char* kEngine = "engine";          // any other failure of the engine
}  // namespace Reason

// How the source relates to the bytes the site sent.
enum class SourceForm : std::uint8_t {
    AsSent = 0,    // the body as sent
    Decoded = 1,   // the body after its content encoding was removed
    Document = 2,  // the document as the page's DOM stands, serialised as UTF-8
};

struct Redirect {
    std::string url;  // the URL that answered with a redirect
    int status = 0;
    bool operator==(const Redirect& other) const { return url == other.url && status == other.status; }
};

using HeaderLine = std::pair<std::string, std::string>;  // name as sent, value bytes as sent

struct ResponseDetails {
    int status = 0;  // 0: no details came
    std::string statusLine;
    std::vector<HeaderLine> headers;
    std::vector<Redirect> redirects;  // the requested URL first; empty when none
    SourceForm source = SourceForm::AsSent;
    std::string removedEncoding;  // with SourceForm::Decoded
    std::int64_t elapsedUs = 0;
    std::int64_t queuedUs = 0;
    std::string engine;
    bool complete = true;
    std::string reason;   // empty for a page
    std::string message;  // the engine's words on a refusal
};

namespace Details {

constexpr std::uint32_t kMagic = 0x44565254;  // "TRVD" in memory order
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;

// Longest text kept of each of the fields every block carries: the status
// line, the engine, the reason, the message, the removed encoding. Longer
// texts are cut, so that these fields always fit in kMinimumRoom.
constexpr std::size_t kLongestStatusLine = 512;
constexpr std::size_t kLongestWord = 32;
constexpr std::size_t kLongestMessage = 1024;
// Room the fields every block carries always fit in.
constexpr std::size_t kMinimumRoom = 2048;

// What a cut to a size left of the details.
struct Cut {
    std::size_t headersKept = 0;
    std::size_t redirectsKept = 0;
};

// The block for `details`, no larger than `room` bytes (room must be at least
// kMinimumRoom): header lines are dropped first, from the last one, then
// redirects, until it fits. `cut` says how many of each were kept.
std::string Encode(const ResponseDetails& details, std::size_t room, Cut& cut);

// Reads a block of `size` bytes. False, with the reason in `why` and `out`
// untouched, for anything that is not a whole, well-formed block of the known
// version; never reads outside the `size` bytes.
bool Decode(const void* data, std::size_t size, ResponseDetails& out, std::string& why);

}  // namespace Details
}  // namespace Browser
}  // namespace Tarv
