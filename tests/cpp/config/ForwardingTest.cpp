// Log forwarding: the switch read at start-up, the records kept until a sink
// is set and handed over in order, a sink that declines, the bound on what
// is kept, and a log file that takes the forwarding's place. Each case runs
// in a child: the switch and the root logger's set-up are per process.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include "config/Configurator.hpp"
#include "config/Forwarding.hpp"
#include "config/LogRecord.hpp"
#include "config/LoggerFactory.hpp"
#include "support/ForkedChild.hpp"
#include "support/ScratchDirectory.hpp"

namespace {

using Tarv::Logging::ForwardedRecord;
using Tarv::Logging::LoggerFactory;
using Tarv::Testing::ReadFile;
using Tarv::Testing::RunInChild;
using Tarv::Testing::ScratchDirectory;
using Tarv::Testing::WriteFile;

// Keeps log4cplus initialised for the test program and for each forked child.
log4cplus::Initializer log4cplusInitializer;

// Records Keep accepted, in arrival order. The parent never fills it, so each child starts with it
// empty.
std::vector<ForwardedRecord> delivered;
// While true, Keep declines every record and keeps nothing.
bool declining = false;

// The test sink: true accepts the record, false declines it.
bool Keep(const ForwardedRecord& record) {
    if (declining) return false;
    delivered.push_back(record);
    return true;
}

// Points descriptor 1 at a fresh file, so anything a console appender prints can be read after the
// child ends. The opened descriptor is closed because dup2 holds its own copy.
void StandardOutputTo(const std::string& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(-1, file);
    ASSERT_NE(-1, dup2(file, STDOUT_FILENO));
    close(file);
}

void Log(const char* logger, log4cplus::LogLevel level, const std::string& text) {
    // An empty name selects the root logger, whose records arrive with the logger name "root".
    log4cplus::Logger target = *logger ? log4cplus::Logger::getInstance(logger) : log4cplus::Logger::getRoot();
    TARV_LOG(target, level, Tarv::Logging::kSourceClient, text);
}

TEST(ForwardingTest, SwitchReplacesTheConsoleAndKeepsRecordsUntilASinkComes) {
    const ScratchDirectory scratch("forward");
    const std::string out = scratch.File("stdout.txt");
    RunInChild([&] {
        StandardOutputTo(out);
        // The switch must be set before InitLogger, which reads it.
        ASSERT_EQ(0, setenv(Tarv::Logging::kForwardVariable, "1", 1));
        log4cplus::Logger root = LoggerFactory::InitLogger();
        EXPECT_TRUE(root.getAppender("forward"));
        EXPECT_FALSE(root.getAppender("default"));
        EXPECT_TRUE(Tarv::Logging::ForwardingActive());
        EXPECT_EQ(log4cplus::INFO_LOG_LEVEL, root.getLogLevel());

        // With no sink yet this INFO record is kept. The DEBUG one is below the root's INFO level
        // and never reaches the forwarding appender, so only two records arrive in all.
        Log("Client", log4cplus::INFO_LOG_LEVEL, "before the sink");
        Log("Client", log4cplus::DEBUG_LOG_LEVEL, "below the level");
        EXPECT_TRUE(delivered.empty());
        // Setting the sink first hands over the kept record, so it is delivered[0] ahead of the
        // ERROR record that follows.
        Tarv::Logging::SetForwardSink(&Keep);
        Log("", log4cplus::ERROR_LOG_LEVEL, "after the sink " + std::to_string(2));

        ASSERT_EQ(2u, delivered.size());
        EXPECT_EQ("Client", delivered[0].logger);
        EXPECT_EQ(log4cplus::INFO_LOG_LEVEL, delivered[0].level);
        EXPECT_EQ("before the sink", delivered[0].message);
        EXPECT_EQ(Tarv::Logging::kSourceClient, delivered[0].file);
        EXPECT_GT(delivered[0].line, 0);
        // created is in seconds since the epoch, so any current time is above 1e9.
        EXPECT_GT(delivered[0].created, 1e9);
        EXPECT_EQ("root", delivered[1].logger);
        EXPECT_EQ("after the sink 2", delivered[1].message);
        // A second start-up (the other module) keeps the set-up.
        LoggerFactory::InitLogger();
        // The second InitLogger leaves the root with its single "forward" appender.
        EXPECT_EQ(1u, root.getAllAppenders().size());
    });
    // Checked in the parent after the child ends: the console appender was replaced, so nothing
    // reached standard output.
    EXPECT_EQ("", ReadFile(out));
}

TEST(ForwardingTest, WithoutTheSwitchTheConsoleStays) {
    // Both an empty value and "0" leave forwarding off.
    for (const char* value : {"", "0"}) {
        SCOPED_TRACE(std::string("switch '") + value + "'");
        RunInChild([&] {
            ASSERT_EQ(0, setenv(Tarv::Logging::kForwardVariable, value, 1));
            log4cplus::Logger root = LoggerFactory::InitLogger();
            EXPECT_TRUE(root.getAppender("default"));
            EXPECT_FALSE(Tarv::Logging::ForwardingActive());
        });
    }
}

TEST(ForwardingTest, DeclinedRecordsWaitAndTheOldestGoBeyondTheBound) {
    RunInChild([&] {
        ASSERT_EQ(0, setenv(Tarv::Logging::kForwardVariable, "1", 1));
        LoggerFactory::InitLogger();
        declining = true;
        Tarv::Logging::SetForwardSink(&Keep);
        // Five more records than the bound are logged while the sink declines. The five oldest, 0
        // to 4, are dropped and the kept ones run from 5 to total - 1.
        const std::size_t total = Tarv::Logging::ForwardingAppender::kPendingLimit + 5;
        for (std::size_t i = 0; i < total; ++i) Log("Client", log4cplus::INFO_LOG_LEVEL, std::to_string(i));
        EXPECT_TRUE(delivered.empty());
        declining = false;
        // The kept records are retried once the sink accepts again, oldest first.
        Tarv::Logging::DeliverForwarded();
        ASSERT_EQ(Tarv::Logging::ForwardingAppender::kPendingLimit, delivered.size());
        EXPECT_EQ("5", delivered.front().message);
        EXPECT_EQ(std::to_string(total - 1), delivered.back().message);
    });
}

TEST(ForwardingTest, ALogFileTakesTheForwardingsPlace) {
    const ScratchDirectory scratch("forwardfile");
    const std::string file = scratch.File("bridge.log");
    RunInChild([&] {
        ASSERT_EQ(0, setenv(Tarv::Logging::kForwardVariable, "1", 1));
        LoggerFactory::InitLogger();
        Tarv::Logging::SetForwardSink(&Keep);
        // A level change with no file leaves forwarding on.
        LoggerFactory::ConfigLogger("Client", "DEBUG", "");  // the console: forwarding stays
        EXPECT_TRUE(Tarv::Logging::ForwardingActive());
        // A file for the root logger ends forwarding, so records go to the file only.
        LoggerFactory::ConfigLogger("", "DEBUG", file);
        EXPECT_FALSE(Tarv::Logging::ForwardingActive());
        // Clearing drops what was delivered so far, so the check below sees only records logged
        // after the file took over.
        delivered.clear();
        Log("Blocker", log4cplus::DEBUG_LOG_LEVEL, "to the file");
        EXPECT_TRUE(delivered.empty());
    });
    // Read in the parent after the child ends: the DEBUG record is in the file in the usual
    // layout.
    EXPECT_NE(std::string::npos, ReadFile(file).find(" - DEBUG - Thread: ")) << ReadFile(file);
    EXPECT_NE(std::string::npos, ReadFile(file).find(" - to the file\n"));
}

// The INI file's level alone leaves the levels to the host; its log file wins.
TEST(ForwardingTest, TheIniFileRetargetsOnlyForAFile) {
    const ScratchDirectory scratch("forwardini");
    const std::string log = scratch.File("bridge.log");
    struct Case {
        std::string ini;
        bool forwarding;
        log4cplus::LogLevel rootLevel;
    };
    // A level alone keeps forwarding and leaves the root at INFO. A level with logFile turns
    // forwarding off and sets the root to DEBUG.
    const Case cases[] = {
        {"[Tarv.test.Client]\nlogLevel=DEBUG\n", true, log4cplus::INFO_LOG_LEVEL},
        {"[Tarv.test.Client]\nlogLevel=DEBUG\nlogFile=" + log + "\n", false, log4cplus::DEBUG_LOG_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        // The parent rewrites the same INI path before each fork, so each child reads only its own
        // case's text.
        const std::string ini = scratch.File("test.ini");
        WriteFile(ini, c.ini);
        RunInChild([&] {
            ASSERT_EQ(0, setenv(Tarv::Logging::kForwardVariable, "1", 1));
            LoggerFactory::InitLogger();
            boost::program_options::options_description description("test");
            // --config names the case's INI file, which exists, so the search stops there.
            Tarv::Browser::Configurator::Create(static_cast<int>(getpid()), "--config " + ini, "TARV_TEST",
                                                "Tarv.test.Client", "none.ini", description);
            EXPECT_EQ(c.forwarding, Tarv::Logging::ForwardingActive());
            EXPECT_EQ(c.rootLevel, log4cplus::Logger::getRoot().getLogLevel());
        });
    }
}

}  // namespace
