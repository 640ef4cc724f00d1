// Several instances of the service on one PostgreSQL database: an event one instance logs reaches
// the channels open on another, also when the other's line to the database was cut meanwhile.

#include "contract/Services.h"
#include "store/Store.h"
#include "support/InteropSupport.h"
#include "support/TestChannel.h"
#include "support/TestPostgres.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

namespace orvane::server::test {
namespace {

class EventRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!postgresRun())
            GTEST_SKIP() << "the embedded store is one process's own: there is no other instance to tell";
        first = std::make_unique<TestServer>(openTestStore(folderA.path()));
        // The second instance: the same database and shared files, a data folder of its own.
        second = std::make_unique<TestServer>(
            Store::openPostgres(databaseForFolder(folderA.path()), folderB.path(), folderA.path() / "files"));
        onFirst = std::make_unique<TestHttpClient>(first->baseAddress());
        onSecond = std::make_unique<TestHttpClient>(second->baseAddress());
        const std::int64_t annId = first->addUser(TestUser("ann", "ann-secret-1"));
        const std::int64_t boId = first->addUser(TestUser("bo", "bo-secret-1"));
        annToken = signIn(*onFirst, "ann", "ann-secret-1");
        boToken = signIn(*onSecond, "bo", "bo-secret-1");
        ASSERT_TRUE(befriend(*onFirst, annToken, boToken, boId)) << annId;
        annEndpoint = registerEndpoint(*onFirst, annToken);
        boEndpoint = registerEndpoint(*onSecond, boToken);
        ASSERT_FALSE(annEndpoint.empty());
        ASSERT_FALSE(boEndpoint.empty());
    }

    // Bo's channel, open on the second instance.
    std::unique_ptr<TestChannel> boChannel()
    {
        return std::make_unique<TestChannel>(second->baseAddress(),
                                             channelTarget(channelTicket(*onSecond, boToken, boEndpoint)));
    }

    // The second instance's listener in pg_stat_activity, for this test's database only.
    std::int64_t listeners()
    {
        Store::Lease lease = first->store().connection();
        return lease->queryOne("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                               "AND application_name = 'orvane-server events'")
            ->integer(0);
    }

    TempFolder folderA;
    TempFolder folderB;
    std::unique_ptr<TestServer> first;
    std::unique_ptr<TestServer> second;
    std::unique_ptr<TestHttpClient> onFirst;
    std::unique_ptr<TestHttpClient> onSecond;
    std::string annToken;
    std::string boToken;
    std::string annEndpoint;
    std::string boEndpoint;
};

TEST_F(EventRelay, AnEventLoggedOnOneInstanceReachesTheChannelOpenOnTheOther)
{
    const std::unique_ptr<TestChannel> channel = boChannel();
    ASSERT_TRUE(channel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    // Nothing but the first instance knows of the invitation when it is logged.
    const std::string connection = invite(*onFirst, annToken, annEndpoint, boEndpoint);
    ASSERT_FALSE(connection.empty());
    EXPECT_TRUE(channel->waitForEvent("invitation.created"));

    // And back: the answer on the second instance reaches Ann's channel on the first.
    TestChannel annChannel(first->baseAddress(), channelTarget(channelTicket(*onFirst, annToken, annEndpoint)));
    ASSERT_TRUE(annChannel.waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    const std::size_t before = annChannel.frameCount();
    ASSERT_EQ(decide(*onSecond, boToken, connection, boEndpoint, true).status, 200);
    EXPECT_TRUE(annChannel.waitForEvent("connection.changed", connection, before));
}

TEST_F(EventRelay, WhatWasLoggedWhileTheRelayWasCutReachesTheOtherInstanceOnceItIsBack)
{
    const std::unique_ptr<TestChannel> channel = boChannel();
    ASSERT_TRUE(channel->waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    ASSERT_TRUE(waitUntil([&] { return listeners() == 2; }));
    // Cut both instances' listening lines; the first instance logs while the second's is down.
    {
        Store::Lease lease = first->store().connection();
        lease->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND application_name = 'orvane-server events'");
    }
    ASSERT_TRUE(waitUntil([&] { return listeners() < 2; }));
    ASSERT_FALSE(invite(*onFirst, annToken, annEndpoint, boEndpoint).empty());
    EXPECT_TRUE(channel->waitForEvent("invitation.created"));
    EXPECT_TRUE(waitUntil([&] { return listeners() == 2; }));
}

} // namespace
} // namespace orvane::server::test
