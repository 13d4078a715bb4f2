// Whether a named mutex or condition of Boost.Interprocess exists (can be
// opened). For suites that use Boost.Interprocess themselves.
#pragma once

#include <string>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_condition.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

namespace Tarv {
namespace Testing {

inline bool NamedMutexExists(const std::string& name) {
    try {
        boost::interprocess::named_mutex mutex(boost::interprocess::open_only, name.c_str());
        return true;
    } catch (const boost::interprocess::interprocess_exception&) {
        return false;
    }
}

inline bool NamedConditionExists(const std::string& name) {
    try {
        boost::interprocess::named_condition condition(boost::interprocess::open_only, name.c_str());
        return true;
    } catch (const boost::interprocess::interprocess_exception&) {
        return false;
    }
}

}  // namespace Testing
}  // namespace Tarv
