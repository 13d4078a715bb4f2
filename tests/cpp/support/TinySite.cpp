/*
 * The constructor binds a loopback socket to port 0 so the system picks a free port, read back
 * with getsockname, then starts an acceptor thread that spawns one serving thread per connection.
 * Each serving thread reads the request head, counts it, waits while holding and answers with
 * page's text.
 */
#include "support/TinySite.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace Tarv {
namespace Testing {

TinySite::TinySite(Page answer) : page(std::move(answer)), listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no listening socket");
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] { Accept(); });
}

TinySite::~TinySite() {
    stopping = true;
    // Releasing before the joins keeps held Serve threads from blocking them; stopping, set first,
    // also ends their wait.
    Release();
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    // The acceptor is already joined, so no thread is added while this list is joined.
    std::lock_guard<std::mutex> lock(mutex);
    for (std::thread& connection : connections) connection.join();
}

std::string TinySite::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

void TinySite::Hold() {
    std::lock_guard<std::mutex> lock(holdMutex);
    holding = true;
}

void TinySite::Release() {
    {
        std::lock_guard<std::mutex> lock(holdMutex);
        holding = false;
    }
    released.notify_all();
}

void TinySite::Accept() {
    while (!stopping) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;  // shut down, or a connection that went away at once
        std::lock_guard<std::mutex> lock(mutex);
        connections.emplace_back([this, connection] { Serve(connection); });
    }
}

void TinySite::Serve(int connection) {
    const timeval patience{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string request;
    char buffer[4096];
    // Stops at the blank line ending the headers, at 64 KiB, on peer close or after the 2 second
    // timeout; any body is ignored.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
        ++requests;
        const int now = ++open;
        int most = mostOpen.load();
        // A failed exchange reloads most, so the loop ends once mostOpen is at least now: now 3,
        // most 2 stores 3.
        while (now > most && !mostOpen.compare_exchange_weak(most, now)) {
        }
        {
            std::unique_lock<std::mutex> lock(holdMutex);
            released.wait(lock, [this] { return !holding || stopping; });
        }
        // The path lies between the request line's first two spaces: "GET /a HTTP/1.1" gives "/a".
        const std::size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        const std::string body = page(path);
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < response.size();) {
            // send may write less than asked, hence the loop; MSG_NOSIGNAL makes a closed peer an
            // error rather than SIGPIPE.
            const ssize_t wrote = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) break;
            sent += static_cast<std::size_t>(wrote);
        }
        --open;
    }
    ::close(connection);
}

}  // namespace Testing
}  // namespace Tarv
