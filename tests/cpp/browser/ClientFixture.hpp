// A server child process and helpers shared by the client's tests.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "browser/Client.hpp"
#include "protocol/DefaultOptions.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedTimeLimits.hpp"
#include "support/ServerChild.hpp"
#include "support/ShmNames.hpp"

namespace Tarv {
namespace Testing {

// Every option with its default, as the module's conversion fills them in.
inline Browser::RequestOptions DefaultOptions() {
    return Browser::DefaultRequestOptions();
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<ServerChild>(); }
    void TearDown() override { server.reset(); }

    std::unique_ptr<Browser::Client> MakeClient(const std::string& url) {
        auto client = std::make_unique<Browser::Client>(url, static_cast<std::int32_t>(server->Pid()));
        client->Init();
        return client;
    }

    // Push and collect through one client.
    boost::shared_ptr<Browser::Result> RoundTrip(const std::string& url,
                                                 const Browser::RequestOptions& options = DefaultOptions()) {
        auto client = MakeClient(url);
        const auto ticket = client->SendRequest(options);
        return client->GetResponse(*ticket);
    }

    bool TicketObjectsLeft() const { return !server->Tickets().empty(); }

    std::unique_ptr<ServerChild> server;
};

}  // namespace Testing
}  // namespace Tarv
