/*
 * Logs stage timings as single lines of compact JSON; logging does not test the switch itself, so
 * callers do.
 */
#include "app/PerformanceTrace.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

namespace orvane {

bool performanceTraceEnabled()
{
    // Being set is enough: an empty value or "0" turns the trace on too.
    return qEnvironmentVariableIsSet("ORVANE_PERFORMANCE_TRACE");
}

void logPerformanceStage(const QElapsedTimer& clock, const QString& stage)
{
    QJsonObject record; // keys come out sorted
    record.insert(QStringLiteral("stage"), stage);
    record.insert(QStringLiteral("total_ms"), static_cast<double>(clock.elapsed()));
    const QByteArray json = QJsonDocument(record).toJson(QJsonDocument::Compact);
    qInfo().noquote().nospace() << "ORVANE_PERFORMANCE " << QString::fromUtf8(json);
}

} // namespace orvane
