// A held lock released for one scope: taken again when the scope ends,
// however it ends (by an exception too), so that no path forgets it.
#pragma once

#include <mutex>

namespace Tarv {
namespace Server {
namespace detail {

class Unlocked {
public:
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : held(lock) { held.unlock(); }
    ~Unlocked() { held.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& held;
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
