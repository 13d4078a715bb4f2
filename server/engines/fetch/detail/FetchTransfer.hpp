// One page of the fetch engine: an HTTP(S) transfer of one or more hops on a
// libcurl easy handle, redirects followed by the transfer itself (not by
// libcurl), so that each hop's status is known and the caller's header lines
// and cookie go to the requested URL's origin only.
//
// A Transfer is a small state machine: Prepare sets a handle up for the next
// hop, Finish reads what the hop gave and says whether another hop follows;
// the fetch engine's event loop drives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "engines/Engine.hpp"
#include "protocol/Details.hpp"
#include "protocol/Limits.hpp"

namespace Tarv {
namespace Server {
namespace detail {

constexpr const char* kSourceFetch = "server/engines/Fetch";

// The engine's fixed choices, in one place.
namespace FetchLimits {
constexpr int kMaxRedirects = 10;
// The only schemes a transfer or a redirect may use: file://, ftp:// and the
// rest stay out of reach of a page request.
constexpr const char* kProtocols = "http,https";
// Largest body: what leaves room in a result for the response details.
constexpr std::size_t kLargestBody = Browser::Protocol::kResultBudget - Browser::Details::kMinimumRoom;
}  // namespace FetchLimits

// What one page is asked to be. A zero connect limit means libcurl's own.
struct FetchOrder {
    std::string url;
    std::string method;                        // GET POST HEAD PUT DELETE PATCH OPTIONS
    std::string body;                          // sent with every method but GET and HEAD (a POST may send it empty)
    std::string cookie;                        // non-empty: sent as the Cookie header, to the URL's origin only
    std::vector<Browser::HeaderLine> headers;  // the caller's, to the URL's origin only
    std::string userAgent;                     // unless the caller's headers name one
    bool followRedirects = true;
    Clock::time_point until;  // the whole page, every hop, by then
    std::chrono::milliseconds connect{0};
};

// What came back. `answered` is false when no complete HTTP response arrived
// (refused, DNS failure, time-out, transport or protocol error, too large, a
// redirect to another scheme or too many of them); `reason` (a word of
// Browser::Reason) and `error` then say why, and `code` is libcurl's.
struct FetchOutcome {
    bool answered = false;
    CURLcode code = CURLE_OK;
    const char* reason = "";
    std::string error;
    std::string url;                   // the final URL
    std::string lastModified;          // Last-Modified of the final response, trimmed; empty when absent
    std::string body;                  // after its content encoding was removed
    Browser::ResponseDetails details;  // status, status line, header lines, redirects, source form
};

// Makes libcurl ready for use from many threads. Call once before any
// transfer and before worker threads start; later calls do nothing. Throws
// std::runtime_error when libcurl cannot be initialised.
void FetchGlobalInit();

class Transfer {
public:
    explicit Transfer(FetchOrder order);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets `easy` (reset first) up for the next hop. False, with the outcome
    // final, when no time is left.
    bool Prepare(CURL* easy);

    // Reads the hop `easy` just made (libcurl's result `code`). True when
    // another hop follows (call Prepare again), false when the outcome is
    // final. Leaves the handle with no pointer into this transfer.
    bool Finish(CURL* easy, CURLcode code);

    FetchOutcome& Outcome() { return outcome; }

    // What the callbacks of a hop collect (public for them).
    struct Hop {
        std::string statusLine;
        std::vector<Browser::HeaderLine> headers;
        std::string body;
        bool tooLarge = false;
    };

private:
    void Fail(CURLcode code, const char* reason, std::string error);

    FetchOrder order;
    FetchOutcome outcome;
    std::string hopUrl;
    std::string hopMethod;
    bool sendsBody = false;
    Hop hop;
    char errorText[CURL_ERROR_SIZE] = {};
    struct SlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, SlistFree> headerList;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
