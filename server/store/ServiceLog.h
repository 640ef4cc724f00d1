#pragma once

// The service's log on stderr: lines of text, or one JSON object per line for journald and log
// shippers. On the lowest floor, so that every floor writes the same lines. Nothing secret goes
// in: no token, password, header or body.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::server {

enum class LogFormat { Text, Json };
enum class LogLevel { Info, Warning, Error };

// Set once at start, before other threads log.
void setLogFormat(LogFormat format);
LogFormat logFormat();

using LogValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using LogFields = std::vector<std::pair<std::string, LogValue>>;

struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::string message;
    LogFields fields; // beside time, level and message in a JSON line
};

// Writes the record whole (lines of several threads never mix): as JSON, or as `text` after the
// time.
void writeLog(const LogRecord& record, const std::string& text);

// A line of the service's own (start, stop, its background work).
void logEvent(const std::string& text);
// A failure of the service's own background work.
void logWarning(const std::string& text);
// A fault an administrator must act on (a damaged store): "error: " before it in text.
void logError(const std::string& text);

// The JSON line of a record at a time ("2026-01-02T03:04:05.678Z"), as writeLog writes it.
std::string jsonLogLine(const LogRecord& record, const std::string& time);
// Now, in RFC 3339 UTC with milliseconds.
std::string logTimestamp();

} // namespace orvane::server
