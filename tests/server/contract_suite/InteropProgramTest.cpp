// The program's own interconnect controller against orvane-server: two running programs of one
// account register, keep their channels, invite, accept and chat, hear each other's pause, and are
// told whose lapse ended their connection, as a user reaches it.

#include "cloud/CloudClient.h"
#include "interconnect/InterconnectController.h"

#include "contract_suite/ContractTarget.h"
#include "support/WaitFor.h"

#include <QJsonArray>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>

namespace orvane::server::test {
namespace {

using namespace std::chrono_literals;

class InteropProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(settings_.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_.path());
        // Every interop call blocks a pool thread until it is answered.
        QThreadPool::globalInstance()->setMaxThreadCount(std::max(8, QThreadPool::globalInstance()->maxThreadCount()));
    }

    void TearDown() override
    {
        programs.clear();
        QThreadPool::globalInstance()->waitForDone(10000);
    }

    // The service, and two programs of Alice's on it ("desk" and "laptop") with their heartbeat
    // periods, both connected to the event channel.
    void start(const ContractOptions& service = {}, int deskHeartbeatMs = 30000, int laptopHeartbeatMs = 30000)
    {
        server = makeServerTarget(service);
        server->addUser("alice", "password alice");
        for (const int heartbeat : {deskHeartbeatMs, laptopHeartbeatMs}) {
            InterconnectOptions options;
            options.hostName = [] { return QStringLiteral("test-host"); };
            options.intervals.heartbeatMs = heartbeat;
            clients_.push_back(std::make_shared<CloudClient>(QString::fromStdString(server->baseAddress()), nullptr));
            const CloudResponse signedIn = clients_.back()->login(QStringLiteral("alice"), QStringLiteral("password alice"));
            ASSERT_TRUE(signedIn.isSuccess()) << signedIn.error.toStdString();
            programs.push_back(std::make_unique<InterconnectController>(clients_.back(), options));
            auto& said = statuses[programs.back().get()];
            QObject::connect(programs.back().get(), &InterconnectController::statusChanged,
                             [&said](const QString& text) { said.push_back(text); });
            programs.back()->start();
        }
        desk = programs[0].get();
        laptop = programs[1].get();
        for (InterconnectController* program : {desk, laptop})
            ASSERT_TRUE(orvane::test::waitFor([&] { return program->isConnected(); })) << program->statusText().toStdString();
    }

    // The desk invites the laptop, which accepts; both take the connection up. Its id.
    QString connect(const QStringList& scopes, const QString& mode = QStringLiteral("remote"))
    {
        desk->refresh();
        const bool listed = orvane::test::waitFor([&] {
            for (const QJsonValue& endpoint : desk->endpoints()) {
                if (endpoint.toObject().value(QLatin1String("id")).toString() == laptop->endpointId())
                    return endpoint.toObject().value(QLatin1String("connectable")).toBool();
            }
            return false;
        });
        EXPECT_TRUE(listed);
        std::vector<QJsonObject> invited;
        const QMetaObject::Connection hearing = QObject::connect(
            laptop, &InterconnectController::invitationReceived, [&](const QJsonObject& connection) { invited.push_back(connection); });
        desk->invite(laptop->endpointId(), scopes, mode);
        const bool heard = orvane::test::waitFor([&] { return invited.size() == 1; });
        QObject::disconnect(hearing);
        if (!heard) {
            ADD_FAILURE() << "the invitation did not arrive";
            return {};
        }
        const QString id = invited[0].value(QLatin1String("id")).toString();
        std::optional<std::pair<bool, QString>> decided;
        const QMetaObject::Connection deciding =
            QObject::connect(laptop, &InterconnectController::invitationDecisionFinished,
                             [&](const QString&, bool, bool success, const QString& error) { decided.emplace(success, error); });
        laptop->decide(id, true, scopes);
        EXPECT_TRUE(orvane::test::waitFor([&] { return decided.has_value(); }));
        QObject::disconnect(deciding);
        if (decided) {
            EXPECT_TRUE(decided->first) << decided->second.toStdString();
        }
        // The inviting side hears of the acceptance and selects the connection.
        EXPECT_TRUE(orvane::test::waitFor([&] {
            return desk->selectedConnectionId() == id && laptop->selectedConnectionId() == id
                && desk->connectionAllows(scopes.front()) && laptop->connectionAllows(scopes.front());
        }));
        return id;
    }

    // Whether the program said `text` at some point.
    bool said(InterconnectController* program, const QString& text)
    {
        return orvane::test::waitFor([&] {
            const std::vector<QString>& all = statuses[program];
            return std::find(all.begin(), all.end(), text) != all.end();
        });
    }

    std::unique_ptr<ContractTarget> server;
    std::vector<std::unique_ptr<InterconnectController>> programs;
    std::map<InterconnectController*, std::vector<QString>> statuses;
    InterconnectController* desk = nullptr;
    InterconnectController* laptop = nullptr;

private:
    QTemporaryDir settings_;
    std::vector<std::shared_ptr<CloudClient>> clients_;
};

TEST_F(InteropProgram, TwoProgramsRegisterConnectAndChatThroughTheServer)
{
    start();
    EXPECT_EQ(desk->statusText(), "互连服务已连接。");
    const QString id = connect({QStringLiteral("message")});
    ASSERT_FALSE(id.isEmpty());

    std::vector<std::pair<QString, QJsonObject>> heard;
    std::vector<std::pair<QString, QJsonObject>> echoed;
    QObject::connect(laptop, &InterconnectController::messageReceived,
                     [&](const QString& connection, const QJsonObject& text) { heard.emplace_back(connection, text); });
    QObject::connect(desk, &InterconnectController::messageReceived,
                     [&](const QString& connection, const QJsonObject& text) { echoed.emplace_back(connection, text); });
    desk->sendMessage(QStringLiteral("你好"));
    ASSERT_TRUE(orvane::test::waitFor([&] { return heard.size() == 1 && echoed.size() == 1; }));
    EXPECT_EQ(heard[0].first, id);
    const QJsonObject message = heard[0].second;
    EXPECT_EQ(message.value(QLatin1String("text")).toString(), "你好");
    EXPECT_EQ(message.value(QLatin1String("endpoint_id")).toString(), desk->endpointId());

    laptop->disconnectConnection(id);
    ASSERT_TRUE(orvane::test::waitFor([&] { return !desk->connectionAllows(QString()); }));
    EXPECT_TRUE(said(desk, QStringLiteral("对方已断开连接。")));
    EXPECT_TRUE(said(laptop, QStringLiteral("你已断开连接。")));
}

// The viewer pauses the live sync: the editor's side reads that its edits wait, then that the
// sync goes on once the viewer resumes.
TEST_F(InteropProgram, TheEditorHearsTheViewersPauseAndResume)
{
    start();
    // "remote": the inviting desk edits.
    ASSERT_FALSE(connect({QStringLiteral("sync")}).isEmpty());
    ASSERT_TRUE(desk->editsSelectedConnection());
    EXPECT_FALSE(desk->isPeerPaused());

    laptop->setSyncPaused(true);
    EXPECT_TRUE(orvane::test::waitFor([&] { return desk->isPeerPaused(); }));
    EXPECT_TRUE(said(desk, QStringLiteral("对方已暂停接收，修改会在对方恢复后同步。")));
    EXPECT_FALSE(laptop->isPeerPaused());

    laptop->setSyncPaused(false);
    EXPECT_TRUE(orvane::test::waitFor([&] { return !desk->isPeerPaused(); }));
    EXPECT_TRUE(said(desk, QStringLiteral("对方已恢复接收，同步继续。")));
}

// The laptop's program stops renewing (its next heartbeat is far off) while the desk renews on:
// the service ends the connection, and each side reads whose lease ran out.
TEST_F(InteropProgram, EachSideIsToldWhoseLapseEndedTheConnection)
{
    start(ContractOptions{.connectionLease = 1500ms}, 300, 600000);
    ASSERT_FALSE(connect({QStringLiteral("message")}).isEmpty());
    EXPECT_TRUE(said(desk, QStringLiteral("对方已离线，连接已结束。")));
    EXPECT_TRUE(said(laptop, QStringLiteral("本机长时间未响应，连接已结束。")));
    EXPECT_FALSE(desk->connectionAllows(QString()));
    EXPECT_FALSE(laptop->connectionAllows(QString()));
}

} // namespace
} // namespace orvane::server::test
