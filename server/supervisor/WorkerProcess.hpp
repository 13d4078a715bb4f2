// The worker process: started by its supervisor (browser-server with
// --worker-of PID --worker-slot N), it maps the supervisor's objects, serves
// them until SIGTERM (a stop: the drain limit) or SIGUSR2 (a retirement: it
// takes no more requests and answers those it holds), and ends with the
// supervisor whatever ends the supervisor (a parent-death signal).
#pragma once

#include <cstddef>
#include <memory>

#include "core/Server.hpp"
#include "engines/Engine.hpp"

namespace Tarv {
namespace Server {

// Returns the exit status; a worker that could not end cleanly (a request
// stuck in the engine) ends the process at once instead of returning.
int RunWorker(long supervisorPid, std::size_t slot, std::unique_ptr<Engine> engine, const Settings& settings);

}  // namespace Server
}  // namespace Tarv
