// Records written to a log4cplus logger, captured for a test.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

namespace Tarv {
namespace Testing {

struct LogRecord {
    log4cplus::LogLevel level;
    std::string message;
    std::string source;  // the source path the record was written with

    // "DEBUG", "INFO", ...
    std::string LevelName() const;
};

// Attaches an appender named `appenderName` to a logger (the root logger for
// the empty name) and sets the logger's level, for the capture's lifetime;
// afterwards the appender is gone and the logger's level is what it was.
class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName = "", log4cplus::LogLevel level = log4cplus::DEBUG_LOG_LEVEL,
                        const std::string& appenderName = "test-capture");
    explicit LogCapture(log4cplus::Logger target, log4cplus::LogLevel level = log4cplus::DEBUG_LOG_LEVEL,
                        const std::string& appenderName = "test-capture");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record, in order.
    std::vector<LogRecord> Records() const;
    // Messages only, in order.
    std::vector<std::string> Messages() const;
    // "LEVEL message" lines, in order.
    std::vector<std::string> Lines() const;

    bool Contains(const std::string& message) const;
    std::size_t Count(const std::string& message) const;
    // Whether the messages appear in this order (others may come between).
    bool InOrder(const std::vector<std::string>& messages) const;
    // Waits until `message` has arrived at least `count` times.
    bool WaitFor(const std::string& message, std::size_t count, std::chrono::milliseconds limit) const;
    void Clear();

private:
    class Sink;
    log4cplus::Logger logger;
    log4cplus::LogLevel previousLevel;
    Sink* sink;  // owned by `appender`
    log4cplus::SharedAppenderPtr appender;
};

}  // namespace Testing
}  // namespace Tarv
