#pragma once

#include <exception>

#include <boost/interprocess/exceptions.hpp>

namespace Tarv {
namespace Interprocess {

// A deadline of the channel layer passed. Keeps std::exception's what().
class TimeOutException : public std::exception {
public:
    ~TimeOutException() override = default;
};

// Whether `error` is a lock that stayed held past the lock time-out: Boost
// throws it for a lock taken without a deadline (a segment's allocator, the
// lock inside a named condition) when its holder died in it.
inline bool IsLockTimeOut(const boost::interprocess::interprocess_exception& error) {
    return error.get_error_code() == boost::interprocess::timeout_when_locking_error;
}

}  // namespace Interprocess
}  // namespace Tarv
