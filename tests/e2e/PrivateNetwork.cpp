/*
 * Builds the test's network by running the ip program once per change and waiting for each run to
 * end. Every command goes through runIp, which turns a failure into a false result and a message
 * in error_. Namespaces have to be added before they are linked, since a link names both of them;
 * the names recorded in made_ are what the destructor deletes, newest first.
 */
#include "e2e/PrivateNetwork.h"

#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>

namespace orvane::test {

// Process id plus a random number from 0 to 99999, so for process 4711 the role "server" might
// become "orvane-4711-52-server".
PrivateNetwork::PrivateNetwork()
    : prefix_(QStringLiteral("orvane-%1-%2-")
                  .arg(QCoreApplication::applicationPid())
                  .arg(QRandomGenerator::global()->generate() % 100000))
{
}

PrivateNetwork::~PrivateNetwork()
{
    // The devices go with their namespaces; a process still inside keeps only its own copy alive.
    for (auto it = made_.crbegin(); it != made_.crend(); ++it)
        runIp({QStringLiteral("netns"), QStringLiteral("delete"), *it});
}

QString PrivateNetwork::nameOf(const QString& role) const
{
    return prefix_ + role;
}

// error_ is written only on failure, so after a later success it still holds the older message.
bool PrivateNetwork::runIp(const QStringList& arguments)
{
    QProcess process;
    // ip reports its errors on standard error; merged, they reach the readAll below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForStarted(kTestHangGuardMs)) {
        error_ = QStringLiteral("the ip program cannot be run: ") + process.errorString();
        return false;
    }
    if (!process.waitForFinished(kTestHangGuardMs)) {
        process.kill();
        process.waitForFinished();
        error_ = QStringLiteral("ip ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(" did not finish");
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is checked first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error_ = QStringLiteral("ip ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(process.readAll()).trimmed();
        return false;
    }
    return true;
}

bool PrivateNetwork::addNamespace(const QString& role)
{
    const QString name = nameOf(role);
    if (!runIp({QStringLiteral("netns"), QStringLiteral("add"), name}))
        return false;
    // Recorded before the loopback is raised, so the destructor removes the namespace even if that
    // step fails.
    made_ << name;
    return ip(role, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")});
}

bool PrivateNetwork::link(const End& one, const End& other)
{
    const auto address = [this](const End& end) {
        return ip(end.role, {QStringLiteral("address"), QStringLiteral("add"), end.address, QStringLiteral("dev"),
                             end.device})
            && setDeviceUp(end.role, end.device, true);
    };
    // Both ends are created directly in their namespaces, and addresses follow only once the pair
    // exists.
    return ip(one.role, {QStringLiteral("link"), QStringLiteral("add"), one.device, QStringLiteral("type"),
                         QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), other.device,
                         QStringLiteral("netns"), nameOf(other.role)})
        && address(one) && address(other);
}

bool PrivateNetwork::ip(const QString& role, const QStringList& arguments)
{
    return runIp(QStringList{QStringLiteral("-n"), nameOf(role)} + arguments);
}

bool PrivateNetwork::setDeviceUp(const QString& role, const QString& device, bool up)
{
    return ip(role, {QStringLiteral("link"), QStringLiteral("set"), device,
                     up ? QStringLiteral("up") : QStringLiteral("down")});
}

QStringList PrivateNetwork::launcher(const QString& role) const
{
    // The caller appends the program and its arguments.
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), nameOf(role)};
}

} // namespace orvane::test
