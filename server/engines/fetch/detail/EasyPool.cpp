#include "engines/fetch/detail/EasyPool.hpp"

#include <new>
#include <utility>

namespace Tarv {
namespace Server {
namespace detail {

CURL* EasyPool::Take() {
    if (!spare.empty()) {
        CURL* easy = spare.back().release();
        spare.pop_back();
        return easy;
    }
    CURL* easy = curl_easy_init();
    if (!easy) throw std::bad_alloc();
    return easy;
}

void EasyPool::GiveBack(CURL* easy) {
    std::unique_ptr<CURL, EasyFree> owned(easy);  // freed should the vector not grow
    curl_easy_reset(easy);
    spare.push_back(std::move(owned));
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
