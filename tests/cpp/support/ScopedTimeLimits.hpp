// The client's time limits shortened for one test, restored after it. For
// suites linked with the client (the header uses its test seam).
#pragma once

#include "browser/TimeLimits.hpp"

namespace Tarv {
namespace Testing {

class ScopedTimeLimits {
public:
    explicit ScopedTimeLimits(const Browser::TimeLimits& limits) : saved(Browser::CurrentTimeLimits()) {
        Browser::Testing::SetTimeLimits(limits);
    }
    ~ScopedTimeLimits() { Browser::Testing::SetTimeLimits(saved); }
    ScopedTimeLimits(const ScopedTimeLimits&) = delete;
    ScopedTimeLimits& operator=(const ScopedTimeLimits&) = delete;

private:
    Browser::TimeLimits saved;
};

}  // namespace Testing
}  // namespace Tarv
