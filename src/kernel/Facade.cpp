// Push, Pop and ConfigLogger, the gate's scope guard, and the load hooks.
#include "kernel/Facade.hpp"

#include <chrono>
#include <exception>
#include <sstream>
#include <thread>

#include "browser/Errors.hpp"
#include "browser/TimeLimits.hpp"
#include "browser/TimeOutException.hpp"
#include "config/LogRecord.hpp"
#include "config/LoggerFactory.hpp"
#include "kernel/Startup.hpp"

using Tarv::Browser::Client;
using Tarv::Browser::Result;
using Tarv::Browser::ServerGoneException;
using Tarv::Browser::TimeOutException;
using Tarv::Logging::kSourceClient;

namespace {
// Short aliases for the log4cplus levels used with TARV_LOG below.
constexpr log4cplus::LogLevel DEBUG = log4cplus::DEBUG_LOG_LEVEL;
constexpr log4cplus::LogLevel INFO = log4cplus::INFO_LOG_LEVEL;
constexpr log4cplus::LogLevel ERROR = log4cplus::ERROR_LOG_LEVEL;

// Push without a gate (the start-up failed) fails like any other push.
const char* const kNoGate = "Dead blocker???";

// Polls the server's liveness; raises TimeOutException when it never came up.
void WaitForServer(const Client& client, unsigned long pid, const log4cplus::Logger& root) {
    const Tarv::Browser::TimeLimits& limits = Tarv::Browser::CurrentTimeLimits();
    // The server gets serverPolls chances, serverPollMs apart. For example, 10 polls of 100 ms
    // give up after about one second.
    for (int test = 0; test < limits.serverPolls; ++test) {
        if (client.IsServerOK()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(limits.serverPollMs));
    }
    TARV_LOG(root, INFO, kSourceClient, "Wait for server (" << pid << ") failed.");
    throw TimeOutException();
}

// Where a push was when it failed.
enum class PushStage { Start, ServerWait, Gate, Send };

// thread_local: each calling thread sees the failure of its own last Push, and a Push on another
// thread does not overwrite it.
thread_local PushFailure lastPushFailure;

// The failure text of a time-out, which says only "TIMEOUT" itself.
std::string TimeOutText(PushStage stage, unsigned long pid, const boost::shared_ptr<ClientBlocker>& gate) {
    std::ostringstream text;
    switch (stage) {
        case PushStage::ServerWait:
            text << "Wait for server (" << pid << ") failed.";
            break;
        case PushStage::Gate:
            // A missing gate reports a bound of 0.
            text << "TIMEOUT: the gate stayed full (" << (gate ? gate->Bound() : 0) << " threads served at once).";
            break;
        // Start and Send both land here.
        default:
            text << "TIMEOUT: the server's request channel stayed locked.";
            break;
    }
    return text.str();
}

void NoteFailure(PushFailure::Kind kind, std::string text) {
    try {
        // The kind is stored before the text; if storing the text throws, the kind stays set and
        // the text is left empty.
        lastPushFailure.kind = kind;
        lastPushFailure.text = std::move(text);
    } catch (...) {
        lastPushFailure.text.clear();  // no memory for the text: the kind stays
    }
}

}  // namespace

// The gate shared by every push and pop, filled at load by InitClientMain and left empty when
// start-up failed. Callers copy it into a local shared_ptr first, so the gate they use lives to
// the end of the call.
boost::shared_ptr<ClientBlocker> blocker;

PushFailure LastPushFailure() {
    return lastPushFailure;
}

std::int32_t RaiseBound(std::int32_t bound) {
    boost::shared_ptr<ClientBlocker> gate = blocker;
    // Gives 0 when there is no gate; otherwise it gives what the gate's Raise returns.
    return gate ? gate->Raise(bound) : 0;
}

boost::shared_ptr<std::string> Push(const std::string& url, bool wait, unsigned long pid,
                                    const Tarv::Browser::RequestOptions& options) {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    // The failure record is reset first, so after a successful push LastPushFailure reports
    // Kind::None.
    lastPushFailure.kind = PushFailure::Kind::None;
    lastPushFailure.text.clear();
    // `stage` records how far the push got. The handlers below use it to tell a server that never
    // came up (ServerWait) from a refusal at the gate or send.
    PushStage stage = PushStage::Start;
    boost::shared_ptr<Client> client;
    boost::shared_ptr<ClientBlocker> gate = blocker;
    try {
        client.reset(new Client(url, static_cast<std::int32_t>(pid)));
        client->Init();
        stage = PushStage::ServerWait;
        // Waiting is skipped when the caller asks for none, or when pid is 0.
        if (wait && pid != 0) WaitForServer(*client, pid, root);
        stage = PushStage::Gate;
        if (!gate) throw std::runtime_error(kNoGate);
        // Add is given the admission time limit; TimeOutException from it is reported as the gate
        // staying full.
        gate->Add(client, Tarv::Browser::CurrentTimeLimits().admissionMs);
        stage = PushStage::Send;
        return client->SendRequest(options);
    } catch (const TimeOutException&) {
        TARV_LOG(root, INFO, kSourceClient, "Push: " << url << " TIMEOUT");
        // Only a time-out while waiting for the server counts as the server gone; a time-out at
        // the gate or at the send counts as a refusal.
        NoteFailure(stage == PushStage::ServerWait ? PushFailure::Kind::ServerGone : PushFailure::Kind::Refused,
                    TimeOutText(stage, pid, gate));
    } catch (const ServerGoneException& e) {
        TARV_LOG(root, ERROR, kSourceClient, "Push: " << url << " Exception: " << e.what());
        NoteFailure(PushFailure::Kind::ServerGone, e.what());
    } catch (const std::exception& e) {
        TARV_LOG(root, ERROR, kSourceClient, "Push: " << url << " Exception: " << e.what());
        // A server that went away while the request was being handed over
        // makes the hand-over fail on its named objects.
        const bool gone = stage == PushStage::Send && client && !client->IsServerOK();
        NoteFailure(gone ? PushFailure::Kind::ServerGone : PushFailure::Kind::Refused, e.what());
    } catch (...) {
        TARV_LOG(root, ERROR, kSourceClient, "Push: " << url << " EXCEPTION");
        NoteFailure(PushFailure::Kind::Refused, "EXCEPTION");
    }
    // Every failure returns an empty string. The scope just below builds and drops a ClientRAII,
    // whose destructor calls the gate's Remove.
    boost::shared_ptr<std::string> empty(new std::string());
    { ClientRAII release; }
    return empty;
}

boost::shared_ptr<Result> Pop(const std::string& url, const std::string& ticket) {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    try {
        boost::shared_ptr<ClientBlocker> gate = blocker;
        if (!gate) throw std::runtime_error(kNoGate);
        boost::shared_ptr<Result> result;
        {
            // Destroyed at the end of this scope even when GetResponse throws, so the gate's
            // Remove runs on every path out of Pop.
            ClientRAII release;
            boost::shared_ptr<Client> client = gate->Get();
            result = client->GetResponse(ticket);
        }
        return result;
    } catch (const TimeOutException&) {
        TARV_LOG(root, INFO, kSourceClient, "Pop: " << url << " TIMEOUT");
        // A fresh TimeOutException is thrown; other exceptions are rethrown unchanged after being
        // logged.
        throw TimeOutException();
    } catch (const std::exception& e) {
        TARV_LOG(root, ERROR, kSourceClient, "Pop: exception: " << e.what());
        throw;
    } catch (...) {
        TARV_LOG(root, ERROR, kSourceClient, "Pop: EXCEPTION");
        throw;
    }
}

bool ConfigLogger(const std::string& name, const std::string& level, const std::string& file) {
    // This passes through to LoggerFactory and returns its result.
    return Tarv::Logging::LoggerFactory::ConfigLogger(name, level, file);
}

// Takes any arguments, logs nothing, and always returns 0.
int DebugLogEx(const char*, const char*, ...) {
    return 0;
}

void SetupDebugFacilities() {}

ClientRAII::~ClientRAII() {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    TARV_LOG(root, DEBUG, kSourceClient, "~ClientRAII");
    // Exceptions are caught and logged here, because one escaping a destructor during stack
    // unwinding would call std::terminate.
    try {
        boost::shared_ptr<ClientBlocker> gate = blocker;
        if (gate)
            gate->Remove();
        else
            TARV_LOG(root, DEBUG, kSourceClient, "!blocker");
    } catch (const std::exception& e) {
        TARV_LOG(root, ERROR, kSourceClient, "~ClientRAII Exception: " << e.what());
    } catch (...) {
        TARV_LOG(root, ERROR, kSourceClient, "~ClientRAII EXCEPTION");
    }
}

// Runs when the shared object is loaded, after its static initialisers. A
// failed start-up must not take the host down: the configurator has recorded
// it, `blocker` stays empty, and Push and Pop then fail.
__attribute__((constructor)) static void LibLoad() {
    // InitClientMain receives `blocker` to fill. Any exception is logged and swallowed, so the
    // library still loads.
    try {
        Tarv::Browser::Initializer::InitClientMain(blocker);
    } catch (const std::exception& e) {
        TARV_LOG(log4cplus::Logger::getRoot(), ERROR, Tarv::Logging::kSourceMain, "Start-up failed => " << e.what());
    } catch (...) {
        TARV_LOG(log4cplus::Logger::getRoot(), ERROR, Tarv::Logging::kSourceMain, "Start-up failed.");
    }
}

// Nothing is undone at unload.
__attribute__((destructor)) static void LibUnload() {}
