/*
 * Runs a program as a child process and talks with it over a local socket, one JSON line per step
 * and answer. start() prepares the folders, listens and launches; connect() takes the connection
 * the program opens back; only then can ask() and send() reach it. Answers carry no number, so a
 * step's answer is simply the next line read. The calls that return false leave their reason in
 * error_, while ask() puts it in the object it returns.
 */
#include "e2e/ProgramProcess.h"

#include "e2e/ProgramLink.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

namespace orvane::test {

namespace {

// A step of the program waits up to 90 s for what it expects before it answers why not; this
// leaves it room to say so on a busy machine.
constexpr int kAnswerBoundMs = 240'000;

} // namespace

// Touches no file and starts nothing; launcher, home, arguments and LAN policy are read by
// start(), so they are set before it.
ProgramProcess::ProgramProcess(QString name, QString folder) : name_(std::move(name)), folder_(std::move(folder)) {}

ProgramProcess::~ProgramProcess()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    // Asks first, so the program can close down in order, and kills only after the guard time; the
    // last wait collects the killed child.
    process_.terminate();
    if (!process_.waitForFinished(kTestHangGuardMs)) {
        process_.kill();
        process_.waitForFinished();
    }
}

bool ProgramProcess::start()
{
    const QDir folder(folder_);
    const QString home = home_.isEmpty() ? folder.filePath(QStringLiteral("home")) : home_;
    const QString runtime = folder.filePath(QStringLiteral("run"));
    // The runtime folder is for its owner alone (0700), as the XDG rules demand of
    // XDG_RUNTIME_DIR.
    if (!QDir().mkpath(home) || !QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        error_ = QStringLiteral("cannot make the home of ") + name_;
        return false;
    }
    const QString link = folder.filePath(QStringLiteral("link"));
    // A socket file left by an earlier run in this folder would make listen() fail. The path must
    // also stay short: Linux allows about 108 bytes for one.
    QLocalServer::removeServer(link);
    // Listens before the launch, so the program finds the socket however early it calls. One start
    // per object: a server that already listens refuses to do so again.
    if (!server_.listen(link)) {
        error_ = server_.errorString();
        return false;
    }

    // Settings, the remembered login and its key, caches and the runtime folder are the
    // program's own; no sound server is reachable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    // HOME alone would not do, since XDG variables inherited from the test's environment take
    // precedence over it.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + runtime + QStringLiteral("/no-sound"));
    environment.insert(QString::fromLatin1(kProgramLinkVariable), link);
    // The variable is removed in the other case, as the test's own environment may hold it.
    if (productionLan_)
        environment.insert(QString::fromLatin1(kProgramLanVariable), QStringLiteral("production"));
    else
        environment.remove(QString::fromLatin1(kProgramLanVariable));
    process_.setProcessEnvironment(environment);
    process_.setStandardOutputFile(QProcess::nullDevice());
    // Each start empties the file, so log() shows the latest run in this folder.
    process_.setStandardErrorFile(folder.filePath(QStringLiteral("program.log")));
    QStringList command = launcher_;
    command << QStringLiteral(ORVANE_E2E_PROGRAM) << arguments_;
    // With the launcher "ip netns exec ann" this runs ip with netns, exec, ann, the program and
    // its arguments. The list goes by reference, so start() sees it without its first entry.
    process_.start(command.takeFirst(), command);
    // With a launcher this shows just that the launcher began; whether the program came up is
    // learnt in connect().
    if (!process_.waitForStarted(kTestHangGuardMs)) {
        error_ = process_.errorString();
        return false;
    }
    return true;
}

bool ProgramProcess::connect()
{
    // The process's end also stops the wait, so a program that dies at start is reported at once
    // and not after four minutes.
    if (!waitFor([this] { return server_.hasPendingConnections() || process_.state() == QProcess::NotRunning; },
                 kAnswerBoundMs)
        || !server_.hasPendingConnections()) {
        error_ = name_ + QStringLiteral(" did not call back: ") + log();
        return false;
    }
    // The socket belongs to server_; the QPointer turns null if it is deleted.
    socket_ = server_.nextPendingConnection();
    return true;
}

void ProgramProcess::send(const QJsonObject& step)
{
    // Without a connection the step is dropped silently. If an answer does come, the next ask()
    // takes it for its own.
    if (socket_)
        sendLine(*socket_, step);
}

QJsonObject ProgramProcess::ask(const QJsonObject& step)
{
    const auto failed = [&](const QString& why) {
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("why"), name_ + QStringLiteral(": ") + why}};
    };
    if (!socket_)
        return failed(QStringLiteral("not connected"));
    sendLine(*socket_, step);
    std::optional<QJsonObject> answer;
    waitFor(
        [&] {
            // Reads before it looks at the connection, so an answer sent just before the program
            // hung up still counts.
            answer = socket_ ? receiveLine(*socket_) : std::nullopt;
            return answer || !socket_ || socket_->state() != QLocalSocket::ConnectedState;
        },
        kAnswerBoundMs);
    if (!answer)
        return failed(QStringLiteral("no answer to ") + step.value(QLatin1String("step")).toString() + QStringLiteral("; ")
                      + log().right(4000));
    // The name goes in front so that a failed test tells which program refused.
    if (!answer->value(QLatin1String("ok")).toBool())
        answer->insert(QStringLiteral("why"), name_ + QStringLiteral(": ") + answer->value(QLatin1String("why")).toString());
    return *answer;
}

bool ProgramProcess::quit()
{
    const QJsonObject answer = ask(QJsonObject{{QStringLiteral("step"), QStringLiteral("quit")}});
    if (!answer.value(QLatin1String("ok")).toBool()) {
        error_ = answer.value(QLatin1String("why")).toString();
        return false;
    }
    if (!waitFor([this] { return process_.state() == QProcess::NotRunning; }, kAnswerBoundMs)) {
        error_ = name_ + QStringLiteral(" did not end");
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (process_.exitStatus() != QProcess::NormalExit || process_.exitCode() != 0) {
        error_ = name_ + QStringLiteral(" ended with %1: ").arg(process_.exitCode()) + log().right(4000);
        return false;
    }
    return true;
}

bool ProgramProcess::terminate(int timeoutMs)
{
    process_.terminate();
    return waitForEnd(timeoutMs);
}

bool ProgramProcess::kill(int timeoutMs)
{
    process_.kill();
    return waitForEnd(timeoutMs);
}

bool ProgramProcess::waitForEnd(int timeoutMs)
{
    // Looks at whether the process ended in time, not how: unlike quit(), a crash or a non-zero
    // code passes.
    if (process_.waitForFinished(timeoutMs))
        return true;
    error_ = name_ + QStringLiteral(" did not end");
    return false;
}

QString ProgramProcess::log() const
{
    // Read afresh at each call, so it works during the run and after it; a file that cannot be
    // opened gives an empty text.
    QFile file(QDir(folder_).filePath(QStringLiteral("program.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace orvane::test
