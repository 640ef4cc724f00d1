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

// The process's start-up clock: `main` reads it first thing, so it runs from the very start; the
// stages written on it anywhere in the program line up with "main_window_visible".
const QElapsedTimer& startupClock();
// When tracing is on, writes the stage on the start-up clock.
void logStartupStage(const QString& stage);

} // namespace orvane
