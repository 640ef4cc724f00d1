#pragma once

// Interconnect controllers against the local test cloud service: signed-in clients, controllers
// on the test thread, and the service's interop records.

#include "interconnect/InterconnectController.h"

#include "InterconnectTestAccess.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/CloudServiceRoutes.h"
#include "support/cloud/ServerSeedsInterop.h"

#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace orvane::test {

// Records the state fetches that events and failures ask for.
class FetchCountingController : public InterconnectController {
public:
    using InterconnectController::InterconnectController;
    void fetchState() override { ++fetches; }
    int fetches = 0;
};

class InterconnectServiceTest : public CloudServiceTest {
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        // Every interop call blocks a pool thread until it is answered.
        QThreadPool* pool = QThreadPool::globalInstance();
        pool->setMaxThreadCount(std::max(8, pool->maxThreadCount()));
    }

    void TearDown() override
    {
        // Requests a finished test left on the pool must not land in the next test's log: held
        // answers are dropped so their workers end, then the workers are awaited.
        service().reset();
        QThreadPool::globalInstance()->waitForDone(10000);
        CloudServiceTest::TearDown();
    }

    // A client signed in as `userId` with a token family of its own; a new user when 0.
    std::shared_ptr<CloudClient> signedInClient(qint64 userId = 0)
    {
        std::shared_ptr<CloudClient> client = makeClient();
        if (userId == 0) {
            signIn(*client);
            return client;
        }
        CloudClientTestAccess::signIn(*client, service().issueTokens(userId), service().account(userId));
        return client;
    }

    static InterconnectOptions options(InterconnectIntervals intervals = {})
    {
        InterconnectOptions result;
        result.intervals = intervals;
        result.hostName = [] { return QStringLiteral("test-host"); };
        return result;
    }

    // Started and connected.
    std::unique_ptr<FetchCountingController> connectedController(const std::shared_ptr<CloudClient>& client,
                                                                 InterconnectOptions settings = options())
    {
        auto controller = std::make_unique<FetchCountingController>(client, std::move(settings));
        controller->start();
        EXPECT_TRUE(waitFor([&] { return controller->isConnected(); })) << controller->statusText().toStdString();
        return controller;
    }

    // Starts the controller and holds its first ticket request: the endpoint is registered, the
    // channel not open yet. release("ticket") lets it go on.
    static void startHoldingTicket(InterconnectController& controller)
    {
        service().addFault(
            CloudFault::on("POST", QStringLiteral("/api/v1/interop/tickets/")).heldAs(QStringLiteral("ticket")));
        controller.start();
        EXPECT_TRUE(waitFor([] { return service().heldCount(QStringLiteral("ticket")) == 1; }));
        EXPECT_FALSE(controller.endpointId().isEmpty());
    }
    static QString eventsPath(const QString& endpointId)
    {
        return QStringLiteral("/api/v1/interop/endpoints/") + endpointId + QStringLiteral("/events/");
    }

    // Waits until no request arrived for `quietMs`.
    static void settle(int quietMs = 300)
    {
        int count = -1;
        while (count != service().requestCount()) {
            count = service().requestCount();
            waitFor([] { return false; }, quietMs);
        }
    }

    // Requests whose path starts with `prefix`.
    static std::vector<CloudServiceRequest> requestsTo(const QString& prefix, const QByteArray& method = {})
    {
        std::vector<CloudServiceRequest> found;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.path.startsWith(prefix) && (method.isEmpty() || request.method == method))
                found.push_back(request);
        }
        return found;
    }
    static int countTo(const QString& prefix, const QByteArray& method = {})
    {
        return static_cast<int>(requestsTo(prefix, method).size());
    }

    static int countExact(const QString& path, const QByteArray& method)
    {
        int count = 0;
        for (const CloudServiceRequest& request : service().requests())
            count += request.path == path && request.method == method ? 1 : 0;
        return count;
    }

    static std::vector<CloudInteropChannelRecord> channels() { return service().channelRecords(); }
    // The close code the client sent on the endpoint's last channel, once it closed.
    static std::optional<int> lastCloseCode(const QString& endpointId)
    {
        std::optional<int> code;
        for (const CloudInteropChannelRecord& record : channels()) {
            if (record.endpointId == endpointId)
                code = record.closeCode;
        }
        return code;
    }
    static int channelCount(const QString& endpointId)
    {
        const auto all = channels();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const CloudInteropChannelRecord& record) {
            return record.endpointId == endpointId;
        }));
    }

    // A mobile app endpoint of the controller's account.
    static QString addPhone(const InterconnectController& controller)
    {
        return addInteropEndpoint(service().server(), controller.client()->accountId(),
                                  QJsonObject{{"client", "tavimo"}, {"capabilities", QJsonObject{{"control", true}}}});
    }
    // An active connection with `scopes` between a new phone and the controller, which has
    // listed it once this returns. The phone invited when `phoneInvited` is false.
    static QJsonObject connectPhone(InterconnectController& controller, const QStringList& scopes,
                                    bool phoneInvited = false)
    {
        const QString phone = addPhone(controller);
        const QJsonObject connection = phoneInvited
            ? addActiveConnection(controller.endpointId(), phone, scopes)
            : addActiveConnection(phone, controller.endpointId(), scopes);
        controller.refresh();
        EXPECT_TRUE(waitFor([&] {
            for (const QJsonValue& listed : controller.connections())
                if (listed.toObject().value("id") == connection.value("id"))
                    return true;
            return false;
        }));
        return connection;
    }

    // A connection between two endpoints, stored at the service as an accepted invitation leaves
    // it; its record as the client reads it.
    static QJsonObject addActiveConnection(const QString& source, const QString& target, const QStringList& scopes)
    {
        return addInteropConnection(service().server(), source, target, scopes);
    }
};

} // namespace orvane::test
