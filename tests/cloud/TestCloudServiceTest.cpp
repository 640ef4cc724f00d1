// The local test cloud service itself: loopback only, recording, fault rules, tokens,
// idempotency, multipart parsing, WebSockets on the same port and the interop event channel.

#include "support/cloud/CloudServiceFixture.h"

#include "contract/Services.h"
#include "contract/accounts/Accounts.h"
#include "contract/accounts/Authentication.h"
#include "contract/interop/InteropSweeper.h"
#include "store/Store.h"

#include "support/WaitFor.h"
#include "support/cloud/CloudServiceRoutes.h"
#include "support/cloud/CloudTransferData.h"
#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/ServerSeedsSocial.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "support/cloud/ServerSeedsWorkspace.h"
#include "support/cloud/TestCloudSeeds.h"

#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QUuid>
#include <QWebSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <thread>

namespace orvane::test {
namespace {

using ServiceTest = CloudServiceTest;

QJsonObject jsonOf(const ReplyReadResult& read)
{
    return QJsonDocument::fromJson(read.body).object();
}

// The close code a WebSocket opened at `url` ends with; 0 when it stays open.
int closeCodeOfOpening(const QUrl& url)
{
    // The handler is connected before open(), so an early close is not missed. Real close codes
    // start at 1000, so 0 cannot be taken for one.
    QWebSocket socket;
    bool closed = false;
    QObject::connect(&socket, &QWebSocket::disconnected, [&] { closed = true; });
    socket.open(url);
    return waitFor([&] { return closed; }) ? static_cast<int>(socket.closeCode()) : 0;
}

TEST_F(ServiceTest, ListensOnLoopbackAndRecordsEveryHeader)
{
    EXPECT_NE(service().port(), 0);
    EXPECT_EQ(service().baseAddress(), QStringLiteral("http://127.0.0.1:%1").arg(service().port()));
    // No route answers this path, yet the request must be recorded in full: recording does not
    // depend on a route being found.
    EXPECT_EQ(exchange("POST", "/api/v1/echo/?a=1", "payload", {{"X-Probe", "seen"}}).status, 404);

    const QList<CloudServiceRequest> requests = service().requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/echo/");
    EXPECT_EQ(requests[0].query, "a=1");
    EXPECT_EQ(requests[0].body, "payload");
    // Sent as "X-Probe" and looked up in lower case, since HTTP header names ignore case.
    EXPECT_EQ(requests[0].header("x-probe"), "seen");
    EXPECT_EQ(requests[0].header("Host"), QStringLiteral("127.0.0.1:%1").arg(service().port()).toUtf8());
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
}

TEST_F(ServiceTest, OnlyLoopbackMayBeBound)
{
    for (const QString& address : {QStringLiteral("0.0.0.0"), QStringLiteral("192.168.1.5"), QStringLiteral("::1")}) {
        const TestCloudService refused(address);
        EXPECT_FALSE(refused.isListening()) << address.toStdString();
        // The message has to name the refused address, so that whoever passed it can tell what was
        // wrong.
        EXPECT_TRUE(refused.errorString().contains(address));
    }
}

TEST_F(ServiceTest, ProgramServesLoopbackAndRefusesOtherAddresses)
{
    // The program is looked for beside the test's own binary, so both have to be built into the
    // same folder.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/orvane_test_cloud");
    // "localhost" is refused although it normally resolves to loopback: the program wants the
    // literal address.
    for (const QString& address : {QStringLiteral("0.0.0.0"), QStringLiteral("10.1.2.3"), QStringLiteral("localhost")}) {
        QProcess refused;
        refused.start(program, {QStringLiteral("--bind"), address});
        ASSERT_TRUE(refused.waitForFinished(10'000));
        EXPECT_EQ(refused.exitCode(), 2) << address.toStdString();
        EXPECT_TRUE(refused.readAllStandardError().contains("127.0.0.1"));
        // Standard output is where callers read the address from, so a refusal writes to standard
        // error alone.
        EXPECT_TRUE(refused.readAllStandardOutput().isEmpty());
    }

    QProcess served;
    // Starts from a copy of the system environment, so the program still finds its libraries and
    // display settings; the password is added to it and does not appear among the arguments.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVANE_TEST_CLOUD_PASSWORD"), QStringLiteral("secret-of-test"));
    served.setProcessEnvironment(environment);
    served.start(program, {QStringLiteral("--user"), QStringLiteral("alice")});
    ASSERT_TRUE(served.waitForStarted(10'000));
    // Waits for a whole line, because reading earlier could return part of the address.
    ASSERT_TRUE(waitFor([&] { return served.canReadLine(); }));
    const QString base = QString::fromUtf8(served.readLine()).trimmed();
    EXPECT_TRUE(base.startsWith(QLatin1String("http://127.0.0.1:"))) << base.toStdString();

    // The seeded user signs in at the printed address; the given password is never printed.
    CloudClient client(base, nullptr);
    const CloudResponse login = CloudClientTestAccess::send(
        client, "POST", "/api/v1/auth/login/",
        {{"identifier", "alice"}, {"password", "secret-of-test"}}, false, false);
    EXPECT_TRUE(login.isSuccess()) << login.error.toStdString();
    EXPECT_EQ(login.data.value("user").toObject().value("username"), "alice");
    // The program serves until it is stopped; it is ended first so that the output read next is
    // complete.
    served.kill();
    served.waitForFinished(10'000);
    EXPECT_FALSE(served.readAllStandardOutput().contains("secret-of-test"));
}

TEST_F(ServiceTest, TheSeedsOfRunsByHandGiveEveryPageContent)
{
    seedManualRunContent(service(), {QStringLiteral("alice"), QStringLiteral("pw")});
    CloudClient client(service().baseAddress(), nullptr);
    ASSERT_TRUE(client.login(QStringLiteral("alice"), QStringLiteral("pw")).isSuccess());
    // The seeded owner needs both rights, since pages for uploading and for managing users depend
    // on them.
    EXPECT_TRUE(client.account().canUpload);
    EXPECT_TRUE(client.account().canManageUsers);
    EXPECT_TRUE(CloudClient(service().baseAddress(), nullptr)
                    .login(QStringLiteral("alice-member"), QStringLiteral("pw"))
                    .isSuccess());

    // Returns a value, so it can use EXPECT but not ASSERT, which returns without one. A failed
    // request yields an empty array, which the callers' size or emptiness checks then report as
    // well.
    const auto results = [&client](const QString& path) {
        const CloudResponse reply = client.request("GET", path);
        EXPECT_TRUE(reply.isSuccess()) << path.toStdString() << ": " << reply.error.toStdString();
        return reply.data.value(QLatin1String("results")).toArray();
    };
    const QJsonArray mine = results(QStringLiteral("/api/v1/assets/?scope=mine"));
    QStringList kinds;
    // Covers are picture bytes, so they are fetched with plain requests. Those need a token of
    // their own, issued here for the account the client is signed in to.
    const QByteArray bearer = "Bearer " + service().issueTokens(client.accountId()).accessToken.toUtf8();
    for (const QJsonValue& value : mine) {
        const QJsonObject version = value.toObject().value(QLatin1String("current_version")).toObject();
        kinds << version.value(QLatin1String("kind")).toString();
        // An entry that announces no thumbnail is skipped after its kind has been noted, so it
        // still counts in the list compared below.
        if (!version.value(QLatin1String("has_thumbnail")).toBool())
            continue;
        // Every cover the list promises is there.
        const ReplyReadResult cover =
            exchange("GET",
                     QStringLiteral("/api/v1/assets/%1/files/thumbnail/?version=%2")
                         .arg(value.toObject().value(QLatin1String("id")).toString(),
                              version.value(QLatin1String("id")).toString()),
                     {}, {{"Authorization", bearer}});
        EXPECT_EQ(cover.status, 200);
        EXPECT_TRUE(cover.body.startsWith("\x89PNG"));
    }
    // Compared as a list, so the order in which the server returns the works matters too.
    EXPECT_EQ(kinds, (QStringList{QStringLiteral("project"), QStringLiteral("video"), QStringLiteral("image")}));
    for (const char* list : {"all", "public", "shared", "team"})
        EXPECT_FALSE(results(QStringLiteral("/api/v1/assets/?scope=%1").arg(QLatin1String(list))).isEmpty()) << list;
    EXPECT_EQ(results(QStringLiteral("/api/v1/team/")).size(), 2);
    for (const char* list : {"/api/v1/groups/", "/api/v1/invitations/", "/api/v1/audit/"})
        EXPECT_EQ(results(QString::fromLatin1(list)).size(), 1) << list;
    EXPECT_EQ(results(QStringLiteral("/api/v1/resource-categories/")).size(), 2);
    for (const char* list : {"/api/v1/growth/ledger/?page=1", "/api/v1/shop/products/?page=1", "/api/v1/notifications/?page=1"})
        EXPECT_FALSE(results(QString::fromLatin1(list)).isEmpty()) << list;

    const CloudResponse dashboard = client.request("GET", QStringLiteral("/api/v1/dashboard/"));
    ASSERT_TRUE(dashboard.isSuccess()) << dashboard.error.toStdString();
    EXPECT_FALSE(dashboard.data.value(QLatin1String("scope_label")).toString().isEmpty());
    // The server's own counts of the seeded works: all of them new within the week, each naming
    // its owner.
    const qint64 works = dashboard.data.value(QLatin1String("resource_count")).toInteger();
    EXPECT_EQ(works, 4); // the owner's three and the member's picture, in the owner's team
    const QJsonArray days = dashboard.data.value(QLatin1String("days")).toArray();
    ASSERT_EQ(days.size(), 7);
    // Summing the seven days must give the total again. A seed dated more than a week back would
    // still count as a work but fall out of this sum.
    qint64 week = 0;
    for (const QJsonValue& day : days)
        week += day.toObject().value(QLatin1String("count")).toInteger();
    EXPECT_EQ(week, works);
    const QJsonArray recent = dashboard.data.value(QLatin1String("recent_assets")).toArray();
    EXPECT_EQ(recent.size(), works);
    for (const QJsonValue& work : recent)
        EXPECT_FALSE(work.toObject().value(QLatin1String("owner")).toObject().value(QLatin1String("username"))
                         .toString()
                         .isEmpty());

    // The member is a friend with a desktop that nothing runs behind: it is listed offline.
    const CloudResponse contacts = client.interopRequest("GET", QStringLiteral("/api/v1/interop/contacts/"), {},
                                                         client.accountId(), client.sessionEpoch());
    ASSERT_TRUE(contacts.isSuccess()) << contacts.error.toStdString();
    const QJsonArray friends = contacts.data.value(QLatin1String("friends")).toArray();
    ASSERT_EQ(friends.size(), 1);
    EXPECT_EQ(friends.at(0).toObject().value(QLatin1String("username")).toString(), QStringLiteral("alice-member"));
    const QJsonArray endpoints = friends.at(0).toObject().value(QLatin1String("endpoints")).toArray();
    ASSERT_EQ(endpoints.size(), 1);
    // Compared with QJsonValue(false) and not read with toBool(), because toBool() also turns a
    // missing key into false.
    EXPECT_EQ(endpoints.at(0).toObject().value(QLatin1String("online")), QJsonValue(false));
    EXPECT_EQ(endpoints.at(0).toObject().value(QLatin1String("connectable")), QJsonValue(false));
}

TEST_F(ServiceTest, FirstMatchingRuleWinsAndIsUsedUp)
{
    service().addFault(CloudFault::on("GET", "/api/v1/x/").answer(503, R"({"detail":"busy"})").times(2));
    service().addFault(CloudFault::on({}, "/api/v1/*").answer(418, "{}"));
    // The 503 rule comes first and serves two requests. The wildcard rule, which has no count and
    // so serves one, gives 418 to the third. With both used up, the fourth request finds no route
    // and gets 404.
    const int expected[] = {503, 503, 418, 404};
    for (int status : expected)
        EXPECT_EQ(exchange("GET", "/api/v1/x/").status, status);
    // A rule without a count stays.
    service().addFault(CloudFault::on("POST", "/api/v1/y/").answer(500, "{}").times(-1));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(exchange("POST", "/api/v1/y/").status, 500);

    // A rule for one client's token leaves the requests of the others, and unsigned ones, alone.
    service().addFault(CloudFault::on("GET", "/api/v1/z/").from("mine").answer(503, "{}").times(-1));
    // The first two requests do not match the rule's token and fall through to the plain 404 of a
    // path without a route; the third shows that the rule was there all along.
    EXPECT_EQ(exchange("GET", "/api/v1/z/", {}, {{"Authorization", "Bearer other"}}).status, 404);
    EXPECT_EQ(exchange("GET", "/api/v1/z/").status, 404);
    EXPECT_EQ(exchange("GET", "/api/v1/z/", {}, {{"Authorization", "Bearer mine"}}).status, 503);
}

TEST_F(ServiceTest, RulesShapeTheAnswer)
{
    // Headers over a route's own answer, redirects and exact sizes.
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").withHeader("Set-Cookie", "sid=1; Path=/"));
    // The three rules name different paths, so their order here does not matter.
    service().addFault(CloudFault::on("GET", "/api/v1/moved/").redirectTo(302, "/api/v1/target/"));
    service().addFault(CloudFault::on("GET", "/api/v1/sized/").answer(200, jsonBodyOfSize(1000)));

    // Sent through the manager directly, because the test needs the raw response header and
    // therefore the reply object itself.
    QNetworkRequest request(QUrl(service().baseAddress() + "/api/v1/auth/me/"));
    QNetworkReply* reply = manager_.get(request);
    ASSERT_TRUE(waitFor([&] { return reply->isFinished(); }));
    // 401 is the route's own answer to a request without a token, so withHeader() adds to an
    // answer and does not replace it.
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
    EXPECT_EQ(reply->rawHeader("Set-Cookie"), "sid=1; Path=/");
    delete reply;

    const ReplyReadResult moved = exchange("GET", "/api/v1/moved/");
    // The redirect is reported and not followed. The request count of 3 at the end confirms it: a
    // followed redirect would have added a request for the target.
    EXPECT_EQ(moved.status, 302);
    const ReplyReadResult sized = exchange("GET", "/api/v1/sized/");
    // Exact sizes let tests hit size limits to the byte, and the padded body must still parse as
    // JSON.
    EXPECT_EQ(sized.body.size(), 1000);
    EXPECT_TRUE(QJsonDocument::fromJson(sized.body).isObject());
    EXPECT_EQ(service().requestCount(), 3);
}

TEST_F(ServiceTest, DelaysAndTricklesHoldTheAnswerBack)
{
    // A wait shorter than the delay ends first; the answer itself is whole once it comes.
    service().addFault(CloudFault::on("GET", "/api/v1/slow/").answer(200, "{}").delayedBy(400).times(2));
    // The rule is good for two requests: this one gives up after 100 ms of the 400 ms delay, and
    // the next waits long enough to get the answer.
    EXPECT_EQ(exchange("GET", "/api/v1/slow/", {}, {}, 100).error, "服务请求超时。");
    EXPECT_EQ(exchange("GET", "/api/v1/slow/").body, "{}");
    service().addFault(CloudFault::on("GET", "/api/v1/drip/").answer(200, jsonBodyOfSize(40)).trickled(10, 150).times(2));
    // The 200 ms limit ends the reading while the 40 bytes are still arriving, so a part of the
    // body may be there along with the error. The second request has more time and gets them all.
    const ReplyReadResult cut = exchange("GET", "/api/v1/drip/", {}, {}, 200);
    EXPECT_EQ(cut.error, "服务请求超时。");
    EXPECT_LT(cut.body.size(), 40);
    const ReplyReadResult drip = exchange("GET", "/api/v1/drip/");
    EXPECT_EQ(drip.body, jsonBodyOfSize(40));
}

TEST_F(ServiceTest, DroppedConnectionsFailTheExchange)
{
    // The count of -1 keeps the rules in force should Qt send a request again after the lost
    // connection; a used-up rule would let the repeat reach the ordinary 404.
    service().addFault(CloudFault::on("GET", "/api/v1/gone/").answer(200, "{}").dropped().times(-1));
    service().addFault(CloudFault::on("GET", "/api/v1/cut/").answer(200, jsonBodyOfSize(100)).dropped(10).times(-1));
    const ReplyReadResult gone = exchange("GET", "/api/v1/gone/");
    // Status 0 means that no HTTP answer came at all.
    EXPECT_EQ(gone.status, 0);
    EXPECT_FALSE(gone.error.isEmpty());
    const ReplyReadResult cut = exchange("GET", "/api/v1/cut/");
    // Here some of the body may have arrived before the connection ended, so the error is what
    // tells a caller not to take it for the whole answer.
    EXPECT_FALSE(cut.error.isEmpty());
    EXPECT_LT(cut.body.size(), 100);
}

TEST_F(ServiceTest, HeldAnswersWaitForTheirRelease)
{
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").heldAs("me"));
    const QString base = service().baseAddress();
    // The held request blocks its reader, so it runs on a pool thread. A network manager belongs
    // to the thread that made it, hence the one created inside; the address is copied in for the
    // same thread.
    QFuture<int> status = QtConcurrent::run([base] {
        QNetworkAccessManager manager;
        return readCloudReply(manager.get(QNetworkRequest(QUrl(base + "/api/v1/auth/me/"))), 10'000).status;
    });
    // Returns once the request has reached the service. Without it the next check could pass
    // simply because nothing had been sent yet.
    ASSERT_TRUE(service().waitForHeld("me"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(status.isFinished());
    service().release("me");
    // A release lets the route answer as usual, which without a token is 401.
    EXPECT_EQ(status.result(), 401);
    EXPECT_EQ(service().heldCount("me"), 0);
}

TEST_F(ServiceTest, TokensRotateExpireAndAreRevokedOnReuse)
{
    CloudServiceUser pending;
    pending.username = "pending";
    pending.password = "pw";
    pending.approval = CloudApproval::Pending;
    service().addUser(pending);
    CloudServiceUser approved = pending;
    approved.username = "approved";
    approved.approval = CloudApproval::Approved;
    service().addUser(approved);

    const auto login = [&](const char* name, const char* password) {
        return exchange("POST", "/api/v1/auth/login/",
                        QJsonDocument(QJsonObject{{"identifier", name}, {"password", password}}).toJson());
    };
    // The password is right here, so the refusal comes from the approval state. A wrong password,
    // checked next, gives a 400.
    EXPECT_EQ(jsonOf(login("pending", "pw")).value("code"), "approval_pending");
    EXPECT_EQ(login("approved", "wrong").status, 400);
    const ReplyReadResult signedIn = login("approved", "pw");
    ASSERT_EQ(signedIn.status, 200);
    const QByteArray access = jsonOf(signedIn).value("access_token").toString().toUtf8();
    const QString refresh = jsonOf(signedIn).value("refresh_token").toString();
    // Asks who the token belongs to; it serves below as the test of whether an access token still
    // works.
    const auto me = [&](const QByteArray& token) {
        return exchange("GET", "/api/v1/auth/me/", {}, {{"Authorization", "Bearer " + token}});
    };
    EXPECT_EQ(jsonOf(me(access)).value("username"), "approved");

    const auto rotate = [&](const QString& token) {
        return exchange("POST", "/api/v1/auth/refresh/", QJsonDocument(QJsonObject{{"refresh_token", token}}).toJson());
    };
    // The first use of the refresh token gives a new pair and uses the old one up.
    const ReplyReadResult rotated = rotate(refresh);
    ASSERT_EQ(rotated.status, 200);
    const QByteArray newAccess = jsonOf(rotated).value("access_token").toString().toUtf8();
    EXPECT_NE(jsonOf(rotated).value("refresh_token").toString(), refresh);
    EXPECT_EQ(me(newAccess).status, 200);

    // The used refresh token again: refused, and the whole family is signed out.
    const ReplyReadResult reused = rotate(refresh);
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(jsonOf(reused).value("code"), "token_reused");
    EXPECT_EQ(me(newAccess).status, 401);
    // This refresh token had not been used before, but it descends from the reused one and is
    // refused with it.
    EXPECT_EQ(rotate(jsonOf(rotated).value("refresh_token").toString()).status, 401);

    // Lifetimes and the expiring-token rule.
    service().setAccessTokenLifetime(std::chrono::seconds(1));
    // The lifetime is applied when a token is issued, so the login has to follow the setter. The
    // 1100 ms sleep then outlasts the one second.
    const QByteArray shortLived = jsonOf(login("approved", "pw")).value("access_token").toString().toUtf8();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(jsonOf(me(shortLived)).value("code"), "token_not_valid");
    // Set back to a long lifetime, so that the 401 answers below can only come from the rule and
    // not from a token running out by itself.
    service().setAccessTokenLifetime(std::chrono::minutes(5));
    const QByteArray expiring = jsonOf(login("approved", "pw")).value("access_token").toString().toUtf8();
    service().addFault(CloudFault::on("GET", "/api/v1/auth/me/").expiringToken());
    // The rule serves one request, yet the second is refused too: the rule makes the token itself
    // expire and does not merely shape one answer.
    EXPECT_EQ(me(expiring).status, 401);
    EXPECT_EQ(me(expiring).status, 401);
}

// A 1 MiB binary upload, parsed by the MIME library, and its replay by idempotency key.
TEST_F(ServiceTest, MultipartUploadsArriveByteForByteAndReplayByKey)
{
    CloudServiceUser user;
    user.username = "uploader";
    const qint64 userId = service().addUser(user);
    const CloudTokenPair tokens = service().issueTokens(userId);

    QByteArray bytes(1 << 20, Qt::Uninitialized);
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    QRandomGenerator generator(20240607);
    for (char& c : bytes)
        c = static_cast<char>(generator.bounded(256));
    // Six bytes replace six, so the size stays at 1048576. They look like the end of a form part,
    // which a parser that searches for less than the full boundary would stumble over.
    bytes.replace(100, 6, "\r\n--\r\n");

    // A new work goes to a board that takes its type.
    const QString board = QUuid::createUuid().toString(QUuid::WithoutBraces);
    addBoard(service().server(), board, "板块", true);
    // The upload below is named with the extension "bin" and declares the kind "project", so that
    // kind has to allow the extension.
    loadFileTypes(service().server(), QJsonArray{QJsonObject{{"kind", "project"},
                                                             {"label", "工程"},
                                                             {"is_active", true},
                                                             {"allowed_extensions", QJsonArray{"bin"}}}});
    // Builds the form anew for each call, because a posted form is read up by its request. The
    // hash and the key are parameters, so the test can repeat an upload or spoil one of the two.
    const auto upload = [&](const QByteArray& sha, const QByteArray& key) {
        auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        addFormField(multipart, "title", "标题 one");
        addFormField(multipart, "category_id", board.toUtf8());
        addFormField(multipart, "metadata", R"({"kind":"project"})");
        addFormField(multipart, "sha256", sha);
        QHttpPart file;
        file.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(multipartFileName("a\"b\\c.bin")));
        file.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        file.setBody(bytes);
        multipart->append(file);
        QNetworkRequest request = buildCloudRequest(QUrl(service().baseAddress() + "/api/v1/assets/"),
                                                    tokens.accessToken, "application/json");
        request.setRawHeader("Idempotency-Key", key);
        QNetworkReply* reply = manager_.post(request, multipart);
        // The form must live as long as the reply reads from it, so the reply becomes its owner
        // and deletes it.
        multipart->setParent(reply);
        return readCloudReply(reply, 20'000);
    };

    const QByteArray sha = sha256Hex(bytes).toLatin1();
    const ReplyReadResult created = upload(sha, "key-1");
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString assetId = jsonOf(created).value("id").toString();
    // Counts the rows in the server's store, which tells a replayed answer apart from a second
    // work. The lease on the connection ends with the call.
    const auto storedWorks = [&] {
        server::Store::Lease lease = service().server().store().connection();
        return lease->queryOne("SELECT COUNT(*) FROM assets")->integer(0);
    };
    {
        // The lease ends with this block, before the next request goes to the server.
        server::Store::Lease lease = service().server().store().connection();
        const std::optional<server::SqlRow> row = lease->queryOne(
            "SELECT a.title, v.original_name, v.metadata FROM assets a JOIN asset_versions v ON v.asset_id = a.id "
            "WHERE a.id = ?",
            {assetId.toStdString()});
        ASSERT_TRUE(row);
        EXPECT_EQ(row->text(0), "标题 one");
        EXPECT_EQ(row->text(1), "a_b_c.bin");
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(row->text(2))).object().value("kind"), "project");
    }
    EXPECT_EQ(storedWorks(), 1);
    const ReplyReadResult original = exchange("GET", "/api/v1/assets/" + assetId + "/files/original/", {},
                                              {{"Authorization", "Bearer " + tokens.accessToken.toUtf8()}});
    EXPECT_EQ(original.status, 200);
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(original.body == bytes);

    const ReplyReadResult replayed = upload(sha, "key-1");
    // The second upload repeats the first answer to the byte, including the work's id; the count
    // at the end shows that no second work was stored.
    EXPECT_EQ(replayed.body, created.body);
    EXPECT_EQ(service().requests().last().header("Idempotency-Key"), "key-1");
    // A new key, so this is no replay: the hash does not match the file, and the upload is refused
    // before a work is stored.
    EXPECT_EQ(upload("0000", "key-2").status, 400);
    EXPECT_EQ(storedWorks(), 1);
}

// Streamed bodies go to the server's own front: the picture arrives byte for byte under the
// caller's own token, the front's body limit answers, and fault rules still come first.
TEST_F(ServiceTest, StreamedBodiesReachTheServersFrontAsTheyAre)
{
    CloudServiceUser user;
    user.username = "pictured";
    const qint64 userId = service().addUser(user);
    const CloudTokenPair tokens = service().issueTokens(userId);
    // Sends one picture as the avatar form and returns the answer; the later calls differ only in
    // the picture's bytes.
    const auto send = [&](const QByteArray& picture) {
        auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        // The comparison goes through string_view because comparing two char pointers would
        // compare addresses and not text.
        for (const char* field : {"x", "y", "size"})
            addFormField(multipart, field, field == std::string_view("size") ? "1.000000" : "0.000000");
        QHttpPart file;
        file.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"avatar\"; filename=\"face.png\""));
        file.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("image/png"));
        file.setBody(picture);
        multipart->append(file);
        QNetworkRequest request = buildCloudRequest(QUrl(service().baseAddress() + "/api/v1/me/avatar/"),
                                                    tokens.accessToken, "application/json");
        QNetworkReply* reply = manager_.post(request, multipart);
        multipart->setParent(reply);
        return readCloudReply(reply, 20'000);
    };
    // A picture's first bytes, then bytes that look like the form's own boundaries.
    QByteArray picture = QByteArray("\x89PNG\r\n\x1a\n", 8) + randomBytes(1 << 20, 20261215);
    // Placed at offset 100, well behind the 8-byte PNG signature, so the picture keeps its
    // recognisable start.
    picture.replace(100, 6, "\r\n--\r\n");

    const ReplyReadResult chosen = send(picture);
    ASSERT_EQ(chosen.status, 200) << chosen.body.toStdString();
    const QString address = jsonOf(chosen).value("avatar_url").toString();
    // The address holds the user's id. It is fetched below with the same token and must return the
    // bytes that were sent.
    EXPECT_TRUE(address.startsWith(QStringLiteral("/api/v1/me/avatar/picture/%1/").arg(userId))) << address.toStdString();
    EXPECT_EQ(service().requests().last().bearerToken(), tokens.accessToken) << "recorded as the client sent it";
    const ReplyReadResult fetched =
        exchange("GET", address, {}, {{"Authorization", "Bearer " + tokens.accessToken.toUtf8()}});
    ASSERT_EQ(fetched.status, 200) << fetched.body.toStdString();
    EXPECT_TRUE(fetched.body == picture);

    // 9 MiB and 8 bytes are over the front's limit, while the picture of just over 1 MiB passed.
    // The refusal carries a code of its own besides status 413.
    const ReplyReadResult tooLarge = send(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(9 << 20, 'p'));
    EXPECT_EQ(tooLarge.status, 413) << tooLarge.body.toStdString();
    EXPECT_EQ(jsonOf(tooLarge).value("code"), "body_too_large");

    // The same picture was accepted above, so the 503 can come only from the rule. The rule is
    // then used up, and the last request reaches the server again.
    service().addFault(CloudFault::on("POST", "/api/v1/me/avatar/").answer(503, R"({"detail":"busy"})"));
    EXPECT_EQ(send(picture).status, 503);
    EXPECT_EQ(send({}).status, 400) << "an empty picture is the server's to refuse";
}

// Redeeming runs once per request key: a repeated key gets the first answer and makes no second
// order; refusals carry their text. "me" names the growth and the avatar.
TEST_F(ServiceTest, CommunityMutationsRunOncePerKey)
{
    const CloudServiceUser user = addUser();
    // 100 points at a price of 30, with two items in stock, would allow a second order. A single
    // order below is therefore due to the repeated key and not to a shortage.
    setGrowth(service(), user.id, GrowthSeed{100, 0, 0, 0, 0});
    const CloudHeaders auth{{"Authorization", "Bearer " + service().issueTokens(user.id).accessToken.toUtf8()}};
    loadProducts(service().server(),
                 QJsonArray{QJsonObject{{"id", 7}, {"name", "p"}, {"kind", "space"}, {"points", 30}, {"stock", 2}}});
    const QString path = "/api/v1/shop/products/7/redeem/?client=orvane-qt";
    const QByteArray body = R"({"expected_points":30,"request_key":"k1"})";
    const ReplyReadResult first = exchange("POST", path, body, auth);
    EXPECT_EQ(first.status, 201);
    const ReplyReadResult again = exchange("POST", path, body, auth);
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(orderCount(service().server(), user.id), 1);

    // The new key rules out a replay; the request fails because it expects 20 points while the
    // product costs 30.
    const ReplyReadResult stale = exchange("POST", path, R"({"expected_points":20,"request_key":"k2"})", auth);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(jsonOf(stale).value("detail").toString(), "商品价格已变化。");
    // Without a request key a repeat could not be recognised, so the request is refused.
    EXPECT_EQ(exchange("POST", path, R"({"expected_points":30})", auth).status, 400);

    const QJsonObject me = jsonOf(exchange("GET", "/api/v1/auth/me/", {}, auth));
    // 100 - 30 = 70 points remain and 30 are frozen for the order. Had the repeated request been
    // charged as well, 40 would remain.
    EXPECT_EQ(me.value("growth").toObject().value("points").toDouble(), 70);
    EXPECT_EQ(me.value("growth").toObject().value("frozen_points").toDouble(), 30);
    EXPECT_EQ(me.value("growth").toObject().value("conversion_block").toInt(), 100);
    EXPECT_EQ(me.value("avatar_url"), QJsonValue(""));

    const QJsonObject orders = jsonOf(exchange("GET", "/api/v1/shop/orders/?page=1", {}, auth));
    EXPECT_EQ(orders.value("count").toInt(), 1);
    EXPECT_TRUE(orders.value("next").isNull());
    // One order fills a single page, so "next" is null and page 2 does not exist, which is a 404
    // and not an empty list.
    EXPECT_EQ(exchange("GET", "/api/v1/shop/orders/?page=2", {}, auth).status, 404);
}

TEST_F(ServiceTest, WebSocketsShareThePort)
{
    // The handler receives the service's end of the connection. The echo is connected with that
    // socket as its context, so it ends together with it.
    service().addWebSocketRoute({"/ws/echo/", [](QWebSocket* socket) {
                                     QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                                                      [socket](const QString& text) { socket->sendTextMessage("echo:" + text); });
                                     socket->sendTextMessage("hello");
                                 }});
    QWebSocket socket;
    QStringList received;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) { received.push_back(text); });
    // Sending waits for the connected signal, since a message sent while the socket is still
    // opening would be lost.
    QObject::connect(&socket, &QWebSocket::connected, [&] { socket.sendTextMessage("ping"); });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/echo/").arg(service().port())));
    ASSERT_TRUE(waitFor([&] { return received.size() >= 2; })) << received.join(',').toStdString();
    // The greeting is sent as the channel opens, before the service can have read the ping, so the
    // order is fixed.
    EXPECT_EQ(received, (QStringList{"hello", "echo:ping"}));
    // The opening handshake is recorded like an ordinary request.
    EXPECT_EQ(service().requests().value(0).path, "/ws/echo/");

    // A path without a route is closed.
    QWebSocket stranger;
    bool closed = false;
    QObject::connect(&stranger, &QWebSocket::disconnected, [&] { closed = true; });
    stranger.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/none/").arg(service().port())));
    EXPECT_TRUE(waitFor([&] { return closed; }));
    socket.close();
}

TEST_F(ServiceTest, TestRoutesComeFirstAndResetForgetsEverything)
{
    // The service has its own route for this path, which answers 401 without a token. Getting
    // "mine" back shows that the test's route is tried first.
    service().addRoute({"GET", "/api/v1/auth/me/", CloudRouteAccess::Anyone,
                        [](CloudServiceState&, const CloudRouteCall&) { return CloudServiceReply::json(200, QJsonObject{{"mine", true}}); }});
    service().addRoute({"GET", "/api/v1/items/{id}/parts/{part}/", CloudRouteAccess::Anyone,
                        [](CloudServiceState&, const CloudRouteCall& call) {
                            return CloudServiceReply::json(200, QJsonObject{{"params", call.params.join('|')}});
                        }});
    EXPECT_EQ(jsonOf(exchange("GET", "/api/v1/auth/me/")).value("mine"), true);
    // The parameters arrive in the order of the pattern and percent-decoded: "a%20b" becomes "a
    // b".
    EXPECT_EQ(jsonOf(exchange("GET", "/api/v1/items/7/parts/a%20b/")).value("params"), "7|a b");
    // The path is known, but only for GET, so the answer is 405 and not 404.
    EXPECT_EQ(exchange("DELETE", "/api/v1/items/7/parts/x/").status, 405);
    service().addUser(CloudServiceUser{});
    // A rule for every method and path that answers 500. If the reset left it, or the test's own
    // route, in place, the request after the reset would not get the built-in 401.
    service().addFault(CloudFault::on({}, "*").answer(500, "{}"));

    service().reset();
    EXPECT_EQ(service().requestCount(), 0);
    EXPECT_EQ(exchange("GET", "/api/v1/auth/me/").status, 401);
    service().withState([](CloudServiceState& state) { EXPECT_TRUE(state.users.empty()); });
}

// Keeps the order of the answer, so comparing with a list also checks how the server sorts. An
// error body has no results and gives an empty list.
QStringList announcementTitles(const ReplyReadResult& read)
{
    QStringList titles;
    for (const QJsonValue& item : jsonOf(read).value("results").toArray())
        titles << item.toObject().value("title").toString();
    return titles;
}

TEST_F(ServiceTest, HandedOverRoutesRunTheServersCodeWithTheStoresAccountsAndTheRules)
{
    // Pads the number with zeros to 12 digits, so 1 gives an id ending in 000000000001 and the
    // whole has the form of a UUID.
    const auto announcement = [](int n, const QString& title, const QString& audience) {
        return QJsonObject{{"id", QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'))},
                           {"title", title},
                           {"body", "text"},
                           {"audience", audience}};
    };
    service().server().publishAnnouncements({announcement(1, "all", "everyone"), announcement(2, "members", "signed_in")});
    const CloudServiceUser user = addUser();
    const CloudTokenPair tokens = service().issueTokens(user.id);
    const CloudHeaders bearer{{"Authorization", "Bearer " + tokens.accessToken.toUtf8()}};
    const QString path = "/api/v1/announcements/";

    // Without a token only the announcement for everyone is listed; with one, both are, which
    // shows that the token reached the server's code.
    EXPECT_EQ(announcementTitles(exchange("GET", path)), QStringList{"all"});
    EXPECT_EQ(announcementTitles(exchange("GET", path, {}, bearer)), (QStringList{"all", "members"}));
    {
        // The stand-in's account, under its id.
        server::Store::Lease lease = service().server().store().connection();
        // Looked up in the server's store by the id the service returned: both sides share one set
        // of accounts.
        const std::optional<server::AccountRecord> account = server::accountById(*lease, user.id);
        ASSERT_TRUE(account);
        EXPECT_EQ(account->username, user.username.toStdString());
    }
    // Recorded as sent, and under the rules like every route.
    EXPECT_EQ(service().requests().last().header("Authorization"), bearer[0].second);
    // Adds a field to the server's real answer. The single result checked below shows that the
    // rest of the body was kept.
    service().addFault(CloudFault::on("GET", path).withJsonFields({{"note", "misdescribed"}}));
    const QJsonObject changed = jsonOf(exchange("GET", path));
    EXPECT_EQ(changed.value("note"), "misdescribed");
    EXPECT_EQ(changed.value("results").toArray().size(), 1);
    service().addFault(CloudFault::on("GET", path).answer(503, "{}"));
    EXPECT_EQ(exchange("GET", path).status, 503);
    // Two listings, the one with the added field and the 503: a request answered by a rule is
    // recorded too.
    EXPECT_EQ(countRequests(path), 4);

    // The stand-in's own routes learn their caller from the store, and each request is recorded
    // with it.
    service().addRoute({"GET", "/api/v1/whoami/", CloudRouteAccess::SignedIn,
                        [](CloudServiceState&, const CloudRouteCall& call) {
                            return CloudServiceReply::json(200, QJsonObject{{"id", call.userId}});
                        }});
    EXPECT_EQ(jsonOf(exchange("GET", "/api/v1/whoami/", {}, bearer)).value("id").toInteger(), user.id);
    EXPECT_EQ(service().requests().last().userId, user.id);

    // A revoked login is refused, on the server's routes and on the stand-in's.
    service().revokeEveryLogin();
    EXPECT_EQ(jsonOf(exchange("GET", path, {}, bearer)).value("code"), "token_not_valid");
    EXPECT_EQ(jsonOf(exchange("GET", "/api/v1/whoami/", {}, bearer)).value("code"), "token_not_valid");
    // A refused token names no caller, so the record holds 0 and not the user it was issued to.
    EXPECT_EQ(service().requests().last().userId, 0);
    EXPECT_EQ(exchange("POST", path).status, 405);

    // A reset starts the server's side on a new store.
    service().reset();
    EXPECT_EQ(exchange("GET", path).status, 200);
    // The two published announcements lived in the old store, so the list is empty while the route
    // itself still answers.
    EXPECT_TRUE(announcementTitles(exchange("GET", path)).isEmpty());
}

// The stand-in's path "/ws/v1/interop/" passed through to the server's own front, as the channel
// of an endpoint seeded in the server's store.
class ProxiedChannelTest : public CloudServiceTest {
protected:
    // The base class has to come first, because addEndpoint() already uses the service.
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        addEndpoint();
    }

    // Also called after a reset, which empties the store: it adds a new owner and replaces the id
    // in "endpoint", since the old one no longer exists.
    void addEndpoint()
    {
        const qint64 user = addUser().id;
        endpoint = addInteropEndpoint(service().server(), user, QJsonObject{{"client", "orvane-qt"}});
    }

    // The ticket is percent-encoded, so it may contain sequences such as "%3D". Ticket and cursor
    // are therefore filled in by one arg() call with two values; with chained calls the "%3"
    // inside the ticket would be taken for the next placeholder.
    QUrl channelUrl(const QString& ticket, const QString& afterSeq) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/v1/interop/?ticket=%2&after_seq=%3")
                        .arg(service().port())
                        .arg(QString::fromUtf8(QUrl::toPercentEncoding(ticket)), afterSeq));
    }

    // The id of the seeded endpoint; tickets, events and closes are all addressed by it.
    QString endpoint;
};

// A frame that is not JSON gives an empty type and no failure.
QString typeOf(const QString& frame)
{
    return QJsonDocument::fromJson(frame.toUtf8()).object().value("type").toString();
}

// Sequence numbers travel as text in these frames, so they are compared as strings.
QString seqOf(const QString& frame)
{
    return QJsonDocument::fromJson(frame.toUtf8()).object().value("seq").toString();
}

TEST_F(ProxiedChannelTest, TheServersChannelCarriesItsLogBothWaysRecordsTheClientAndSurvivesAReset)
{
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            service().reset(); // a new store, a new front: the channel path still passes through
            addEndpoint();
        }
        // These become events 1 and 2 of the endpoint's log. The channel opens with after_seq 1,
        // so event 1 counts as known and only event 2 follows the greeting.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(appendInteropEvent(service().server(), endpoint, QJsonObject{{"type", "contacts.changed"}}));
        const QUrl url = channelUrl(issueChannelTicket(service().server(), endpoint), "1");
        QWebSocket socket;
        QStringList received;
        // Connected before open(), because the greeting arrives without being asked for.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) { received << text; });
        socket.open(url);
        ASSERT_TRUE(waitFor([&] { return received.size() == 2; })) << received.join(' ').toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(received[0].toUtf8()).object(),
                  (QJsonObject{{"type", "hello"}, {"protocol", "interconnect1"}, {"endpoint_id", endpoint}}));
        EXPECT_EQ(seqOf(received[1]), "2");

        // The server answers the client's ping; an event the test logs has reached the client
        // once pushEvent returns.
        socket.sendTextMessage(R"({"type":"ping"})");
        ASSERT_TRUE(waitFor([&] { return received.size() == 3; }));
        EXPECT_EQ(received[2], R"({"type":"pong"})");
        service().pushEvent(endpoint, QJsonObject{{"type", "message.created"}, {"payload", QJsonObject{{"text", "hi"}}}});
        ASSERT_TRUE(waitFor([&] { return received.size() == 4; }));
        // The log had reached 2, so the pushed event is number 3, although a pong without a number
        // came in between.
        EXPECT_EQ(seqOf(received[3]), "3");
        EXPECT_EQ(QJsonDocument::fromJson(received[3].toUtf8()).object().value("payload"), (QJsonObject{{"text", "hi"}}));

        // A raw frame of the test goes to the endpoint's channels as it stands.
        service().sendRaw(endpoint, "not json");
        ASSERT_TRUE(waitFor([&] { return received.size() == 5; }));
        EXPECT_EQ(received[4], "not json");

        // The ticket was used up: the server refuses it, and the client hears the server's code.
        EXPECT_EQ(closeCodeOfOpening(url), 4401);

        socket.close(QWebSocketProtocol::CloseCodeGoingAway);
        // The close has to travel to the service before it is recorded, so the records are fetched
        // again on each try.
        ASSERT_TRUE(waitFor([&] {
            const std::vector<CloudInteropChannelRecord> records = service().channelRecords();
            return !records.empty() && records[0].closeCode.has_value();
        }));
        const std::vector<CloudInteropChannelRecord> records = service().channelRecords();
        ASSERT_EQ(records.size(), 1u) << "only openings the server greeted, of this store";
        EXPECT_EQ(records[0].endpointId, endpoint);
        // The cursor is recorded as the client sent it in the address.
        EXPECT_EQ(records[0].afterSeq, "1");
        // Holds what the client sent, and not the greeting, events or pong it received.
        EXPECT_EQ(records[0].frames, QStringList{R"({"type":"ping"})"});
        // 1001 is the number of CloseCodeGoingAway, the code the client closed with.
        EXPECT_EQ(records[0].closeCode, 1001);
    }
}

TEST_F(ProxiedChannelTest, EndsFromEitherSideReachTheOther)
{
    // Who ends the channel, with which code, and what the client sees.
    struct Case {
        const char* name;
        QString afterSeq;
        int testCloses; // 0: the server ends it
        std::optional<int> clientSees; // none: the connection dropped without a close frame
    };
    // The log is empty here, so a cursor of 9 lies ahead of it and the server itself ends the
    // channel with 4410. Code 1006 is reserved for a connection lost without a close frame and
    // cannot be sent in one, so that case drops the connection and expects no particular code.
    const Case cases[] = {
        {"a cursor ahead of the log", "9", 0, 4410},
        {"the test closes", "0", 4410, 4410},
        {"the test closes as signed out", "0", 4401, 4401},
        {"the test drops it", "0", 1006, std::nullopt},
    };
    for (const Case& c : cases) {
        QWebSocket socket;
        QStringList received;
        bool closed = false;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) { received << text; });
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { closed = true; });
        socket.open(channelUrl(issueChannelTicket(service().server(), endpoint), c.afterSeq));
        // Every case is greeted first, even the one with the bad cursor. Waiting for it ensures
        // that the channel exists before the test tries to close it.
        ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); })) << c.name;
        EXPECT_EQ(typeOf(received[0]), "hello") << c.name;
        if (c.testCloses)
            service().closeChannel(endpoint, c.testCloses);
        ASSERT_TRUE(waitFor([&] { return closed; })) << c.name;
        if (c.clientSees) {
            EXPECT_EQ(static_cast<int>(socket.closeCode()), *c.clientSees) << c.name;
        }
        // The server's side of the channel ended too.
        EXPECT_TRUE(waitFor([&] { return server::heldChannels(service().server().services()).empty(); })) << c.name;
    }
}

TEST_F(ProxiedChannelTest, SeededEndpointsAndConnectionsAreTheServersOwnRows)
{
    // The server's routes on its own front, as the seeded endpoints' owner.
    const qint64 owner = interopEndpointOwner(service().server(), endpoint);
    // Requests below go straight to the server's front, so the token is issued from its store. The
    // lambda gives the lease back before the first request.
    const QByteArray bearer = [&] {
        server::Store::Lease lease = service().server().store().connection();
        return "Bearer " + QByteArray::fromStdString(server::issueTokens(*lease, service().server().services().config, owner).accessToken);
    }();
    const QString front = QString::fromStdString(service().server().frontAddress());
    // Sends a JSON body with each method, "{}" when none is given; sendCustomRequest() takes the
    // method by name.
    const auto call = [&](const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
        QNetworkRequest request(QUrl(front + "/api/v1/interop/" + path));
        request.setRawHeader("Authorization", bearer);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        return readCloudReply(manager_.sendCustomRequest(request, method, QJsonDocument(body).toJson()), 10'000);
    };

    const QString phone = addInteropEndpoint(service().server(), owner, QJsonObject{{"client", "tavimo"}, {"label", "phone"}});
    // The last argument seeds this endpoint as offline, in contrast to the phone, which is online
    // by default.
    const QString gone = addInteropEndpoint(service().server(), owner, QJsonObject{{"client", "orvane-qt"}}, false);
    const ReplyReadResult listed = call("GET", "endpoints/");
    ASSERT_EQ(listed.status, 200);
    // Keyed by id, so the order of the list does not matter, while comparing whole maps also shows
    // that no further endpoint is listed.
    std::map<QString, bool> online;
    for (const QJsonValue& record : jsonOf(listed).value("results").toArray())
        online[record.toObject().value("id").toString()] = record.toObject().value("online").toBool();
    EXPECT_EQ(online, (std::map<QString, bool>{{endpoint, true}, {phone, true}, {gone, false}}));

    // An active connection carries a message to the peer's channel.
    const QJsonObject active = addInteropConnection(service().server(), phone, endpoint, {"message", "control"});
    EXPECT_EQ(active.value("status"), "active");
    EXPECT_EQ(active.value("usable"), true);
    EXPECT_EQ(active.value("lease_ready"), true);
    EXPECT_EQ(active.value("editor_endpoint_id"), phone);
    QWebSocket socket;
    QStringList received;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) { received << text; });
    socket.open(channelUrl(issueChannelTicket(service().server(), endpoint), "0"));
    // Waits for the greeting, which is frame 0; the message checked below must then be frame 1.
    ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); }));
    const QString connectionId = active.value("id").toString();
    EXPECT_EQ(call("POST", "connections/" + connectionId + "/messages/",
                   QJsonObject{{"endpoint_id", phone}, {"text", "hi"}, {"command_id", QUuid::createUuid().toString(QUuid::WithoutBraces)}})
                  .status,
              201);
    ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));
    // The cursor was 0, so older events would have come first. That this is the message shows that
    // seeding the connection logged nothing for the endpoint.
    const QJsonObject message = QJsonDocument::fromJson(received[1].toUtf8()).object();
    EXPECT_EQ(message.value("type"), "message.created");
    EXPECT_EQ(message.value("connection_id"), connectionId);
    EXPECT_EQ(message.value("payload").toObject().value("text"), "hi");

    // A pending one waits for the invited side's decision, in mode "assist" handing it the editing.
    const QJsonObject pending = addInteropConnection(service().server(), endpoint, phone, {"message"}, "pending", "assist");
    EXPECT_EQ(pending.value("status"), "pending");
    EXPECT_EQ(pending.value("usable"), false);
    const ReplyReadResult decided = call("POST", "invitations/" + pending.value("id").toString() + "/decision/",
                                         QJsonObject{{"endpoint_id", phone}, {"accept", true}});
    ASSERT_EQ(decided.status, 200) << decided.body.toStdString();
    EXPECT_EQ(jsonOf(decided).value("status"), "active");
    EXPECT_EQ(jsonOf(decided).value("editor_endpoint_id"), phone);

    // The server's sweep ends the active one once the phone's lease runs out, and says whose.
    lapseInteropLease(service().server(), connectionId, phone);
    // The sweep is run by hand, so the test need not wait for a timer; the lease has been made to
    // lapse just before.
    server::InteropSweeper sweeper(service().server().services());
    sweeper.sweep();
    ASSERT_TRUE(waitFor([&] {
        // Searches all frames, since the decision above may have sent events of its own before
        // this one.
        return std::any_of(received.begin(), received.end(), [&](const QString& frame) {
            const QJsonObject event = QJsonDocument::fromJson(frame.toUtf8()).object();
            return event.value("type") == "connection.changed"
                && event.value("payload").toObject().value("connection").toObject().value("id") == connectionId
                && event.value("payload").toObject().value("connection").toObject().value("status") == "closed";
        });
    }));
    const ReplyReadResult connections = call("GET", "connections/");
    for (const QJsonValue& value : jsonOf(connections).value("results").toArray()) {
        // The list holds the second connection as well. The ended one stays listed, with its
        // reason and the endpoint whose lease ran out; the desktop's lease did not, so it is not
        // named.
        if (value.toObject().value("id") != connectionId)
            continue;
        EXPECT_EQ(value.toObject().value("closed_reason"), "lease_lapsed");
        EXPECT_EQ(value.toObject().value("lapsed_endpoint_ids"), QJsonArray{phone});
    }
    socket.close();
}

TEST_F(ProxiedChannelTest, APhoneOfTheTestAnnouncesDevicesAndAnswersControlsThroughTheServersRoutes)
{
    const qint64 owner = interopEndpointOwner(service().server(), endpoint);
    const QString phone = addInteropEndpoint(service().server(), owner, QJsonObject{{"client", "tavimo"}});
    const QString connectionId =
        addInteropConnection(service().server(), phone, endpoint, {"control"}).value("id").toString();
    QWebSocket socket;
    // Frames are parsed as they arrive, so heard() and last() can look through everything received
    // so far.
    std::vector<QJsonObject> events;
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [&](const QString& text) { events.push_back(QJsonDocument::fromJson(text.toUtf8()).object()); });
    socket.open(channelUrl(issueChannelTicket(service().server(), endpoint), "0"));
    // Looks at the whole history on each try, so an event that came before the call is found too.
    const auto heard = [&](const QString& type) {
        return waitFor([&] {
            return std::any_of(events.begin(), events.end(), [&](const QJsonObject& event) { return event.value("type") == type; });
        });
    };
    // Keeps overwriting "found" up to the end of the list, so the latest event of the type wins.
    // With none, the payload is empty.
    const auto last = [&](const QString& type) {
        QJsonObject found;
        for (const QJsonObject& event : events)
            found = event.value("type") == type ? event : found;
        return found.value("payload").toObject();
    };

    const QString device = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The device offers the action "identify", which is the one the control below asks for.
    const QJsonObject listed{{"device_id", device}, {"label", "stage"}, {"lease_ready", true}, {"actions", QJsonArray{"identify"}}};
    EXPECT_EQ(announcePhoneDevices(service().server(), connectionId, phone, QJsonArray{listed}, 30), 200);
    ASSERT_TRUE(heard("device.changed"));
    EXPECT_EQ(last("device.changed").value("devices").toArray().at(0).toObject().value("device_id"), device);
    // The 30 passed to the announcement comes back as the time for which the devices count as
    // present.
    EXPECT_EQ(last("device.changed").value("expires_in"), 30);

    // The program's control reaches the phone; the phone's answer reaches the program.
    const QString command = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const ServerAnswer sent = callServerRoute(service().server(), owner, "POST",
                                              "/api/v1/interop/connections/" + connectionId + "/controls/",
                                              QJsonObject{{"endpoint_id", endpoint},
                                                          {"command_id", command},
                                                          {"device_id", device},
                                                          {"action", "identify"},
                                                          {"params", QJsonObject{{"seconds", 3}}}});
    // 202 says that the control was accepted for delivery; its outcome follows later as a
    // "command.result" event.
    ASSERT_EQ(sent.status, 202) << QJsonDocument(sent.body).toJson().toStdString();
    // Reads what was sent to the phone, which has no socket open in this test.
    const std::vector<QJsonObject> controls = controlsSentTo(service().server(), phone);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].value("command_id"), command);
    EXPECT_EQ(controls[0].value("action"), "identify");
    EXPECT_EQ(controls[0].value("params"), (QJsonObject{{"seconds", 3}}));
    // The 200 is about the answer being taken; the command itself is reported as failed, with its
    // detail.
    EXPECT_EQ(answerControl(service().server(), connectionId, phone, command, "failed", "offline"), 200);
    ASSERT_TRUE(heard("command.result"));
    // Compared whole, so the payload may hold these three fields and no others.
    EXPECT_EQ(last("command.result"), (QJsonObject{{"command_id", command}, {"status", "failed"}, {"detail", "offline"}}));
    socket.close();
}

TEST_F(ServiceTest, AStoppedServiceAnswersNothingAndComesBackOnItsPortWithItsState)
{
    const qint64 user = addUser().id;
    // Noted before the stop, because the restart has to come back on the same port for clients
    // that kept the address.
    const quint16 port = service().port();
    service().stop();
    // Status 0: nothing listens any more, so there is not even an error answer.
    EXPECT_EQ(exchange("GET", "/api/v1/interop/capabilities/").status, 0);
    ASSERT_TRUE(service().restart());
    EXPECT_EQ(service().port(), port);
    // Issued after the restart for an account added before it, which works only if the accounts
    // were kept.
    const QByteArray bearer = "Bearer " + service().issueTokens(user).accessToken.toUtf8();
    EXPECT_EQ(exchange("GET", "/api/v1/auth/me/", {}, {{"Authorization", bearer}}).status, 200);
}

// The threads the kernel lists for this process.
QSet<QString> processThreads()
{
    // Linux lists one directory per thread here, named by its id.
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(ids.begin(), ids.end());
}

// Whether a thread still runs code of the process: a thread that is gone, or that has entered the
// kernel's exit path (PF_EXITING), runs nothing more. A joined thread may stay listed a moment longer
// on a busy machine, until the kernel has reaped it.
bool threadStillRuns(const QString& id)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(id));
    // No such file means that the thread is gone.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // Cut after the last parenthesis, since the name may contain one itself. From "7 (a b) S 1 7 7
    // 0 -1 64" the fields become S, 1, 7, 7, 0, -1, 64, with the state at index 0 and the flags at
    // index 6.
    const QByteArray text = stat.readAll();
    // The fields after the name, which is in parentheses and may hold spaces: state, ppid, pgrp,
    // session, tty, tpgid, flags.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // A thread that ends between opening and reading can leave the text empty or short; it counts
    // as gone.
    if (fields.size() < 7)
        return false;
    constexpr qulonglong exiting = 0x4;
    // Z is a zombie and X a dead thread.
    return !fields[0].startsWith('Z') && !fields[0].startsWith('X') && !(fields[6].toULongLong() & exiting);
}

TEST(TestCloudServiceThread, NothingOfAServiceRunsOnOnceItIsDestroyed)
{
    // A process that ends right after its service must not tear its statics down under the service's
    // thread, which is still running thread-local destructors if it was only waited for.
    for (int round = 0; round < 20; ++round) {
        const QSet<QString> before = processThreads();
        QSet<QString> during;
        {
            TestCloudService service;
            ASSERT_TRUE(service.isListening());
            // Leaves the threads that appeared while the service was alive, without those of the
            // test program that were there before.
            during = processThreads() - before;
        }
        // Guards the loop below, which would pass without checking anything if no thread of the
        // service had been found.
        EXPECT_FALSE(during.isEmpty());
        // A thread still listed after the service's destruction is accepted as long as it is
        // already on its way out of the kernel.
        for (const QString& id : processThreads() & during)
            EXPECT_FALSE(threadStillRuns(id)) << "thread " << id.toStdString() << ", round " << round;
    }
}

} // namespace
} // namespace orvane::test
