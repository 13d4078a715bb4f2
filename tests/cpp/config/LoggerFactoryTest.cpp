// The logger factory: the start-up console output, re-targeting with its
// result rules, the line layout, and the file appender's behaviour.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <boost/filesystem.hpp>

#include "config/LogRecord.hpp"
#include "config/LoggerFactory.hpp"
#include "support/ForkedChild.hpp"
#include "support/LogCapture.hpp"
#include "support/ScratchDirectory.hpp"

namespace {

using Tarv::Logging::LoggerFactory;
using Tarv::Testing::ReadFile;
using Tarv::Testing::RunInChild;
using Tarv::Testing::ScratchDirectory;
using Tarv::Testing::WriteFile;

log4cplus::Initializer log4cplusInitializer;

// True when `text` is exactly one line of the layout
// "%D{%Y-%m-%d %H:%M:%S,%q} - %p - Thread: %t - %m%n" for `level` and `message`.
bool IsLayoutLine(const std::string& text, const std::string& level, const std::string& message) {
    // The stamp pattern is 23 characters long; each 'd' must be a digit and every other character
    // must match exactly.
    const std::string stamp = "dddd-dd-dd dd:dd:dd,ddd";
    if (text.size() < stamp.size()) return false;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // At a 'd' position a non-digit fails; elsewhere any differing character fails.
        if (stamp[i] == 'd' ? !digit : text[i] != stamp[i]) return false;
    }
    const std::string head = " - " + level + " - Thread: ";
    if (text.compare(stamp.size(), head.size(), head) != 0) return false;
    const std::size_t thread = stamp.size() + head.size();
    // The thread name runs to the next space; a missing or empty name fails.
    const std::size_t afterThread = text.find(' ', thread);
    if (afterThread == std::string::npos || afterThread == thread) return false;
    // The rest must be exactly " - message" and one newline. So trailing text or a second line
    // fails, and callers add back the "\n" that Lines drops.
    return text.substr(afterThread) == " - " + message + "\n";
}

// Splits on newlines. getline drops each '\n', and a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool HasOwnAppender(log4cplus::Logger logger, const char* name) {
    // getAppender looks only at this logger's own appenders, not at those of its parents.
    return logger.getAppender(name).get() != nullptr;
}

// Drops a test logger's appenders (closing its files) when the test ends.
struct DetachAppenders {
    log4cplus::Logger logger;
    // Several tests here run in the parent process, so a named logger would otherwise keep its
    // appenders and level into later tests.
    ~DetachAppenders() {
        logger.removeAllAppenders();
        // NOT_SET makes the logger inherit its level from its parents again.
        logger.setLogLevel(log4cplus::NOT_SET_LOG_LEVEL);
    }
};

// Redirects the given descriptor into a fresh file, closing the extra descriptor once dup2 has
// copied it.
void RedirectDescriptor(int descriptor, const std::string& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(-1, file);
    ASSERT_NE(-1, dup2(file, descriptor));
    close(file);
}

TEST(LoggerFactoryTest, InitLoggerWritesRootRecordsToStandardOutputFromInfo) {
    const ScratchDirectory scratch("logstart");
    const std::string out = scratch.File("stdout.txt");
    const std::string err = scratch.File("stderr.txt");
    RunInChild([&] {
        // Both descriptors are redirected before InitLogger, so the console appender writes into
        // the files.
        RedirectDescriptor(STDOUT_FILENO, out);
        RedirectDescriptor(STDERR_FILENO, err);
        log4cplus::Logger root = LoggerFactory::InitLogger();
        EXPECT_EQ(log4cplus::Logger::getRoot().getName(), root.getName());
        EXPECT_TRUE(HasOwnAppender(root, "default"));
        EXPECT_FALSE(HasOwnAppender(root, "config"));
        EXPECT_EQ(log4cplus::INFO_LOG_LEVEL, root.getLogLevel());
        // DEBUG is below the root's INFO, so this record must not be written.
        TARV_LOG(root, log4cplus::DEBUG_LOG_LEVEL, Tarv::Logging::kSourceMain, "hidden debug");
        TARV_LOG(root, log4cplus::INFO_LOG_LEVEL, Tarv::Logging::kSourceMain, "console record " << 7);
    });
    const std::string written = ReadFile(out);
    // The whole output must be one layout line, so a printed debug record would fail the check.
    EXPECT_TRUE(IsLayoutLine(written, "INFO", "console record 7")) << written;
    EXPECT_EQ(std::string::npos, ReadFile(err).find("console record")) << "not on standard error";
}

// Two deliverables in one process share log4cplus: the second start-up must
// not add a second console appender (every record would print twice), nor
// undo what the first one's configuration set.
TEST(LoggerFactoryTest, SecondInitLoggerKeepsTheSetUpOfTheFirst) {
    RunInChild([&] {
        LoggerFactory::InitLogger();
        LoggerFactory::InitLogger();
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        EXPECT_EQ(1u, root.getAllAppenders().size());
        // DEBUG with no file swaps the root's "default" for "config"; the third InitLogger must
        // keep that and the DEBUG level.
        LoggerFactory::ConfigLogger("", "DEBUG", "");
        LoggerFactory::InitLogger();
        EXPECT_EQ(1u, root.getAllAppenders().size());
        EXPECT_TRUE(HasOwnAppender(root, "config"));
        EXPECT_EQ(log4cplus::DEBUG_LOG_LEVEL, root.getLogLevel());
    });
}

// ConfigLogger returns true when the logger already had a "default" or "config" appender of its
// own, and false otherwise. Every step leaves exactly one "config" appender.
TEST(LoggerFactoryTest, ConfigLoggerResultsFollowTheAppendersTheLoggerHad) {
    const ScratchDirectory scratch("logresults");
    const std::string rootFile = scratch.File("root.log");
    const std::string blockerFile = scratch.File("blocker.log");
    RunInChild([&] {
        LoggerFactory::InitLogger();
        struct Step {
            std::string name, level, file;
            bool result;
            log4cplus::LogLevel levelAfter;
        };
        const Step steps[] = {
            {"", "DEBUG", "", true, log4cplus::DEBUG_LOG_LEVEL},                   // root still had "default"
            {"", "WARN", rootFile, true, log4cplus::WARN_LOG_LEVEL},               // root now has "config"
            {"Blocker", "DEBUG", blockerFile, false, log4cplus::DEBUG_LOG_LEVEL},  // nothing of its own
            {"Blocker", "DEBUG", blockerFile, true, log4cplus::DEBUG_LOG_LEVEL},   // its own "config"
        };
        for (const Step& step : steps) {
            SCOPED_TRACE("logger '" + step.name + "' to '" + step.file + "'");
            EXPECT_EQ(step.result, LoggerFactory::ConfigLogger(step.name, step.level, step.file));
            log4cplus::Logger logger =
                step.name.empty() ? log4cplus::Logger::getRoot() : log4cplus::Logger::getInstance(step.name);
            EXPECT_TRUE(HasOwnAppender(logger, "config"));
            EXPECT_FALSE(HasOwnAppender(logger, "default"));
            EXPECT_EQ(1u, logger.getAllAppenders().size());
            EXPECT_EQ(step.levelAfter, logger.getLogLevel());
        }
        log4cplus::Logger blocker = log4cplus::Logger::getInstance("Blocker");
        // Blocker's record goes to its own file and, through its parent, to root's file. The
        // root's WARN level does not filter it, because only Blocker's DEBUG level is checked.
        TARV_LOG(blocker, log4cplus::DEBUG_LOG_LEVEL, Tarv::Logging::kSourceBlocker, "gate record");
        for (const std::string& file : {blockerFile, rootFile}) {
            const std::vector<std::string> lines = Lines(ReadFile(file));
            // Exactly one line in each file: the root file received none of the earlier set-up
            // records.
            ASSERT_EQ(1u, lines.size()) << file;
            EXPECT_TRUE(IsLayoutLine(lines[0] + "\n", "DEBUG", "gate record")) << lines[0];
        }
    });
}

// An appender named "default" on a named logger does not count: the result is false, and "config"
// replaces it.
TEST(LoggerFactoryTest, NamedLoggerWithAnAppenderCalledDefaultIsNotCounted) {
    const std::string name = "Tarv.test.namedDefault";
    log4cplus::Logger logger = log4cplus::Logger::getInstance(name);
    const DetachAppenders detach{logger};
    const Tarv::Testing::LogCapture capture(logger, log4cplus::INFO_LOG_LEVEL, "default");
    EXPECT_FALSE(LoggerFactory::ConfigLogger(name, "INFO", ""));
    EXPECT_FALSE(HasOwnAppender(logger, "default"));
    EXPECT_TRUE(HasOwnAppender(logger, "config"));
}

TEST(LoggerFactoryTest, LineLayoutShowsTimeLevelThreadAndMessage) {
    const ScratchDirectory scratch("loglayout");
    const std::string file = scratch.File("layout.log");
    const std::string name = "Tarv.test.layout";
    log4cplus::Logger logger = log4cplus::Logger::getInstance(name);
    const DetachAppenders detach{logger};
    // false because the new logger has no appender of its own; TRACE lets every level below
    // through.
    ASSERT_FALSE(LoggerFactory::ConfigLogger(name, "TRACE", file));

    const std::pair<log4cplus::LogLevel, std::string> levels[] = {{log4cplus::DEBUG_LOG_LEVEL, "DEBUG"},
                                                                  {log4cplus::INFO_LOG_LEVEL, "INFO"},
                                                                  {log4cplus::ERROR_LOG_LEVEL, "ERROR"},
                                                                  {log4cplus::FATAL_LOG_LEVEL, "FATAL"}};
    // Records are written in the order DEBUG, INFO, ERROR, FATAL, and the lines are compared by
    // that index.
    for (const auto& level : levels)
        TARV_LOG(logger, level.first, Tarv::Logging::kSourceClient, "text of " << level.second);

    const std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_EQ(std::size(levels), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(IsLayoutLine(lines[i] + "\n", levels[i].second, "text of " + levels[i].second)) << lines[i];
    // Shows the checker rejects a wrong level name, so the passes above mean something.
    EXPECT_FALSE(IsLayoutLine(lines[0] + "\n", "INFO", "text of DEBUG")) << "the check can fail";
    // The source passed to TARV_LOG does not appear in the line.
    EXPECT_EQ(std::string::npos, lines[0].find("Extension/browser")) << "no location printed";
}

TEST(LoggerFactoryTest, FileAppenderAppendsToExistingFileRecordByRecord) {
    const ScratchDirectory scratch("logappend");
    const std::string file = scratch.File("append.log");
    WriteFile(file, "existing line\n");
    const std::string name = "Tarv.test.append";
    log4cplus::Logger logger = log4cplus::Logger::getInstance(name);
    const DetachAppenders detach{logger};
    // The file is opened for appending, so "existing line" stays first.
    LoggerFactory::ConfigLogger(name, "INFO", file);

    for (int record = 1; record <= 3; ++record) {
        TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, Tarv::Logging::kSourceClient, "record " << record);
        // Read while the appender still holds the file open.
        const std::vector<std::string> lines = Lines(ReadFile(file));
        // After record n the file has n + 1 lines; after record 2, for example, three. Each record
        // therefore reaches the file as it is logged.
        ASSERT_EQ(static_cast<std::size_t>(record) + 1, lines.size());
        EXPECT_EQ("existing line", lines[0]);
        EXPECT_TRUE(IsLayoutLine(lines.back() + "\n", "INFO", "record " + std::to_string(record))) << lines.back();
    }
}

TEST(LoggerFactoryTest, FileInMissingDirectoryRaisesNothing) {
    const ScratchDirectory scratch("logmissing");
    const std::string missing = scratch.File("no-such-directory");
    const std::string name = "Tarv.test.missingDirectory";
    log4cplus::Logger logger = log4cplus::Logger::getInstance(name);
    const DetachAppenders detach{logger};
    bool result = true;
    // The unopenable path yields false rather than an exception.
    EXPECT_NO_THROW(result = LoggerFactory::ConfigLogger(name, "INFO", missing + "/x.log"));
    EXPECT_FALSE(result);
    // The "config" appender is attached even though its file could not be opened.
    EXPECT_TRUE(HasOwnAppender(logger, "config"));
    EXPECT_NO_THROW(logger.log(log4cplus::INFO_LOG_LEVEL, "goes nowhere"));
    // The appender does not create the missing directory.
    EXPECT_FALSE(boost::filesystem::exists(missing));
}

TEST(LoggerFactoryTest, UnknownLevelNameLeavesNamedLoggerUnsetAndRootUnchanged) {
    const std::string name = "Tarv.test.unknownLevel";
    log4cplus::Logger logger = log4cplus::Logger::getInstance(name);
    const DetachAppenders detach{logger};
    // Set to ERROR first, so the change to NOT_SET shows ConfigLogger acted on the unknown name.
    logger.setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    LoggerFactory::ConfigLogger(name, "LOUD", "");
    EXPECT_EQ(log4cplus::NOT_SET_LOG_LEVEL, logger.getLogLevel());

    // The root is tried in a child so the parent's root stays as it was. The call returns true
    // because the root had "default", and its level stays INFO.
    RunInChild([] {
        LoggerFactory::InitLogger();
        EXPECT_TRUE(LoggerFactory::ConfigLogger("", "LOUD", ""));
        EXPECT_EQ(log4cplus::INFO_LOG_LEVEL, log4cplus::Logger::getRoot().getLogLevel());
    });
}

}  // namespace
