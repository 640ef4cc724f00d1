// Presence reports, status endpoints and interconnect requests against the local test cloud service.

#include "cloud/OnlinePermissions.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/CloudServiceRoutes.h"
#include "support/cloud/ServerSeedsStatus.h"
#include "support/cloud/ServerSeedsTeam.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

namespace orvane::test {
namespace {

using CloudStatus = CloudServiceTest;

// Each of these three values passes the presence checks as written, so a refusal case can spoil
// one of them and leave the rest good. Both UUIDs are version 4 (the third group starts with 4:
// 469f and 40de), in lower case and without braces.
const QString kInstance = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// 64 lower-case characters: left(63) makes it one too short, toUpper() turns it into 64 capitals.
const QString kToken = QString(64, QLatin1Char('a'));
const QString kInstallation = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// A body that is no JSON object comes back as an empty object, so comparing it with expected
// fields fails, while a check that a key is absent would pass.
QJsonObject bodyOf(const CloudServiceRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Runs a table of calls that the client must turn down by itself. The request count at the end
// covers the whole test, so signIn must not reach the service either.
TEST_F(CloudStatus, RefusalsSendNothing)
{
    const auto client = makeClient();
    // A real account and its current epoch go into the interconnect cases, so that those are
    // turned down for their method or path and not for the session.
    const qint64 account = signIn(*client);
    const quint64 epoch = client->sessionEpoch();
    const auto signedOut = makeClient();
    const QString sessionText = "软件会话参数无效。";
    // Status 0 marks a call refused for its arguments, 401 one refused for want of an account; the
    // error is the exact text handed to the caller.
    struct Case {
        const char* what;
        std::function<CloudResponse()> call;
        int status;
        QString error;
    };
    // The order of the client's checks shows in "account state": it has both a wrong state and
    // account 0, and the state error must win over the 401. The lambdas capture by reference, so
    // they may run only while this test's locals live.
    const std::vector<Case> cases{
        {"state in capitals", [&] { return client->reportClientPresence("Open", {}, kInstance, kToken, 1000); }, 0,
         sessionText},
        {"instance of version 1",
         [&] { return client->reportClientPresence("open", {}, "a8098c1a-f86e-11da-bd1a-00112444be1e", kToken, 1000); },
         0, sessionText},
        {"token in capitals",
         [&] { return client->reportClientPresence("open", {}, kInstance, kToken.toUpper(), 1000); }, 0, sessionText},
        {"short token", [&] { return client->reportClientPresence("open", {}, kInstance, kToken.left(63), 1000); }, 0,
         sessionText},
        {"installation in braces",
         [&] { return client->reportClientPresence("open", {}, kInstance, kToken, 1000, "{" + kInstallation + "}"); },
         0, sessionText},
        {"installation in capitals",
         [&] { return client->reportClientPresence("open", {}, kInstance, kToken, 1000, kInstallation.toUpper()); },
         0, sessionText},
        {"account state", [&] { return client->reportAuthPresence("opened", {}, 0, 0, 1000); }, 0,
         "软件状态必须为 open 或 closed。"},
        {"no account", [&] { return client->reportAuthPresence("closed", {}, 0, 0, 1000); }, 401, "请先登录。"},
        {"status with a query", [&] { return client->fetchStatus("/api/v1/auth/presence/?all=1"); }, 0,
         "不支持的后台状态接口。"},
        {"status with a space", [&] { return client->fetchStatus("/api/v1/auth/presence/ "); }, 0,
         "不支持的后台状态接口。"},
        {"status of another path", [&] { return client->fetchStatus("/api/v1/auth/me/"); }, 0,
         "不支持的后台状态接口。"},
        {"status signed out", [&] { return signedOut->fetchStatus("/api/v1/auth/profile-card/"); }, 401, "请先登录。"},
        {"interop in lower case", [&] { return client->interopRequest("get", "/api/v1/interop/capabilities/", {}, account, epoch); },
         0, "互连接口无效。"},
        {"interop PUT", [&] { return client->interopRequest("PUT", "/api/v1/interop/sessions/", {}, account, epoch); }, 0,
         "互连接口无效。"},
        {"interop elsewhere", [&] { return client->interopRequest("GET", "/api/v1/auth/me/", {}, account, epoch); }, 0,
         "互连接口无效。"},
        {"interop climbing", [&] { return client->interopRequest("GET", "/api/v1/interop/../auth/me/", {}, account, epoch); },
         0, "互连接口无效。"},
        {"interop without account",
         [&] { return signedOut->interopRequest("POST", "/api/v1/interop/capabilities/", {}, 0, 0); }, 401,
         "请先登录。"},
    };
    for (const Case& c : cases) {
        const CloudResponse response = c.call();
        EXPECT_EQ(response.status, c.status) << c.what;
        EXPECT_EQ(response.error, c.error) << c.what;
    }
    // One count after the loop is enough, because a request sent by any case would raise it above
    // 0.
    EXPECT_EQ(service().requestCount(), 0);
}

// Compares the body that arrived at the service, after each call, with what was passed in. Each
// call is asserted first, since last() would otherwise show an older request.
TEST_F(CloudStatus, PresenceReportsAndTheirBodies)
{
    const auto client = makeClient();
    const QJsonObject device{{"platform", "Linux"}};

    // Signed out: no token; an instance id in braces is accepted as it is.
    const CloudResponse anonymous =
        client->reportClientPresence("open", {}, "{" + kInstance.toUpper() + "}", kToken, 5000, kInstallation);
    ASSERT_TRUE(anonymous.isSuccess()) << anonymous.error.toStdString();
    CloudServiceRequest sent = service().requests().last();
    EXPECT_EQ(sent.path, "/api/v1/client/presence/");
    EXPECT_FALSE(sent.hasHeader("Authorization"));
    // Comparing the whole object also catches extra keys. The instance id keeps its braces and
    // capitals, though an installation id in that form is refused, and an empty device is still
    // sent as {}.
    EXPECT_EQ(bodyOf(sent), (QJsonObject{{"instance_id", "{" + kInstance.toUpper() + "}"},
                                         {"token", kToken},
                                         {"client", "orvane-qt"},
                                         {"state", "open"},
                                         {"device", QJsonObject{}},
                                         {"installation_id", kInstallation}}));

    // Signed in: the token goes along; no installation id, no key.
    const qint64 account = signIn(*client);
    ASSERT_TRUE(client->reportClientPresence("closed", device, kInstance, kToken, 60'000).isSuccess());
    sent = service().requests().last();
    EXPECT_TRUE(sent.hasHeader("Authorization"));
    EXPECT_FALSE(bodyOf(sent).contains("installation_id"));
    // Also shows that the body was parsed, without which the missing installation_id above would
    // prove nothing.
    EXPECT_EQ(bodyOf(sent).value("device"), device);

    ASSERT_TRUE(client->reportAuthPresence("open", {}, account, client->sessionEpoch(), 5000).isSuccess());
    sent = service().requests().last();
    EXPECT_EQ(sent.path, "/api/v1/auth/presence/");
    // Unlike the client report, the account report leaves out the device key when the device is
    // empty.
    EXPECT_EQ(bodyOf(sent), (QJsonObject{{"client", "orvane-qt"}, {"state", "open"}}));
    ASSERT_TRUE(client->reportAuthPresence("closed", device, account, client->sessionEpoch(), 5000).isSuccess());
    EXPECT_EQ(bodyOf(service().requests().last()).value("device"), device);
    // The account is right and only the epoch is one ahead, which is enough for a 409.
    EXPECT_EQ(client->reportAuthPresence("open", {}, account, client->sessionEpoch() + 1, 5000).status, 409);
}

// Holds the first report at the service while a second is tried from this thread, then lets the
// first go and checks that it was not disturbed.
TEST_F(CloudStatus, AReportStillWaitingMakesTheNextOneFail)
{
    const auto client = makeClient();
    service().addFault(CloudFault::on("POST", "/api/v1/client/presence/").heldAs("presence"));
    // The call blocks until its reply comes, so it needs its own thread.
    QFuture<CloudResponse> first =
        QtConcurrent::run([&] { return client->reportClientPresence("open", {}, kInstance, kToken, 10'000); });
    // Without this wait the second report could start before the first and be the one that is
    // held.
    ASSERT_TRUE(service().waitForHeld("presence"));
    const CloudResponse second = client->reportClientPresence("open", {}, kInstance, kToken, 100);
    EXPECT_EQ(second.status, 0);
    // This comes back before release() is called, so the second report gives up without waiting
    // for the first to end.
    EXPECT_EQ(second.error, "软件状态请求尚未完成。");
    // Has to come before first.result(), which blocks until the held call has returned.
    service().release("presence");
    EXPECT_TRUE(first.result().isSuccess());
    // Only the first report arrived; the second was stopped in the client.
    EXPECT_EQ(countRequests("/api/v1/client/presence/"), 1);
}

// Seeds a team with more data than the viewer may see, has the service add forbidden fields on
// top, and checks what is left in the replies the client hands out.
TEST_F(CloudStatus, StatusRepliesShowOnlyWhatThePermissionsAllow)
{
    // The viewer leads a team and may see its members on computers, nothing of phones or places.
    const QJsonObject viewer{{"scope", "team"}, {"members", true}, {"pc", true}, {"geo", false}};
    const auto client = makeClient();
    CloudServiceUser leader;
    leader.username = QStringLiteral("leader");
    leader.password = QStringLiteral("pw");
    leader.role = QStringLiteral("moderator");
    leader.onlinePermissions = viewer;
    const qint64 account = service().addUser(leader);
    // Puts issued tokens straight into the client, so no sign-in request is made.
    CloudClientTestAccess::signIn(*client, service().issueTokens(account), service().account(account));
    // Three of the team online: the viewer and a member on computers, another member on a phone.
    CloudServerBridge& server = service().server();
    reportPresence(server, account, "open");
    // Gives member-orvane-qt and member-tavimo, both managed by the leader. With the leader that
    // makes 3 online, of which 2 count as pc_open.
    for (const char* program : {"orvane-qt", "tavimo"}) {
        TeamMemberSeed member;
        member.username = QStringLiteral("member-") + program;
        member.managerId = account;
        reportPresence(server, addTeamMember(service(), member), "open", program);
    }
    // A service that tells places too.
    service().addFault(CloudFault::on("GET", "/api/v1/dashboard/presence/")
                           .withJsonFields({{"geo", QJsonObject{{"city", "X"}}}}));
    service().addFault(CloudFault::on("GET", "/api/v1/auth/profile-card/")
                           .withJsonFields({{"registration", QJsonObject{{"city", "X"}}}}));
    // Replies carry the permissions in normalised form, so the raw viewer object is not what they
    // are compared with.
    const QJsonObject permitted = normalizeOnlinePermissions(viewer);
    const auto expectOnlyPermitted = [&](const QJsonObject& record, const char* what) {
        EXPECT_EQ(record.value("permissions").toObject(), permitted) << what;
        // The keys must be missing altogether; a zero or an empty value would still tell the
        // viewer that the field exists.
        for (const char* hidden : {"mobile_open", "mobile_online", "mobile_runtime_online", "geo", "sessions"})
            EXPECT_FALSE(record.contains(hidden)) << what << " " << hidden;
        for (const QJsonValue& program : record.value("software").toArray())
            EXPECT_EQ(program.toObject().value("client"), "orvane-qt") << what;
    };

    const CloudResponse dashboard = client->fetchStatus("/api/v1/dashboard/presence/");
    ASSERT_TRUE(dashboard.isSuccess()) << dashboard.error.toStdString();
    // The total still counts the member on the phone; what must go is the breakdown that names
    // phones.
    EXPECT_EQ(dashboard.data.value("online"), 3);
    EXPECT_EQ(dashboard.data.value("pc_open"), 2);
    expectOnlyPermitted(dashboard.data, "overview");

    const CloudResponse card = client->fetchStatus("/api/v1/auth/profile-card/");
    ASSERT_TRUE(card.isSuccess()) << card.error.toStdString();
    EXPECT_FALSE(card.data.contains("registration"));
    const QJsonObject own = card.data.value("presence").toObject();
    EXPECT_EQ(own.value("online"), true);
    EXPECT_EQ(own.value("pc_open"), 1);
    // A missing software key would read as an empty array, and the loop in expectOnlyPermitted
    // would then pass without checking anything.
    ASSERT_TRUE(own.contains("software"));
    expectOnlyPermitted(own, "card");

    // A query is accepted on this path, whereas the presence path in the refusal table is turned
    // down with one.
    const CloudResponse team = client->fetchStatus(QStringLiteral("/api/v1/team/presence/?ids=%1").arg(account));
    ASSERT_TRUE(team.isSuccess()) << team.error.toStdString();
    EXPECT_EQ(team.data.value("results").toArray().size(), 1);
    // Each status request reads the account first.
    EXPECT_EQ(countRequests("/api/v1/auth/me/"), 3);
}

// Checks the one anonymous call first, then echoes the signed-in calls back through a route added
// for the test.
TEST_F(CloudStatus, InterconnectCapabilitiesNeedNoAccount)
{
    const auto client = makeClient();
    // Account 0 and epoch 0 are accepted for GET only; POST to the same path without an account
    // gives 401 in the refusal table.
    const CloudResponse capabilities = client->interopRequest("GET", "/api/v1/interop/capabilities/", {}, 0, 0);
    ASSERT_TRUE(capabilities.isSuccess()) << capabilities.error.toStdString();
    EXPECT_FALSE(service().requests().last().hasHeader("Authorization"));

    // Signed in it stays anonymous; every other call carries the token and its body.
    const qint64 account = signIn(*client);
    const quint64 epoch = client->sessionEpoch();
    ASSERT_TRUE(client->interopRequest("GET", "/api/v1/interop/capabilities/", {}, account, epoch).isSuccess());
    EXPECT_FALSE(service().requests().last().hasHeader("Authorization"));
    // The route sends back the method, body and user id as the service saw them, so the loop below
    // can check the request from the reply alone. The user id comes from the service's side of the
    // sign-in, not from the body.
    for (const QByteArray method : {"GET", "POST", "PATCH", "DELETE"})
        service().addRoute({method, QStringLiteral("/api/v1/interop/sessions/"), CloudRouteAccess::SignedIn,
                            [](CloudServiceState&, const CloudRouteCall& call) {
                                return CloudServiceReply::json(
                                    200, QJsonObject{{"method", QString::fromLatin1(call.request.method)},
                                                     {"body", requestJson(call.request)},
                                                     {"user_id", call.userId}});
                            }});
    for (const QByteArray method : {"GET", "POST", "PATCH", "DELETE"}) {
        const CloudResponse echo =
            client->interopRequest(method, "/api/v1/interop/sessions/", QJsonObject{{"n", 1}}, account, epoch);
        ASSERT_TRUE(echo.isSuccess()) << method.constData() << ' ' << echo.error.toStdString();
        EXPECT_EQ(echo.data.value("method").toString().toLatin1(), method);
        EXPECT_EQ(echo.data.value("user_id").toInteger(), account);
        // The body is checked only for the methods that are expected to carry one; for GET nothing
        // is claimed about it.
        if (method != "GET") {
            EXPECT_EQ(echo.data.value("body").toObject(), (QJsonObject{{"n", 1}}));
        }
    }
    // Method, path and account are the same as in the loop that succeeded, so the epoch alone
    // causes this error.
    EXPECT_EQ(client->interopRequest("POST", "/api/v1/interop/sessions/", {}, account, epoch + 1).error,
              "账号会话已改变。");
}

} // namespace
} // namespace orvane::test
