// A file descriptor with one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

namespace Tarv {
namespace Server {
namespace detail {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int owned) : fd(owned) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    int Release() {
        const int released = fd;
        fd = -1;
        return released;
    }
    void Reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
