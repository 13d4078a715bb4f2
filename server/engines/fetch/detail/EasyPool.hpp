// libcurl's handles owned: the multi and share handles of the fetch engine's
// event loop, and the easy handles it reuses from one request to the next.
#pragma once

#include <memory>
#include <vector>

#include <curl/curl.h>

namespace Tarv {
namespace Server {
namespace detail {

struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareFree {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Easy handles kept between requests, so that each new request starts on a
// handle that already exists. Used from one thread.
class EasyPool {
public:
    // A handle: a spare one, else a new one. Throws std::bad_alloc when
    // libcurl cannot make one.
    CURL* Take();
    // Takes `easy` back (reset: no pointer into a finished transfer stays in it).
    void GiveBack(CURL* easy);

private:
    std::vector<std::unique_ptr<CURL, EasyFree>> spare;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
