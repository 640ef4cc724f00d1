// The signed-in session against the local test cloud service: sign-in, rotating refresh, the
// remembered login, sign-out and the epoch, session-bound requests and worker clones.

#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/ServerSeedsSignIn.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

namespace orvane::test {
namespace {

using CloudSession = CloudServiceTest;

// Runs CloudClient against a local test service and checks three things side by side: what the
// client answers, which requests reached the service, and what is left in the remembered login
// file. Most tests sign a user in, clear the recorded requests, place a fault on one path and then
// make the call under test, so that counts cover that call alone. The session epoch runs through
// all of this: sign-outs raise it, a token renewal leaves it alone, and session-bound requests are
// refused once it has moved on. A second client over the same store plays the next program start.
QJsonObject bodyOf(const CloudServiceRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

QStringList pathsOf(const QList<CloudServiceRequest>& requests)
{
    // One text per request, such as "POST /api/v1/auth/refresh/", lets a single comparison check
    // the kind, number and order of requests.
    QStringList paths;
    for (const CloudServiceRequest& request : requests)
        paths << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
    return paths;
}

TEST_F(CloudSession, SignInRefreshRestoreAndSignOut)
{
    const CloudServiceUser user = addUser();
    const auto store = makeStore();
    const auto client = makeClient(store);
    // The spy is set up before the first attempt so that it also hears the changes of the failed
    // one.
    QSignalSpy changes(client.get(), &CloudClient::sessionChanged);
    EXPECT_EQ(client->sessionEpoch(), 0u);

    // The user name would match once trimmed, so the refusal comes from the blank before the
    // password, which is sent as typed.
    const CloudResponse login = client->login("  " + user.username + " ", " pw");
    EXPECT_EQ(login.error, "账号或密码错误。");
    const CloudResponse signedIn = client->login("  " + user.username + " ", "pw");
    ASSERT_TRUE(signedIn.isSuccess()) << signedIn.error.toStdString();
    const QJsonObject sent = bodyOf(service().requests().last());
    EXPECT_EQ(sent, (QJsonObject{{"identifier", user.username}, {"password", "pw"}, {"client_name", "Orvane"}}));
    // Signing in carries no token, although a failed attempt came before it.
    EXPECT_FALSE(service().requests().last().hasHeader("Authorization"));
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->accountId(), user.id);
    EXPECT_EQ(client->account().username, user.username);
    // Each attempt began by signing out.
    EXPECT_EQ(client->sessionEpoch(), 2u);
    EXPECT_TRUE(QFileInfo::exists(sessionFile()));
    // A lower bound: two sign-outs and one sign-in are certain, and further notices are allowed.
    EXPECT_GE(changes.count(), 3);

    // The same account again: the same id, a new session.
    const quint64 firstEpoch = client->sessionEpoch();
    ASSERT_TRUE(client->login(user.username, "pw").isSuccess());
    EXPECT_EQ(client->accountId(), user.id);
    // Signing in while signed in ends the running session first, so the epoch rises even for the
    // same account.
    EXPECT_EQ(client->sessionEpoch(), firstEpoch + 1);

    // The next start restores it: one refresh (the token rotates) and the current user.
    const QString stored = CloudClientTestAccess::refreshToken(*client);
    service().clearRequests();
    // The new client shares just the store with the first one, so whatever it restores was read
    // from the remembered login.
    const auto restarted = makeClient(store);
    const CloudResponse restored = restarted->restoreSession();
    ASSERT_TRUE(restored.isSuccess()) << restored.error.toStdString();
    EXPECT_FALSE(restored.storedLoginUnreadable);
    EXPECT_EQ(pathsOf(service().requests()), (QStringList{"POST /api/v1/auth/refresh/", "GET /api/v1/auth/me/"}));
    // The refresh must send the token that the first client held; the comparison fails if the file
    // had fallen behind.
    EXPECT_EQ(bodyOf(service().requests()[0]).value("refresh_token"), stored);
    EXPECT_EQ(restarted->accountId(), user.id);
    // A successful restore is not a sign-out, so a new client keeps epoch 0.
    EXPECT_EQ(restarted->sessionEpoch(), 0u);
    const QString rotated = CloudClientTestAccess::refreshToken(*restarted);
    EXPECT_NE(rotated, stored);
    RememberedLogin remembered;
    // The rotated token has to be written back during the restore; otherwise the next start would
    // send the token that was just replaced.
    ASSERT_TRUE(store->load(&remembered, nullptr));
    EXPECT_EQ(remembered.refreshToken, rotated);
    EXPECT_EQ(remembered.accountId, user.id);
    EXPECT_EQ(remembered.baseUrl, service().baseAddress());

    // A second restore while signed in sends nothing.
    service().clearRequests();
    // The 204 is made by the client itself, as the empty request list shows.
    EXPECT_EQ(restarted->restoreSession().status, 204);
    EXPECT_EQ(service().requestCount(), 0);

    // Sign-out: the closing presence report, the logout, and the remembered login is gone.
    QSignalSpy restartedChanges(restarted.get(), &CloudClient::sessionChanged);
    const CloudResponse out = restarted->logout();
    EXPECT_TRUE(out.isSuccess()) << out.error.toStdString();
    // The presence report needs the session that the logout ends, so it has to go first.
    EXPECT_EQ(pathsOf(service().requests()), (QStringList{"POST /api/v1/auth/presence/", "POST /api/v1/auth/logout/"}));
    EXPECT_EQ(bodyOf(service().requests()[0]), (QJsonObject{{"client", "orvane-qt"}, {"state", "closed"}}));
    EXPECT_FALSE(restarted->isLoggedIn());
    EXPECT_EQ(restarted->accountId(), 0);
    // One sign-out makes one epoch step and one notice, even though two requests were sent.
    EXPECT_EQ(restarted->sessionEpoch(), 1u);
    EXPECT_EQ(restartedChanges.count(), 1);
    EXPECT_FALSE(QFileInfo::exists(sessionFile()));

    // Signed out already: nothing is sent, the epoch still rises.
    service().clearRequests();
    // Signing out twice is harmless to the caller: it gets 204, but work bound to the former epoch
    // still becomes stale.
    EXPECT_EQ(restarted->logout().status, 204);
    EXPECT_EQ(service().requestCount(), 0);
    EXPECT_EQ(restarted->sessionEpoch(), 2u);
    EXPECT_EQ(restartedChanges.count(), 2);
}

TEST_F(CloudSession, RefreshFailuresSignOutAndForgetOnlyRefusals)
{
    const QByteArray refused = R"({"detail":"令牌无效","code":"token_not_valid"})";
    // The fault is a function, so it is placed after the service has been reset and the login
    // remembered.
    struct Case {
        const char* name;
        std::function<void()> fault;
        int status;
        QString error; // empty: any
        bool fileKept;
    };
    // What matters is whether the service gave a verdict on the token. 401, 403, an answer without
    // the new token and broken JSON forget the login. A dropped connection, 503 and 429 say
    // nothing about the token, so the file stays for a later start. The incomplete answer is
    // reported with status 0 although HTTP said 200, while broken JSON keeps its 200.
    const Case cases[] = {
        {"401", [&] { service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").answer(401, refused)); },
         401, "令牌无效", false},
        {"403", [&] { service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").answer(403, "{}")); },
         403, "服务请求失败（HTTP 403）", false},
        {"no new refresh token",
         [&] { service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").answer(200, R"({"access_token":"a"})")); },
         0, "服务未返回完整的轮换令牌。", false},
        {"broken JSON", [&] { service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").answer(200, "{")); },
         200, "服务返回无效 JSON：unterminated object", false},
        // Every attempt dropped: the network layer sends a request again once on a closed connection.
        {"connection dropped",
         [&] { service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").answer(200, "{}").dropped().times(-1)); },
         0, "", true},
        {"service error", [&] { service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").answer(503, "{}")); },
         503, "服务请求失败（HTTP 503）", true},
        {"rate limited", [&] { service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").answer(429, "{}")); },
         429, "服务请求失败（HTTP 429）", true},
    };
    for (const Case& c : cases) {
        // A clean service for each case keeps the faults of the one before from reaching this
        // login or restore.
        service().reset();
        const CloudServiceUser user = addUser();
        const auto store = makeStore();
        ASSERT_TRUE(makeClient(store)->login(user.username, "pw").isSuccess()) << c.name;
        // The first client has already remembered the login; this one starts signed out and has to
        // go through the refresh.
        const auto restarted = makeClient(store);
        c.fault();
        const CloudResponse response = restarted->restoreSession();
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_FALSE(response.error.isEmpty()) << c.name;
        if (!c.error.isEmpty()) {
            EXPECT_EQ(response.error, c.error) << c.name;
        }
        EXPECT_FALSE(restarted->isLoggedIn()) << c.name;
        // A failed restore counts as a sign-out, so the epoch goes from 0 to 1 even where the file
        // is kept.
        EXPECT_EQ(restarted->sessionEpoch(), 1u) << c.name;
        EXPECT_EQ(QFileInfo::exists(sessionFile()), c.fileKept) << c.name;
        // The current user is not asked for unless the refresh has succeeded.
        EXPECT_EQ(countRequests("/api/v1/auth/me/"), 0) << c.name;
    }
}

TEST_F(CloudSession, RestoreRefusals)
{
    const CloudServiceUser user = addUser();
    const auto store = makeStore();

    // Nothing remembered: nothing to do.
    const CloudResponse nothing = makeClient(store)->restoreSession();
    // With no error text, 204 is a success, so a start without a remembered login is not shown as
    // a failure.
    EXPECT_EQ(nothing.status, 204);
    EXPECT_TRUE(nothing.isSuccess());
    EXPECT_FALSE(nothing.storedLoginUnreadable);

    // Unreadable under another key: reported, nothing sent, the file kept.
    ASSERT_TRUE(makeClient(store)->login(user.username, "pw").isSuccess());
    service().clearRequests();
    const auto otherUser = makeClient(makeStore("other.key"));
    const CloudResponse unreadable = otherUser->restoreSession();
    // The status is the same 204 as for nothing remembered. The error text makes isSuccess()
    // false, and storedLoginUnreadable tells a caller that a login exists but cannot be read.
    EXPECT_EQ(unreadable.status, 204);
    EXPECT_TRUE(unreadable.error.startsWith("无法解密登录记忆（")) << unreadable.error.toStdString();
    EXPECT_TRUE(unreadable.storedLoginUnreadable);
    EXPECT_FALSE(unreadable.isSuccess());
    // The store's own message is kept on the client as well, for callers that no longer have the
    // response.
    EXPECT_EQ(otherUser->lastStoreError(), unreadable.error);
    EXPECT_EQ(service().requestCount(), 0);
    EXPECT_TRUE(QFileInfo::exists(sessionFile()));

    // Remembered for another service: forgotten without contacting either.
    const auto elsewhere = std::make_shared<CloudClient>("http://localhost:1", store);
    const CloudResponse moved = elsewhere->restoreSession();
    EXPECT_EQ(moved.status, 0);
    EXPECT_EQ(moved.error, "登录记忆的服务地址已改变，请重新登录。");
    EXPECT_FALSE(QFileInfo::exists(sessionFile()));
    EXPECT_EQ(service().requestCount(), 0);

    // A current user without a name: signed out and forgotten.
    ASSERT_TRUE(makeClient(store)->login(user.username, "pw").isSuccess());
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(200, R"({"id":5,"username":""})"));
    const auto nameless = makeClient(store);
    const CloudResponse invalid = nameless->restoreSession();
    // The answer is valid JSON with status 200, but the empty name makes the account unusable, and
    // unlike an unreachable service this also drops the remembered login.
    EXPECT_EQ(invalid.error, "账号资料无效，请重新登录。");
    EXPECT_FALSE(nameless->isLoggedIn());
    EXPECT_FALSE(QFileInfo::exists(sessionFile()));

    // The current user unreachable: signed out, but remembered for the next start.
    ASSERT_TRUE(makeClient(store)->login(user.username, "pw").isSuccess());
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(502, "<html/>", "text/html"));
    const auto unreachable = makeClient(store);
    // The refresh has already succeeded here and rotated the token; the failure comes from the
    // second request of the restore.
    EXPECT_EQ(unreachable->restoreSession().status, 502);
    EXPECT_FALSE(unreachable->isLoggedIn());
    EXPECT_EQ(unreachable->sessionEpoch(), 1u);
    // Compare the nameless user above: a 502 is no judgement on the account, so the file survives
    // the sign-out.
    EXPECT_TRUE(QFileInfo::exists(sessionFile()));
}

TEST_F(CloudSession, SignInAndRegistrationRefusals)
{
    const auto store = makeStore();
    const auto client = makeClient(store);
    // Blanks alone count as no identifier; the password is refused when it is empty.
    for (const auto& [identifier, password] : {std::pair<QString, QString>{"   ", "pw"}, {"user", ""}}) {
        const CloudResponse response = client->login(identifier, password);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, "请输入账号和密码。");
    }
    EXPECT_EQ(service().requestCount(), 0);
    // Refused input does not sign anyone out. The epoch rises when an attempt is really made, as
    // the first test shows.
    EXPECT_EQ(client->sessionEpoch(), 0u);

    struct Case {
        const char* reply;
        QString error;
    };
    // The first two replies lack a part: no refresh token, or a user that is not an object. The
    // last two have all parts, but the account has no name or has id 0, which gives the second
    // message.
    const Case cases[] = {
        {R"({"access_token":"a","user":{"id":1,"username":"u"}})", "登录响应缺少令牌或账号资料。"},
        {R"({"access_token":"a","refresh_token":"r","user":[1]})", "登录响应缺少令牌或账号资料。"},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":1}})", "登录响应的账号资料无效。"},
        {R"({"access_token":"a","refresh_token":"r","user":{"id":0,"username":"u"}})", "登录响应的账号资料无效。"},
    };
    for (const Case& c : cases) {
        service().addFault(CloudFault::on("POST", "/api/v1/auth/login/").answer(200, c.reply));
        const CloudResponse response = client->login("u", "pw");
        // HTTP said 200, but the client reports 0 because the answer could not be used.
        EXPECT_EQ(response.status, 0) << c.reply;
        EXPECT_EQ(response.error, c.error) << c.reply;
        EXPECT_FALSE(client->isLoggedIn()) << c.reply;
        EXPECT_EQ(client->accountId(), 0) << c.reply;
        // Nothing may be remembered from a half-valid answer, even where it contained a refresh
        // token.
        EXPECT_FALSE(QFileInfo::exists(sessionFile())) << c.reply;
    }

    // Registration: trimmed fields, the password as typed, never a session.
    for (const auto& fields : {QStringList{" ", "a@b.invalid", "pw"}, QStringList{"name", " ", "pw"},
                               QStringList{"name", "a@b.invalid", ""}}) {
        // One field is missing in each round. Name and email count as missing when they hold just
        // a blank; the password is tested as empty.
        EXPECT_EQ(client->registerAccount(fields[0], fields[1], fields[2], {}).error, "请填写账号、邮箱和密码。");
    }
    // The invitation belongs to another user, who has to exist before the code can be used.
    addInvitation(service().server(), addUser().id, "CODE");
    service().clearRequests();
    const CloudResponse registered = client->registerAccount(" newbie ", " n@b.invalid ", " password ", " CODE ");
    EXPECT_TRUE(registered.isSuccess()) << registered.error.toStdString();
    // The name, email and code lose their outer blanks and the password keeps them. The client
    // adds accept_management itself.
    EXPECT_EQ(bodyOf(service().requests().last()),
              (QJsonObject{{"username", "newbie"}, {"email", "n@b.invalid"}, {"password", " password "},
                           {"invitation_code", "CODE"}, {"accept_management", true}}));
    EXPECT_FALSE(client->isLoggedIn());
    // Not approved yet.
    EXPECT_EQ(client->login("newbie", " password ").status, 403);
}

TEST_F(CloudSession, TheRememberSwitch)
{
    const CloudServiceUser user = addUser();
    const auto store = makeStore();
    const auto client = makeClient(store);
    // No preference has been written yet, and that means remember.
    EXPECT_TRUE(client->rememberLogin());

    // The switch answers with an error text, so the empty text is success.
    EXPECT_EQ(client->setRememberLogin(false), "");
    EXPECT_FALSE(client->rememberLogin());
    ASSERT_TRUE(client->login(user.username, "pw").isSuccess());
    EXPECT_FALSE(QFileInfo::exists(sessionFile()));
    // A new client over the same store reads the switch from disk, so it outlasts the client that
    // set it.
    EXPECT_FALSE(makeClient(store)->rememberLogin());

    // Switched on while signed in: remembered at once.
    EXPECT_EQ(client->setRememberLogin(true), "");
    // No new login is needed: the client stores the session it already holds.
    EXPECT_TRUE(QFileInfo::exists(sessionFile()));
    EXPECT_EQ(client->setRememberLogin(false), "");
    // Switching off deletes the remembered login at once but has no need of a new sign-in.
    EXPECT_FALSE(QFileInfo::exists(sessionFile()));

    // A store that cannot write keeps the switch as it was.
    const QString preferences = QFileInfo(sessionFile()).absolutePath() + "/preferences.json";
    ASSERT_TRUE(QFile::remove(preferences));
    // The file has to go first, then a folder with something in it takes its name, so the
    // preference can no longer be written there.
    ASSERT_TRUE(QDir().mkpath(preferences + "/x"));
    const QString error = client->setRememberLogin(true);
    EXPECT_FALSE(error.isEmpty());
    // The value in memory follows the disk: since the write failed, the client still answers false
    // and does not claim a setting that the next start would not find.
    EXPECT_FALSE(client->rememberLogin());
    EXPECT_EQ(client->lastStoreError(), error);
}

TEST_F(CloudSession, AuthorisedRequestsRefreshOnceAndSignOutOnTheSecond401)
{
    const CloudServiceUser user = addUser();
    const auto store = makeStore();
    const auto client = makeClient(store);
    ASSERT_TRUE(client->login(user.username, "pw").isSuccess());
    const quint64 epoch = client->sessionEpoch();
    service().clearRequests();

    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").expiringToken());
    // The caller sees a plain success; the lapsed token and its renewal stay inside the client.
    EXPECT_TRUE(client->fetchCurrentUser().isSuccess());
    EXPECT_EQ(pathsOf(service().requests()),
              (QStringList{"GET /api/v1/auth/me/", "POST /api/v1/auth/refresh/", "GET /api/v1/auth/me/"}));
    // A renewal continues the same session, so work that was bound to this epoch remains valid.
    EXPECT_EQ(client->sessionEpoch(), epoch);
    // The rotated token was remembered.
    RememberedLogin remembered;
    // The token changes with every renewal, so the stored one must follow in the middle of a
    // session too, not just at sign-in.
    ASSERT_TRUE(store->load(&remembered, nullptr));
    EXPECT_EQ(remembered.refreshToken, CloudClientTestAccess::refreshToken(*client));

    service().clearRequests();
    // Two refusals cover the first try and the retry. With one, the retry would succeed and the
    // session would stay.
    service().addFault(CloudFault::on("GET", "/api/v1/things/").answer(401, "{}").times(2));
    EXPECT_EQ(client->request("GET", "/api/v1/things/").status, 401);
    // The renewal itself works, yet the second 401 is final: one refresh and two tries, without a
    // further round.
    EXPECT_EQ(countRequests("/api/v1/auth/refresh/"), 1);
    EXPECT_EQ(countRequests("/api/v1/things/"), 2);
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_EQ(client->sessionEpoch(), epoch + 1);
    EXPECT_FALSE(QFileInfo::exists(sessionFile()));
    // Once signed out, the client answers this itself instead of sending a request without a
    // token.
    EXPECT_EQ(client->fetchCurrentUser().error, "请先登录。");
}

TEST_F(CloudSession, SessionBoundRequests)
{
    const CloudServiceUser user = addUser();
    const auto client = makeClient();
    // Unbound and signed out: sent without a token.
    const CloudResponse anonymous = client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, 0, 0, 5'000, true, false);
    // Account 0 with epoch 0 stands for no binding, so the request really goes out and the 401 is
    // the service's own answer.
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_FALSE(service().requests().last().hasHeader("Authorization"));
    EXPECT_EQ(service().requests().last().header("Cache-Control"), "no-cache");

    ASSERT_TRUE(client->login(user.username, "pw").isSuccess());
    // Account id and epoch together name one session; the calls below pass both, and the client
    // compares them with its present state before it sends.
    const qint64 id = client->accountId();
    const quint64 epoch = client->sessionEpoch();
    const CloudResponse bound = client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, id, epoch, 5'000, true, false);
    EXPECT_TRUE(bound.isSuccess()) << bound.error.toStdString();
    EXPECT_TRUE(service().requests().last().header("Authorization").startsWith("Bearer "));
    const CloudResponse posted = client->sessionBoundRequest(
        "POST", "/api/v1/auth/presence/", {{"client", "orvane-qt"}, {"state", "open"}}, id, epoch, 5'000, true, false);
    EXPECT_TRUE(posted.isSuccess()) << posted.error.toStdString();
    EXPECT_EQ(service().requests().last().header("Content-Type"), "application/json; charset=utf-8");
    // The body is compared byte for byte: compact JSON with sorted keys.
    EXPECT_EQ(service().requests().last().body, R"({"client":"orvane-qt","state":"open"})");
    // The last argument leaves the token out although the client is signed in and the binding
    // matches.
    client->sessionBoundRequest("POST", "/api/v1/auth/presence/", {}, id, epoch, 5'000, true, true);
    EXPECT_FALSE(service().requests().last().hasHeader("Authorization"));

    // A 403 of the current user does not sign out here.
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(403, "{}"));
    // During a restore, a failed request for the current user ends the session; here the caller
    // just gets the status.
    EXPECT_EQ(client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, id, epoch, 5'000, true, false).status, 403);
    EXPECT_TRUE(client->isLoggedIn());

    // Another epoch, or after sign-out: 409 without sending.
    service().clearRequests();
    // The account is right and the epoch is one too high, so the epoch alone is enough for a
    // refusal.
    EXPECT_EQ(client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, id, epoch + 1, 5'000, true, false).error,
              "账号会话已改变。");
    client->logout();
    service().clearRequests();
    const CloudResponse stale = client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, id, epoch, 5'000, true, false);
    // The client makes this 409 itself, as no request arrived. Without the check, a request
    // started for one session could go out under the next one.
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error, "账号会话已改变。");
    EXPECT_EQ(service().requestCount(), 0);
}

// Two requests meet a lapsed token at once: one renews it, the other waits for that renewal
// however long it takes (here longer than a busy machine's request takes), and both go again with
// the new token. Neither caller hears the 401.
TEST_F(CloudSession, Two401sAtOnceRefreshOnceAndBothRetry)
{
    const CloudServiceUser user = addUser();
    const auto client = makeClient();
    ASSERT_TRUE(client->login(user.username, "pw").isSuccess());
    const qint64 id = client->accountId();
    const quint64 epoch = client->sessionEpoch();
    service().clearRequests();
    // Holding both answers until two requests have arrived makes sure that both were sent with the
    // old token. Otherwise the second could start after the renewal and would not meet a 401.
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(401, "{}").heldAs("both").times(2));
    service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").heldAs("renewal"));

    // Both threads use the same client and the same binding, so the client has to sort out between
    // them who renews.
    const auto call = [&] {
        return client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, id, epoch, 10'000, true, false);
    };
    QFuture<CloudResponse> first = QtConcurrent::run(call);
    QFuture<CloudResponse> second = QtConcurrent::run(call);
    // Both calls are held at the same moment, so each needs a pool thread of its own.
    ASSERT_TRUE(service().waitForHeld("both", 2));
    service().release("both");
    // From here one call is inside the renewal, and the other has its 401 or is about to get it.
    ASSERT_TRUE(service().waitForHeld("renewal"));
    // The other 401 waits meanwhile.
    QThread::msleep(400);
    // The renewal is still held, so the two calls cannot both be done; the pause gives a caller
    // that wrongly gives up the time to show it.
    EXPECT_FALSE(first.isFinished() && second.isFinished());
    service().release("renewal");
    // result() blocks until the call has ended, so the counts below are final.
    for (const CloudResponse& answer : {first.result(), second.result()})
        EXPECT_TRUE(answer.isSuccess()) << answer.status << ' ' << answer.error.toStdString();
    EXPECT_EQ(countRequests("/api/v1/auth/refresh/"), 1);
    // Two refused requests and two repeated ones make four; a single refresh served both.
    EXPECT_EQ(countRequests("/api/v1/auth/me/"), 4);
    EXPECT_TRUE(client->isLoggedIn());
    // Had either call treated its 401 as the end of the session, the epoch would have moved.
    EXPECT_EQ(client->sessionEpoch(), epoch);
}

// A renewal the service does not answer, or answers with a fault of its own, ends nothing: the
// caller hears that failure, the session stays, and the next lapsed token is renewed. Only a
// refused renewal signs out.
TEST_F(CloudSession, ARenewalThatGetsNoAnswerKeepsTheSessionAndOnlyARefusalEndsIt)
{
    // The fault is held as a value here, so the same one can be placed again for the second kind
    // of request.
    struct Case {
        const char* name;
        CloudFault renewal;
        bool signedInAfter;
    };
    const Case cases[] = {
        {"connection dropped", CloudFault::on("POST", "/api/v1/auth/refresh/").answer(200, "{}").dropped().times(-1),
         true},
        {"service error", CloudFault::on("POST", "/api/v1/auth/refresh/").answer(503, "{}"), true},
        {"rate limited", CloudFault::on("POST", "/api/v1/auth/refresh/").answer(429, "{}"), true},
        {"refused", CloudFault::on("POST", "/api/v1/auth/refresh/").answer(401, R"({"code":"token_not_valid"})"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        const CloudServiceUser user = addUser();
        const auto client = makeClient(makeStore());
        ASSERT_TRUE(client->login(user.username, "pw").isSuccess());
        const qint64 id = client->accountId();
        const quint64 epoch = client->sessionEpoch();
        // Both ways in: the session-bound request and the request under the lock.
        for (const bool bound : {true, false}) {
            // The refused renewal ends the session in the first round, which leaves nothing for
            // the second kind of request to try.
            if (!client->isLoggedIn())
                break;
            // The lapsed token is what makes the client renew; the second fault then decides how
            // that renewal ends.
            service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").expiringToken());
            service().addFault(c.renewal);
            const CloudResponse failed = bound
                ? client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, id, epoch, 5'000, true, false)
                : client->request("GET", "/api/v1/auth/me/");
            EXPECT_FALSE(failed.isSuccess());
            EXPECT_EQ(client->isLoggedIn(), c.signedInAfter) << bound;
            // Login state, epoch and file have to move together: all three stay or all three go.
            EXPECT_EQ(client->sessionEpoch() == epoch, c.signedInAfter) << bound;
            EXPECT_EQ(QFileInfo::exists(sessionFile()), c.signedInAfter) << bound;
            // The dropped connection repeats without end, so it would also spoil the next round
            // and the final request if it stayed.
            service().clearFaults();
        }
        if (!c.signedInAfter)
            continue;
        // The service answers again: the token is renewed at once and the request goes through.
        const CloudResponse again = client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, id, epoch, 5'000, true, false);
        // The failed renewals used nothing up: the former epoch is still valid, and the client
        // renews again without a pause or a new sign-in.
        EXPECT_TRUE(again.isSuccess()) << again.status << ' ' << again.error.toStdString();
        EXPECT_EQ(client->sessionEpoch(), epoch);
    }
}

TEST_F(CloudSession, TheServiceAddressChangesOnlyWhileSignedOut)
{
    const auto client = makeClient(makeStore());
    signIn(*client);
    const quint64 signedInEpoch = client->sessionEpoch();
    // Set up after the sign-in, so the sign-in's own notices are not counted.
    QSignalSpy changed(client.get(), &CloudClient::sessionChanged);

    // Signed in, only the same address passes (however it is written); a refused one says why.
    EXPECT_EQ(client->setServiceAddress(" " + service().baseAddress() + "/"), QString());
    EXPECT_EQ(client->setServiceAddress("http://127.0.0.1:1"), "请先退出登录，再更换服务器地址。");
    // The client is signed in, yet the answer is about the form of the address, so the form is
    // checked before the session.
    EXPECT_EQ(client->setServiceAddress("https://cloud.example.com/v1"),
              "服务器地址只能包含协议、主机和端口，不能带路径、查询或“#”部分。");
    EXPECT_EQ(client->baseUrl().toString(), service().baseAddress());
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->sessionEpoch(), signedInEpoch);
    EXPECT_EQ(changed.count(), 0);

    // Signed out it moves, and what was started for the former service is stale.
    client->logout();
    const quint64 signedOutEpoch = client->sessionEpoch();
    // The sign-out has sent its own notice; it is cleared so that the count below belongs to the
    // move.
    changed.clear();
    EXPECT_EQ(client->setServiceAddress("http://127.0.0.1:1"), QString());
    EXPECT_EQ(client->baseUrl().toString(), "http://127.0.0.1:1");
    EXPECT_EQ(client->cloneForWorker()->baseUrl().toString(), "http://127.0.0.1:1");
    // The move raises the epoch although nobody is signed in, which makes a binding taken between
    // sign-out and move stale as well.
    EXPECT_EQ(client->sessionEpoch(), signedOutEpoch + 1);
    EXPECT_EQ(changed.count(), 1);
    // Requests go to the new address (nothing answers on port 1), none to the former service.
    service().clearRequests();
    // The epoch is above 0 by now, and 0 with 0 still passes as unbound. Status 0 means that no
    // HTTP answer came, in contrast to the 409 of a refused binding.
    EXPECT_EQ(client->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, 0, 0, 5000, false, true).status, 0);
    EXPECT_EQ(client->registerAccount("someone", "s@x.invalid", "pw", {}).status, 0);
    EXPECT_EQ(service().requestCount(), 0);
}

TEST_F(CloudSession, WorkerClonesShareTheSessionButNeverRefreshOrRemember)
{
    const CloudServiceUser user = addUser();
    const auto store = makeStore();
    const auto client = makeClient(store);
    // A clone takes the state of the moment: made before the sign-in, it is signed out.
    EXPECT_FALSE(client->cloneForWorker()->isLoggedIn());
    ASSERT_TRUE(client->login(user.username, "pw").isSuccess());

    const std::shared_ptr<CloudClient> clone = client->cloneForWorker();
    // Without a home thread the QObject is tied to no event loop, so it can be handed to whichever
    // pool thread runs the work.
    EXPECT_EQ(clone->thread(), nullptr);
    EXPECT_TRUE(clone->isLoggedIn());
    EXPECT_EQ(clone->accountId(), client->accountId());
    // Sharing the epoch lets work done through the clone be matched with the session it was
    // started for.
    EXPECT_EQ(clone->sessionEpoch(), client->sessionEpoch());
    EXPECT_EQ(clone->baseUrl(), client->baseUrl());
    EXPECT_FALSE(clone->rememberLogin());
    // With no refresh token the clone cannot renew, so it cannot rotate the token away from the
    // main client.
    EXPECT_TRUE(CloudClientTestAccess::refreshToken(*clone).isEmpty());

    // Used from a pool thread; a 401 there signs out only the clone, without a refresh.
    service().clearRequests();
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(401, "{}"));
    // The lambda copies the shared pointer, which keeps the clone alive while the pool thread uses
    // it.
    const CloudResponse refused = QtConcurrent::run([clone] { return clone->request("GET", "/api/v1/auth/me/"); }).result();
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(countRequests("/api/v1/auth/refresh/"), 0);
    EXPECT_FALSE(clone->isLoggedIn());
    // The clone's sign-out touches neither the main client nor the file; the main client can still
    // renew its own token.
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_TRUE(QFileInfo::exists(sessionFile()));
}

TEST(CloudAccountRecord, FieldsAndForumRoles)
{
    struct Case {
        const char* json;
        qint64 id;
        const char* forumRole;
    };
    // Ids may come as a number or as digits in a text; "x" and 1.5 are no whole number and give 0.
    // Without forum_role the role is translated: supervisor becomes moderator and team_leader
    // becomes member. The match is case-sensitive, so "Supervisor" passes through as it is. A
    // given forum_role wins over the role, and a role that is not a text gives an empty one.
    const Case cases[] = {
        {R"({"id":7,"role":"supervisor"})", 7, "moderator"},
        {R"({"id":"8","role":"team_leader"})", 8, "member"},
        {R"({"id":"x","role":"Supervisor"})", 0, "Supervisor"},
        {R"({"id":9,"role":"supervisor","forum_role":"admin"})", 9, "admin"},
        {R"({"id":1.5,"role":7})", 0, ""},
    };
    for (const Case& c : cases) {
        const CloudAccount account = CloudAccount::fromJson(QJsonDocument::fromJson(c.json).object());
        EXPECT_EQ(account.id, c.id) << c.json;
        EXPECT_EQ(account.forumRole, c.forumRole) << c.json;
    }
    const CloudAccount account = CloudAccount::fromJson(QJsonDocument::fromJson(R"({
        "id":3,"username":"u","display_name":"显示","role_label":"成员","growth":{"level":2},"avatar_url":"/a.png",
        "can_upload":true,"can_manage_users":"true","can_assign_roles":1,
        "online_permissions":{"scope":"team","pc":true}})").object());
    EXPECT_EQ(account.displayName, "显示");
    EXPECT_EQ(account.roleLabel, "成员");
    EXPECT_EQ(account.growth, (QJsonObject{{"level", 2}}));
    EXPECT_EQ(account.avatarUrl, "/a.png");
    EXPECT_TRUE(account.canUpload);
    // Rights need a real JSON true: the text "true" and the number 1 both leave the right switched
    // off.
    EXPECT_FALSE(account.canManageUsers);
    EXPECT_FALSE(account.canAssignRoles);
    EXPECT_EQ(account.onlinePermissions.value("pc"), true);
    // A permission that the service did not send reads as false.
    EXPECT_EQ(account.onlinePermissions.value("mobile"), false);
}

TEST(CloudClientQuery, NamesTheClientAndItsVersion)
{
    // The version belongs to the whole application object, so it stays set for tests that run
    // later in this process.
    QCoreApplication::setApplicationVersion("6.0.4 beta&x");
    // The blank becomes %20 and the ampersand %26; a bare ampersand would end the version and
    // begin another parameter.
    EXPECT_EQ(cloudClientQuery(), "client=orvane-qt&version=6.0.4%20beta%26x");
}

} // namespace
} // namespace orvane::test
