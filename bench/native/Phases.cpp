// Where the time of one round trip goes: one round trip after the other
// through the client itself (src/browser/Client.cpp) and the gate, against a
// running browser-server, with a timestamp each time a step ends. The
// client's steps are reported through its step hook (browser/ClientSteps.hpp);
// the gate's steps and the client's creation are timed here around their
// calls. The client's two INFO records are timed as a step of their own: the
// client's logger is kept at WARN during the round trip, and the same two
// records are written afterwards through the same logger set-up to standard
// output.
//
//   bench_phases --pid P --url script://size/2048 --warmup W --reps R
//                --out FILE
//
// The output holds one series per step, in order, and "total".
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "Report.hpp"
#include "browser/Client.hpp"
#include "browser/ClientSteps.hpp"
#include "browser/TimeLimits.hpp"
#include "config/LogRecord.hpp"
#include "config/LoggerFactory.hpp"
#include "gate/Blocker.hpp"
#include "protocol/DefaultOptions.hpp"

namespace {

using Tarv::Bench::NowNs;
using Tarv::Browser::Client;
using Tarv::Browser::ClientStep;
using Tarv::Browser::Result;
using Gate = Tarv::Browser::Blocker<boost::shared_ptr<Client>>;

constexpr int kGateBound = 64;

// The steps, in the order they happen: the client's as its hook names them,
// the gate's and the log records' as this program times them.
enum Step : std::size_t {
    kCreateClient,
    kGateAdmission,
    kClientSteps,  // the client's steps follow, in ClientStep's order
    kGateLookup = kClientSteps + static_cast<std::size_t>(ClientStep::FreeAnswerRecord) + 1,
    kTearDown,
    kGateRelease,
    kLogRecords,
    kStepCount,
};

const char* const kSteps[kStepCount] = {
    "client and ticket name",   // new Client, Init
    "gate admission",           // Blocker::Add
    "liveness test 1",          // IsServerOK: open the ready mutex
    "open request segment",     // managed_shared_memory open_only
    "get request channel",      // Channel::Get: find the list, open mutex and condition
    "liveness test 2",          // IsServerOK again
    "create ticket segment",    // remove, managed_shared_memory create_only 5033164 bytes
    "create result channel",    // Channel::Create: list, named mutex, named condition
    "build request record",     // Request with its option map, in the request segment
    "append and wake",          // timed lock, push_back, unlock, notify_one
    "close request segment",    // the call's channel handle and mapping go
    "reopen ticket segment",    // GetResponse: open_only by the ticket, Channel::Get
    "placeholder record",       // an empty ServerResult in the ticket segment
    "wait for the answer",      // Take: first look, then slices
    "copy the answer",          // CopyResult into a new Result
    "free the answer record",   // the record is destroyed in the ticket segment
    "gate lookup",              // Blocker::Get
    "tear-down",                // Channel::Destroy, remove the ticket segment
    "gate release",             // Blocker::Remove: the client goes
    "log records (2 at INFO)",  // SendRequest's and GetResponse's INFO records
};

std::size_t Index(ClientStep step) {
    return step == ClientStep::TearDown ? kTearDown : kClientSteps + static_cast<std::size_t>(step);
}

class Stopwatch {
public:
    void Start() {
        last_ = NowNs();
        for (std::int64_t& lap : laps_) lap = -1;
    }
    void Lap(std::size_t step) {
        const std::int64_t now = NowNs();
        laps_[step] = now - last_;
        last_ = now;
    }
    std::int64_t operator[](std::size_t step) const { return laps_[step]; }
    // Every step was seen exactly in this round trip.
    bool Complete() const {
        for (std::int64_t lap : laps_)
            if (lap < 0) return false;
        return true;
    }

private:
    std::int64_t last_ = 0;
    std::int64_t laps_[kStepCount] = {};
};

// The one thread of this program runs the round trips, so the hook needs no
// more than a plain pointer to the round trip's stopwatch.
Stopwatch* current = nullptr;
void OnClientStep(ClientStep step) {
    if (current) current->Lap(Index(step));
}

// One round trip. Returns false when it failed or the answer had the wrong
// size.
bool RoundTrip(Gate& gate, long pid, const std::string& url, const Tarv::Browser::RequestOptions& options,
               long srcBytes, log4cplus::Logger& clientLogger, Stopwatch& watch) {
    watch.Start();
    current = &watch;
    struct Detach {
        ~Detach() { current = nullptr; }
    } detach;
    clientLogger.setLogLevel(log4cplus::WARN_LOG_LEVEL);

    boost::shared_ptr<Client> client(new Client(url, static_cast<std::int32_t>(pid)));
    client->Init();
    const std::string ticket = client->Ticket();
    watch.Lap(kCreateClient);
    gate.Add(client, Tarv::Browser::CurrentTimeLimits().admissionMs);
    watch.Lap(kGateAdmission);
    boost::shared_ptr<Result> result;
    try {
        client->SendRequest(options);
        result = client->GetResponse(ticket);
    } catch (const std::exception&) {
        client.reset();
        gate.Remove();
        return false;
    }
    const boost::shared_ptr<Client> found = gate.Get();
    watch.Lap(kGateLookup);
    found->Destory();
    client.reset();
    gate.Remove();
    watch.Lap(kGateRelease);

    clientLogger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    TARV_LOG(clientLogger, log4cplus::INFO_LOG_LEVEL, Tarv::Logging::kSourceClient,
             "Client::SendRequest => " << url << " (" << ticket << ")");
    TARV_LOG(clientLogger, log4cplus::INFO_LOG_LEVEL, Tarv::Logging::kSourceClient,
             "Client::GetResponse => " << url << " (" << ticket << ")");
    watch.Lap(kLogRecords);
    return watch.Complete() && (srcBytes < 0 || result->src.size() == static_cast<std::size_t>(srcBytes));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Tarv::Bench::Arguments args(argc, argv);
        const long pid = args.Number("pid", 0);
        const std::string url = args.Text("url");
        const long srcBytes = args.Number("src-bytes", -1);
        const long warmup = args.Number("warmup", 100);
        const long reps = args.Number("reps", 1000);
        Tarv::Logging::LoggerFactory::InitLogger();
        log4cplus::Logger clientLogger = log4cplus::Logger::getInstance("Client");
        Tarv::Browser::Testing::ObserveClientSteps(&OnClientStep);
        const Tarv::Browser::RequestOptions options = Tarv::Browser::DefaultRequestOptions();
        Gate gate(kGateBound);

        std::vector<Tarv::Bench::Series> series(kStepCount + 1);
        for (std::size_t s = 0; s < kStepCount; ++s) series[s].name = kSteps[s];
        series[kStepCount].name = "total";
        Stopwatch watch;
        const std::int64_t start = NowNs();
        for (long n = -warmup; n < reps; ++n) {
            const std::string requestUrl = url + "/phases-" + std::to_string(n);
            if (!RoundTrip(gate, pid, requestUrl, options, srcBytes, clientLogger, watch)) {
                if (n >= 0) ++series[kStepCount].errors;
                continue;
            }
            if (n < 0) continue;
            std::int64_t total = 0;
            for (std::size_t s = 0; s < kStepCount; ++s) {
                series[s].durationsNs.push_back(watch[s]);
                total += watch[s];
            }
            series[kStepCount].durationsNs.push_back(total);
        }
        series[kStepCount].wallNs = NowNs() - start;
        Tarv::Bench::WriteSeries(args.Text("out"), series);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_phases: %s\n", e.what());
        return 2;
    }
}
