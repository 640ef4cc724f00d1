// The presence controller against the local test cloud service: the first report, the
// installation identity after the probe, signed-in reports, session changes during a report, and
// the quit handshake with its 1500 ms fallback.

#include "cloud/CloudPresenceController.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <optional>

namespace orvane::test {
namespace {

// The probe's path begins with the instance path, so reports() compares whole paths along with the
// method; a prefix would not tell the two apart.
const QString kInstancePath = QStringLiteral("/api/v1/client/presence/");
const QString kAccountPath = QStringLiteral("/api/v1/auth/presence/");
const QString kProbePath = QStringLiteral("/api/v1/client/presence/capabilities/");

// Each test starts with its own client and an empty data folder. Both belong to the fixture, so
// they outlive the controllers that a test body makes.
class Presence : public CloudServiceTest {
protected:
    // The version has to be in place before a controller reports, since the device part of the
    // body carries it and the first test compares it literally.
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        QCoreApplication::setApplicationVersion(QStringLiteral("6.0.4.60"));
        client = std::shared_ptr<CloudClient>(makeClient());
    }
    // The application version is state of the whole process, so it is cleared for the tests that
    // run afterwards.
    void TearDown() override { QCoreApplication::setApplicationVersion({}); }

    // Controllers made in one test share the client and the identity file. That lets a second
    // controller stand for the next start of the program on the same installation.
    std::unique_ptr<CloudPresenceController> makeController()
    {
        return std::make_unique<CloudPresenceController>(client, nullptr, identityFile());
    }
    QString identityFile() const { return data.filePath(QStringLiteral("runtime-installation.json")); }

    // One report as the service received it.
    struct Report {
        // 0 means that the service saw no signed-in user behind the request.
        qint64 userId = 0;
        QString path;
        QJsonObject body;
    };
    // The reports of the instance and of the account, in the order they came.
    static std::vector<Report> reports()
    {
        // Every call builds a new list from the service's record, so a count or body taken earlier
        // does not change while later calls may see more. A body that is no JSON object shows up
        // as an empty one.
        std::vector<Report> sent;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.method == "POST" && (request.path == kInstancePath || request.path == kAccountPath))
                sent.push_back(Report{request.userId, request.path, QJsonDocument::fromJson(request.body).object()});
        }
        return sent;
    }
    // Waits for at least this many reports since the record was last cleared, on both paths
    // together. Signed in, one round therefore counts as two. Tests that need an exact number
    // settle first and then compare.
    static bool waitForReports(std::size_t count)
    {
        return waitFor([count] { return reports().size() >= count; });
    }
    // Lets the running report end.
    static void settle(const CloudPresenceController& controller)
    {
        // A failed assertion leaves only this helper, not the calling test, which goes on with the
        // failure recorded. With no report running the wait ends at once.
        ASSERT_TRUE(waitFor([&] { return !controller.reportRunning(); }));
    }
    // Puts path and state into one string, such as "/api/v1/client/presence/ open", so that a test
    // can compare number, order and state of the reports in a single check.
    static QStringList paths()
    {
        QStringList list;
        for (const Report& report : reports())
            list << report.path + QLatin1Char(' ') + report.body.value(QLatin1String("state")).toString();
        return list;
    }

    std::shared_ptr<CloudClient> client;
    QTemporaryDir data;
};

TEST_F(Presence, TheFirstReportGoesOutAtOnceAndLaterOnesCarryTheInstallationId)
{
    // With the probe held, the first report cannot know yet whether the service takes installation
    // ids.
    service().addFault(CloudFault::on("GET", kProbePath).heldAs(QStringLiteral("probe")));
    auto controller = makeController();
    QSignalSpy resolved(controller.get(), &CloudPresenceController::runtimeProtocolResolved);
    // The probe may run out of its time on a busy machine; the report must have gone out before.
    std::optional<std::size_t> reportsWhenResolved;
    // Takes the number of reports at the moment of the first signal, as a later look could not
    // tell which came first. While the optional is empty the probe has not been resolved, which
    // differs from resolved with 0 reports.
    QObject::connect(controller.get(), &CloudPresenceController::runtimeProtocolResolved, controller.get(), [&] {
        if (!reportsWhenResolved)
            reportsWhenResolved = reports().size();
    });
    // 30 seconds between heartbeats. The timer already runs after construction, but the first
    // report below does not wait for its first tick.
    EXPECT_EQ(controller->timer()->interval(), 30'000);
    EXPECT_EQ(controller->timer()->timerType(), Qt::CoarseTimer);
    EXPECT_TRUE(controller->timer()->isActive());

    ASSERT_TRUE(waitForReports(1));
    const QJsonObject first = reports()[0].body;
    EXPECT_EQ(reports()[0].path, kInstancePath);
    EXPECT_EQ(reports()[0].userId, 0);
    EXPECT_EQ(first.value("state"), "open");
    EXPECT_EQ(first.value("client"), "orvane-qt");
    EXPECT_EQ(first.value("instance_id"), controller->instanceId());
    // 36 characters are a UUID without braces: 32 hex digits and 4 hyphens.
    EXPECT_EQ(controller->instanceId().size(), 36);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(first.value("token").toString()).hasMatch());
    EXPECT_EQ(first.value("token"), controller->instanceToken());
    // The key is absent altogether, not sent empty, as long as the probe has no answer.
    EXPECT_FALSE(first.contains("installation_id"));
    // Comparing the whole object also catches an additional key. Where Qt cannot name the system's
    // version it says "unknown", and the kernel's version is expected instead.
    EXPECT_EQ(first.value("device").toObject(),
              (QJsonObject{{"platform", "Linux"},
                           {"system_version", QSysInfo::productVersion() == "unknown" ? QSysInfo::kernelVersion()
                                                                                       : QSysInfo::productVersion()},
                           {"app_version", "6.0.4.60"}}));
    settle(*controller);
    EXPECT_TRUE(!reportsWhenResolved || *reportsWhenResolved >= 1) << "the first report waited for the probe";

    // The held probe may have run out of its 1500 ms meanwhile; the next start finds the service
    // answering at once and the identity file already made.
    service().release(QStringLiteral("probe"));
    // The first controller must be through with its probe before it is destroyed, because the
    // second one is to find the identity file in place.
    ASSERT_TRUE(waitFor([&] { return !resolved.isEmpty(); }));
    controller.reset();
    auto next = makeController();
    QSignalSpy nextResolved(next.get(), &CloudPresenceController::runtimeProtocolResolved);
    ASSERT_TRUE(waitFor([&] { return !nextResolved.isEmpty(); }));
    EXPECT_EQ(nextResolved[0][0].toBool(), true);
    QFile file(identityFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString stored = QJsonDocument::fromJson(file.readAll()).object().value("installation_id").toString();
    // The installation id comes from the file and so stays the same from one start to the next,
    // while the instance id checked further down is new for each controller.
    EXPECT_EQ(next->installationId(), stored);
    EXPECT_EQ(stored.size(), 36);

    settle(*next);
    // The opening report has to be over before the count is taken. Otherwise heartbeat() could
    // meet a running report, and the opening one could be taken for the heartbeat's.
    const std::size_t before = reports().size();
    next->heartbeat();
    ASSERT_TRUE(waitForReports(before + 1));
    EXPECT_EQ(reports().back().body.value("installation_id"), stored);
    EXPECT_EQ(reports().back().body.value("instance_id"), next->instanceId());
    EXPECT_NE(next->instanceId(), first.value("instance_id").toString());
    // The probe went out bound to no account.
    for (const CloudServiceRequest& request : service().requests()) {
        if (request.path == kProbePath) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_FALSE(request.hasHeader("Authorization"));
        }
    }
}

TEST_F(Presence, OnlyProtocolTwoWithABooleanYesSupportsInstallationIds)
{
    // The expected value is checked twice: as the argument of the signal and as the presence of
    // the id in the next report.
    struct Case {
        QJsonObject answer;
        bool supported;
    };
    // Support needs a JSON number of at least 2 and a JSON true. Version 3 passes, version 1 does
    // not; the strings "2" and "true" are not converted, and a missing version counts as no.
    const Case cases[] = {
        {{{"protocol_version", 2}, {"installation_id_supported", true}}, true},
        {{{"protocol_version", 3}, {"installation_id_supported", true}}, true},
        {{{"protocol_version", 1}, {"installation_id_supported", true}}, false},
        {{{"protocol_version", 2}, {"installation_id_supported", "true"}}, false},
        {{{"protocol_version", "2"}, {"installation_id_supported", true}}, false},
        {{{"protocol_version", 2}, {"installation_id_supported", false}}, false},
        {{{"installation_id_supported", true}}, false},
    };
    for (const Case& c : cases) {
        // Clears the requests of the previous case, so that the last report belongs to the
        // controller of this one.
        service().reset();
        service().addFault(CloudFault::on("GET", kProbePath).answer(200, QJsonDocument(c.answer).toJson()).times(-1));
        auto controller = makeController();
        // A spy sees only what is emitted after it was made, so it is attached before the first
        // wait runs the event loop.
        QSignalSpy resolved(controller.get(), &CloudPresenceController::runtimeProtocolResolved);
        ASSERT_TRUE(waitFor([&] { return !resolved.isEmpty(); }));
        EXPECT_EQ(resolved[0][0].toBool(), c.supported) << QJsonDocument(c.answer).toJson().toStdString();
        // The opening report may have left before the probe was answered and then lacks the id in
        // any case. Only the heartbeat sent after it, with the answer known, shows what the
        // controller decided.
        settle(*controller);
        controller->heartbeat();
        settle(*controller);
        EXPECT_EQ(reports().back().body.contains("installation_id"), c.supported);
    }

    // A failed probe, and an identity file that cannot be read, leave it unsupported too.
    service().reset();
    service().addFault(CloudFault::on("GET", kProbePath).answer(500, "{}"));
    auto failed = makeController();
    QSignalSpy failedProbe(failed.get(), &CloudPresenceController::runtimeProtocolResolved);
    ASSERT_TRUE(waitFor([&] { return !failedProbe.isEmpty(); }));
    EXPECT_FALSE(failedProbe[0][0].toBool());
    settle(*failed);

    // Opening for writing empties the file that the earlier controllers used. The new id is in
    // upper case and in braces, not the plain 36-character form.
    QFile damaged(identityFile());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(R"({"schema_version":1,"installation_id":"{6F9619FF-8B86-4011-B42D-00C04FC964FF}"})");
    damaged.close();
    auto unreadable = makeController();
    QSignalSpy unreadableProbe(unreadable.get(), &CloudPresenceController::runtimeProtocolResolved);
    ASSERT_TRUE(waitFor([&] { return !unreadableProbe.isEmpty(); }));
    // The 500 above was meant for one probe, so here the service gives its usual answer and the
    // stored id alone turns support off.
    EXPECT_FALSE(unreadableProbe[0][0].toBool());
    EXPECT_TRUE(unreadable->installationId().isEmpty());
    settle(*unreadable);
}

TEST_F(Presence, SignedInTheInstanceReportIsFollowedByTheAccountReport)
{
    // Signing in comes before the controller is made, so that its very first round already has a
    // session.
    const qint64 user = signIn(*client);
    auto controller = makeController();
    ASSERT_TRUE(waitForReports(2));
    settle(*controller);
    const std::vector<Report> sent = reports();
    // The wait accepts more than two reports; only after settling does the exact number show that
    // one round is one report on each path.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, kInstancePath);
    EXPECT_EQ(sent[0].userId, user); // the session's token goes with it
    EXPECT_EQ(sent[1].path, kAccountPath);
    EXPECT_EQ(sent[1].userId, user);
    // The account's body is compared as a whole: it carries neither the instance id and token nor
    // an installation id.
    EXPECT_EQ(sent[1].body, (QJsonObject{{"client", "orvane-qt"}, {"state", "open"}, {"device", presenceDeviceInfo()}}));
}

TEST_F(Presence, ASignInDuringAReportIsFollowedByAReportForTheNewAccount)
{
    service().addFault(CloudFault::on("POST", kInstancePath).heldAs(QStringLiteral("open")));
    auto controller = makeController();
    // The sign-in must fall into a running report, so the test goes on only when the service
    // really holds it.
    ASSERT_TRUE(waitFor([] { return service().heldCount(QStringLiteral("open")) > 0; }));
    const qint64 user = signIn(*client);
    // The session change finds the report running: it is not doubled meanwhile.
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller->reportRunning());
    EXPECT_EQ(reports().size(), 1u);

    service().release(QStringLiteral("open"));
    // Three in all: the held report, then an instance and an account report for the new session.
    // The held round adds no account report of its own, although a session exists by the time it
    // ends.
    ASSERT_TRUE(waitForReports(3));
    settle(*controller);
    EXPECT_EQ(paths(), (QStringList{kInstancePath + " open", kInstancePath + " open", kAccountPath + " open"}));
    EXPECT_EQ(reports()[2].userId, user);
}

TEST_F(Presence, ShutdownSendsClosedAndSignalsExitOnce)
{
    for (const bool signedIn : {false, true}) {
        service().reset();
        // A new client for each pass starts without a session, whatever the pass before did.
        client = std::shared_ptr<CloudClient>(makeClient());
        if (signedIn)
            signIn(*client);
        auto controller = makeController();
        QSignalSpy exits(controller.get(), &CloudPresenceController::exitReady);
        ASSERT_TRUE(waitForReports(signedIn ? 2 : 1));
        // With the open round over, shutdown() can send the closed one directly; the tests below
        // cover a shutdown during a report.
        settle(*controller);

        controller->shutdown();
        EXPECT_TRUE(controller->isClosing());
        EXPECT_FALSE(controller->timer()->isActive());
        ASSERT_TRUE(waitFor([&] { return !exits.isEmpty(); }));
        // The closed round repeats the order of the open one, instance before account, and leaves
        // out the account when signed out.
        const QStringList expected = signedIn
            ? QStringList{kInstancePath + " open", kAccountPath + " open", kInstancePath + " closed", kAccountPath + " closed"}
            : QStringList{kInstancePath + " open", kInstancePath + " closed"};
        EXPECT_EQ(paths(), expected) << signedIn;

        // Nothing more: a second shutdown, the timer's slot and a session change start no report.
        controller->shutdown();
        controller->heartbeat();
        controller->request();
        // Emitted by hand, so the controller is told of a session change without the client
        // signing in or out.
        Q_EMIT client->sessionChanged();
        QCoreApplication::processEvents();
        EXPECT_FALSE(controller->reportRunning());
        EXPECT_EQ(paths(), expected);
        EXPECT_EQ(exits.count(), 1);
    }
}

TEST_F(Presence, AnOpenReportThatHangsLetsTheFallbackEndTheWait)
{
    service().addFault(CloudFault::on("POST", kInstancePath).heldAs(QStringLiteral("open")));
    auto controller = makeController();
    ASSERT_TRUE(waitFor([] { return service().heldCount(QStringLiteral("open")) > 0; }));
    QSignalSpy exits(controller.get(), &CloudPresenceController::exitReady);

    controller->shutdown();
    EXPECT_EQ(controller->exitFallback()->interval(), 1'500);
    EXPECT_TRUE(controller->exitFallback()->isSingleShot());
    EXPECT_TRUE(controller->exitFallback()->isActive());
    // Only the fallback can end this wait: the report is still held at the service.
    ASSERT_TRUE(exits.wait(10'000));
    // The report still held proves that the signal did not come from the report's end.
    EXPECT_EQ(service().heldCount(QStringLiteral("open")), 1);
    EXPECT_TRUE(controller->reportRunning());

    // Once the open report ends, no closed report follows and nothing is signalled again.
    service().release(QStringLiteral("open"));
    settle(*controller);
    // Gives anything queued by the end of the report a chance to run before the check that nothing
    // followed.
    QCoreApplication::processEvents();
    // After the fallback has signalled the exit, the closed report is given up, not sent late.
    EXPECT_EQ(paths(), QStringList{kInstancePath + " open"});
    EXPECT_EQ(exits.count(), 1);
}

TEST_F(Presence, AClosedReportWaitsForTheOpenOneToEnd)
{
    service().addFault(CloudFault::on("POST", kInstancePath).heldAs(QStringLiteral("open")));
    auto controller = makeController();
    ASSERT_TRUE(waitFor([] { return service().heldCount(QStringLiteral("open")) > 0; }));
    // The spy is in place before shutdown(), so a signal emitted within that call would be counted
    // too.
    QSignalSpy exits(controller.get(), &CloudPresenceController::exitReady);
    controller->shutdown();
    // This test follows the reports, not the clock.
    controller->exitFallback()->stop();
    service().release(QStringLiteral("open"));
    ASSERT_TRUE(waitFor([&] { return !exits.isEmpty(); }));
    // Unlike in the test before, the open report ends before any exit was signalled, so the closed
    // one still goes out, and its end gives the signal.
    EXPECT_EQ(paths(), (QStringList{kInstancePath + " open", kInstancePath + " closed"}));
    EXPECT_EQ(exits.count(), 1);
}

TEST_F(Presence, WithTheServiceStoppedTheProgramQuitsAtOnce)
{
    // Nothing is expected to listen on port 1 of the loopback address, so connections are refused
    // at once and do not use up a timeout.
    client = std::make_shared<CloudClient>(QStringLiteral("http://127.0.0.1:1"), nullptr);
    auto controller = makeController();
    settle(*controller);
    bool fallbackPending = false;
    // The timer's state is taken inside the signal, since it may have changed by the time the wait
    // returns. This slot is connected before the spy and therefore runs first, so the value is set
    // once the spy has an entry.
    QObject::connect(controller.get(), &CloudPresenceController::exitReady, controller.get(),
                     [&] { fallbackPending = controller->exitFallback()->isActive(); });
    QSignalSpy exits(controller.get(), &CloudPresenceController::exitReady);
    controller->shutdown();
    ASSERT_TRUE(waitFor([&] { return !exits.isEmpty(); }));
    // The failed report ended the wait, not the fallback.
    EXPECT_TRUE(fallbackPending);
}

} // namespace
} // namespace orvane::test
