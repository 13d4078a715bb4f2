// Random INI files read by the module's start-up, each in a probe process of
// its own (tests/cpp/kernel/KernelProbe.cpp). Whatever the file holds, the
// process lives on: the start-up either records FATAL and leaves no gate, or
// builds the gate with a bound. Files made only of well-formed lines give the
// bound they name, or the default.
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/ProgramRun.hpp"
#include "support/ScratchDirectory.hpp"

#ifndef TARV_KERNEL_PROBE_PATH
#error "TARV_KERNEL_PROBE_PATH must name the kernel probe"
#endif

namespace {

using Tarv::Testing::Program;
using Tarv::Testing::ProgramRun;
using Tarv::Testing::RunToEnd;
using Tarv::Testing::ScratchDirectory;

// A fixed seed, so the case number in the trace is enough to rebuild a failing file.
constexpr std::uint32_t kSeed = 4242;
constexpr int kCases = 200;
constexpr auto kProbeLimit = std::chrono::seconds(30);
const std::string kSection = "[Tarv.browser.curl.Client]";

// Runs the probe with its INI named by the environment, in `dir`; kills it
// when it does not end within kProbeLimit.
ProgramRun RunProbe(const ScratchDirectory& dir, const std::string& ini) {
    // The probe runs in the scratch directory with the "bound" argument and the INI path in
    // TARV_BROWSER_CURL_CONFIG; its error stream goes into the output, so the FATAL record and the
    // bound line are searched in one string.
    Program probe;
    probe.args = {TARV_KERNEL_PROBE_PATH, "bound"};
    probe.directory = dir.Path();
    probe.environment = {{"TARV_BROWSER_CURL_CONFIG", ini}};
    probe.errors = Program::Errors::IntoOutput;
    probe.limit = kProbeLimit;
    return RunToEnd(probe);
}

class IniGenerator {
public:
    explicit IniGenerator(std::uint32_t seed) : random(seed) {}

    // Uniform over 0 to n-1; n must be at least 1.
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    template <std::size_t N>
    const char* Pick(const char* const (&choices)[N]) {
        return choices[Below(static_cast<int>(N))];
    }

    // Lines whose meaning is known: the bound they set (or -1 for the default).
    std::string WellFormed(int& bound) {
        static const char* const levels[] = {"DEBUG", "INFO", "WARN", "ERROR", "TRACE"};
        static const char* const files[] = {"probe.log", "probe-{pid}.log", "missing-dir/probe.log"};
        static const char* const others[] = {"[Other]", "[Tarv.browser.webkit.Client]", "[Tarv.browser.curl]"};
        static const char* const comments[] = {"# a comment", "#maxThread=99", ""};
        std::string text;
        bound = -1;
        bool inSection = false, levelSet = false, fileSet = false;
        // Up to 11 lines and possibly none, in which case the default bound is expected.
        const int lines = Below(12);
        for (int i = 0; i < lines; ++i) {
            switch (Below(7)) {
                case 0:
                    text += kSection + "\n";
                    inSection = true;
                    break;
                case 1:
                    text += std::string(Pick(others)) + "\n";
                    inSection = false;
                    break;
                case 2:
                    text += std::string(Pick(comments)) + "\n";
                    break;
                case 3: {
                    // An option of the section given twice is an error:
                    // well-formed files set each at most once.
                    if (inSection && bound >= 0) break;
                    const int value = Below(65);
                    text += "maxThread=" + std::to_string(value) + "\n";
                    if (inSection) bound = value;
                    break;
                }
                case 4:
                    text += "unknownKey" + std::to_string(Below(100)) + "=value\n";
                    break;
                case 5:
                    // The flag is set on the first pass through this case while in the section, so
                    // logLevel appears there at most once.
                    if (inSection && !levelSet) text += std::string("logLevel=") + Pick(levels) + "\n";
                    levelSet = levelSet || inSection;
                    break;
                default:
                    if (inSection && !fileSet) text += std::string("logFile=") + Pick(files) + "\n";
                    fileSet = fileSet || inSection;
                    break;
            }
        }
        return text;
    }

    // Anything at all: broken sections, bad values, raw bytes, long lines.
    std::string Anything() {
        static const char* const sections[] = {"[Tarv.browser.curl.Client]", "[",     "[]",
                                               "[Tarv.browser.curl.Client",  "[[x]]", "[ Tarv.browser.curl.Client ]"};
        static const char* const keys[] = {"maxThread", "logLevel", "logFile",    "Tarv.browser.curl.Client.maxThread",
                                           "MAXTHREAD", "",         " maxThread", "maxThread "};
        static const char* const values[] = {"7",        "0",   "-3",        "99999999999", "abc",
                                             "",         " 7 ", "0x10",      "1e3",         "DEBUG",
                                             "nonsense", "OFF", "probe.log", "=",           "\"8\""};
        std::string text;
        const int lines = Below(16);
        for (int i = 0; i < lines; ++i) {
            std::string key = Pick(keys);
            std::string value = Pick(values);
            // A log file only ever inside the working directory.
            if (key == "logFile") value = "probe.log";
            switch (Below(6)) {
                case 0:
                    text += Pick(sections);
                    break;
                case 1:
                case 2:
                    text += key + "=" + value;
                    break;
                case 3:
                    // Raw bytes may include NUL, carriage returns and line ends, breaking the line
                    // structure anywhere.
                    for (int n = Below(60); n > 0; --n) text += static_cast<char>(Below(256));
                    break;
                case 4:
                    // A single line of up to about 100000 characters.
                    text += "x" + std::string(static_cast<std::size_t>(Below(100000)), 'y');
                    break;
                default:
                    text += "# " + value;
                    break;
            }
            text += Below(4) == 0 ? "\r\n" : "\n";
        }
        // Removes only the final '\n', so a file ending in "\r\n" keeps its '\r'.
        if (!text.empty() && Below(3) == 0) text.pop_back();  // no final line end
        return text;
    }

private:
    std::mt19937 random;
};

bool SaysBound(const std::string& output, std::string& bound) {
    std::smatch match;
    // Takes the value from the probe's "bound=" line; "none" means no gate was built.
    if (!std::regex_search(output, match, std::regex("probe: bound=([a-z0-9-]+)\n"))) return false;
    bound = match[1];
    return true;
}

TEST(RandomIniTest, RandomIniTextGivesAFatalRecordOrABoundAndNeverEndsTheProcess) {
    IniGenerator generate(kSeed);
    // The bound expected from a well-formed file that sets no maxThread in the section.
    const std::string defaultBound = std::to_string(2 * std::thread::hardware_concurrency());
    int fatal = 0, bounds = 0;
    for (int c = 0; c < kCases; ++c) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", case " + std::to_string(c));
        const ScratchDirectory dir("random-ini");
        int expectedBound = -1;
        // Even cases are well-formed and odd ones arbitrary, 100 of each.
        const bool wellFormed = c % 2 == 0;
        const std::string text = wellFormed ? generate.WellFormed(expectedBound) : generate.Anything();
        const std::string ini = dir.Write("random.ini", text);

        const ProgramRun run = RunProbe(dir, ini);
        // A run ended by a signal means the start-up took the process down.
        ASSERT_TRUE(run.Exited()) << "ended by signal " << run.Signal() << "\nINI:\n"
                                  << text << "\nOutput:\n"
                                  << run.output;
        ASSERT_EQ(run.ExitCode(), 0) << "INI:\n" << text << "\nOutput:\n" << run.output;
        std::string bound;
        ASSERT_TRUE(SaysBound(run.output, bound)) << run.output;
        // A FATAL record needs both the level marker and the configuration message in the output.
        const bool fatalRecord = run.output.find(" - FATAL - ") != std::string::npos &&
                                 run.output.find("Unable to configurate") != std::string::npos;
        if (bound == "none") {
            ++fatal;
            EXPECT_TRUE(fatalRecord) << "no gate, but no FATAL record:\n" << run.output;
        } else {
            ++bounds;
            EXPECT_FALSE(fatalRecord) << run.output;
            // A bound is a plain integer, possibly negative, which arbitrary values such as "-3"
            // can produce.
            EXPECT_TRUE(std::regex_match(bound, std::regex("-?[0-9]+"))) << bound;
        }
        if (wellFormed) {
            EXPECT_EQ(bound, expectedBound >= 0 ? std::to_string(expectedBound) : defaultBound) << "INI:\n" << text;
        }
    }
    std::printf("random INI files: %d cases: %d gave a bound, %d a FATAL record and no gate\n", kCases, bounds, fatal);
    // Both outcomes must occur at this seed, so the generator reaches the refusing start-up as
    // well as the accepting one.
    EXPECT_GT(fatal, 0);
    EXPECT_GT(bounds, 0);
}

}  // namespace
