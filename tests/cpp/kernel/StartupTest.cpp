// Start-up at load time, each case in its own process with its own
// environment and working directory.
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include "support/ProgramRun.hpp"
#include "support/ScratchDirectory.hpp"
#include "support/ServerChild.hpp"

namespace {

using Tarv::Testing::Program;
using Tarv::Testing::ProgramRun;
using Tarv::Testing::RunToEnd;
using Tarv::Testing::ScratchDirectory;

// The probe's standard output: log lines and "probe: " lines.
bool Says(const ProgramRun& run, const std::string& text) {
    // The whole line, with its newline, must match. So "ticket=" matches only an empty ticket, not
    // a longer one.
    return run.output.find("probe: " + text + "\n") != std::string::npos;
}
bool Logged(const ProgramRun& run, const std::string& level, const std::string& message) {
    // The message is a regular expression. It must follow " - LEVEL - Thread: <id> - " and end the
    // line.
    return std::regex_search(run.output, std::regex(" - " + level + " - Thread: \\S+ - " + message + "\n"));
}

// `text` as a regular expression that matches just itself.
std::string Literally(const std::string& text) {
    // Each regex metacharacter gets a backslash in front of it ($& is the matched character):
    // "a.ini" becomes "a\.ini".
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Runs the probe in `dir` with the environment variables `env` set (an empty
// value unsets nothing: it sets the variable empty) and the given commands.
ProgramRun RunProbe(const ScratchDirectory& dir, const std::vector<std::pair<std::string, std::string>>& env,
                    const std::vector<std::string>& commands) {
    Program probe;
    probe.args = {TARV_KERNEL_PROBE_PATH};
    probe.args.insert(probe.args.end(), commands.begin(), commands.end());
    probe.directory = dir.Path();
    // Removed so the caller's own environment cannot choose the INI. The case's variables are set
    // after that.
    probe.unset = {"TARV_BROWSER_CURL_CONFIG"};
    probe.environment = env;
    return RunToEnd(probe);
}

const std::string kSection = "[Tarv.browser.curl.Client]\n";

}  // namespace

TEST(StartupTest, WithoutAnyIniTheBoundIsTwiceTheProcessorCount) {
    ScratchDirectory dir("startup");
    const ProgramRun run = RunProbe(dir, {}, {"bound"});
    EXPECT_EQ(run.ExitCode(), 0) << run.output;
    // With no INI, the bound is twice the processor count, the INFO record still names a
    // configuration file, and no DEBUG record appears.
    EXPECT_TRUE(Says(run, "bound=" + std::to_string(2 * boost::thread::hardware_concurrency()))) << run.output;
    EXPECT_TRUE(Logged(run, "INFO", "Configuration file: ")) << run.output;
    EXPECT_EQ(run.output.find(" - DEBUG - "), std::string::npos) << "no DEBUG record at the default level";
}

TEST(StartupTest, BoundComesFromTheIniTheSearchChooses) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> files;  // name, maxThread
        const char* variableFile;  // named by TARV_BROWSER_CURL_CONFIG (its full path); nullptr: unset
        int bound;
        std::string chosen;  // the INI read; from the variable: its full path
    };
    // The three cases check the search order. With the variable unset, the default INI name beats
    // app.ini. A variable naming a missing file falls back to app.ini. A variable naming a present
    // file beats the default name.
    const Case cases[] = {
        {"the default INI name before app.ini",
         {{"Tarv.browser.curl.ini", 5}, {"app.ini", 6}},
         nullptr,
         5,
         "Tarv.browser.curl.ini"},
        {"app.ini, the last fallback", {{"app.ini", 6}}, "missing.ini", 6, "app.ini"},
        {"the INI the variable names",
         {{"chosen.ini", 7}, {"Tarv.browser.curl.ini", 5}},
         "chosen.ini",
         7,
         "chosen.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchDirectory dir("startup");
        for (const auto& [name, maxThread] : c.files)
            dir.Write(name, kSection + "maxThread=" + std::to_string(maxThread) + "\n");
        std::vector<std::pair<std::string, std::string>> env;
        if (c.variableFile) env.emplace_back("TARV_BROWSER_CURL_CONFIG", dir.File(c.variableFile));
        // When the variable's file is read, the log names its full path, so the expected text is
        // the path inside the scratch directory.
        const std::string chosen = c.variableFile && c.chosen == c.variableFile ? dir.File(c.chosen) : c.chosen;
        const ProgramRun run = RunProbe(dir, env, {"bound"});
        EXPECT_TRUE(Says(run, "bound=" + std::to_string(c.bound))) << run.output;
        EXPECT_TRUE(Logged(run, "INFO", "Configuration file: " + Literally(chosen))) << run.output;
    }
}

TEST(StartupTest, DebugLevelFromTheIniShowsTheGateBeingBuilt) {
    ScratchDirectory dir("startup");
    dir.Write("Tarv.browser.curl.ini", kSection + "maxThread=3\nlogLevel=DEBUG\n");
    const ProgramRun run = RunProbe(dir, {}, {"bound"});
    EXPECT_TRUE(Logged(run, "DEBUG", "Blocker => UPBOUND: 3")) << run.output;
}

TEST(StartupTest, FailedStartUpLeavesTheProcessAliveWithoutAGate) {
    ScratchDirectory dir("startup");
    dir.Write("Tarv.browser.curl.ini", kSection + "maxThread=abc\n");
    const ProgramRun run = RunProbe(dir, {}, {"bound", "push", "script://echo/x", "0", "pop", "script://echo/x"});
    EXPECT_EQ(run.ExitCode(), 0) << run.output;
    EXPECT_TRUE(Logged(run, "FATAL", "Unable to configurate => .*")) << run.output;
    EXPECT_TRUE(Says(run, "bound=none"));
    EXPECT_TRUE(Says(run, "ticket="));
    // The question marks are escaped because Logged reads the message as a regular expression.
    EXPECT_TRUE(Logged(run, "ERROR", "Push: script://echo/x Exception: Dead blocker\\?\\?\\?")) << run.output;
    EXPECT_TRUE(Says(run, "error=Dead blocker???"));
}

TEST(StartupTest, SecondStartUpRaisesAndKeepsTheFirstGate) {
    ScratchDirectory dir("startup");
    const ProgramRun run = RunProbe(dir, {}, {"init-again"});
    // A second start-up raises, and the gate built at load time is kept.
    EXPECT_TRUE(Says(run, "init-again=Unable to initialize blocker, existed before?")) << run.output;
    EXPECT_TRUE(Says(run, "gate=same"));
}

TEST(StartupTest, NativeCallerGetsAPageEndToEnd) {
    Tarv::Testing::ServerChild server;
    ScratchDirectory dir("startup");
    // The pid goes through the probe's command line and is parsed back with strtoul.
    const ProgramRun run = RunProbe(dir, {}, {"push", "script://echo/native", std::to_string(server.Pid())});
    EXPECT_TRUE(Says(run, "url=script://echo/native")) << run.output;
}
