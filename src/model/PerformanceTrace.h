#pragma once

#include <QString>

class QElapsedTimer;
class QJsonObject;

namespace orvane {

// True when ORVANE_PERFORMANCE_TRACE is set; its value does not matter.
bool performanceTraceEnabled();

// Writes one information line: "ORVANE_PERFORMANCE" and a compact JSON record with the keys
// "stage" and "total_ms" (the clock's elapsed milliseconds). Callers decide whether tracing is on.
void logPerformanceStage(const QElapsedTimer& clock, const QString& stage);
// Writes one information line with any compact JSON record.
void logPerformanceRecord(const QJsonObject& record);

} // namespace orvane
