#pragma once

#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QString>

namespace orvane::test {

// One run of the scripted program as a child process with a home, settings and session store of
// its own under `folder`, and the line to it. Ended by the destructor when it still runs.
class ProgramProcess {
public:
    ProgramProcess(QString name, QString folder);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // A command it runs under ("ip netns exec NAME"), which must exec it in the same process.
    void setLauncher(const QStringList& launcher) { launcher_ = launcher; }
    // Its LAN channel with the program's own network policy instead of one kept on loopback.
    void useProductionLan() { productionLan_ = true; }

    // Its home (settings, data) in `home` instead of its own folder: runs one after another, or
    // at once, of one user.
    void useHome(const QString& home) { home_ = home; }
    // Its command line after the program's name.
    void setArguments(const QStringList& arguments) { arguments_ = arguments; }

    // Starts it; `connect` waits until it has called back. Each is false with errorString().
    bool start();
    bool connect();
    // Sends one step and waits for its answer; {"ok": false, "why": ...} when none came.
    QJsonObject ask(const QJsonObject& step);
    // Sends one step without waiting for its answer (one that may never come).
    void send(const QJsonObject& step);
    // The "quit" step, then the end of the process; false unless it ended by itself with code 0.
    bool quit();
    // SIGTERM, as a logout or a shutdown sends it; then waits up to `timeoutMs` for the end.
    bool terminate(int timeoutMs);
    // SIGKILL, as a crash or a power cut ends it: nothing of the program runs after it.
    bool kill(int timeoutMs);
    // Waits up to `timeoutMs` for the process to end by itself.
    bool waitForEnd(int timeoutMs);

    const QString& name() const { return name_; }
    // The process's id while it runs (a launcher that execs it keeps the id).
    qint64 processId() const { return process_.processId(); }
    QString errorString() const { return error_; }
    // What the program wrote to stderr.
    QString log() const;

private:
    QString name_;
    QString folder_;
    QStringList launcher_;
    QString home_;
    QStringList arguments_;
    bool productionLan_ = false;
    QProcess process_;
    QLocalServer server_;
    QPointer<QLocalSocket> socket_;
    QString error_;
};

} // namespace orvane::test
