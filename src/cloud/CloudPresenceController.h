#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

class QTimer;

namespace orvane {

class CloudClient;

// Tells the service that this instance is open (at once, every 30 s and on every session change)
// and, when the program quits, that it is closed: `shutdown` sends the "closed" report and emits
// `exitReady` once that report ended or 1500 ms passed, whichever comes first. GUI thread only;
// the reports and the capabilities probe run on the global pool, one of each at a time.
class CloudPresenceController : public QObject {
    Q_OBJECT

public:
    // An empty identity path means the default installation identity file.
    CloudPresenceController(std::shared_ptr<CloudClient> client, QObject* parent, const QString& installationIdPath = {});

    // Asks once whether the service takes installation identities.
    void probeRuntimeProtocol();
    // Starts a report unless one is running or the program is quitting.
    void heartbeat();
    // Starts one report ("closed" once quitting).
    void request();
    // The quit handshake; a second call changes nothing.
    void shutdown();

    const QString& instanceId() const { return instanceId_; }
    const QString& instanceToken() const { return instanceToken_; }
    const QString& installationId() const { return installationId_; }
    bool installationSupported() const { return installationSupported_; }
    bool isClosing() const { return closing_; }
    bool reportRunning() const { return inFlight_; }
    // The 30 s report timer and the 1500 ms quit fallback (children named CloudPresenceTimer and
    // CloudPresenceExitFallback).
    QTimer* timer() const { return timer_; }
    QTimer* exitFallback() const { return exitFallback_; }

Q_SIGNALS:
    // The instance may quit now; emitted at most once.
    void exitReady();
    // The probe finished, with its final answer.
    void runtimeProtocolResolved(bool installationSupported);

private:
    void signalExit();

    std::shared_ptr<CloudClient> client_;
    QString instanceId_;
    QString instanceToken_;
    QString installationId_;
    bool installationSupported_ = false;
    QTimer* timer_ = nullptr;
    QTimer* exitFallback_ = nullptr;
    QString installationIdPath_;
    bool inFlight_ = false;
    bool closing_ = false;
    bool exitSignalled_ = false;
};

// The device description sent with every report: platform, system version, program version.
QJsonObject presenceDeviceInfo();

} // namespace orvane
