/*
 * Launches Chromium through the launcher and wraps its two pipe ends in a DevToolsPipe. Greet then
 * awaits the first answer, turning pipe failures into start errors. The destructor ends things in
 * order: it kills the process group, destroys the pipe, whose destructor joins its reader thread,
 * and then reaps the process and logs how it ended.
 */
#include "engines/render/detail/RunningChromium.hpp"

#include <sys/types.h>

#include <algorithm>
#include <stdexcept>

#include "base/ServerLog.hpp"
#include "engines/render/detail/RenderLimits.hpp"

namespace Tarv {
namespace Server {
namespace detail {

RunningChromium::~RunningChromium() {
    if (process) process->Kill();
    // Destroying the pipe joins its reader and wakes its waiters before Reap, which may wait for
    // the process.
    pipe.reset();
    if (process) {
        const pid_t pid = process->Pid();
        const std::string how = process->Reap();
        // Reap gives an empty text when Chromium still runs after its wait, and nothing is logged
        // then.
        if (!how.empty())
            TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource,
                     "Chromium (pid " << pid << ") ended: " << how);
    }
}

std::shared_ptr<RunningChromium> LaunchBrowser(Launcher& launcher) {
    auto browser = std::make_shared<RunningChromium>();
    // When Start throws, the half-built browser is destroyed with a null process, which the
    // destructor skips.
    browser->process = ChromiumProcess::Start(launcher);
    browser->pipe =
        std::make_unique<DevToolsPipe>(browser->process->TakeCommandEnd(), browser->process->TakeEventEnd());
    return browser;
}

void Greet(RunningChromium& browser, Clock::time_point deadline) {
    Json version;
    try {
        // The wait is bounded by the earlier of the caller's deadline and now plus the start
        // limit.
        version = browser.pipe->Call("Browser.getVersion", Json::object(),
                                     std::min(deadline, Clock::now() + Render::kStartLimit));
    } catch (const CallTimeOut&) {
        // Both translated failures name the binary; a CallFailed from Chromium passes through
        // unchanged.
        throw EngineTimeOut("Chromium (" + browser.process->Binary() + ") did not answer in time after its start");
    } catch (const PipeClosed& closed) {
        throw std::runtime_error("Chromium (" + browser.process->Binary() + ") ended at its start: " + closed.what());
    }
    // A version answer without product is logged as "?".
    TARV_LOG(ServerLogger(), log4cplus::INFO_LOG_LEVEL, Render::kSource,
             "Chromium " << version.value("product", std::string("?")) << " started as pid " << browser.process->Pid()
                         << " (" << browser.process->Binary() << ", profile " << browser.process->Profile() << ")");
}

std::shared_ptr<RunningChromium> StartBrowser(Launcher& launcher, Clock::time_point deadline) {
    std::shared_ptr<RunningChromium> browser = LaunchBrowser(launcher);
    Greet(*browser, deadline);
    return browser;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
