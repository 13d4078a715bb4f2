// The configurator: which INI file it reads, the option values it keeps, how
// it re-targets logging, its failures and its single instance. Every case
// runs in a forked child with its own environment and working directory.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <boost/thread/thread.hpp>

#include "config/Configurator.hpp"
#include "support/ForkedChild.hpp"
#include "support/LogCapture.hpp"
#include "support/ScratchDirectory.hpp"

namespace {

namespace po = boost::program_options;
using Tarv::Browser::Configurator;
using Tarv::Testing::LogCapture;
using Tarv::Testing::LogRecord;
using Tarv::Testing::ReadFile;
using Tarv::Testing::RunInChild;
using Tarv::Testing::ScratchDirectory;
using Tarv::Testing::WriteFile;

// Keeps log4cplus initialised for the whole test program, so loggers and appenders work in every
// case and in every forked child.
log4cplus::Initializer log4cplusInitializer;

// Every option's long name starts with this section, as in kSection + ".maxThread", and only keys
// under this header of the INI file count.
const std::string kSection = "Tarv.browser.curl.Client";
// Environment names are this prefix, an underscore and the upper-cased long name, so "config" is
// matched by TARV_BROWSER_CURL_CONFIG.
const std::string kPrefix = "TARV_BROWSER_CURL";
const std::string kDefaultIni = "Tarv.browser.curl.ini";
// The environment name that maps to the "config" option; the search cases use it to name an INI
// file.
const std::string kVariable = "TARV_BROWSER_CURL_CONFIG";
// Create stores this pid and puts it in place of {pid} in the log file name, giving
// a-4242-{pid}.log below.
constexpr int kPid = 4242;

// The same default the start-up description gives maxThread: with 4 hardware threads it is 8.
// hardware_concurrency returns 0 when the count is unknown, which makes the default 0.
int DefaultMaxThread() {
    return 2 * static_cast<int>(boost::thread::hardware_concurrency());
}

// The description the start-up code hands over.
po::options_description StartUpDescription() {
    // Only maxThread is declared here; Create adds the logging options after it, as the defaults
    // case checks.
    po::options_description description("Options");
    description.add_options()((kSection + ".maxThread").c_str(), po::value<int>()->default_value(DefaultMaxThread()),
                              "Maximum threads that client to process simultaneously.");
    return description;
}

// With 11 the text is the section header line followed by "maxThread=11", each ending in a
// newline.
std::string IniWithMaxThread(int maxThread) {
    return "[" + kSection + "]\nmaxThread=" + std::to_string(maxThread) + "\n";
}

// What a child sees: its working directory is the scratch directory, the
// environment holds only the variables of the case (none of the names the
// configurator could match are inherited), the root logger carries an
// appender "default" at INFO as after start-up, and the records of the
// logger "Configurator" are captured.
struct ChildSetting {
    // Name and value pairs, set with setenv after the inherited matching names are cleared.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
};

class ConfiguredChild {
public:
    // The two captures are built before the body runs, so the root set-up and the record capture
    // are in place before any Configurator call in the child.
    explicit ConfiguredChild(const ScratchDirectory& scratch, const ChildSetting& setting)
        : root(log4cplus::Logger::getRoot(), log4cplus::INFO_LOG_LEVEL, "default"),
          records(log4cplus::Logger::getInstance("Configurator"), log4cplus::NOT_SET_LOG_LEVEL) {
        // Relative names such as "app.ini" and "run.log" resolve inside the scratch directory from
        // here on. A failed chdir is recorded, but the case still runs.
        if (chdir(scratch.Path().c_str()) != 0) ADD_FAILURE() << "chdir failed";
        // These are the spellings the search cases use. Clearing them first means only
        // setting.environment decides what the configurator sees.
        for (const char* name : {"TARV_BROWSER_CURL_CONFIG", "tarv_browser_curl_config", "TARV_BROWSER_CURL_Config",
                                 "TARV_BROWSER_CURL_C"})
            unsetenv(name);
        // The overwrite flag 1 replaces any value already present.
        for (const auto& variable : setting.environment) setenv(variable.first.c_str(), variable.second.c_str(), 1);
        // The files are written after the chdir, so they land in the scratch directory.
        for (const auto& file : setting.files) WriteFile(file.first, file.second);
    }

    const LogCapture& Records() const { return records; }
    // True only while the root logger keeps the start-up set-up: "default" present, no "config"
    // and level INFO. The cases that call it give no log file and no logLevel other than INFO
    // inside the section.
    bool RootUnchanged() const {
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        return root.getAppender("default").get() != nullptr && root.getAppender("config").get() == nullptr &&
               root.getLogLevel() == log4cplus::INFO_LOG_LEVEL;
    }

private:
    LogCapture root;
    LogCapture records;
};

int MaxThread(const Configurator& configurator) {
    // The map is keyed by the full long name. as<int> throws boost::bad_any_cast if the stored
    // value is not an int.
    return configurator.variables[kSection + ".maxThread"].as<int>();
}

// Only INFO messages are collected, but every record's source is checked, so a record of any level
// from another source fails the case.
std::vector<std::string> InfoMessages(const LogCapture& records) {
    std::vector<std::string> messages;
    for (const LogRecord& record : records.Records()) {
        EXPECT_EQ("Extension/browser/Kernel/Config", record.source);
        if (record.level == log4cplus::INFO_LOG_LEVEL) messages.push_back(record.message);
    }
    return messages;
}

// A match needs the exact prefix, an underscore and the long name in upper case, with its hyphen
// kept. Lower or mixed case, the short name "c", a trailing underscore, another prefix and
// unrelated names such as PATH all map to "".
TEST(ConfiguratorTest, MapEnvOptionsMatchesPrefixedUpperCasedLongNamesExactly) {
    po::options_description description("Allowed environment options");
    description.add_options()("config,c", po::value<std::string>(), "Configuration INI file.")(
        "log-file", po::value<std::string>(), "Other option.");
    const std::pair<std::string, std::string> cases[] = {
        {"TARV_BROWSER_CURL_CONFIG", "config"},
        {"TARV_BROWSER_CURL_LOG-FILE", "log-file"},
        {"tarv_browser_curl_config", ""},
        {"TARV_BROWSER_CURL_Config", ""},
        {"TARV_BROWSER_CURL_C", ""},
        {"TARV_BROWSER_CURL_CONFIG_", ""},
        {"TARV_BROWSER_WEBKIT_CONFIG", ""},
        {"PATH", ""},
    };
    // The expected name comes first and the result second; the variable's name labels any failure.
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Configurator::MapEnvOptions(description, kPrefix, c.first)) << c.first;
}

// One row of the search table; what labels the row in SCOPED_TRACE.
struct SearchCase {
    const char* what;
    std::string arguments;
    ChildSetting setting;
    std::string configFile;  // expected; empty: no file
    int maxThread;           // expected; 0: the default
};

// The rows fix this order: an existing file named by -c or --config, then an existing file named
// by the variable, then kDefaultIni, then app.ini. A missing file at any step falls through to the
// next. With no file, configFile is empty and maxThread keeps its default.
TEST(ConfiguratorTest, ChoosesTheIniFileInSearchOrder) {
    const std::pair<std::string, std::string> defaultIni{kDefaultIni, IniWithMaxThread(11)};
    const std::pair<std::string, std::string> appIni{"app.ini", IniWithMaxThread(12)};
    const std::pair<std::string, std::string> customIni{"custom.ini", IniWithMaxThread(13)};
    const std::pair<std::string, std::string> otherIni{"other.ini", IniWithMaxThread(14)};
    // The space in this name checks that the argument text is split by shell quoting, keeping 'my
    // custom.ini' as one word.
    const std::pair<std::string, std::string> spacedIni{"my custom.ini", IniWithMaxThread(15)};
    const SearchCase cases[] = {
        {"no file at all", "", {{}, {}}, "", 0},
        {"default name alone", "", {{}, {defaultIni}}, kDefaultIni, 11},
        {"default name wins over app.ini", "", {{}, {defaultIni, appIni}}, kDefaultIni, 11},
        {"app.ini without default name", "", {{}, {appIni}}, "app.ini", 12},
        {"variable names an existing file",
         "",
         {{{kVariable, "custom.ini"}}, {customIni, defaultIni}},
         "custom.ini",
         13},
        {"variable names a missing file, then default name",
         "",
         {{{kVariable, "missing.ini"}}, {defaultIni, appIni}},
         kDefaultIni,
         11},
        {"variable names a missing file, then app.ini", "", {{{kVariable, "missing.ini"}}, {appIni}}, "app.ini", 12},
        {"empty variable is absent", "", {{{kVariable, ""}}, {appIni}}, "app.ini", 12},
        {"lower-case variable not matched", "", {{{"tarv_browser_curl_config", "custom.ini"}}, {customIni}}, "", 0},
        {"mixed-case variable not matched",
         "",
         {{{"TARV_BROWSER_CURL_Config", "custom.ini"}}, {customIni, appIni}},
         "app.ini",
         12},
        {"short option name not matched", "", {{{"TARV_BROWSER_CURL_C", "custom.ini"}}, {customIni}}, "", 0},
        {"argument text wins over the variable",
         "-c custom.ini",
         {{{kVariable, "other.ini"}}, {customIni, otherIni}},
         "custom.ini",
         13},
        {"argument text split by shell rules",
         "--config 'my custom.ini'",
         {{}, {spacedIni, defaultIni}},
         "my custom.ini",
         15},
        {"missing argument file, unknown options ignored",
         "--config missing.ini --unknown 5",
         {{{kVariable, "other.ini"}}, {otherIni}},
         "other.ini",
         14},
    };
    // Each row gets a new scratch directory and a new child, so no row sees another row's files,
    // environment or Configurator instance.
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchDirectory scratch("configsearch");
        RunInChild([&] {
            const ConfiguredChild child(scratch, c.setting);
            po::options_description description = StartUpDescription();
            // Create hands back a reference to a shared pointer; the single-instance test shows it
            // is Configurator::instance itself.
            const boost::shared_ptr<Configurator>& configurator =
                Configurator::Create(kPid, c.arguments, kPrefix, kSection, kDefaultIni, description);
            ASSERT_TRUE(configurator);
            EXPECT_EQ(c.configFile, configurator->configFile);
            // A 0 in the table stands for the start-up default, so those rows compare against
            // DefaultMaxThread().
            EXPECT_EQ(c.maxThread ? c.maxThread : DefaultMaxThread(), MaxThread(*configurator));
            // Exactly one INFO message is expected, naming the chosen file. With no file it ends
            // right after "Configuration file: ".
            const std::vector<std::string> expected = {"Configuration file: " + c.configFile};
            EXPECT_EQ(expected, InfoMessages(child.Records()));
            EXPECT_TRUE(child.RootUnchanged());
        });
    }
}

TEST(ConfiguratorTest, WithoutIniFileEveryOptionKeepsItsDefault) {
    const ScratchDirectory scratch("configdefaults");
    RunInChild([&] {
        const ConfiguredChild child(scratch, {});
        po::options_description description = StartUpDescription();
        const boost::shared_ptr<Configurator>& configurator =
            Configurator::Create(kPid, "", kPrefix, kSection, kDefaultIni, description);
        ASSERT_TRUE(configurator);
        // pid and section are kept exactly as they were passed to Create.
        EXPECT_EQ(kPid, configurator->pid);
        EXPECT_EQ(kSection, configurator->section);
        EXPECT_EQ("", configurator->configFile);
        EXPECT_EQ(DefaultMaxThread(), MaxThread(*configurator));
        // Without a file the logging options keep their defaults: level "INFO" and an empty file
        // name.
        EXPECT_EQ("INFO", configurator->variables[kSection + ".logLevel"].as<std::string>());
        EXPECT_EQ("", configurator->variables[kSection + ".logFile"].as<std::string>());
        // The logging options joined the caller's description, level first.
        ASSERT_EQ(3u, description.options().size());
        // Index 0 is still maxThread from StartUpDescription, so the caller's description grew
        // from 1 option to 3.
        EXPECT_EQ(kSection + ".logLevel", description.options()[1]->long_name());
        EXPECT_EQ("Log level.", description.options()[1]->description());
        EXPECT_EQ(kSection + ".logFile", description.options()[2]->long_name());
        EXPECT_EQ("Log file store path.", description.options()[2]->description());
        const std::vector<LogRecord> records = child.Records().Records();
        // Exactly one record of any level: the configuration file line, here with an empty name.
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(log4cplus::INFO_LOG_LEVEL, records[0].level);
        EXPECT_EQ("Configuration file: ", records[0].message);
        EXPECT_TRUE(child.RootUnchanged());
    });
}

// Keys before any header and keys under [Other.section] are ignored. Inside the section the
// commented maxThread is skipped and unknownKey causes no failure. So maxThread keeps its default
// although 7, 9 and 8 appear in the text, and the DEBUG before the header leaves the root alone.
TEST(ConfiguratorTest, KeysOutsideTheSectionAreIgnored) {
    const ScratchDirectory scratch("configoutside");
    const std::string ini = "maxThread=7\nlogLevel=DEBUG\n[Other.section]\nmaxThread=9\n[" + kSection +
                            "]\n# maxThread=8\nlogLevel=INFO\nunknownKey=1\n";
    RunInChild([&] {
        const ConfiguredChild child(scratch, {{}, {{kDefaultIni, ini}}});
        po::options_description description = StartUpDescription();
        const boost::shared_ptr<Configurator>& configurator =
            Configurator::Create(kPid, "", kPrefix, kSection, kDefaultIni, description);
        ASSERT_TRUE(configurator);
        EXPECT_EQ(kDefaultIni, configurator->configFile);
        EXPECT_EQ(DefaultMaxThread(), MaxThread(*configurator));
        EXPECT_TRUE(child.RootUnchanged()) << "level INFO and no file leave logging alone";
    });
}

// An INFO level with a log file swaps the root's "default" appender for "config" while the level
// stays INFO.
TEST(ConfiguratorTest, InfoWithLogFileRetargetsLoggingToTheFile) {
    const ScratchDirectory scratch("configlogfile");
    const std::string ini = "[" + kSection + "]\nlogLevel=INFO\nlogFile=run.log\n";
    RunInChild([&] {
        const ConfiguredChild child(scratch, {{}, {{kDefaultIni, ini}}});
        po::options_description description = StartUpDescription();
        Configurator::Create(kPid, "", kPrefix, kSection, kDefaultIni, description);
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        EXPECT_EQ(nullptr, root.getAppender("default").get());
        EXPECT_NE(nullptr, root.getAppender("config").get());
        EXPECT_EQ(log4cplus::INFO_LOG_LEVEL, root.getLogLevel());
        const std::string written = ReadFile("run.log");
        EXPECT_NE(std::string::npos, written.find(" - INFO - ")) << written;
        // The configuration line is in run.log, so logging is re-targeted before that record is
        // written.
        EXPECT_NE(std::string::npos, written.find("Configuration file: " + kDefaultIni + "\n")) << written;
    });
}

// a-{pid}-{pid}.log becomes a-4242-{pid}.log: the first placeholder takes kPid and the second
// stays as written. The three checks rule out both other results.
TEST(ConfiguratorTest, OnlyTheFirstPidPlaceholderOfTheLogFileIsReplaced) {
    const ScratchDirectory scratch("configpid");
    const std::string ini = "[" + kSection + "]\nlogLevel=DEBUG\nlogFile=a-{pid}-{pid}.log\n";
    RunInChild([&] {
        const ConfiguredChild child(scratch, {{}, {{kDefaultIni, ini}}});
        po::options_description description = StartUpDescription();
        Configurator::Create(kPid, "", kPrefix, kSection, kDefaultIni, description);
        // A DEBUG level in the section sets the root logger's level.
        EXPECT_EQ(log4cplus::DEBUG_LOG_LEVEL, log4cplus::Logger::getRoot().getLogLevel());
        EXPECT_TRUE(boost::filesystem::exists("a-4242-{pid}.log"));
        EXPECT_FALSE(boost::filesystem::exists("a-4242-4242.log"));
        EXPECT_FALSE(boost::filesystem::exists("a-{pid}-{pid}.log"));
        EXPECT_NE(std::string::npos, ReadFile("a-4242-{pid}.log").find("Configuration file: "));
    });
}

// A non-numeric maxThread and a line without '=' must each make Create throw a po::error. Each
// must also leave one FATAL record that quotes the error's text.
TEST(ConfiguratorTest, ConfigurationErrorsAreRecordedAsFatalAndRaised) {
    const std::pair<const char*, std::string> cases[] = {
        {"maxThread not a number", "[" + kSection + "]\nmaxThread=abc\n"},
        {"malformed line", "[" + kSection + "]\nthis line has no equals sign\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const ScratchDirectory scratch("configfatal");
        RunInChild([&] {
            const ConfiguredChild child(scratch, {{}, {{kDefaultIni, c.second}}});
            po::options_description description = StartUpDescription();
            std::string raised;
            try {
                Configurator::Create(kPid, "", kPrefix, kSection, kDefaultIni, description);
                // Reached only if Create returns normally, which fails the case.
                ADD_FAILURE() << "no error raised";
            } catch (const po::error& error) {
                raised = error.what();
            }
            EXPECT_FALSE(raised.empty());
            // A failed Create leaves the single instance empty.
            EXPECT_FALSE(Configurator::instance);
            const std::vector<LogRecord> records = child.Records().Records();
            ASSERT_EQ(1u, records.size());
            EXPECT_EQ(log4cplus::FATAL_LOG_LEVEL, records[0].level);
            // The record is the fixed prefix followed by exactly the raised error's text.
            EXPECT_EQ("Unable to configurate => " + raised, records[0].message);
            EXPECT_EQ("Extension/browser/Kernel/Config", records[0].source);
        });
    }
}

TEST(ConfiguratorTest, SecondCreateReturnsTheFirstConfiguratorUnchanged) {
    const ScratchDirectory scratch("configtwice");
    RunInChild([&] {
        const ConfiguredChild child(scratch,
                                    {{}, {{kDefaultIni, IniWithMaxThread(3)}, {"custom.ini", IniWithMaxThread(9)}}});
        po::options_description first = StartUpDescription();
        const boost::shared_ptr<Configurator>& created =
            Configurator::Create(kPid, "", kPrefix, kSection, kDefaultIni, first);
        ASSERT_TRUE(created);
        // A raw pointer, kept to compare identity with the second call's result.
        const Configurator* const built = created.get();

        po::options_description second("Options");
        // The second call differs in every argument: pid 1, -c naming custom.ini with maxThread 9,
        // another prefix, section and default name, and an empty description.
        const char arguments[] = "-c custom.ini";
        const boost::shared_ptr<Configurator>& again = Configurator::Create(
            1, arguments, "TARV_BROWSER_WEBKIT", "Tarv.browser.webkit.Client", "other.ini", second);
        // Both calls return a reference to the same static Configurator::instance.
        EXPECT_EQ(&Configurator::instance, &again);
        EXPECT_EQ(built, again.get());
        EXPECT_EQ(kPid, again->pid);
        EXPECT_EQ(kSection, again->section);
        EXPECT_EQ(kDefaultIni, again->configFile);
        // 3 from the first call's INI file, not 9 from custom.ini.
        EXPECT_EQ(3, MaxThread(*again));
        EXPECT_TRUE(second.options().empty()) << "the ignored description gains nothing";
        // One configuration file record in all, so the second Create logs none.
        EXPECT_EQ(1u, child.Records().Count("Configuration file: " + kDefaultIni));
    });
}

}  // namespace
