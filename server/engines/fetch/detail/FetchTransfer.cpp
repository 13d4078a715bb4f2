/*
 * Runs one fetch as a chain of hops on a libcurl easy handle, following redirects itself. Prepare
 * sets the handle up for the current hop's URL and method. While libcurl works, WriteBody and
 * HeaderLine fill the Hop. Finish then reads the status and either moves hopUrl and hopMethod to
 * the redirect target, returning true so the caller prepares again, or stores the final
 * FetchOutcome. The handle points into hop, errorText, headerList and order.body between Prepare
 * and Finish. Finish therefore resets the handle before it frees headerList. FetchGlobalInit must
 * succeed before any easy handle is made.
 */
#include "engines/fetch/detail/FetchTransfer.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/Text.hpp"
#include "engines/detail/Http.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

// libcurl's process-wide state: set up once, torn down at exit.
class GlobalInit {
public:
    // curl_global_init runs once. Its code is kept so that curl_global_cleanup runs only after a
    // successful init.
    GlobalInit() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
    ~GlobalInit() {
        if (code == CURLE_OK) curl_global_cleanup();
    }
    GlobalInit(const GlobalInit&) = delete;
    GlobalInit& operator=(const GlobalInit&) = delete;
    CURLcode Code() const { return code; }

private:
    CURLcode code;
};

// Callbacks run inside libcurl: nothing may leave them as an exception.
extern "C" std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
    // `user` is the Hop that Prepare passed as CURLOPT_WRITEDATA.
    Transfer::Hop& hop = *static_cast<Transfer::Hop*>(user);
    const std::size_t bytes = size * count;
    // hop.body never grows past kLargestBody, so this subtraction cannot wrap around the way
    // body.size() + bytes could overflow.
    if (bytes > FetchLimits::kLargestBody - hop.body.size()) {
        // Marks the hop, so that Finish reports too-large instead of the write error that
        // returning 0 causes.
        hop.tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    try {
        hop.body.append(data, bytes);
    } catch (...) {
        // A failed append also ends the transfer. tooLarge stays false, so the reason then follows
        // libcurl's code.
        return 0;
    }
    return bytes;
}

// Called once per header line of every response of the hop, interim ones
// (100 Continue, 103 Early Hints) included: a status line starts a response
// anew, so what is kept is the final response's.
extern "C" std::size_t HeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer::Hop& hop = *static_cast<Transfer::Hop*>(user);
    const std::size_t bytes = size * count;
    // CR and LF are trimmed. The blank line that ends a head becomes empty and matches no branch
    // below.
    const std::string_view line = Trimmed(std::string_view(data, bytes), "\r\n");
    try {
        if (StartsWithNoCase(line, "http/")) {
            // A new status line drops the headers gathered so far, so the headers of a 100 or 103
            // response do not stay with the final one.
            hop.statusLine = std::string(Trimmed(line));
            hop.headers.clear();
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A line starting with a blank continues the previous header. Its text is joined to
            // that header's value with one space; it is dropped when no header came before it.
            if (!hop.headers.empty()) hop.headers.back().second += " " + std::string(Trimmed(line));
        } else if (std::optional<Browser::HeaderLine> header = SplitHeaderLine(line)) {
            hop.headers.push_back(std::move(*header));
        }
    } catch (...) {
        return 0;
    }
    return bytes;
}

// Turns a limit into the long that libcurl's millisecond options take. A count above LONG_MAX
// becomes LONG_MAX, and 0 or less becomes 1, because 0 would mean no limit at all to libcurl.
long Milliseconds(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    if (count > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
    return static_cast<long>(std::max<decltype(count)>(1, count));
}

// Sets an option that must hold; a handle that cannot be restricted or fed
// as asked is not used at all.
template <class Value>
void Require(CURL* handle, CURLoption option, Value value, const char* what) {
    // The thrown error reaches the engine's StartHop, which answers the request dead with an
    // engine error.
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("libcurl refused ") + what + ": " + curl_easy_strerror(code));
}

// Maps a libcurl error to the reason of a dead answer. Each code not listed here, such as
// CURLE_WRITE_ERROR, is network.
const char* ReasonOf(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Browser::Reason::kDns;
        case CURLE_COULDNT_CONNECT:
            return Browser::Reason::kRefused;
        case CURLE_OPERATION_TIMEDOUT:
            return Browser::Reason::kTimeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return Browser::Reason::kTls;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Browser::Reason::kScheme;
        case CURLE_URL_MALFORMAT:
            return Browser::Reason::kBadUrl;
        case CURLE_TOO_MANY_REDIRECTS:
            return Browser::Reason::kRedirects;
        case CURLE_FILESIZE_EXCEEDED:
            return Browser::Reason::kTooLarge;
        default:
            return Browser::Reason::kNetwork;
    }
}

// Only these five statuses are followed. A 300 or 304, for example, is the final page.
bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void FetchGlobalInit() {
    // A function-local static, so init runs once even when engines are made from several threads.
    // A failed init makes every later call throw again.
    static const GlobalInit init;
    if (init.Code() != CURLE_OK)
        throw std::runtime_error(std::string("curl_global_init failed: ") + curl_easy_strerror(init.Code()));
}

// hopUrl and hopMethod begin as the order's and change only as redirects are followed. Every
// method but GET and HEAD, such as POST or PUT, sends the body.
Transfer::Transfer(FetchOrder o) : order(std::move(o)), hopUrl(order.url), hopMethod(order.method) {
    sendsBody = hopMethod != "GET" && hopMethod != "HEAD";
}

// answered = false tells the engine's Complete to give a dead answer built from these fields.
void Transfer::Fail(CURLcode code, const char* reason, std::string error) {
    outcome.answered = false;
    outcome.code = code;
    outcome.reason = reason;
    outcome.error = std::move(error);
}

bool Transfer::Prepare(CURL* easy) {
    // Resets the handle first, so that no option from the handle's previous hop or previous
    // request carries over.
    curl_easy_reset(easy);
    // All hops share one budget up to order.until. If the order allows 10 s and the first hop took
    // 4 s, the second hop gets about 6000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(order.until - Clock::now());
    if (left.count() <= 0) {
        Fail(CURLE_OPERATION_TIMEDOUT, Browser::Reason::kTimeout, "no time left for the next hop");
        return false;
    }
    // A fresh Hop and an emptied error text for each hop, so a stale body, head or message is
    // never reported.
    hop = Hop();
    errorText[0] = '\0';
    headerList.reset();
    Require(easy, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
    Require(easy, CURLOPT_PROTOCOLS_STR, FetchLimits::kProtocols, "CURLOPT_PROTOCOLS_STR");
    Require(easy, CURLOPT_ERRORBUFFER, errorText, "CURLOPT_ERRORBUFFER");
    Require(easy, CURLOPT_URL, hopUrl.c_str(), "CURLOPT_URL");
    // libcurl itself must not follow redirects; Finish decides on each one.
    Require(easy, CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION");
    Require(easy, CURLOPT_PROXY, "", "CURLOPT_PROXY");  // always direct, whatever the environment says
    // An empty Accept-Encoding makes libcurl offer every encoding it supports and decode the body
    // it gets.
    Require(easy, CURLOPT_ACCEPT_ENCODING, "", "CURLOPT_ACCEPT_ENCODING");
    Require(easy, CURLOPT_TIMEOUT_MS, Milliseconds(left), "CURLOPT_TIMEOUT_MS");
    if (order.connect.count() > 0)
        Require(easy, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(order.connect), "CURLOPT_CONNECTTIMEOUT_MS");
    Require(easy, CURLOPT_WRITEFUNCTION, &WriteBody, "CURLOPT_WRITEFUNCTION");
    Require(easy, CURLOPT_WRITEDATA, static_cast<void*>(&hop), "CURLOPT_WRITEDATA");
    Require(easy, CURLOPT_HEADERFUNCTION, &HeaderLine, "CURLOPT_HEADERFUNCTION");
    Require(easy, CURLOPT_HEADERDATA, static_cast<void*>(&hop), "CURLOPT_HEADERDATA");

    std::vector<std::string> lines;
    // A GET reached by a redirect from a POST takes this branch, so its body is not sent.
    if (hopMethod == "GET") {
        Require(easy, CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
    } else if (hopMethod == "HEAD") {
        Require(easy, CURLOPT_NOBODY, 1L, "CURLOPT_NOBODY");
    } else {
        if (sendsBody) {
            Require(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(order.body.size()),
                    "CURLOPT_POSTFIELDSIZE_LARGE");
            // libcurl does not copy POSTFIELDS, so order.body must stay unchanged until Finish.
            // Setting the size first lets a body holding NUL bytes go out whole.
            Require(easy, CURLOPT_POSTFIELDS, order.body.data(), "CURLOPT_POSTFIELDS");
            lines.emplace_back("Expect:");  // no "100-continue" round trip before the body
        }
        // POSTFIELDS alone makes the request a POST. Any other method word, such as PUT or PATCH,
        // replaces it here.
        if (hopMethod != "POST") Require(easy, CURLOPT_CUSTOMREQUEST, hopMethod.c_str(), "CURLOPT_CUSTOMREQUEST");
    }
    // The caller's header lines and cookie go to the requested URL's origin
    // only: a redirect elsewhere goes without them.
    const bool toOrigin = SameOrigin(hopUrl, order.url);
    // Only a header sent to the origin can stop the default User-Agent. A cross-origin hop is sent
    // with the server's User-Agent.
    bool userAgentGiven = false;
    if (toOrigin) {
        for (const Browser::HeaderLine& header : order.headers) {
            // "Name;" is libcurl's way to send a header with an empty value
            // ("Name:" would remove it).
            lines.push_back(header.first + (header.second.empty() ? ";" : ": " + header.second));
            // The name is compared in lower case, so "USER-AGENT" counts too.
            userAgentGiven = userAgentGiven || Lower(header.first) == "user-agent";
        }
        // The caller's whole cookie text goes out as one Cookie line.
        if (!order.cookie.empty()) lines.push_back("Cookie: " + order.cookie);
    }
    if (!userAgentGiven) Require(easy, CURLOPT_USERAGENT, order.userAgent.c_str(), "CURLOPT_USERAGENT");
    for (const std::string& line : lines) {
        curl_slist* const longer = curl_slist_append(headerList.get(), line.c_str());
        if (!longer) throw std::bad_alloc();  // the list as it was is still whole
        (void)headerList.release();           // the same list, or a new one when there was none
        headerList.reset(longer);
    }
    // Set only when there are lines. libcurl keeps a pointer to the list, so headerList must live
    // until Finish.
    if (headerList) Require(easy, CURLOPT_HTTPHEADER, headerList.get(), "CURLOPT_HTTPHEADER");
    return true;
}

bool Transfer::Finish(CURL* easy, CURLcode code) {
    long status = 0;
    // Read before the handle is reset below; it stays 0 when no response arrived.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // A hop redirects only when it succeeded, following is allowed, the status is one of the five,
    // and libcurl can give the Location as a URL. A 302 without a Location is a final page.
    const bool redirected = code == CURLE_OK && order.followRedirects && IsRedirect(status) &&
                            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
    // Copied now, because `location` points into the handle and dies with the reset.
    const std::string next = redirected ? std::string(location) : std::string();
    curl_easy_reset(easy);  // no pointer into this transfer stays in the handle
    headerList.reset();

    if (code != CURLE_OK) {
        if (hop.tooLarge)
            Fail(code, Browser::Reason::kTooLarge,
                 "body larger than " + std::to_string(FetchLimits::kLargestBody) + " bytes");
        else
            Fail(code, ReasonOf(code), errorText[0] ? errorText : curl_easy_strerror(code));
        return false;
    }
    if (redirected) {
        // The redirect is recorded before the count is checked, so the chain fails at redirect
        // number kMaxRedirects + 1, and the details keep every hop.
        outcome.details.redirects.push_back(Browser::Redirect{hopUrl, static_cast<int>(status)});
        if (outcome.details.redirects.size() > static_cast<std::size_t>(FetchLimits::kMaxRedirects)) {
            Fail(CURLE_TOO_MANY_REDIRECTS, Browser::Reason::kRedirects,
                 "more than " + std::to_string(FetchLimits::kMaxRedirects) + " redirects");
            return false;
        }
        if (!OriginOf(next)) {
            Fail(CURLE_UNSUPPORTED_PROTOCOL, Browser::Reason::kScheme, "a redirect to a URL that is not http(s)");
            return false;
        }
        // As browsers do: 303 turns every method but HEAD into GET, 301 and
        // 302 turn a POST into GET; 307 and 308 keep method and body.
        if ((status == 303 && hopMethod != "HEAD") || ((status == 301 || status == 302) && hopMethod == "POST")) {
            hopMethod = "GET";
            sendsBody = false;
        }
        hopUrl = next;
        // True asks the engine to call Prepare again on the same handle for hopUrl.
        return true;
    }

    outcome.answered = true;
    // The final URL is that of the last hop, after any redirects.
    outcome.url = hopUrl;
    outcome.body = std::move(hop.body);
    Browser::ResponseDetails& details = outcome.details;
    details.status = static_cast<int>(status);
    details.statusLine = std::move(hop.statusLine);
    details.headers = std::move(hop.headers);
    // The first Last-Modified header, in any case, with its blanks trimmed.
    if (const Browser::HeaderLine* lastModified = FindHeader(details.headers, "Last-Modified"))
        outcome.lastModified = std::string(Trimmed(lastModified->second));
    const Browser::HeaderLine* encoding = FindHeader(details.headers, "Content-Encoding");
    // Since libcurl decoded the body, a Content-Encoding such as "gzip" marks the source as
    // decoded and keeps the encoding's name; "identity" or an empty value marks nothing.
    if (encoding && !encoding->second.empty() && Lower(encoding->second) != "identity") {
        details.source = Browser::SourceForm::Decoded;
        details.removedEncoding = encoding->second;
    }
    // False: this hop's response is the outcome, and no hop follows.
    return false;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
