/*
 * Turns log4cplus events into ForwardedRecord copies and queues them for a sink set later.
 * `append` copies each event into the queue under `pendingMutex` and then calls `Deliver`, which
 * pops records one at a time and hands them to the sink until it declines one or the queue is
 * empty. The free functions find the appender on the root logger by its name, so they act on it
 * whichever module attached it.
 */
#include "config/Forwarding.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

namespace Tarv {
namespace Logging {

bool ForwardingRequested() {
    const char* value = std::getenv(kForwardVariable);
    // Forwarding is requested for any non-empty value except "0", so "false" also turns it on.
    return value && *value && std::strcmp(value, "0") != 0;
}

ForwardingAppender::ForwardingAppender() {
    setName(kForwardAppenderName);
}

ForwardingAppender::~ForwardingAppender() {
    destructorImpl();
}

void ForwardingAppender::SetSink(ForwardSink newSink) {
    ForwardSink none = nullptr;
    // The exchange succeeds only while no sink is set, so a later call keeps the first sink,
    // though it still delivers what is pending.
    sink.compare_exchange_strong(none, newSink);
    Deliver();
}

std::size_t ForwardingAppender::Pending() const {
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pending.size();
}

// The sink runs without the queue's lock: it may wait for the host (Python's
// interpreter lock) while other threads add records.
void ForwardingAppender::Deliver() {
    const ForwardSink deliver = sink.load();
    if (!deliver) return;
    for (;;) {
        ForwardedRecord record;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            if (pending.empty()) return;
            record = std::move(pending.front());
            pending.pop_front();
        }
        // A declined record goes back to the front to keep the order. If other threads filled the
        // queue past the limit meanwhile, the newest record is dropped instead of this one.
        if (!deliver(record)) {
            std::lock_guard<std::mutex> lock(pendingMutex);
            pending.push_front(std::move(record));
            if (pending.size() > kPendingLimit) pending.pop_back();
            return;
        }
    }
}

void ForwardingAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    try {
        ForwardedRecord record;
        record.logger = event.getLoggerName();
        record.level = event.getLogLevel();
        record.message = event.getMessage();
        record.file = event.getFile();
        record.line = event.getLine();
        // The timestamp is turned into fractional seconds since the epoch.
        record.created = std::chrono::duration<double>(event.getTimestamp().time_since_epoch()).count();
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            pending.push_back(std::move(record));
            // The oldest record is dropped once there are more than kPendingLimit, so the queue
            // keeps the latest 1000.
            if (pending.size() > kPendingLimit) pending.pop_front();
        }
        Deliver();
    } catch (...) {
        // A record that cannot be forwarded is lost; the caller goes on.
    }
}

namespace {

// Only the start-up attaches an appender of this name, always of this class.
ForwardingAppender* AsForwarding(const log4cplus::SharedAppenderPtr& appender) {
    return static_cast<ForwardingAppender*>(appender.get());
}

log4cplus::SharedAppenderPtr RootForwarding() {
    return log4cplus::Logger::getRoot().getAppender(kForwardAppenderName);
}

}  // namespace

bool ForwardingActive() {
    return RootForwarding().get() != nullptr;
}

void SetForwardSink(ForwardSink sink) {
    const log4cplus::SharedAppenderPtr appender = RootForwarding();
    // Without a forwarding appender on the root logger this does nothing.
    if (appender) AsForwarding(appender)->SetSink(sink);
}

void DeliverForwarded() {
    const log4cplus::SharedAppenderPtr appender = RootForwarding();
    if (appender) AsForwarding(appender)->Deliver();
}

}  // namespace Logging
}  // namespace Tarv
