// Forwarding of the module's log records to a host that logs them its own way
// (the Python package hands them to Python's `logging`).
//
// The switch is the environment variable TARV_LOG_TO_PYTHON, read when the
// module starts up: set (to anything but "" or "0"), the start-up attaches
// the ForwardingAppender "forward" to the root logger instead of the console
// appender "default", so that nothing is written to standard output. The
// appender keeps the records (at most kPendingLimit, the oldest dropped
// first) until a sink is set, then hands each to the sink. A log file, from
// the INI file or from ConfigLogger, takes the forwarding's place.
//
// The appender knows nothing of Python: the sink is a plain function set by
// the module. log4cplus is one per process and both modules may be loaded,
// so the appender is found on the root logger by its name, whichever module
// attached it; both modules compile the same class.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include <log4cplus/appender.h>

namespace Tarv {
namespace Logging {

constexpr const char* kForwardVariable = "TARV_LOG_TO_PYTHON";
constexpr const char* kForwardAppenderName = "forward";

// Whether the environment asks for forwarding (read on every call).
bool ForwardingRequested();

struct ForwardedRecord {
    std::string logger;  // the log4cplus logger's name ("root" for the root logger)
    int level = 0;       // log4cplus level (TRACE 0, DEBUG 10000, ..., FATAL 50000)
    std::string message;
    std::string file;  // the source path the record names
    int line = 0;
    double created = 0;  // seconds since the epoch
};

// Hands one record on; false when it cannot be taken now (the appender keeps
// it for the next delivery). Must not throw.
using ForwardSink = bool (*)(const ForwardedRecord&);

class ForwardingAppender : public log4cplus::Appender {
public:
    static constexpr std::size_t kPendingLimit = 1000;

    ForwardingAppender();
    ~ForwardingAppender() override;
    void close() override {}

    // Sets the sink unless one is set already, then delivers what is pending.
    void SetSink(ForwardSink newSink);
    // Hands the pending records to the sink, in order, until it declines one.
    void Deliver();
    std::size_t Pending() const;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    std::atomic<ForwardSink> sink{nullptr};
    mutable std::mutex pendingMutex;
    std::deque<ForwardedRecord> pending;
};

// Over the root logger's forwarding appender, whichever module attached it.
// Forwarding is off when there is none (no switch, or a log file took its
// place); then these do nothing and ForwardingActive is false.
bool ForwardingActive();
void SetForwardSink(ForwardSink sink);
void DeliverForwarded();

}  // namespace Logging
}  // namespace Tarv
