/*
 * Reports the running instance, and the signed-in account if there is one, as open or closed to
 * the service. The timer, session changes and the end of a report all lead to request(), where
 * inFlight_ keeps reports from overlapping. Each report remembers the account, epoch and closing
 * state it started with, and its completion compares them with the current ones to decide whether
 * another must follow. shutdown() sets closing_, after which the chain ends in one closed report
 * and exitReady, with a fallback timer in case that report takes too long.
 */
#include "cloud/CloudPresenceController.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"
#include "cloud/InstallationIdentity.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QSysInfo>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QtConcurrent/qtconcurrentrun.h>

#include <exception>
#include <utility>

namespace orvane {

namespace {

constexpr int kReportIntervalMs = 30'000;
constexpr int kExitFallbackMs = 1'500;
constexpr int kProbeTimeoutMs = 1'500;
constexpr int kOpenReportTimeoutMs = 10'000;
constexpr int kClosedInstanceReportTimeoutMs = 1'000;
constexpr int kClosedAccountReportTimeoutMs = 500;

QString braceless(const QUuid& uuid)
{
    return uuid.toString(QUuid::WithoutBraces);
}

} // namespace

QJsonObject presenceDeviceInfo()
{
#ifdef Q_OS_WIN
    const QString platform = QStringLiteral("Windows");
#else
    const QString platform = QStringLiteral("Linux");
#endif
    // Systems without a usable product version are described by their kernel version instead.
    QString version = QSysInfo::productVersion();
    if (version.isEmpty() || version == QLatin1String("unknown"))
        version = QSysInfo::kernelVersion();
    return QJsonObject{{QStringLiteral("platform"), platform},
                       {QStringLiteral("system_version"), version},
                       {QStringLiteral("app_version"), QCoreApplication::applicationVersion()}};
}

CloudPresenceController::CloudPresenceController(std::shared_ptr<CloudClient> client, QObject* parent,
                                                 const QString& installationIdPath)
    : QObject(parent), client_(std::move(client)), installationIdPath_(installationIdPath)
{
    setObjectName(QStringLiteral("CloudPresenceController"));
    instanceId_ = braceless(QUuid::createUuid());
    // Two UUIDs of 36 characters give 72; removing their 8 hyphens leaves 64 hex digits.
    QString token = braceless(QUuid::createUuid()) + braceless(QUuid::createUuid());
    instanceToken_ = token.remove(QLatin1Char('-')).toLower();

    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("CloudPresenceTimer"));
    timer_->setInterval(kReportIntervalMs);
    timer_->setTimerType(Qt::CoarseTimer);
    connect(timer_, &QTimer::timeout, this, &CloudPresenceController::heartbeat);

    exitFallback_ = new QTimer(this);
    exitFallback_->setObjectName(QStringLiteral("CloudPresenceExitFallback"));
    exitFallback_->setSingleShot(true);
    exitFallback_->setInterval(kExitFallbackMs);
    // The closed report may have ended first, so the flag is checked to keep exitReady from being
    // emitted twice.
    connect(exitFallback_, &QTimer::timeout, this, [this] {
        if (!exitSignalled_)
            signalExit();
    });

    // Queued, so heartbeat runs later in this object's thread, even if the signal is emitted from
    // another one.
    if (client_)
        connect(client_.get(), &CloudClient::sessionChanged, this, &CloudPresenceController::heartbeat,
                Qt::QueuedConnection);
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // Covers a quit that did not go through shutdown(): heartbeats stop, and no closed report
        // is started here.
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            closing_ = true;
            timer_->stop();
        });
    }
    probeRuntimeProtocol();
    timer_->start();
    // Runs once the event loop is reached, after the constructor has returned. The probe may still
    // be open then, in which case the first report carries no installation id.
    QTimer::singleShot(0, this, &CloudPresenceController::heartbeat);
}

void CloudPresenceController::probeRuntimeProtocol()
{
    using Probe = std::pair<QString, bool>;
    auto* watcher = new QFutureWatcher<Probe>(this);
    connect(watcher, &QFutureWatcher<Probe>::finished, this, [this, watcher] {
        const QFuture<Probe> future = watcher->future();
        Probe answer;
        try {
            // A future without a result leaves the default answer, an empty id and false, which
            // counts as unsupported.
            if (future.resultCount() > 0)
                answer = future.result();
        } catch (const std::exception&) {
            answer = {};
        }
        watcher->deleteLater();
        installationId_ = answer.first;
        installationSupported_ = answer.second && !answer.first.isEmpty();
        Q_EMIT runtimeProtocolResolved(installationSupported_);
    });
    // Captures copies of the client pointer and the path, not this, so the work can outlive the
    // controller.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [client = client_, path = installationIdPath_]() -> Probe {
        try {
            const QString identity = runtimeInstallationId(path);
            // Without a client the id is still returned and stored, but it is marked as
            // unsupported.
            if (!client)
                return {identity, false};
            const CloudResponse reply =
                client->sessionBoundRequest("GET", QStringLiteral("/api/v1/client/presence/capabilities/"),
                                            QJsonObject{}, 0, 0, kProbeTimeoutMs, true, false);
            const QJsonValue version = reply.data.value(QLatin1String("protocol_version"));
            const QJsonValue supported = reply.data.value(QLatin1String("installation_id_supported"));
            // Strict about types: a protocol_version of 2 or 3 as a number passes, the string "2"
            // does not, and the support flag must be a real boolean.
            const bool accepts = reply.isSuccess() && version.isDouble() && version.toDouble() >= 2 && supported.isBool()
                && supported.toBool();
            return {identity, accepts};
        } catch (const std::exception&) {
            return {QString(), false};
        }
    }));
}

void CloudPresenceController::heartbeat()
{
    if (!closing_ && !inFlight_)
        request();
}

void CloudPresenceController::request()
{
    // closing_ is deliberately not tested, since the closed report has to start while closing;
    // heartbeat() does that test.
    if (inFlight_ || exitSignalled_ || !client_)
        return;
    // Taken at the start so that the completion can tell whether the session changed during the
    // report.
    const qint64 accountId = client_->accountId();
    const quint64 epoch = client_->sessionEpoch();
    const bool closed = closing_;
    inFlight_ = true;
    const QString installation = installationSupported_ ? installationId_ : QString();
    runCloudTask(
        this,
        [client = client_, accountId, epoch, closed, device = presenceDeviceInfo(), instanceId = instanceId_,
         token = instanceToken_, installation] {
            // The instance is reported first, then the account if one is signed in, and in that
            // case only the second response is returned. The closed timeouts of 1000 and 500 ms
            // add up to the 1500 ms of the exit fallback.
            const QString state = closed ? QStringLiteral("closed") : QStringLiteral("open");
            const CloudResponse instance = client->reportClientPresence(
                state, device, instanceId, token, closed ? kClosedInstanceReportTimeoutMs : kOpenReportTimeoutMs,
                installation);
            if (accountId < 1)
                return instance;
            return client->reportAuthPresence(state, device, accountId, epoch,
                                              closed ? kClosedAccountReportTimeoutMs : kOpenReportTimeoutMs);
        },
        [this, accountId, epoch, closed](const CloudResponse&) {
            inFlight_ = false;
            // A failed report is simply followed by the next one.
            if (closing_) {
                // An open report that was running when the quit began is followed by the closed
                // one; only the end of a closed report signals the exit.
                if (!closed)
                    request();
                else if (!exitSignalled_)
                    signalExit();
                return;
            }
            // A session change during the report had its heartbeat dropped because inFlight_ was
            // set, so the new session is reported now.
            if (client_ && (client_->accountId() != accountId || client_->sessionEpoch() != epoch))
                request();
        });
}

void CloudPresenceController::shutdown()
{
    if (closing_)
        return;
    closing_ = true;
    timer_->stop();
    // Started before the report, so exitReady still comes if request() returns at once for lack of
    // a client.
    exitFallback_->start();
    // If a report is running, its completion sees closing_ and sends the closed one.
    if (!inFlight_)
        request();
}

void CloudPresenceController::signalExit()
{
    // Set before emitting, so a slot that calls back into request() starts nothing new.
    exitSignalled_ = true;
    Q_EMIT exitReady();
}

} // namespace orvane
