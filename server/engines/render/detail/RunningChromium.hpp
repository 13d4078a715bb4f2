// A running Chromium of the render engine and its DevTools connection:
// launched, greeted (its first answer awaited), and ended as a whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engines/Engine.hpp"
#include "engines/render/detail/ChromiumProcess.hpp"
#include "engines/render/detail/Launcher.hpp"
#include "engines/render/detail/RenderPipe.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// A running Chromium and the connection to it. Ending it kills Chromium's
// process group first, so that the reader sees the pipe close, then reaps it.
// The engine and the requests on it share it: a Chromium that has been
// replaced ends when the last request on it has its answer.
struct RunningChromium {
    std::unique_ptr<ChromiumProcess> process;
    std::unique_ptr<DevToolsPipe> pipe;
    // Guarded by the engine's mutex.
    std::size_t pages = 0;  // pages given to it
    std::string retiring;   // why it is to be replaced; empty while it is not

    ~RunningChromium();
};

// Starts Chromium from `launcher`'s thread and connects to it; it has not
// answered yet.
std::shared_ptr<RunningChromium> LaunchBrowser(Launcher& launcher);

// Waits for a launched Chromium's first answer (until `deadline`, and at most
// Render::kStartLimit). Throws EngineTimeOut when it does not come,
// std::runtime_error when Chromium ends instead.
void Greet(RunningChromium& browser, Clock::time_point deadline);

// LaunchBrowser, then Greet.
std::shared_ptr<RunningChromium> StartBrowser(Launcher& launcher, Clock::time_point deadline);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
