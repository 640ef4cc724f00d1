/*
 * Writes trace records as single JSON lines through Qt's info log; stage records are built on top
 * of the general one, and only the start-up variant checks the environment switch itself.
 */
#include "model/PerformanceTrace.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

namespace orvane {

bool performanceTraceEnabled()
{
    return qEnvironmentVariableIsSet("ORVANE_PERFORMANCE_TRACE");
}

void logPerformanceRecord(const QJsonObject& record)
{
    // Keys come out sorted.
    const QByteArray json = QJsonDocument(record).toJson(QJsonDocument::Compact);
    // Without noquote() QDebug would quote and escape the JSON.
    qInfo().noquote().nospace() << "ORVANE_PERFORMANCE " << QString::fromUtf8(json);
}

void logPerformanceStage(const QElapsedTimer& clock, const QString& stage)
{
    logPerformanceRecord(QJsonObject{{QStringLiteral("stage"), stage},
                                     {QStringLiteral("total_ms"), static_cast<double>(clock.elapsed())}});
}

const QElapsedTimer& startupClock()
{
    // The first call starts the clock; initialisation of a local static is thread-safe, so racing
    // callers share one start.
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock;
}

void logStartupStage(const QString& stage)
{
    if (performanceTraceEnabled())
        logPerformanceStage(startupClock(), stage);
}

} // namespace orvane
