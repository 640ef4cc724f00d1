#pragma once

#include "support/WaitFor.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <csignal>
#include <functional>

#include <sys/types.h>

namespace orvane::test {

// An X server of the test's own, which the test can stop as a dropped remote session does.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        // Xvfb picks a free display and writes its number to its standard output. Without
        // -noreset it starts afresh whenever its last client leaves, and a program connecting
        // just then is refused: one program after another is what the tests run.
        server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                               QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                                               QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                               QStringLiteral("-noreset")});
        QByteArray said;
        while (server_.waitForReadyRead(kTestHangGuardMs)) {
            said += server_.readAllStandardOutput();
            if (said.endsWith('\n')) {
                name_ = QLatin1Char(':') + QString::fromLatin1(said.trimmed());
                break;
            }
        }
    }
    ~PrivateDisplay()
    {
        if (server_.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(server_.processId()), SIGCONT);
        server_.kill();
        server_.waitForFinished(kTestHangGuardMs);
    }

    // Runs `body` with this display as the one processes started meanwhile use.
    void whileCurrent(const std::function<void()>& body) const
    {
        const QByteArray former = qgetenv("DISPLAY");
        qputenv("DISPLAY", name_.toLatin1());
        body();
        qputenv("DISPLAY", former);
    }
    // Empty when it did not start.
    const QString& name() const { return name_; }
    // Stops it, as a dropped remote session does: its clients wait for answers.
    void stop() { ::kill(static_cast<pid_t>(server_.processId()), SIGSTOP); }
    // Ends it by `signal` (SIGTERM: it closes down as on a logout): its clients lose their connection.
    void end(int signal = SIGKILL)
    {
        ::kill(static_cast<pid_t>(server_.processId()), SIGCONT);
        ::kill(static_cast<pid_t>(server_.processId()), signal);
        server_.waitForFinished(kTestHangGuardMs);
    }

private:
    QProcess server_;
    QString name_;
};

} // namespace orvane::test
