// The server's logger and the source paths its core's records name (each
// engine names its own). Records are written with TARV_LOG
// (config/LogRecord.hpp), which never throws into its caller.
#pragma once

#include <string>

#include <log4cplus/logger.h>

#include "config/LogRecord.hpp"

namespace Tarv {
namespace Server {

constexpr const char* kLoggerName = "BrowserServer";
constexpr const char* kSourceServer = "server/core/Server";
constexpr const char* kSourceWorker = "server/core/Worker";

inline log4cplus::Logger ServerLogger() {
    return log4cplus::Logger::getInstance(kLoggerName);
}

// A text fit for a log line: bytes outside printable ASCII become \xNN and
// long texts are cut (URLs may hold NUL bytes and anything else).
std::string ForLog(const std::string& text);

}  // namespace Server
}  // namespace Tarv
