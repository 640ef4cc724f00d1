// A local stand-in for the cloud service, for end-to-end runs by hand: serves 127.0.0.1 only,
// prints its base address on the first line and seeds content for every page of the workspace.

#include "support/cloud/TestCloudSeeds.h"
#include "support/cloud/TestCloudService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv)
{
    using namespace orvane::test;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local test cloud service (127.0.0.1 only)."));
    parser.addHelpOption();
    const QCommandLineOption bind(QStringLiteral("bind"), QStringLiteral("Address to bind; only 127.0.0.1."),
                                  QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port; 0 picks a free one."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("Name of the seeded user."),
                                  QStringLiteral("name"), QStringLiteral("tester"));
    parser.addOptions({bind, port, user});
    parser.process(app);

    bool portOk = false;
    const uint portNumber = parser.value(port).toUInt(&portOk);
    if (!portOk || portNumber > 65535) {
        std::fprintf(stderr, "orvane_test_cloud: invalid port %s\n", qPrintable(parser.value(port)));
        return 2;
    }
    TestCloudService service(parser.value(bind), static_cast<quint16>(portNumber));
    if (!service.isListening()) {
        std::fprintf(stderr, "orvane_test_cloud: %s\n", qPrintable(service.errorString()));
        return 2;
    }

    // The password comes from the environment; without it a random one is made and shown once,
    // since a person starting the service needs it to sign in.
    QString password = qEnvironmentVariable("ORVANE_TEST_CLOUD_PASSWORD");
    const bool generated = password.isEmpty();
    if (generated)
        password = randomHex(12);
    const TestCloudSeedLogin login{parser.value(user), password};
    seedManualRunContent(service, login);

    std::printf("%s\n", qPrintable(service.baseAddress()));
    std::printf("user: %s\n", qPrintable(login.username));
    std::printf("member: %s-member\n", qPrintable(login.username));
    if (generated)
        std::printf("password: %s\n", qPrintable(password));
    std::fflush(stdout);
    return app.exec();
}
