// browser-server: serves page requests of the client module through the
// shared-memory protocol, under its own process id.
//
//   browser-server --engine NAME [--workers N] [--max-inflight N]
//                  [--render-pages N] [--max-host-connections N]
//                  [--segment-size BYTES] [--engine-timeout MS]
//                  [--log-level LEVEL] [--group-access] [--user-agent TEXT]
//                  [--render-restart-pages N] [--render-restart-memory MIB]
//   browser-server --reap
//
// Prints its process id alone on the first line of standard output once it
// accepts requests; logs to standard error; SIGTERM or SIGINT stops it,
// SIGHUP replaces its worker process, SIGUSR1 logs a status line. The
// process is a supervisor (it owns the named objects) and one worker process
// that serves (see supervisor/Supervisor.hpp). The engines it can run are
// listed in its engine catalogue (program/EngineCatalogue.hpp).
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>
#include <boost/program_options.hpp>

#include "base/ServerLog.hpp"
#include "base/Text.hpp"
#include "core/Reaper.hpp"
#include "core/Server.hpp"
#include "engines/fetch/FetchEngine.hpp"
#include "interprocess/Permissions.hpp"
#include "interprocess/ProcFs.hpp"
#include "program/EngineCatalogue.hpp"
#include "supervisor/Supervisor.hpp"
#include "supervisor/WorkerProcess.hpp"

namespace {

namespace po = boost::program_options;
using namespace Tarv::Server;

// kUsageError is what main returns when Parse throws; kStartError is returned when a worker cannot
// make its engine or RunSupervisor returns nonzero.
constexpr int kUsageError = 2;
constexpr int kStartError = 1;
constexpr const char* kLayout = "%D{%Y-%m-%d %H:%M:%S,%q} - %p - Thread: %t - %m%n";

// Filled by Parse: engineSettings go only to MakeEngine in a worker, while settings feed both
// RunWorker and the SupervisorSettings that main builds.
struct CommandLine {
    std::string engine;
    EngineSettings engineSettings;
    Settings settings;
    log4cplus::LogLevel level = log4cplus::INFO_LOG_LEVEL;
    long long wedgeLimitSeconds = 10;
    long long maxRssMiB = 0;
    // Set only in a worker process (its supervisor passes them).
    long long workerOf = 0;
    long long workerSlot = 0;
    // A nonzero value makes main only call ListQueuedTickets for that server process id and exit
    // with its status.
    long long listQueued = 0;
};

// Upper-cases the text first, so "warn" works like "WARN"; a name fromString does not know comes
// back as NOT_SET_LOG_LEVEL and is turned into po::error, which main reports as a usage error.
log4cplus::LogLevel ParseLevel(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    const log4cplus::LogLevel level = log4cplus::getLogLevelManager().fromString(text);
    if (level == log4cplus::NOT_SET_LOG_LEVEL) throw po::error("unknown log level \"" + text + "\"");
    return level;
}

std::string EngineList() {
    return JoinedList(EngineNames());
}

// Parses the command line; returns false (after printing help) when the
// program is to exit 0 at once. Throws po::error for a bad command line.
bool Parse(int argc, char** argv, CommandLine& out) {
    // hardware_concurrency may return 0 when it cannot tell, so at least one processor is assumed.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    // Counts are read as signed numbers, so that "-1" is refused instead of
    // wrapping around to a huge unsigned one.
    long long workers = 0;
    // These four counts keep 0 when their flag is absent; a given flag must be at least 1 (see
    // count below), so 0 afterwards always means "not given".
    long long maxInFlight = 0;
    long long renderPages = 0;
    long long maxHostConnections = 0;
    long long segmentSize = Limits::kDefaultSegmentSize;
    long engineTimeoutMs = static_cast<long>(Limits::kDefaultEngineTimeout.count());
    std::string level = "INFO";
    long long restartPages = Limits::kDefaultRenderRestartPages;
    long long restartMemoryMiB = Limits::kDefaultRenderRestartMemoryMiB;

    po::options_description options(
        "browser-server: serves page requests through shared memory, under its own "
        "process id, which it prints alone on the first line of standard output once "
        "it accepts requests. SIGTERM or SIGINT stops it.\n\nOptions");
    // Only this group is printed by --help, so the internal options below stay out of the help
    // text.
    options.add_options()("help,h", "print this help and exit")(
        "engine", po::value<std::string>(&out.engine)->required()->value_name("NAME"),
        ("the engine that produces the pages (one of: " + EngineList() + ")").c_str())(
        "workers", po::value<long long>(&workers)->value_name("N"),
        ("script engine: threads answering requests (1 to " + std::to_string(Limits::kMaxWorkers) +
         "; default: the number of processors); fetch and render: the requests in flight when --max-inflight or "
         "--render-pages does not say")
            .c_str())(
        "max-inflight", po::value<long long>(&maxInFlight)->value_name("N"),
        ("fetch engine: transfers in flight at once (1 to " + std::to_string(Limits::kMaxInFlight) + "; default " +
         std::to_string(Limits::kDefaultFetchInFlight) + "); requests beyond it wait in the server, in order")
            .c_str())("render-pages", po::value<long long>(&renderPages)->value_name("N"),
                      ("render engine: pages open at once (1 to " + std::to_string(Limits::kMaxWorkers) +
                       "; default twice the number of processors); requests beyond it wait in the server, in order")
                          .c_str())(
        "max-host-connections", po::value<long long>(&maxHostConnections)->value_name("N"),
        "fetch engine: most connections to one host at once (default: no cap; politeness is the crawler's)")(
        "segment-size", po::value<long long>(&segmentSize)->default_value(segmentSize)->value_name("BYTES"),
        ("size of the request segment in bytes (at least " + std::to_string(Limits::kMinSegmentSize) + ")").c_str())(
        "engine-timeout", po::value<long>(&engineTimeoutMs)->default_value(engineTimeoutMs)->value_name("MS"),
        "milliseconds an engine has for one request; a later answer becomes a dead result")(
        "log-level", po::value<std::string>(&level)->default_value(level)->value_name("LEVEL"),
        "level of the log on standard error: TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF")(
        "render-restart-pages", po::value<long long>(&restartPages)->default_value(restartPages)->value_name("N"),
        "render engine: replace Chromium, between requests, after it has been given N pages (0: never)")(
        "render-restart-memory",
        po::value<long long>(&restartMemoryMiB)->default_value(restartMemoryMiB)->value_name("MIB"),
        "render engine: replace Chromium, between requests, when its processes use more than MIB mebibytes "
        "together (proportional set size, checked every second; 0: never)")(
        "user-agent", po::value<std::string>(&out.engineSettings.userAgent)->value_name("TEXT"),
        ("the User-Agent of every request: fetch sends \"" + DefaultFetchUserAgent() +
         "\" unless told otherwise, render keeps Chromium's own; a request's own User-Agent header line wins")
            .c_str())(
        "wedge-limit", po::value<long long>(&out.wedgeLimitSeconds)->default_value(10)->value_name("SECONDS"),
        "the worker is ended and the server's objects made anew when it has not had the request channel's lock "
        "for this long (a client killed while holding a lock leaves it held for good)")(
        "max-rss", po::value<long long>(&out.maxRssMiB)->default_value(0)->value_name("MIB"),
        "replace the worker, without losing a request, when its resident memory is above MIB mebibytes "
        "(0: never)")("group-access",
                      "let the server's group open its named objects too (mode 0660 instead of the owner-only 0600)")(
        "reap",
        "remove what crashed processes left in /dev/shm (objects of process ids that no longer run, and tickets "
        "no process maps any more), print each name removed, and exit");

    // Given by the supervisor to its worker processes, and by itself to the
    // process that reads a stuck request channel: not for users.
    po::options_description internal("Internal");
    // These options have no help text and are left out of the help output.
    internal.add_options()("worker-of", po::value<long long>(&out.workerOf))(
        "worker-slot", po::value<long long>(&out.workerSlot))("list-queued", po::value<long long>(&out.listQueued));
    po::options_description all;
    all.add(options).add(internal);

    po::variables_map values;
    // Only stores, without notify: required --engine is not yet enforced, so --help, --reap and
    // --list-queued work without it, and bound variables are not yet written.
    po::store(po::command_line_parser(argc, argv).options(all).run(), values);
    if (values.count("list-queued")) {
        // Read from the map directly because out.listQueued is written only by notify, which has
        // not run; this check comes first, so --list-queued wins over --help and --reap.
        out.listQueued = values["list-queued"].as<long long>();
        return true;
    }
    if (values.count("help")) {
        std::cout << options << std::endl;
        return false;
    }
    if (values.count("reap")) {
        // Each name ReapLeftovers returns goes on its own line; returning false makes main exit 0
        // without starting a server.
        for (const std::string& name : ReapLeftovers(ReapPolicy{0, true})) std::cout << name << "\n";
        return false;
    }
    // Writes every bound variable (defaults included) and throws when --engine is missing.
    po::notify(values);
    const std::vector<std::string> engines = EngineNames();
    // Checked here so an unknown engine is a usage error with status 2 instead of a start failure
    // in a worker later.
    if (std::find(engines.begin(), engines.end(), out.engine) == engines.end())
        throw po::error("unknown engine \"" + out.engine + "\" (known: " + EngineList() + ")");
    // Checks only flags that were given: the value must lie in 1 to `most`; for example --workers
    // 0 throws "--workers must be at least 1".
    const auto count = [&values](const char* name, long long value, std::size_t most) {
        if (!values.count(name)) return;
        if (value < 1) throw po::error(std::string("--") + name + " must be at least 1");
        if (value > static_cast<long long>(most))
            throw po::error(std::string("--") + name + " must be at most " + std::to_string(most));
    };
    count("workers", workers, Limits::kMaxWorkers);
    count("max-inflight", maxInFlight, Limits::kMaxInFlight);
    count("render-pages", renderPages, Limits::kMaxWorkers);
    // When absent, 0 is what engineSettings.maxHostConnections receives.
    count("max-host-connections", maxHostConnections, Limits::kMaxInFlight);
    // The in-flight limit: the engine's own flag, else --workers, else the
    // engine's default.
    std::size_t inFlight = workers ? static_cast<std::size_t>(workers) : processors;
    if (out.engine == "fetch")
        inFlight = maxInFlight ? static_cast<std::size_t>(maxInFlight)
                   : workers   ? static_cast<std::size_t>(workers)
                               : Limits::kDefaultFetchInFlight;
    else if (out.engine == "render")
        inFlight = renderPages ? static_cast<std::size_t>(renderPages)
                   : workers   ? static_cast<std::size_t>(workers)
                               : 2u * processors;
    if (segmentSize < static_cast<long long>(Limits::kMinSegmentSize))
        throw po::error("--segment-size must be at least " + std::to_string(Limits::kMinSegmentSize));
    if (engineTimeoutMs <= 0) throw po::error("--engine-timeout must be positive");
    constexpr long long kMiB = 1024 * 1024;
    if (restartPages < 0) throw po::error("--render-restart-pages must not be negative");
    if (restartMemoryMiB < 0) throw po::error("--render-restart-memory must not be negative");
    if (out.wedgeLimitSeconds < 1) throw po::error("--wedge-limit must be at least 1");
    if (out.maxRssMiB < 0) throw po::error("--max-rss must not be negative");
    // The agent text is rejected when BreaksHeaderLine holds for it, since it is sent as a header
    // line.
    if (BreaksHeaderLine(out.engineSettings.userAgent)) throw po::error("--user-agent must be one line");
    // Checked before the multiplication below, so restartMemoryMiB times kMiB cannot overflow long
    // long.
    if (restartMemoryMiB > std::numeric_limits<long long>::max() / kMiB)
        throw po::error("--render-restart-memory is too large");
    out.engineSettings.renderRestartPages = static_cast<std::size_t>(restartPages);
    out.engineSettings.renderRestartMemory = static_cast<std::size_t>(restartMemoryMiB * kMiB);
    out.settings.inFlight = inFlight;
    out.engineSettings.maxHostConnections = static_cast<std::size_t>(maxHostConnections);
    out.settings.segmentSize = static_cast<std::size_t>(segmentSize);
    out.settings.engineTimeout = std::chrono::milliseconds(engineTimeoutMs);
    out.settings.mode =
        values.count("group-access") ? Tarv::Interprocess::kOwnerAndGroupMode : Tarv::Interprocess::kOwnerOnlyMode;
    // Parsed last, so its po::error is also a usage error reported by main.
    out.level = ParseLevel(level);
    return true;
}

// This program's own file, for starting workers from: the path /proc gives
// now (a later upgrade of the file on disk is what a new worker runs).
std::string ProgramPath(const char* argv0) {
    const std::string path = Tarv::Interprocess::OwnExecutable();
    // Falls back to argv[0] when OwnExecutable returns an empty path.
    return path.empty() ? argv0 : path;
}

// Replaces any appenders the root logger has with one console appender on standard error that
// flushes each record, leaving standard output for the process id line alone.
void SetUpLog(log4cplus::LogLevel level) {
    log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true /* standard error */, true /* flush */));
    console->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(kLayout)));
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.addAppender(console);
    root.setLogLevel(level);
}

}  // namespace

int main(int argc, char** argv) {
    // Must stay alive for the whole of main, since log4cplus is set up by it and shut down at its
    // end.
    log4cplus::Initializer logging;
    CommandLine commandLine;
    try {
        if (!Parse(argc, argv, commandLine)) return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "browser-server: %s (see --help)\n", error.what());
        return kUsageError;
    }
    // Runs before the log is set up and before any signal change, returning the lister's status as
    // the exit status.
    if (commandLine.listQueued) return ListQueuedTickets(static_cast<long>(commandLine.listQueued));
    SetUpLog(commandLine.level);
    // Ignored so that writing to a closed pipe or socket fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // A worker parses the same command line as its supervisor, so it gets the same engine and
    // settings; engine creation errors are logged as FATAL and end it with kStartError.
    if (commandLine.workerOf) {
        std::unique_ptr<Engine> engine;
        try {
            engine = MakeEngine(commandLine.engine, commandLine.engineSettings);
        } catch (const std::exception& error) {
            TARV_LOG(ServerLogger(), log4cplus::FATAL_LOG_LEVEL, kSourceServer, "cannot start: " << error.what());
            return kStartError;
        }
        // RunWorker takes ownership of the engine; its return value is the worker's exit status.
        return RunWorker(static_cast<long>(commandLine.workerOf), static_cast<std::size_t>(commandLine.workerSlot),
                         std::move(engine), commandLine.settings);
    }

    SupervisorSettings supervisor;
    supervisor.engine = commandLine.engine;
    supervisor.binary = ProgramPath(argv[0]);
    // Every argument after the program name is kept unchanged for starting workers.
    supervisor.workerArguments.assign(argv + 1, argv + argc);
    supervisor.segmentSize = commandLine.settings.segmentSize;
    supervisor.mode = commandLine.settings.mode;
    supervisor.wedgeLimit = std::chrono::seconds(commandLine.wedgeLimitSeconds);
    // The mebibyte count becomes bytes; 0 stays 0, which SupervisorSettings reads as no limit.
    supervisor.maxRssBytes = static_cast<std::size_t>(commandLine.maxRssMiB) * 1024u * 1024u;
    // Any nonzero status from RunSupervisor becomes kStartError.
    return RunSupervisor(supervisor) == 0 ? 0 : kStartError;
}
