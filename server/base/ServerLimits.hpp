// The server's own sizes and time limits, in one place. The protocol's fixed
// values (names, the ticket segment's size) are in src/protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Tarv {
namespace Server {
namespace Limits {

// Request segment, unless --segment-size says otherwise; and the least it may be.
constexpr std::size_t kDefaultSegmentSize = 64u * 1024u * 1024u;
constexpr std::size_t kMinSegmentSize = 64u * 1024u;

// Most script threads --workers may ask for, and most requests in flight
// --max-inflight and --render-pages may allow.
constexpr std::size_t kMaxWorkers = 1024;
constexpr std::size_t kMaxInFlight = 65536;

// Requests in flight with the fetch engine unless --max-inflight (or
// --workers) says otherwise; the render engine's pages are twice the
// processors, the script engine's threads as many as the processors.
constexpr std::size_t kDefaultFetchInFlight = 1024;

// Threads that write answers into the clients' tickets.
constexpr std::size_t kDefaultReplyThreads = 2;

// Time an engine has for one request, unless --engine-timeout says otherwise.
constexpr std::chrono::milliseconds kDefaultEngineTimeout{60000};

// A client may create its ticket segment and result channel only after
// queueing the request: the server keeps trying to open them this long, the
// pause between tries growing from the first to the longest one.
constexpr std::chrono::milliseconds kTicketWait{5000};
constexpr std::chrono::milliseconds kTicketFirstPause{2};
constexpr std::chrono::milliseconds kTicketLongestPause{50};

// Longest single wait of the taking thread on the request channel (lock and
// condition), so that it notices a stop promptly.
constexpr std::int32_t kTakePollMs = 200;

// How often the taking thread also takes the request segment's allocator
// lock (one tiny allocation): a lock a dead client left held there stops the
// heartbeats as one on the channel does.
constexpr std::chrono::milliseconds kAllocatorProbeInterval{500};

// Pause of the taking thread after an unexpected error of the request channel.
constexpr std::chrono::milliseconds kTakeErrorPause{100};

// Lock of a result channel when appending the answer.
constexpr std::int32_t kResultLockMs = 10000;

// On stop, how long requests in flight may take to finish; then how long the
// engine has to answer, at once, what it still holds.
constexpr std::chrono::milliseconds kDrainLimit{10000};
constexpr std::chrono::milliseconds kCancelLimit{2000};

// The render engine replaces its Chromium after this many pages, or when
// Chromium's processes together use more memory than this (proportional set
// size), unless --render-restart-pages or --render-restart-memory say
// otherwise. Chromium idles at about 400 MiB with a few pages open.
constexpr std::size_t kDefaultRenderRestartPages = 1000;
constexpr std::size_t kDefaultRenderRestartMemoryMiB = 2048;

}  // namespace Limits
}  // namespace Server
}  // namespace Tarv
