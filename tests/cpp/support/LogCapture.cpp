/*
 * Captures log records by attaching a Sink appender to a log4cplus logger for the capture's
 * lifetime. Sink stores each appended event under a mutex and wakes any waiters. Every LogCapture
 * query copies the records first, so a test can read them while other threads still log. The
 * constructor saves the logger's level before changing it, and the destructor removes the appender
 * and then restores that level.
 */
#include "support/LogCapture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <log4cplus/spi/loggingevent.h>

namespace Tarv {
namespace Testing {

std::string LogRecord::LevelName() const {
    return log4cplus::getLogLevelManager().toString(level);
}

class LogCapture::Sink : public log4cplus::Appender {
public:
    explicit Sink(const std::string& name) { setName(name); }
    // Calls log4cplus's destructorImpl from Sink's own destructor, while the records, mutex and
    // condition still exist.
    ~Sink() override { destructorImpl(); }
    void close() override {}

    std::vector<LogRecord> Records() const {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        records.clear();
    }
    bool WaitFor(const std::string& message, std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate recounts matches on each wake-up, so records stored before the wait began
        // count too. It returns false only when the limit passes with fewer than count matches.
        // Example: with count 2 and one match already stored, it returns true as soon as a second
        // match arrives.
        return arrived.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const LogRecord& record : records) seen += record.message == message ? 1 : 0;
            return seen >= count;
        });
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(LogRecord{event.getLogLevel(), event.getMessage(), event.getFile()});
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        arrived.notify_all();
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<LogRecord> records;
};

LogCapture::LogCapture(const std::string& loggerName, log4cplus::LogLevel level, const std::string& appenderName)
    : LogCapture(loggerName.empty() ? log4cplus::Logger::getRoot() : log4cplus::Logger::getInstance(loggerName), level,
                 appenderName) {}

LogCapture::LogCapture(log4cplus::Logger target, log4cplus::LogLevel level, const std::string& appenderName)
    : logger(std::move(target)), previousLevel(logger.getLogLevel()), sink(new Sink(appenderName)), appender(sink) {
    logger.addAppender(appender);
    logger.setLogLevel(level);
}

LogCapture::~LogCapture() {
    logger.removeAppender(appender);
    logger.setLogLevel(previousLevel);
}

std::vector<LogRecord> LogCapture::Records() const {
    return sink->Records();
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> messages;
    for (const LogRecord& record : Records()) messages.push_back(record.message);
    return messages;
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> lines;
    for (const LogRecord& record : Records()) lines.push_back(record.LevelName() + " " + record.message);
    return lines;
}

bool LogCapture::Contains(const std::string& message) const {
    return Count(message) > 0;
}

std::size_t LogCapture::Count(const std::string& message) const {
    const std::vector<std::string> all = Messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

bool LogCapture::InOrder(const std::vector<std::string>& wanted) const {
    const std::vector<std::string> all = Messages();
    auto at = all.begin();
    for (const std::string& message : wanted) {
        at = std::find(at, all.end(), message);
        if (at == all.end()) return false;
        // Each search starts just after the previous match. So [a, b] fails on messages [b, a],
        // and a wanted message listed twice needs two occurrences.
        ++at;
    }
    return true;
}

bool LogCapture::WaitFor(const std::string& message, std::size_t count, std::chrono::milliseconds limit) const {
    return sink->WaitFor(message, count, limit);
}

void LogCapture::Clear() {
    sink->Clear();
}

}  // namespace Testing
}  // namespace Tarv
