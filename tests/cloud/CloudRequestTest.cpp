// The request core against the local test cloud service: addresses, paths, methods, headers,
// reply parsing, limits, redirects, cookies, the refresh on 401, waits and the trace line.

#include "support/cloud/CloudServiceFixture.h"

#include "cloud/CloudText.h"
#include "model/InterfaceLanguage.h"
#include "support/WaitFor.h"

#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <future>
#include <mutex>

namespace orvane::test {
namespace {

using CloudRequest = CloudServiceTest;

TEST_F(CloudRequest, BaseAddressesAreCheckedAndRefusedOnesFallBackToLoopback)
{
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"  https://cloud.invalid///  ", "https://cloud.invalid"},
        {"http://localhost", "http://localhost"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"http://192.168.1.5", "https://127.0.0.1"},
        {"http://cloud.invalid", "https://127.0.0.1"},
        {"https://cloud.invalid/api", "https://127.0.0.1"},
        {"https://user@cloud.invalid", "https://127.0.0.1"},
        {"https://cloud.invalid?x=1", "https://127.0.0.1"},
        {"https://cloud.invalid#top", "https://127.0.0.1"},
        {"ftp://127.0.0.1", "https://127.0.0.1"},
        {"", "https://127.0.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CloudClient(c.given, nullptr).baseUrl().toString(), c.expected) << c.given;

    // A refused configured address falls back too.
    QSettings().setValue(QLatin1String(kCloudServiceUrlSetting), "http://10.0.0.1");
    // Both addresses are plain http to another machine: the given one is refused, then the
    // configured one, and only then does loopback come in.
    EXPECT_EQ(CloudClient("http://192.168.1.5", nullptr).baseUrl().toString(), "https://127.0.0.1");
}

TEST_F(CloudRequest, RefusedAddressUsesTheConfiguredServiceAndNeverItself)
{
    // The configured address is the test service itself, so a fallback to it can be seen as a
    // request that arrives.
    QSettings().setValue(QLatin1String(kCloudServiceUrlSetting), service().baseAddress());
    EXPECT_EQ(cloudServiceUrl(), service().baseAddress());
    CloudClient client("http://192.168.1.5", nullptr);
    EXPECT_EQ(client.baseUrl().toString(), service().baseAddress());
    // A 401 is an answer of the service to a signed-out client, so the request did get through to
    // it.
    EXPECT_EQ(client.request("GET", "/api/v1/auth/me/").status, 401);
    ASSERT_EQ(service().requestCount(), 1);
    // The Host header names the test service's own port, which shows that nothing of the refused
    // address was kept in the request.
    EXPECT_EQ(service().requests()[0].header("Host"), QStringLiteral("127.0.0.1:%1").arg(service().port()).toUtf8());
}

TEST_F(CloudRequest, RefusedPathsAndMethodsSendNothing)
{
    const auto client = makeClient();
    // A path has to start with exactly "/api/v1/", in lower case. Fragments and a query holding a
    // full address are refused. The path is judged in its decoded form as well: %2e%2e counts as
    // "..", %5C as a backslash and %0A as a line feed.
    const char* const paths[] = {"/api/v2/x", "api/v1/x", "/api/v1/a/../b", "/api/v1/x#y",
                                 "/api/v1/x/?next=http://127.0.0.1/", "/API/v1/x", "",
                                 // Tricks in the path, also percent-encoded, whatever the query holds.
                                 "/api/v1/a/%2e%2e/b", "/api/v1/a/.%2E/b?q=a", "/api/v1/a\\b", "/api/v1/a/%5C/b",
                                 "/api/v1/a/%0Ab", "/api/v1/a/..?q=x"};
    for (const char* path : paths) {
        const CloudResponse response = client->request("GET", path);
        EXPECT_EQ(response.status, 0) << path;
        EXPECT_EQ(response.error, "无效的云端接口路径。") << path;
    }
    // %zz is no percent escape. The path passes the check of its form but makes no valid address,
    // hence the other message.
    const CloudResponse badAddress = client->request("GET", "/api/v1/%zz/");
    EXPECT_EQ(badAddress.error, "无效的云端接口地址。");
    // The method is checked against a fixed set, and an empty one is not taken to mean GET.
    for (const char* method : {"HEAD", "OPTIONS", "TRACE", ""}) {
        const CloudResponse response = client->request(method, "/api/v1/x/");
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, "不支持的请求方法。") << method;
    }
    // One check for all the loops above: status 0 alone would also fit a request that was sent and
    // got no answer.
    EXPECT_EQ(service().requestCount(), 0);
}

TEST_F(CloudRequest, MethodsHeadersAndBodies)
{
    const auto client = makeClient();
    const QJsonObject body{{"name", "灯"}, {"n", 2}};
    // Methods are given in mixed case here and must arrive in upper case.
    client->request("post", "/api/v1/things/", body);
    client->request("DELETE", "/api/v1/things/1/");
    client->request("Patch", "/api/v1/things/1/", body);
    client->request("PUT", "/api/v1/things/1/", body);
    client->request("get", "/api/v1/things/?q=1");
    const QList<CloudServiceRequest> sent = service().requests();
    // Stops the test on a wrong count, because the entries are read by index below.
    ASSERT_EQ(sent.size(), 5);

    // Bodies are compared byte for byte: compact JSON without added spaces, with the non-ASCII
    // name in UTF-8.
    const QByteArray compact = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const QByteArray methods[] = {"POST", "DELETE", "PATCH", "PUT", "GET"};
    // In the order of the calls. DELETE was given no body and still sends an empty object, while
    // GET sends nothing.
    const QByteArray bodies[] = {compact, "{}", compact, compact, ""};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sent[i].method, methods[i]);
        EXPECT_EQ(sent[i].body, bodies[i]) << methods[i].toStdString();
        EXPECT_EQ(sent[i].header("Accept"), "application/json");
        EXPECT_FALSE(sent[i].hasHeader("Authorization"));
        EXPECT_FALSE(sent[i].hasHeader("Cookie"));
        // Only the four requests with a body declare a content type; the GET at index 4 is checked
        // after the loop.
        if (i < 4) {
            EXPECT_EQ(sent[i].header("Content-Type"), "application/json; charset=utf-8");
        }
    }
    EXPECT_FALSE(sent[4].hasHeader("Content-Type"));
    // The service records the query apart from the path and without the question mark.
    EXPECT_EQ(sent[4].query, "q=1");

    signIn(*client);
    client->request("GET", "/api/v1/auth/me/");
    EXPECT_TRUE(service().requests().last().header("Authorization").startsWith("Bearer "));
}

TEST_F(CloudRequest, RepliesBecomeResponses)
{
    struct Case {
        int status;
        QByteArray body;
        QByteArray contentType;
        QJsonObject data;
        // Empty for success. Otherwise it is the exact text of the response, in which the HTTP
        // status appears only for some failures.
        QString error;
    };
    // Longer than a message may be: the last case expects its first 1000 characters in the error,
    // while the data keep all 1500.
    const QString longText(1500, QLatin1Char('x'));
    // An empty or blank body is a success without data, an array goes under "results", and a bare
    // number or string is an error even with 200. For a refusal, a readable "detail" is trimmed
    // and used alone. Failing that, the texts in the body are joined in key order without "code":
    // {"b":"二","a":["一",3,{"c":"三"}]} gives "一 三 二", since a sorts before b and the number is
    // skipped, and then the status follows.
    const Case cases[] = {
        {204, "", "", {}, ""},
        {200, " \r\n\t ", "application/json", {}, ""},
        {200, R"({"a":1})", "application/json", {{"a", 1}}, ""},
        {200, "[1,\"b\"]", "application/json", {{"results", QJsonArray{1, "b"}}}, ""},
        {200, "{", "application/json", {}, "服务返回无效 JSON：unterminated object"},
        {200, "42", "application/json", {}, "服务返回的数据格式无效。"},
        {201, "\"text\"", "application/json", {}, "服务返回的数据格式无效。"},
        // The service's refusal: its message alone, without its code or the status.
        {400, R"({"detail":"坏","code":"bad_input"})", "application/json", {{"detail", "坏"}, {"code", "bad_input"}},
         "坏"},
        {403, R"({"code":"approval_pending","detail":" 账号正在等待审核。 "})", "application/json",
         {{"detail", " 账号正在等待审核。 "}, {"code", "approval_pending"}}, "账号正在等待审核。"},
        // Nothing readable: what came but the code, and the status.
        {409, R"({"code":"busy","detail":" "})", "application/json", {{"detail", " "}, {"code", "busy"}},
         "服务请求失败（HTTP 409）"},
        {409, R"({"code":"busy","detail":7})", "application/json", {{"detail", 7}, {"code", "busy"}},
         "服务请求失败（HTTP 409）"},
        {409, R"({"code":"busy","note":"稍后再试"})", "application/json", {{"note", "稍后再试"}, {"code", "busy"}},
         "稍后再试（HTTP 409）"},
        {502, "<html><body>Bad gateway</body></html>", "text/html", {}, "服务请求失败（HTTP 502）"},
        {503, "", "application/json", {}, "服务请求失败（HTTP 503）"},
        {422, R"({"b":"二","a":["一",3,{"c":"三"}],"n":null})", "application/json",
         QJsonDocument::fromJson(R"({"b":"二","a":["一",3,{"c":"三"}],"n":null})").object(), "一 三 二（HTTP 422）"},
        {409, "[\"列表\"]", "application/json", {}, "列表（HTTP 409）"},
        {500, QJsonDocument(QJsonObject{{"detail", longText}}).toJson(), "application/json",
         {{"detail", longText}}, QString(1000, QLatin1Char('x'))},
    };
    const auto client = makeClient();
    for (const Case& c : cases) {
        // Each answer serves one request, so the same path can be used again for the next case.
        service().addFault(CloudFault::on("GET", "/api/v1/case/").answer(c.status, c.body, c.contentType));
        const CloudResponse response = client->request("GET", "/api/v1/case/");
        EXPECT_EQ(response.status, c.status) << c.body.toStdString();
        EXPECT_EQ(response.data, c.data) << c.body.toStdString();
        EXPECT_EQ(response.error, c.error) << c.body.toStdString();
        // Success follows the error text, not the status alone: 200 with the body "{" is a
        // failure.
        EXPECT_EQ(response.isSuccess(), c.error.isEmpty());
    }
}

TEST_F(CloudRequest, RepliesAreLimitedTo16MiB)
{
    const auto client = makeClient();
    // Exactly 16 MiB, the largest reply that is still accepted.
    service().addFault(CloudFault::on("GET", "/api/v1/big/").answer(200, jsonBodyOfSize(kCloudReplyLimit)));
    const CloudResponse fits = client->request("GET", "/api/v1/big/");
    EXPECT_TRUE(fits.isSuccess()) << fits.error.toStdString();
    // The body is {"p":"…"}, whose wrapping takes 8 characters: 6 before the text and 2 after it.
    // At 16,777,216 bytes that leaves 16,777,208 for the text.
    EXPECT_EQ(fits.data.value("p").toString().size(), kCloudReplyLimit - 8);

    // One byte over the limit is enough to lose the whole reply; nothing is cut to fit.
    service().addFault(CloudFault::on("GET", "/api/v1/big/").answer(200, jsonBodyOfSize(kCloudReplyLimit + 1)));
    const CloudResponse over = client->request("GET", "/api/v1/big/");
    // The status remains the one received, so callers must look at the error and not only at 200.
    EXPECT_EQ(over.status, 200);
    EXPECT_EQ(over.error, "服务响应超过大小限制。");
    EXPECT_TRUE(over.data.isEmpty());
}

TEST_F(CloudRequest, RedirectsAreReturnedAndCookiesNeitherKeptNorSent)
{
    const auto client = makeClient();
    // The target lies on the same service, so a redirect that was followed would appear among its
    // requests.
    const QByteArray target = service().baseAddress().toUtf8() + "/api/v1/elsewhere/";
    service().addFault(CloudFault::on("GET", "/api/v1/moved/").redirectTo(302, target));
    const CloudResponse moved = client->request("GET", "/api/v1/moved/");
    EXPECT_EQ(moved.status, 302);
    // A redirect is no success for the client and gets the general message with its status.
    EXPECT_EQ(moved.error, "服务请求失败（HTTP 302）");

    // The cookie comes with the first of two equal requests; a client that kept it would send it
    // with the second.
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").withHeader("Set-Cookie", "sessionid=abc; Path=/"));
    client->request("GET", "/api/v1/auth/me/");
    client->request("GET", "/api/v1/auth/me/");
    const QList<CloudServiceRequest> sent = service().requests();
    ASSERT_EQ(sent.size(), 3);
    for (const CloudServiceRequest& request : sent) {
        EXPECT_NE(request.path, "/api/v1/elsewhere/");
        EXPECT_FALSE(request.hasHeader("Cookie"));
    }
}

TEST_F(CloudRequest, An401RefreshesOnceAndRetries)
{
    const auto client = makeClient();
    signIn(*client);
    // Remembered so that the refresh request can be shown to use this token, and the client to
    // hold a new one afterwards.
    const QString oldRefresh = CloudClientTestAccess::refreshToken(*client);
    const quint64 epoch = client->sessionEpoch();
    QSignalSpy sessionChanges(client.get(), &CloudClient::sessionChanged);
    // The access token stops being valid for this request, while the refresh token still works.
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").expiringToken());

    const CloudResponse response = client->request("GET", "/api/v1/auth/me/");
    EXPECT_TRUE(response.isSuccess()) << response.error.toStdString();
    const QList<CloudServiceRequest> sent = service().requests();
    // The refused request, the refresh and the repeated request; signing in beforehand leaves no
    // entry in the record.
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].path, "/api/v1/auth/me/");
    EXPECT_EQ(sent[1].path, "/api/v1/auth/refresh/");
    // The refresh proves itself by the refresh token in its body and does not send the access
    // token along.
    EXPECT_FALSE(sent[1].hasHeader("Authorization"));
    EXPECT_EQ(QJsonDocument::fromJson(sent[1].body).object().value("refresh_token"), oldRefresh);
    EXPECT_EQ(sent[2].path, "/api/v1/auth/me/");
    EXPECT_NE(sent[2].header("Authorization"), sent[0].header("Authorization"));
    EXPECT_NE(CloudClientTestAccess::refreshToken(*client), oldRefresh);
    EXPECT_TRUE(client->isLoggedIn());
    // A refresh carries on the same session. The epoch stays and no change is signalled, so work
    // bound to the epoch remains valid.
    EXPECT_EQ(client->sessionEpoch(), epoch);
    EXPECT_EQ(sessionChanges.count(), 0);
}

TEST_F(CloudRequest, UnrecoverableAuthenticationFailuresSignOut)
{
    struct Case {
        const char* name;
        // Stored as a function because the faults may be set only after the reset and the sign-in
        // of each pass.
        std::function<void()> faults;
        const char* path;
        bool authorized;
        // When false, a 401 ends the session at once, without trying the refresh token.
        bool allowRefresh;
        int requests;
        int status;
        bool signedIn;
    };
    const auto unauthorized = R"({"detail":"令牌无效","code":"token_not_valid"})";
    // The counts follow the requests: the second 401 comes after the first try, a refresh and a
    // retry, which makes 3. A refused refresh stops at 2, since there is nothing to retry with. A
    // 403 never leads to a refresh and ends the session only on the current user's own address. A
    // 401 to a request sent as unauthorised says nothing about the session.
    const Case cases[] = {
        {"second 401", [&] { service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(401, unauthorized).times(2)); },
         "/api/v1/auth/me/", true, true, 3, 401, false},
        {"refresh refused", [&] {
             service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(401, unauthorized));
             service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").answer(401, unauthorized));
         },
         "/api/v1/auth/me/", true, true, 2, 401, false},
        {"refresh not allowed", [&] { service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(401, unauthorized)); },
         "/api/v1/auth/me/", true, false, 1, 401, false},
        {"unauthorised request", [&] { service().addFault(CloudFault::on("POST", "/api/v1/auth/login/").answer(401, unauthorized)); },
         "/api/v1/auth/login/", false, true, 1, 401, true},
        {"403 of the current user", [&] { service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").answer(403, "{}")); },
         "/api/v1/auth/me/", true, true, 1, 403, false},
        {"403 elsewhere", [&] { service().addFault(CloudFault::on("GET", "/api/v1/other/").answer(403, "{}")); },
         "/api/v1/other/", true, true, 1, 403, true},
    };
    for (const Case& c : cases) {
        // Request counts and faults start afresh for each case, and so does the client, because
        // most cases end its session.
        service().reset();
        const auto client = makeClient();
        signIn(*client);
        const quint64 epoch = client->sessionEpoch();
        c.faults();
        // Only the login address is posted to; a fault is bound to its method and would not apply
        // to another one.
        const QByteArray method = QByteArray(c.path).endsWith("login/") ? "POST" : "GET";
        const CloudResponse response =
            CloudClientTestAccess::send(*client, method, c.path, {}, c.authorized, c.allowRefresh);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(service().requestCount(), c.requests) << c.name;
        EXPECT_EQ(client->isLoggedIn(), c.signedIn) << c.name;
        // Ending the session raises the epoch by exactly one; a refusal that leaves the session
        // alone leaves the epoch too.
        EXPECT_EQ(client->sessionEpoch(), c.signedIn ? epoch : epoch + 1) << c.name;
        EXPECT_EQ(client->accountId() > 0, c.signedIn) << c.name;
    }
}

// Signed out there is no session to end: a refusal leaves the epoch alone, so work started
// signed out is not taken for the result of an earlier session.
TEST_F(CloudRequest, ARefusalSignedOutEndsNoSession)
{
    const auto client = makeClient();
    QSignalSpy sessionChanges(client.get(), &CloudClient::sessionChanged);
    // The first address is the one where a 403 ends a session, the second an ordinary one with a
    // query; signed out, both behave alike.
    for (const char* path : {"/api/v1/auth/me/", "/api/v1/notifications/?page=1"}) {
        const CloudResponse response = client->request("GET", QString::fromLatin1(path));
        EXPECT_EQ(response.status, 401) << path;
        EXPECT_FALSE(response.isSuccess()) << path;
    }
    // A new client starts at epoch 0 and is still there after two refusals.
    EXPECT_EQ(client->sessionEpoch(), 0u);
    EXPECT_EQ(sessionChanges.count(), 0);
}

TEST_F(CloudRequest, TheDeadlineIsFixedAndQuittingEndsTheWait)
{
    const auto client = makeClient();
    // Bytes keep coming more often than the deadline, which counts from the start and still ends
    // the wait: a stall timer would never fire here.
    service().addFault(CloudFault::on("GET", "/api/v1/drip/").answer(200, jsonBodyOfSize(64)).trickled(8, 100));
    // The last argument is the deadline, here 300 ms, so that the test need not wait for the usual
    // one.
    const CloudResponse late = CloudClientTestAccess::send(*client, "GET", "/api/v1/drip/", {}, true, true, 300);
    EXPECT_EQ(late.error, "服务请求超时。");

    service().addFault(CloudFault::on("GET", "/api/v1/held/").heldAs("held"));
    // request() blocks until its answer is there, so it runs on another thread and leaves this one
    // free to begin the shutdown.
    QFuture<CloudResponse> quitting = QtConcurrent::run([&client] { return client->request("GET", "/api/v1/held/"); });
    // The shutdown must meet a wait in progress. Without this line the flag could be set before
    // the request was even sent.
    ASSERT_TRUE(service().waitForHeld("held"));
    setCloudShuttingDown(true);
    // The reply is still held at this point, so result() can return only because the shutdown
    // ended the wait.
    const CloudResponse ended = quitting.result();
    // The flag applies to the whole process and is taken back before anything else, or later
    // requests would end the same way.
    setCloudShuttingDown(false);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.error, "软件正在退出，云端请求已结束。");
    service().release("held");
}

// No network manager (nor the network thread it runs) outlives its pool, also without an event
// loop, as at the end of the program or of a test.
TEST(CloudNetworkPool, ManagersGoWithThePoolOrWithTheirThread)
{
    // A QPointer becomes null when its object is destroyed, which is how the test sees the
    // deletion without touching the object.
    QPointer<QNetworkAccessManager> own;
    QPointer<QNetworkAccessManager> others;
    // The two promises fix the order: the thread has its manager before the pool goes, and it ends
    // only after the pool is gone.
    std::promise<void> made;
    std::promise<void> poolGone;
    std::unique_ptr<QThread> other;
    {
        CloudClient::NetworkPool pool;
        own = pool.managerForCurrentThread();
        // Asking again on the same thread gives the same manager.
        EXPECT_EQ(pool.managerForCurrentThread(), own.data());
        // The thread runs only this function and no event loop, so a deletion left to the loop
        // would not happen while it waits. The future is moved in because it cannot be copied.
        other.reset(QThread::create([&pool, &others, &made, gone = poolGone.get_future()] {
            others = pool.managerForCurrentThread();
            made.set_value();
            gone.wait();
        }));
        other->start();
        // Also makes it sound to read the pointer here that the other thread has just written.
        made.get_future().wait();
        EXPECT_NE(others.data(), own.data());
    }
    // No event loop has run since the block ended, so the manager was deleted along with the pool
    // and not merely marked for deletion.
    EXPECT_TRUE(own.isNull());
    // The other thread's goes with that thread.
    poolGone.set_value();
    // The thread has to be finished before the check, and before its QThread object is destroyed
    // at the end of the test.
    ASSERT_TRUE(other->wait(kTestHangGuardMs));
    EXPECT_TRUE(others.isNull());
}

// A request that gets no answer says why in the program's own words, by the kind of failure,
// never in Qt's or the system's (which are in the system's language and sometimes English).
TEST_F(CloudRequest, ConnectionFailuresAreSaidInTheProgramsOwnWords)
{
    const auto client = makeClient();
    // The connection closes before any byte of a reply, so there is no status to report and it
    // stays 0.
    service().addFault(CloudFault::on("GET", "/api/v1/gone/").answer(200, "{}").dropped().times(-1));
    // Here the headers and the first 20 of 200 body bytes arrive. The status is then known to be
    // 200, yet the response is a failure.
    service().addFault(CloudFault::on("GET", "/api/v1/cut/").answer(200, jsonBodyOfSize(200)).dropped(20).times(-1));
    const CloudResponse gone = client->request("GET", "/api/v1/gone/");
    EXPECT_EQ(gone.status, 0);
    EXPECT_EQ(gone.error, "服务器关闭了连接。");
    const CloudResponse cut = client->request("GET", "/api/v1/cut/");
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.error, "服务器关闭了连接。");
    EXPECT_FALSE(cut.isSuccess());

    QString closedAddress;
    {
        // The service lives only for this block. Its address is kept and its port closed again,
        // which gives an address that refuses connections.
        const TestCloudService stopped;
        closedAddress = stopped.baseAddress();
    }
    const CloudResponse refused = CloudClient(closedAddress, nullptr).request("GET", "/api/v1/auth/me/");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.error, "服务器拒绝了连接。");
    // Each has its English row.
    setEnglishUi(true);
    // A text without a translation would come back unchanged, so a difference proves that the row
    // exists.
    for (const CloudResponse& failed : {gone, refused})
        EXPECT_NE(translateCloudText(failed.error), failed.error) << failed.error.toStdString();
    EXPECT_EQ(translateCloudText(refused.error), "The server refused the connection.");
    // The interface language is shared by the whole process, so it is set back for the tests that
    // follow.
    setEnglishUi(false);
}

QStringList traceLines;
// Qt may call the message handler from any thread, hence the lock around the list.
std::mutex traceMutex;

// Keeps the trace lines and drops every other message for as long as it is installed.
void captureTrace(QtMsgType, const QMessageLogContext&, const QString& message)
{
    const std::lock_guard lock(traceMutex);
    if (message.startsWith(QLatin1String("ORVANE_PERFORMANCE ")))
        traceLines.push_back(message);
}

TEST_F(CloudRequest, TraceLinesNameTheRequestWithoutSecrets)
{
    const auto client = makeClient();
    signIn(*client);
    const QtMessageHandler previous = qInstallMessageHandler(captureTrace);
    // Sent while the variable is unset, so it must leave no line; the count of 2 below depends on
    // that.
    client->request("GET", "/api/v1/untraced/");
    // The variable being present is what switches the trace on. Even "0" does, as the two lines
    // expected below show.
    qputenv("ORVANE_PERFORMANCE_TRACE", "0");
    // Brings together what must not be logged as it stands: an upper-case UUID, a numeric id and a
    // secret in the query.
    client->request("GET", "/api/v1/assets/0F8FAD5B-D9CB-469F-A165-70867728950E/versions/12/?token=query-secret");
    client->request("POST", "/api/v1/items/34/b2/", {{"secret", "body-secret"}});
    qunsetenv("ORVANE_PERFORMANCE_TRACE");
    // Put back before the assertions, since one that fails leaves the test early and would leave
    // the handler installed.
    qInstallMessageHandler(previous);

    ASSERT_EQ(traceLines.size(), 2) << traceLines.join('\n').toStdString();
    // 19 is the length of "ORVANE_PERFORMANCE " with its space; the JSON object starts right after
    // it.
    const QJsonObject first = QJsonDocument::fromJson(traceLines[0].mid(19).toUtf8()).object();
    EXPECT_EQ(first.value("stage"), "network");
    EXPECT_EQ(first.value("host"), "127.0.0.1");
    EXPECT_EQ(first.value("path"), "/api/v1/assets/:id/versions/:id/");
    EXPECT_EQ(first.value("status"), 404);
    EXPECT_GT(first.value("bytes").toInt(), 0);
    EXPECT_GE(first.value("first_byte_ms").toInt(), 0);
    // Both times count from the start of the request, so the whole can never be shorter than the
    // time to the first byte.
    EXPECT_GE(first.value("total_ms").toInt(), first.value("first_byte_ms").toInt());
    // 34 is replaced as a number, while b2 is no id and stays readable.
    EXPECT_EQ(QJsonDocument::fromJson(traceLines[1].mid(19).toUtf8()).object().value("path"), "/api/v1/items/:id/b2/");
    const QString token = service().requests().last().bearerToken();
    // An empty token would be found in any line, so the search below makes sense only with a real
    // one.
    ASSERT_FALSE(token.isEmpty());
    for (const QString& line : traceLines) {
        for (const QString& secret : {QStringLiteral("query-secret"), QStringLiteral("body-secret"), token,
                                      QStringLiteral("token=")})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

TEST(CloudRequestText, TracedPathsLoseTheirIdentifiers)
{
    // A segment is replaced only if it is a UUID or a number as a whole: 12a and v2x stay. The
    // last segment counts without a closing slash too, and in 1/2/3 each neighbour is replaced,
    // not every second one.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/v1/assets/0f8fad5b-d9cb-469f-a165-70867728950e/file/", "/api/v1/assets/:id/file/"},
        {"/api/v1/users/42", "/api/v1/users/:id"},
        {"/api/v1/a/1/2/3/", "/api/v1/a/:id/:id/:id/"},
        {"/api/v1/v2x/12a/", "/api/v1/v2x/12a/"},
    };
    for (const auto& [path, traced] : cases)
        EXPECT_EQ(anonymizedCloudPath(path), traced) << path;
}

TEST(CloudRequestText, UuidsAndFileNames)
{
    EXPECT_TRUE(isCloudUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_TRUE(isCloudUuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    // Refused are braces, a missing last digit, the empty text, missing hyphens, a line feed at
    // the end and the non-hex letter g. The line feed matters because a pattern ending in $ may
    // accept one there.
    for (const char* text : {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950", "",
                             "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e\n",
                             "0g8fad5b-d9cb-469f-a165-70867728950e"})
        EXPECT_FALSE(isCloudUuid(text)) << text;
    // Carriage return, line feed, quote and backslash each become one underscore, so they cannot
    // end the quoted name or the header line in a multipart body.
    EXPECT_EQ(multipartFileName("a\r\nb\"c\\d.png"), "a__b_c_d.png");
}

TEST_F(CloudRequest, ServiceAddressesResolveOnlyToTheServiceHost)
{
    const auto client = makeClient();
    const QString base = service().baseAddress();
    EXPECT_EQ(client->resolveServiceUrl("/media/avatars/a.png").toString(), base + "/media/avatars/a.png");
    // Compared as addresses: the escaped space and the query must come through unchanged.
    EXPECT_EQ(client->resolveServiceUrl("/media/a%20b.png?x=1"), QUrl(base + "/media/a%20b.png?x=1"));
    // Only a path starting with a single slash is taken. A full address is refused even on the
    // same host, and "//" would name another host, also when written as "/%2F". Backslashes, dot
    // segments, encoded control characters, relative paths and the empty text give an empty
    // address.
    for (const char* refused : {"http://127.0.0.1:1/a.png", "//cloud.invalid/a.png", "/%2Fcloud.invalid/a.png",
                                "/a\\b.png", "/a/%2e%2e/b.png", "/a/../b", "/a%00.png", "/a%0d%0a.png", "a.png", ""})
        EXPECT_TRUE(client->resolveServiceUrl(refused).isEmpty()) << refused;
}

} // namespace
} // namespace orvane::test
