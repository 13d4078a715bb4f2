// A small HTTP/1.1 site of a test's own on 127.0.0.1 (a free port), a thread
// per connection (browsers open connections they may never use, so one slow
// peer must not hold the rest). Every request is answered by `page` (given
// the request's path) with status 200, unless the site is holding: then the
// answer waits until Release (or the site ends).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tarv {
namespace Testing {

class TinySite {
public:
    using Page = std::function<std::string(const std::string& path)>;

    explicit TinySite(Page page);
    ~TinySite();
    TinySite(const TinySite&) = delete;
    TinySite& operator=(const TinySite&) = delete;

    std::string Url(const std::string& path) const;

    // From now on answers wait until Release.
    void Hold();
    void Release();
    // Requests that arrived so far, and the most answered at once.
    int Requests() const { return requests; }
    int MostOpen() const { return mostOpen; }

private:
    void Accept();
    void Serve(int connection);

    Page page;
    int listener;
    unsigned short port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> requests{0};
    std::atomic<int> open{0};
    std::atomic<int> mostOpen{0};
    std::mutex holdMutex;
    std::condition_variable released;
    bool holding = false;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> connections;
};

}  // namespace Testing
}  // namespace Tarv
