// Requests that reach the server and come back.
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "ClientFixture.hpp"

using namespace Tarv::Testing;
using Tarv::Browser::Client;

// The nine options come back as one key=value line each, sorted by key and each ending in a
// newline. Booleans show as 1, keep keeps its -1, and untouched options show their defaults, such
// as delay=100 and empty disable and script.
TEST_F(ClientTest, RoundTripCarriesTheNineOptionsAsText) {
    auto options = DefaultOptions();
    options["keep"] = -1;
    options["lumo"] = true;
    options["post"] = std::string("a=1&b=2");
    options["cookie"] = std::string("k=v");
    // RoundTrip's client is destroyed before it returns, so by the last check of this test its
    // ticket has already been released.
    const auto result = RoundTrip("script://echo/options", options);
    EXPECT_EQ(result->url, "script://echo/options");
    EXPECT_EQ(result->src,
              "cookie=k=v\ncoordinate=0\ndelay=100\ndisable=\nkeep=-1\nlumo=1\npost=a=1&b=2\nscript=\nsnapshot=1\n");
    EXPECT_FALSE(TicketObjectsLeft());
}

TEST_F(ClientTest, SuccessfulExchangeWritesItsRecordsAndReleaseRemovesTheTicket) {
    LogCapture log("Client");
    auto client = MakeClient("script://echo/records");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    // The check runs between SendRequest and GetResponse, while the request is still outstanding,
    // so the ticket's entries must exist at that point.
    EXPECT_EQ(ShmEntriesContaining(ticket).size(), 3u) << "segment, mutex and condition of the ticket";
    const auto result = client->GetResponse(ticket);
    EXPECT_EQ(result->lastModified, "echo");
    // InOrder only requires the SendRequest line to come before a GetResponse line; the count
    // below covers the second GetResponse line.
    EXPECT_TRUE(log.InOrder({"Client::SendRequest => script://echo/records (" + ticket + ")",
                             "Client::GetResponse => script://echo/records (" + ticket + ")"}));
    EXPECT_EQ(log.Count("Client::GetResponse => script://echo/records (" + ticket + ")"), 2u) << "DEBUG then INFO";
    // Destroying the client removes the ticket's shared-memory entries and logs ~Client, so both
    // checks must come after the reset.
    client.reset();
    EXPECT_TRUE(ShmEntriesContaining(ticket).empty());
    EXPECT_TRUE(log.Contains("~Client"));
}

TEST_F(ClientTest, MegabyteSnapshotArrivesWithEveryByte) {
    const auto result = RoundTrip("script://snapshot/1000000");
    // ASSERT rather than EXPECT, so the loop below never indexes past a shorter snapshot.
    ASSERT_EQ(result->snapshot.size(), 1000000u);
    // Each byte equals its index modulo 251: byte 250 holds 250, byte 251 holds 0, and byte 999999
    // holds 15. ASSERT stops at the first wrong byte instead of reporting up to a million
    // failures.
    for (std::size_t i = 0; i < result->snapshot.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(result->snapshot[i]), i % 251) << "byte " << i;
}

// Only the text before the first NUL is expected in url and src, so src is just "before".
TEST_F(ClientTest, UrlAndSourceAreCutAtTheirFirstNul) {
    const auto result = RoundTrip("script://nul");
    EXPECT_EQ(result->url, "script://nul");
    EXPECT_EQ(result->src, "before");
}

// Exactly "dead", the upper-case and space-padded variant and the longer word must all come back
// unchanged in lastModified.
TEST_F(ClientTest, OnlyExactlyDeadMarksADeadResult) {
    for (const std::string text : {"dead", "DEAD ", "DEADLINE"}) {
        const auto result = RoundTrip("script://lastmodified/" + text);
        EXPECT_EQ(result->lastModified, text);
    }
}

// 16 threads of 10 rounds make 160 round trips, each with its own client. Each URL is unique to
// its thread and round, so a reply handed to the wrong client shows as a mismatch.
TEST_F(ClientTest, SixteenThreadsEachGetTheirOwnPage) {
    constexpr int kThreads = 16, kRounds = 10;
    std::vector<std::thread> threads;
    // Each counter is written only by its own thread and read only after every join, so no lock is
    // needed.
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string url = "script://echo/thread-" + std::to_string(t) + "-" + std::to_string(r);
                try {
                    if (RoundTrip(url)->url != url) ++mismatches[t];
                } catch (...) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    // After all 160 round trips the server must hold no ticket.
    EXPECT_FALSE(TicketObjectsLeft());
}

TEST_F(ClientTest, TicketObjectsAreOwnerOnly) {
    // The client stays alive and GetResponse is never called, so the ticket's three entries still
    // exist when stat reads them below.
    auto client = MakeClient("script://silent/modes");
    const std::string ticket = *client->SendRequest(DefaultOptions());
    const auto entries = ShmEntriesContaining(ticket);
    ASSERT_EQ(entries.size(), 3u);
    for (const std::string& name : entries) {
        struct stat info;
        ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &info), 0) << name;
        // Only the permission bits are compared: 0600 means read and write for the owner and
        // nothing for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}
