// Two people, each in a program of their own (two processes with their own homes), on a team's
// own orvane-server over TLS with the team's certificate authority: they sign in through the
// account dialog, become friends, chat, upload, and work on one project live. The server is killed in the
// middle and started again over the same data folder and port; everything it had acknowledged is
// still there, and the chat and the collaboration go on.

#include "cloud/CloudClient.h"
#include "cloud/CloudTrust.h"
#include "e2e/ProgramProcess.h"
#include "e2e/ProgramSteps.h"
#include "support/PrivateSettings.h"
#include "support/WaitFor.h"
#include "support/cloud/TeamServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <iostream>
#include <memory>

namespace orvane::test {
namespace {

const QString kPassword = QStringLiteral("team-secret-1");

QJsonArray texts(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

class TeamServerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        keepWhenAsked(folder_);
        authority_ = makeTestAuthority(folder_.path(), QStringLiteral("team"));
        ASSERT_TRUE(authority_.error.isEmpty()) << authority_.error.toStdString();
        server_ = std::make_unique<TeamServer>(folder_.filePath(QStringLiteral("data")));
        for (const QString& name : {QStringLiteral("ann"), QStringLiteral("bo")})
            ASSERT_TRUE(server_->createUser(name, kPassword)) << server_->errorString().toStdString();
        // One public board to upload to, as the README has a team make it.
        QFile catalogue(folder_.filePath(QStringLiteral("catalogue.json")));
        ASSERT_TRUE(catalogue.open(QIODevice::WriteOnly));
        catalogue.write(R"({"resource_categories": [{"name": "作品"}]})");
        catalogue.close();
        ASSERT_TRUE(server_->importCatalog(catalogue.fileName())) << server_->errorString().toStdString();
        ASSERT_TRUE(server_->startTls(authority_)) << server_->errorString().toStdString();
        ASSERT_TRUE(server_->baseAddress().startsWith(QLatin1String("https://127.0.0.1:")))
            << server_->baseAddress().toStdString();
        // The test's own look at the server trusts the team's authority too.
        ASSERT_EQ(useCloudCaCertificateFile(authority_.authorityCertificate), QString());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            printLogs({ann_.get(), bo_.get()});
            std::cerr << "--- the server wrote:\n" << server_->log().right(6000).toStdString() << '\n';
        }
        ann_.reset();
        bo_.reset();
        server_.reset();
        useCloudCaCertificateFile(QString());
    }

    // Both programs started side by side, then each signed in as a person would.
    void startPrograms()
    {
        ann_ = std::make_unique<ProgramProcess>(QStringLiteral("ann"), folder_.filePath(QStringLiteral("ann")));
        bo_ = std::make_unique<ProgramProcess>(QStringLiteral("bo"), folder_.filePath(QStringLiteral("bo")));
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            ASSERT_TRUE(program->start()) << program->errorString().toStdString();
        for (ProgramProcess* program : {ann_.get(), bo_.get()})
            ASSERT_TRUE(program->connect()) << program->errorString().toStdString();
    }
    QJsonObject signIn(ProgramProcess& program)
    {
        return program.ask(step("signIn", {{"address", server_->baseAddress()},
                                           {"authority", authority_.authorityCertificate},
                                           {"name", program.name()},
                                           {"password", kPassword}}));
    }

    // Both programs started and signed in (their answers kept), then friends: Ann finds Bo and
    // asks, Bo accepts, Ann sees him among her friends.
    void startFriends()
    {
        startPrograms();
        annIn_ = signIn(*ann_);
        ASSERT_TRUE(done(annIn_));
        boIn_ = signIn(*bo_);
        ASSERT_TRUE(done(boIn_));
        ASSERT_TRUE(done(ann_->ask(step("befriend", {{"name", "bo"}}))));
        ASSERT_TRUE(done(bo_->ask(step("acceptFriend", {{"user", annIn_.value("user_id").toInteger()}}))));
        ASSERT_TRUE(done(ann_->ask(step("await", {{"friend", boIn_.value("user_id").toInteger()}}))));
    }

    // What the server holds, read as a further device of `name` would read it.
    QJsonObject serverSays(const QString& name, const QString& path)
    {
        CloudClient client(server_->baseAddress(), nullptr);
        const CloudResponse login = client.login(name, kPassword);
        EXPECT_TRUE(login.isSuccess()) << login.error.toStdString();
        const CloudResponse response = client.request("GET", path);
        EXPECT_TRUE(response.isSuccess()) << path.toStdString() << ": " << response.error.toStdString();
        return response.data;
    }

    // The window of each program, saved for a look after the run.
    void snapshot(const QString& moment) { orvane::test::snapshot(folder_, {ann_.get(), bo_.get()}, moment); }

    PrivateSettings settings_;
    QTemporaryDir folder_;
    TestAuthority authority_;
    std::unique_ptr<TeamServer> server_;
    std::unique_ptr<ProgramProcess> ann_;
    std::unique_ptr<ProgramProcess> bo_;
    QJsonObject annIn_;
    QJsonObject boIn_;
};

TEST_F(TeamServerEndToEnd, FriendsChatAnUploadAndALiveProjectOutlastAKilledServer)
{
    ASSERT_NO_FATAL_FAILURE(startFriends());
    const qint64 annId = annIn_.value("user_id").toInteger();
    const qint64 boId = boIn_.value("user_id").toInteger();
    const QString boDevice = boIn_.value("endpoint_id").toString();
    EXPECT_EQ(annIn_.value("account").toString(), "ann");
    EXPECT_EQ(boIn_.value("account").toString(), "bo");

    // A chat both ways.
    const QString hello = QStringLiteral("Bo，今晚一起调舞台灯吗？");
    const QString reply = QStringLiteral("好的，我在线。");
    ASSERT_TRUE(done(ann_->ask(step("say", {{"user", boId}, {"text", hello}}))));
    ASSERT_TRUE(done(bo_->ask(step("read", {{"user", annId}, {"texts", texts({hello})}}))));
    ASSERT_TRUE(done(bo_->ask(step("say", {{"user", annId}, {"text", reply}}))));
    ASSERT_TRUE(done(ann_->ask(step("read", {{"user", boId}, {"texts", texts({hello, reply})}}))));

    // Ann uploads a picture of the stage; the service makes its preview.
    const QString picture = folder_.filePath(QStringLiteral("stage.png"));
    QImage stage(64, 48, QImage::Format_RGB32);
    stage.fill(QColor(200, 40, 90));
    ASSERT_TRUE(stage.save(picture));
    ASSERT_TRUE(done(ann_->ask(step("upload", {{"path", picture}, {"kind", "image"}}))));
    const QJsonArray works = QJsonArray{QJsonObject{{"title", "stage.png"}, {"status", "ready"}}};
    const QJsonObject uploaded = ann_->ask(step("mine", {{"ready", true}}));
    ASSERT_TRUE(done(uploaded));
    EXPECT_EQ(uploaded.value("works").toArray(), works);

    // Ann shares her project live; Bo accepts and is shown it, then her next edit.
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 1}}))));
    ASSERT_TRUE(done(ann_->ask(step("invite", {{"endpoint", boDevice}}))));
    ASSERT_TRUE(done(bo_->ask(step("accept"))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", "同步 · 对方编辑"}, {"peer_mode", true}, {"last_line", 1}}))));
    ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", "同步 · 我编辑"}}))));
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 2}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 2}}))));
    const QJsonArray sharedLines = bo_->ask(step("state")).value("lines").toArray();
    EXPECT_EQ(sharedLines, (QJsonArray{1, 2}));
    const QJsonArray connections = serverSays("ann", "/api/v1/interop/connections/").value("results").toArray();
    ASSERT_EQ(connections.size(), 1) << compact(QJsonObject{{"results", connections}}).toStdString();
    const QString connectionId = connections.at(0).toObject().value("id").toString();
    const QString statePath = QStringLiteral("/api/v1/interop/connections/%1/state/").arg(connectionId);
    const QJsonObject sharedBefore = serverSays("ann", statePath);
    // Bo's program marks the chat read on its own time; what is checked after the kill is what the
    // server had acknowledged before it.
    const QString messagesPath = QStringLiteral("/api/v1/interop/contacts/messages/%1/?limit=50").arg(boId);
    ASSERT_TRUE(test::waitFor([&] {
        const QJsonObject said = serverSays("ann", messagesPath);
        const QJsonArray results = said.value("results").toArray();
        return !results.isEmpty()
            && said.value("peer_read_through_id").toString().toULongLong()
            >= results.at(0).toObject().value("id").toString().toULongLong();
    })) << "Bo's read mark never reached the server";
    snapshot("before");

    // The server dies without a word; both programs say they are reconnecting (until their first
    // try finds nobody there).
    server_->kill();
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"connected", false}, {"said", "互连已暂停，正在重新连接…"}}))));
    // Ann goes on drawing meanwhile.
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 3}}))));

    // Started again over the same folder and port: both programs find it by themselves.
    ASSERT_TRUE(server_->start({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(server_->port()),
                                QStringLiteral("--tls-cert"), authority_.serverCertificate, QStringLiteral("--tls-key"),
                                authority_.serverKey}))
        << server_->errorString().toStdString();
    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        ASSERT_TRUE(done(program->ask(step("await", {{"connected", true}}))));

    // Everything acknowledged is there: as the server tells a further device of Ann's...
    const QJsonObject contacts = serverSays("ann", "/api/v1/interop/contacts/");
    ASSERT_EQ(contacts.value("friends").toArray().size(), 1) << compact(contacts).toStdString();
    EXPECT_EQ(contacts.value("friends").toArray().at(0).toObject().value("id").toInteger(), boId);
    const QJsonObject conversation =
        serverSays("ann", QStringLiteral("/api/v1/interop/contacts/messages/%1/?limit=50").arg(boId));
    QStringList messages;
    for (const QJsonValue& message : conversation.value("results").toArray())
        messages << message.toObject().value("text").toString();
    ASSERT_EQ(messages, (QStringList{hello, reply})) << compact(conversation).toStdString();
    // Bo's read mark too.
    const QString helloId = conversation.value("results").toArray().at(0).toObject().value("id").toString();
    EXPECT_GE(conversation.value("peer_read_through_id").toString().toULongLong(), helloId.toULongLong())
        << compact(conversation).toStdString();
    const QJsonArray connectionsAfter = serverSays("ann", "/api/v1/interop/connections/").value("results").toArray();
    ASSERT_EQ(connectionsAfter.size(), 1) << compact(QJsonObject{{"results", connectionsAfter}}).toStdString();
    EXPECT_EQ(connectionsAfter.at(0).toObject().value("status").toString(), "active");
    // (Ann's program may have published what she drew meanwhile by now.)
    EXPECT_GE(serverSays("ann", statePath).value("revision").toInteger(), sharedBefore.value("revision").toInteger());

    // ...and as each program reads it afresh.
    const QJsonObject kept = ann_->ask(step("mine"));
    ASSERT_TRUE(done(kept));
    EXPECT_EQ(kept.value("works").toArray(), works);
    ASSERT_TRUE(done(ann_->ask(step("await", {{"refresh", true}, {"friend", boId}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"refresh", true}, {"friend", annId}}))));
    ASSERT_TRUE(done(bo_->ask(step("read", {{"user", annId}, {"texts", texts({hello, reply})}}))));

    // The collaboration goes on where it was: what Ann drew while the server was away reaches Bo
    // as the version after the one kept (the server did not start afresh), and so does her next
    // edit.
    ASSERT_EQ(sharedBefore.value("revision").toInteger(), 2) << compact(sharedBefore).toStdString();
    ASSERT_TRUE(done(bo_->ask(step("await", {{"chip", "同步 · 对方编辑"},
                                             {"peer_mode", true},
                                             {"last_line", 3},
                                             {"said", "已同步到软件：版本 3。对方负责编辑。"}}))));
    ASSERT_TRUE(done(ann_->ask(step("await", {{"chip", "同步 · 我编辑"}, {"status", "设计和动画已同步。"}}))));
    ASSERT_TRUE(done(ann_->ask(step("draw", {{"line", 4}}))));
    ASSERT_TRUE(done(bo_->ask(step("await", {{"last_line", 4}}))));
    EXPECT_EQ(bo_->ask(step("state")).value("lines").toArray(), (QJsonArray{1, 2, 3, 4}));

    // And so does the chat.
    const QString after = QStringLiteral("服务器重启后也收到了。");
    ASSERT_TRUE(done(bo_->ask(step("say", {{"user", annId}, {"text", after}}))));
    ASSERT_TRUE(done(ann_->ask(step("read", {{"user", boId}, {"texts", texts({hello, reply, after})}}))));
    snapshot("after");

    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
    // No request of theirs met a fault of the server.
    EXPECT_EQ(server_->failedRequests(), QStringList()) << server_->log().toStdString();
}

// Ann shares an upload with Bo as people do it: she types his name into "指定用户账号" and presses
// OK. Bo finds the work among those shared with him; the dialog, opened again, shows the share.
TEST_F(TeamServerEndToEnd, AWorkSharedWithOneAccountReachesItsWorkspaceAndTheDialogShowsIt)
{
    ASSERT_NO_FATAL_FAILURE(startPrograms());
    ASSERT_TRUE(done(signIn(*ann_)));
    ASSERT_TRUE(done(signIn(*bo_)));
    const QString picture = folder_.filePath(QStringLiteral("stage.png"));
    QImage stage(64, 48, QImage::Format_RGB32);
    stage.fill(QColor(20, 120, 200));
    ASSERT_TRUE(stage.save(picture));
    ASSERT_TRUE(done(ann_->ask(step("upload", {{"path", picture}, {"kind", "image"}}))));
    const QJsonObject before = bo_->ask(step("works", {{"page", "shared"}}));
    ASSERT_TRUE(done(before));
    EXPECT_EQ(before.value("works").toArray(), QJsonArray());

    const QJsonObject shared = ann_->ask(step("share", {{"title", "stage.png"}, {"user", "bo"}}));
    ASSERT_TRUE(done(shared));
    EXPECT_EQ(shared.value("opened").toObject(),
              (QJsonObject{{"method", "关闭公开浏览"}, {"user", ""}, {"current", "公开浏览已关闭。"}}));
    EXPECT_TRUE(shared.value("status").toString().startsWith(QStringLiteral("已分享给用户：bo · ")))
        << compact(shared).toStdString();

    const QJsonObject after = bo_->ask(step("works", {{"page", "shared"}}));
    ASSERT_TRUE(done(after));
    EXPECT_EQ(after.value("works").toArray(), QJsonArray{"stage.png"}) << compact(after).toStdString();
    EXPECT_TRUE(after.value("status").toString().contains(QStringLiteral("共 1 项"))) << compact(after).toStdString();

    const QJsonObject reopened = ann_->ask(step("share", {{"title", "stage.png"}}));
    ASSERT_TRUE(done(reopened));
    EXPECT_EQ(reopened.value("opened").toObject(),
              (QJsonObject{{"method", "指定用户"}, {"user", "bo"}, {"current", "公开浏览已关闭。\n已分享给用户：bo"}}));

    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
    EXPECT_EQ(server_->failedRequests(), QStringList()) << server_->log().toStdString();
}

// The server goes away in the middle of a chat. What Ann writes meanwhile is marked unsent, with
// the resend button, and leaves the box; what she writes once it is back goes on its own, and
// each resend delivers its message once.
TEST_F(TeamServerEndToEnd, MessagesThatCouldNotBeSentLeaveTheBoxAndAResendDeliversEachOnce)
{
    ASSERT_NO_FATAL_FAILURE(startFriends());
    const qint64 annId = annIn_.value("user_id").toInteger();
    const qint64 boId = boIn_.value("user_id").toInteger();
    ASSERT_TRUE(done(ann_->ask(step("say", {{"user", boId}, {"text", "before"}}))));

    server_->kill();
    // Each message typed into the box as a user types, after whatever the box still holds.
    const auto say = [&](const char* text, bool unsent) {
        return ann_->ask(step("say", {{"user", boId}, {"text", text}, {"typed", true}, {"unsent", unsent}}));
    };
    for (const char* text : {"during", "k10pre"}) {
        const QJsonObject said = say(text, true);
        ASSERT_TRUE(done(said));
        const QJsonObject last = said.value("chat").toArray().last().toObject();
        EXPECT_EQ(last.value("text").toString().toStdString(), text) << compact(said).toStdString();
        EXPECT_TRUE(last.value("meta").toString().startsWith(QStringLiteral("我 · 未发送 · "))) << compact(said).toStdString();
        EXPECT_TRUE(said.value("resend_shown").toBool()) << compact(said).toStdString();
        EXPECT_EQ(said.value("composer").toString().toStdString(), "") << compact(said).toStdString();
    }

    ASSERT_TRUE(server_->start({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(server_->port()),
                                QStringLiteral("--tls-cert"), authority_.serverCertificate, QStringLiteral("--tls-key"),
                                authority_.serverKey}))
        << server_->errorString().toStdString();
    ASSERT_TRUE(done(ann_->ask(step("await", {{"connected", true}}))));
    const QJsonObject after = say("k60", false);
    ASSERT_TRUE(done(after));
    EXPECT_EQ(after.value("composer").toString().toStdString(), "") << compact(after).toStdString();
    ASSERT_TRUE(done(ann_->ask(step("resend", {{"user", boId}}))));
    const QJsonObject resent = ann_->ask(step("resend", {{"user", boId}}));
    ASSERT_TRUE(done(resent));
    EXPECT_FALSE(resent.value("resend_shown").toBool()) << compact(resent).toStdString();

    // Bo has each message once, in the order the server took them.
    const QJsonArray sent = texts({"before", "k60", "during", "k10pre"});
    const QJsonObject read = bo_->ask(step("read", {{"user", annId}, {"texts", sent}}));
    ASSERT_TRUE(done(read));
    EXPECT_EQ(read.value("history").toArray(), sent) << compact(read).toStdString();
    QJsonArray annSees;
    for (const QJsonValue& row : resent.value("chat").toArray())
        annSees.append(row.toObject().value("text"));
    EXPECT_EQ(annSees, sent) << compact(resent).toStdString();

    for (ProgramProcess* program : {ann_.get(), bo_.get()})
        EXPECT_TRUE(program->quit()) << program->errorString().toStdString();
}

} // namespace
} // namespace orvane::test
