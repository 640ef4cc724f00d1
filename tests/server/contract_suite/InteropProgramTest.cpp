// The program's own interconnect controller against orvane-server: two running programs of one
// account register, keep their channels, invite, accept and chat, as a user reaches it.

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

TEST(InteropProgram, TwoProgramsRegisterConnectAndChatThroughTheServer)
{
    QTemporaryDir settings;
    ASSERT_TRUE(settings.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    // Every interop call blocks a pool thread until it is answered.
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(8, QThreadPool::globalInstance()->maxThreadCount()));
    const std::unique_ptr<ContractTarget> server = makeServerTarget();
    server->addUser("alice", "password alice");

    InterconnectOptions options;
    options.hostName = [] { return QStringLiteral("test-host"); };
    std::vector<std::shared_ptr<CloudClient>> clients;
    std::vector<std::unique_ptr<InterconnectController>> programs;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_shared<CloudClient>(QString::fromStdString(server->baseAddress()), nullptr));
        const CloudResponse signedIn = clients.back()->login(QStringLiteral("alice"), QStringLiteral("password alice"));
        ASSERT_TRUE(signedIn.isSuccess()) << signedIn.error.toStdString();
        programs.push_back(std::make_unique<InterconnectController>(clients.back(), options));
        programs.back()->start();
    }
    InterconnectController& desk = *programs[0];
    InterconnectController& laptop = *programs[1];
    for (InterconnectController* program : {&desk, &laptop})
        ASSERT_TRUE(orvane::test::waitFor([&] { return program->isConnected(); })) << program->statusText().toStdString();
    EXPECT_EQ(desk.statusText(), "互连服务已连接。");

    desk.refresh();
    ASSERT_TRUE(orvane::test::waitFor([&] {
        for (const QJsonValue& endpoint : desk.endpoints()) {
            if (endpoint.toObject().value(QLatin1String("id")).toString() == laptop.endpointId())
                return endpoint.toObject().value(QLatin1String("connectable")).toBool();
        }
        return false;
    }));

    std::vector<QJsonObject> invited;
    QObject::connect(&laptop, &InterconnectController::invitationReceived,
                     [&](const QJsonObject& connection) { invited.push_back(connection); });
    desk.invite(laptop.endpointId(), {QStringLiteral("message")}, QStringLiteral("remote"));
    ASSERT_TRUE(orvane::test::waitFor([&] { return invited.size() == 1; }));
    const QString id = invited[0].value(QLatin1String("id")).toString();
    std::optional<std::pair<bool, QString>> decided;
    QObject::connect(&laptop, &InterconnectController::invitationDecisionFinished,
                     [&](const QString&, bool, bool success, const QString& error) { decided.emplace(success, error); });
    laptop.decide(id, true, {QStringLiteral("message")});
    ASSERT_TRUE(orvane::test::waitFor([&] { return decided.has_value(); }));
    EXPECT_TRUE(decided->first) << decided->second.toStdString();

    // The inviting side hears of the acceptance and selects the connection.
    ASSERT_TRUE(orvane::test::waitFor([&] {
        return desk.selectedConnectionId() == id && desk.connectionAllows(QStringLiteral("message"))
            && laptop.connectionAllows(QStringLiteral("message"));
    }));
    std::vector<std::pair<QString, QJsonObject>> heard;
    std::vector<std::pair<QString, QJsonObject>> echoed;
    QObject::connect(&laptop, &InterconnectController::messageReceived,
                     [&](const QString& connection, const QJsonObject& text) { heard.emplace_back(connection, text); });
    QObject::connect(&desk, &InterconnectController::messageReceived,
                     [&](const QString& connection, const QJsonObject& text) { echoed.emplace_back(connection, text); });
    desk.sendMessage(QStringLiteral("你好"));
    ASSERT_TRUE(orvane::test::waitFor([&] { return heard.size() == 1 && echoed.size() == 1; }));
    EXPECT_EQ(heard[0].first, id);
    const QJsonObject message = heard[0].second;
    EXPECT_EQ(message.value(QLatin1String("text")).toString(), "你好");
    EXPECT_EQ(message.value(QLatin1String("endpoint_id")).toString(), desk.endpointId());

    laptop.disconnectConnection(id);
    ASSERT_TRUE(orvane::test::waitFor([&] { return !desk.connectionAllows(QString()); }));
    programs.clear();
    QThreadPool::globalInstance()->waitForDone(10000);
}

} // namespace
} // namespace orvane::server::test
