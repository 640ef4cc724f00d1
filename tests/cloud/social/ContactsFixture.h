#pragma once

// Two signed-in users who are friends, each with a connected interconnect controller and a
// contacts controller, against the local test cloud service.

#include "cloud/social/ContactsController.h"

#include "interconnect/InterconnectServiceFixture.h"
#include "support/cloud/ServerSeedsContacts.h"
#include "support/cloud/ServerSeedsTeam.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <algorithm>
#include <functional>
#include <memory>

namespace orvane::test {

inline const QString kContacts = QStringLiteral("/api/v1/interop/contacts/");

class ContactsTest : public InterconnectServiceTest {
protected:
    struct Side {
        std::shared_ptr<CloudClient> client;
        std::unique_ptr<FetchCountingController> interconnect;
        std::unique_ptr<ContactsController> contacts;
        qint64 id() const { return client->accountId(); }
    };

    static ContactsIntervals shortIntervals()
    {
        ContactsIntervals intervals;
        intervals.pollMs = 600'000; // the poll stays out of the way; tests refresh themselves
        intervals.refreshMs = 40;
        intervals.conversationMs = 40;
        return intervals;
    }

    // A new signed-in user with a connected interconnect controller; its contacts controller is
    // made by withContacts.
    Side newSide()
    {
        Side side;
        side.client = signedInClient();
        side.interconnect = connectedController(side.client);
        return side;
    }
    static void withContacts(Side& side)
    {
        side.contacts = std::make_unique<ContactsController>(side.client, side.interconnect.get(), shortIntervals());
        EXPECT_TRUE(waitFor([&] { return side.contacts->isLoaded(); }));
    }

    void SetUp() override
    {
        InterconnectServiceTest::SetUp();
        a = newSide();
        b = newSide();
        makeFriends(a.id(), b.id());
        withContacts(a);
        withContacts(b);
    }
    void TearDown() override
    {
        a = {};
        b = {};
        overlay.reset();
        InterconnectServiceTest::TearDown();
    }

    static void makeFriends(qint64 first, qint64 second)
    {
        orvane::test::makeFriends(service().server(), first, second);
    }
    static void putUnder(qint64 member, qint64 manager)
    {
        setTeamManager(service().server(), member, manager);
    }

    // Answers the next `times` requests on `path` with this JSON instead of the route.
    static void answerWith(const QByteArray& method, const QString& path, int status, const QJsonObject& body,
                           int times = 1)
    {
        service().addFault(CloudFault::on(method, path)
                               .answer(status, QJsonDocument(body).toJson(QJsonDocument::Compact))
                               .times(times));
    }

    // `side`'s contacts answer with this snapshot from now on; returns once it was taken.
    void answerContacts(Side& side, QJsonObject snapshot)
    {
        snapshot.insert("protocol", "contacts1");
        snapshot.insert("revision", ++revision);
        service().addFault(CloudFault::on("GET", kContacts)
                               .answer(200, QJsonDocument(snapshot).toJson(QJsonDocument::Compact))
                               .times(-1));
        side.contacts->refresh();
        ASSERT_TRUE(waitFor([&] { return side.contacts->snapshot().value("revision").toInt() == revision; }));
    }

    // A fresh contacts reply for `side`, once the requests in flight have ended.
    static void refreshContacts(Side& side)
    {
        drain(*side.contacts);
        QSignalSpy changed(side.contacts.get(), &ContactsController::changed);
        side.contacts->refresh();
        ASSERT_TRUE(waitFor([&] { return !changed.isEmpty(); }));
    }

    // Refreshes the interconnect controller until it lists this endpoint.
    static void refreshUntilListed(InterconnectController& interconnect, const QString& endpointId)
    {
        interconnect.refresh();
        ASSERT_TRUE(waitFor([&] {
            for (const QJsonValue& endpoint : interconnect.endpoints())
                if (endpoint.toObject().value("id").toString() == endpointId)
                    return true;
            return false;
        }));
    }

    // The endpoint as `side`'s contacts list it (among its own, its friends' and its
    // administrators' devices); empty when they do not list it.
    static QJsonObject listedEndpoint(const Side& side, const QString& endpointId)
    {
        const QJsonObject snapshot = side.contacts->snapshot();
        QJsonArray endpoints = snapshot.value("own_endpoints").toArray();
        for (const char* group : {"friends", "administrators"})
            for (const QJsonValue& person : snapshot.value(group).toArray())
                for (const QJsonValue& endpoint : person.toObject().value("endpoints").toArray())
                    endpoints.push_back(endpoint);
        for (const QJsonValue& endpoint : endpoints)
            if (endpoint.toObject().value("id").toString() == endpointId)
                return endpoint.toObject();
        return {};
    }

    // The program of these endpoints is gone without a goodbye: once the server has let go of their
    // channels, their presence lapses; true once `viewer`'s contacts list each of them offline.
    static bool lapseUntilListedOffline(Side& viewer, const QStringList& endpointIds)
    {
        const auto all = [&](const std::function<bool(const QString&)>& holds) {
            return std::all_of(endpointIds.begin(), endpointIds.end(), holds);
        };
        if (!waitFor([&] { return all([](const QString& id) { return !endpointChannelHeld(service().server(), id); }); }))
            return false;
        const auto offline = [&] {
            return all([&](const QString& id) { return listedEndpoint(viewer, id).value("online") == QJsonValue(false); });
        };
        const auto lapsed = [&] {
            return all([](const QString& id) { return endpointPresenceLapsed(service().server(), id); });
        };
        // The end of a channel writes when it was last heard of just after the server lets go of
        // it, and a heartbeat the program left running may still land: the lapse is written again
        // until it stays.
        for (int round = 0; round * 500 < kTestHangGuardMs; ++round) {
            for (const QString& id : endpointIds)
                lapseEndpointPresence(service().server(), id);
            viewer.contacts->refresh();
            if (waitFor(offline, 200) && !waitFor([&] { return !lapsed(); }, 300))
                return true;
        }
        return false;
    }

    // The service lists `record` to its parties in place of its own record of that id, from now on;
    // returns once `side`'s interconnect lists it so.
    void listConnectionAs(Side& side, const QJsonObject& record)
    {
        if (!overlay)
            overlay = std::make_unique<ConnectionListOverlay>(service());
        overlay->show(record);
        waitUntilListed(*side.interconnect, record);
    }
    // Refreshes the interconnect and waits until it lists the connection with the record's status,
    // "usable" and "expires_at".
    static void waitUntilListed(InterconnectController& interconnect, const QJsonObject& record)
    {
        interconnect.refresh();
        ASSERT_TRUE(waitFor([&] {
            for (const QJsonValue& listed : interconnect.connections()) {
                const QJsonObject found = listed.toObject();
                if (found.value("id") == record.value("id"))
                    return found.value("status") == record.value("status")
                        && found.value("usable") == record.value("usable")
                        && found.value("expires_at") == record.value("expires_at");
            }
            return false;
        }));
    }

    // Waits for the controller's request count to drain, then for the service to go quiet.
    static void drain(const ContactsController& contacts)
    {
        EXPECT_TRUE(waitFor([&] { return contacts.requestsInFlight() == 0; }));
        settle(150);
    }

    Side a;
    Side b;
    int revision = 0;
    std::unique_ptr<ConnectionListOverlay> overlay;
};

} // namespace orvane::test
