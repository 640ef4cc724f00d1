/*
 * Runs the server program and openssl as child processes for tests. One-shot commands, the openssl
 * steps and the "admin" commands alike, go through run(), whose empty result means success. The
 * long-lived "serve" process is held in process_: start() launches it and reads its base address
 * from stdout, and port() is worked out from that address. Its stderr goes to server.log in the
 * data folder, which log() and failedRequests() read back. The listen address, launcher and extra
 * arguments take effect at the next command or start, so set them first.
 */
#include "support/cloud/TeamServer.h"

#include "support/WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <csignal>
#include <sys/types.h>

namespace orvane::test {

namespace {

// A password hash this cheap keeps sign-ins quick on a busy machine; never for a real server.
const QString kPasswordCost = QStringLiteral("10");

// Runs a program to its end; empty when it exited with 0, else what went wrong.
QString run(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    // Merged so that readAll() below also returns what the program wrote to stderr.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(kTestHangGuardMs))
        return program + QStringLiteral(": ") + process.errorString();
    process.write(input);
    // Gives the program end of file once the input is written; one that reads stdin to its end
    // would otherwise wait until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(kTestHangGuardMs)) {
        process.kill();
        process.waitForFinished();
        return program + QStringLiteral(" did not finish");
    }
    // The exit code means something only after a normal exit, so a crash is tested for first. The
    // message holds the arguments but not `input`.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(process.readAll());
    return {};
}

} // namespace

// Three openssl runs: a self-signed authority, a server key with a signing request, and the
// request signed by the authority. Each needs the files of the run before, so the first failure
// returns. The paths are filled in even then; check `error`, not the paths.
TestAuthority makeTestAuthority(const QString& folder, const QString& name, const QStringList& subjectAltNames)
{
    const QDir dir(folder);
    TestAuthority made;
    made.authorityCertificate = dir.filePath(name + QStringLiteral("-ca.pem"));
    made.serverCertificate = dir.filePath(name + QStringLiteral("-server.pem"));
    made.serverKey = dir.filePath(name + QStringLiteral("-server.key"));
    const QString authorityKey = dir.filePath(name + QStringLiteral("-ca.key"));
    const QString request = dir.filePath(name + QStringLiteral("-server.csr"));
    const QString extensions = dir.filePath(name + QStringLiteral("-server.ext"));
    const QString openssl = QStringLiteral("openssl");
    // Fixed words split at blanks; file names go in as they are.
    const auto words = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    // -nodes leaves the private keys unencrypted, so openssl does not stop to ask for a
    // passphrase.
    const QStringList ecKey = words("-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes");

    made.error = run(openssl, words("req -x509") + ecKey
                                  + QStringList{QStringLiteral("-keyout"), authorityKey, QStringLiteral("-out"),
                                                made.authorityCertificate, QStringLiteral("-subj"),
                                                QStringLiteral("/CN=test-authority-") + name}
                                  + words("-days 2 -addext basicConstraints=critical,CA:TRUE"
                                          " -addext keyUsage=critical,keyCertSign,cRLSign"));
    if (!made.error.isEmpty())
        return made;
    made.error = run(openssl, words("req") + ecKey
                                  + QStringList{QStringLiteral("-keyout"), made.serverKey, QStringLiteral("-out"),
                                                request, QStringLiteral("-subj"),
                                                QStringLiteral("/CN=test-server-") + name});
    if (!made.error.isEmpty())
        return made;
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)) {
        made.error = ext.errorString();
        return made;
    }
    ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName="
              + subjectAltNames.join(QLatin1Char(',')).toUtf8() + '\n');
    // Flushes the buffered text to disk before openssl, another process, reads the file.
    ext.close();
    made.error = run(openssl, words("x509 -req -CAcreateserial -days 2")
                                  + QStringList{QStringLiteral("-in"), request, QStringLiteral("-CA"),
                                                made.authorityCertificate, QStringLiteral("-CAkey"), authorityKey,
                                                QStringLiteral("-extfile"), extensions, QStringLiteral("-out"),
                                                made.serverCertificate});
    return made;
}

TeamServer::TeamServer(QString dataFolder) : dataFolder_(std::move(dataFolder)) {}

TeamServer::~TeamServer()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    // A server left suspended could not take the signal.
    resume();
    // SIGTERM lets the server end in its own way; SIGKILL follows only when it has not gone within
    // kTestHangGuardMs.
    process_.terminate();
    if (!process_.waitForFinished(kTestHangGuardMs)) {
        process_.kill();
        process_.waitForFinished();
    }
}

bool TeamServer::createUser(const QString& name, const QString& password, bool administrator)
{
    QStringList command{QStringLiteral("--password-cost"), kPasswordCost, QStringLiteral("create-user"), name};
    if (administrator)
        command << QStringLiteral("--admin");
    // The newline ends the password's line. Sent on stdin, it stays out of the process's argument
    // list and of the error text run() builds from the arguments.
    return admin(command, password.toUtf8() + '\n');
}

bool TeamServer::importCatalog(const QString& file)
{
    return admin({QStringLiteral("import"), file});
}

bool TeamServer::approve(const QString& name)
{
    return admin({QStringLiteral("approve"), name});
}

// Replaces error_ on every call, so a success clears an earlier failure. The global options and
// the store's arguments precede the command: admin --data DIR ... approve NAME.
bool TeamServer::admin(const QStringList& command, const QByteArray& input)
{
    error_ = run(QStringLiteral(ORVANE_SERVER_PROGRAM),
                 QStringList{QStringLiteral("admin"), QStringLiteral("--data"), dataFolder_} + storeArguments_ + command,
                 input);
    return error_.isEmpty();
}

bool TeamServer::start(const QStringList& arguments)
{
    // Must be set before start(), as QProcess applies it only to a process started afterwards.
    // Append keeps the lines of earlier starts.
    process_.setStandardErrorFile(QDir(dataFolder_).filePath(QStringLiteral("server.log")), QIODevice::Append);
    // The launcher's words come first, so takeFirst() below yields its program when one is set,
    // else the server: with "ip netns exec NAME" the program is ip and the server's path becomes
    // an argument.
    QStringList command = launcher_;
    command << QStringLiteral(ORVANE_SERVER_PROGRAM) << QStringLiteral("serve") << QStringLiteral("--data") << dataFolder_
            << storeArguments_ << QStringLiteral("--listen") << QStringLiteral("%1:%2").arg(listenHost_).arg(listenPort_)
            << QStringLiteral("--password-cost") << kPasswordCost << serveArguments_ << arguments;
    process_.start(command.takeFirst(), command);
    if (!process_.waitForStarted(kTestHangGuardMs)) {
        error_ = process_.errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Waits for a whole line, so a half-written address is not taken for the full one. The 100 ms
    // slices let the loop notice an early exit or the time limit.
    while (!process_.canReadLine()) {
        if (process_.state() == QProcess::NotRunning || clock.elapsed() > kTestHangGuardMs) {
            error_ = QStringLiteral("orvane-server did not start: ") + log();
            return false;
        }
        process_.waitForReadyRead(100);
    }
    baseAddress_ = QString::fromUtf8(process_.readLine()).trimmed();
    return true;
}

bool TeamServer::startTls(const TestAuthority& authority)
{
    return start({QStringLiteral("--tls-cert"), authority.serverCertificate, QStringLiteral("--tls-key"),
                  authority.serverKey});
}

// SIGKILL also ends a suspended server, so no resume() is needed first. The wait lets process_
// reach NotRunning, which a new start() requires.
void TeamServer::kill()
{
    process_.kill();
    process_.waitForFinished(kTestHangGuardMs);
}

void TeamServer::suspend()
{
    // Without this check processId() could be 0, which ::kill takes to mean the test's own process
    // group.
    if (process_.state() == QProcess::Running)
        ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP);
}

// SIGCONT changes nothing for a server that is not stopped, so the destructor can call this
// without knowing.
void TeamServer::resume()
{
    if (process_.state() == QProcess::Running)
        ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
}

quint16 TeamServer::port() const
{
    return static_cast<quint16>(QUrl(baseAddress_).port());
}

// Read from disk anew at each call; a file that cannot be opened looks the same as an empty log.
QString TeamServer::log() const
{
    QFile file(QDir(dataFolder_).filePath(QStringLiteral("server.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList TeamServer::failedRequests() const
{
    // "TIME METHOD PATH STATUS SIZE DURATION ...": other lines carry numbers too ("done in 537 ms").
    static const QRegularExpression failed(QStringLiteral("^\\S+ [A-Z]+ \\S+ 5\\d\\d "));
    QStringList lines;
    for (const QString& line : log().split(QLatin1Char('\n')))
        if (failed.match(line).hasMatch())
            lines << line;
    return lines;
}

} // namespace orvane::test
