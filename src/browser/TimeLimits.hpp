// The fixed time limits of the client side, in one place.
#pragma once

#include <cstdint>

namespace Tarv {
namespace Browser {

struct TimeLimits {
    std::int32_t firstLookMs = 50;        // first look for an answer already queued
    std::int32_t sliceMs = 15000;         // one long wait for the answer
    int slices = 20;                      // long waits, with a liveness test after each
    std::int32_t requestLockMs = 180000;  // lock of the server's request channel
    // One try at that lock; between tries the client looks whether the
    // server's objects were made anew (then it submits there).
    std::int32_t submitSliceMs = 1000;
    std::int32_t serverPollMs = 100;    // between liveness tests while Push waits for the server
    int serverPolls = 600;              // liveness tests while Push waits
    std::int32_t admissionMs = 300000;  // one wait for a free slot in the gate
    // Lock of the result channel while tearing it down. Bounded, so that a
    // server that died holding that lock cannot hang the client: past it the
    // names are removed all the same (only the callback, which does nothing,
    // is skipped).
    std::int32_t tearDownLockMs = 5000;
};

// The limits in force: the defaults above unless a test changed them.
const TimeLimits& CurrentTimeLimits();

namespace Testing {
// Test seam. Tests shorten the limits either in-process through this call or,
// for a process they start, through the environment variable
// TARV_TEST_TIME_LIMITS, read once, e.g. "firstLook=50,slice=300,slices=3"
// (keys: firstLook slice slices requestLock submitSlice serverPoll serverPolls
// admission tearDownLock).
void SetTimeLimits(const TimeLimits& limits);
constexpr const char* kEnvironmentVariable = "TARV_TEST_TIME_LIMITS";
}  // namespace Testing

}  // namespace Browser
}  // namespace Tarv
