// What the server's threads share: the engine, the request segment and its
// channel, the stop flag, and one request's way through the server (a Job).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/Server.hpp"
#include "core/WorkerTable.hpp"
#include "interprocess/Channel.hpp"
#include "interprocess/Segment.hpp"
#include "protocol/Names.hpp"
#include "protocol/Records.hpp"

namespace Tarv {
namespace Server {
namespace detail {

using RequestChannel = Interprocess::Channel<Interprocess::Segment, Browser::Request>;
using ResultChannel = Interprocess::Channel<Interprocess::Segment, Browser::ServerResult>;

// One request from its take to its answer: what the client asked, and the
// client's ticket segment and result channel, where the answer goes.
struct Job {
    PageRequest request;
    Interprocess::Segment ticketSegment;  // open once ticketOpen
    bool ticketOpen = false;
    boost::shared_ptr<ResultChannel> resultChannel;
    std::optional<std::size_t> heldPlace;  // its ticket's place on the supervisor's board
    std::optional<PageAnswer> refusal;     // set: the answer, given without the engine
    Clock::time_point takenAt;
    Clock::time_point began;     // handed to the engine
    Clock::time_point answered;  // the engine's answer came
};
using JobPtr = std::shared_ptr<Job>;

struct Shared {
    Shared(std::unique_ptr<Engine> e, const Settings& s, Browser::Protocol::ServerNames n)
        : engine(std::move(e)), settings(s), names(std::move(n)) {}

    std::unique_ptr<Engine> engine;
    const Settings settings;
    const Browser::Protocol::ServerNames names;

    Interprocess::Segment requestSegment;
    boost::shared_ptr<RequestChannel> channel;

    long servingPid = 0;                 // whose objects are served
    WorkerPresence* presence = nullptr;  // the worker's place on its supervisor's board, if any
    std::atomic<bool> stopping{false};
    // Set before `stopping` when the worker retires: the taking thread still
    // serves the requests whose tickets it waits for.
    std::atomic<bool> serveTaken{false};
};

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
