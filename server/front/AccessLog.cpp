#include "front/AccessLog.h"

#include <cstdio>

namespace orvane::server {

LogRecord accessLogRecord(const AccessLogLine& line)
{
    LogRecord record;
    // A failure of the service's own is an error; a refusal of the client's request is not, nor
    // a channel's close code (4401 for an ended sign-in).
    record.level = line.status >= 500 && line.status < 600 ? LogLevel::Error : LogLevel::Info;
    record.message = line.method + " " + line.route + " " + std::to_string(line.status);
    record.fields = {{"method", line.method},
                     {"route", line.route},
                     {"status", std::int64_t{line.status}},
                     {"bytes", static_cast<std::int64_t>(line.bytes)},
                     {"duration_ms", static_cast<double>(line.time.count()) / 1000.0},
                     {"user_id", line.userId ? LogValue(line.userId) : LogValue(nullptr)}};
    if (!line.note.empty())
        record.fields.emplace_back("error", line.note);
    return record;
}

void logRequest(const AccessLogLine& line)
{
    // Only the format in use is built: this runs for every request.
    if (logFormat() == LogFormat::Json) {
        writeLog(accessLogRecord(line), {});
        return;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.1fms", static_cast<double>(line.time.count()) / 1000.0);
    std::string text = line.method + " " + line.route + " " + std::to_string(line.status) + " "
        + std::to_string(line.bytes) + "B " + time + " user=" + (line.userId ? std::to_string(line.userId) : "-");
    if (!line.note.empty())
        text += " error=" + line.note;
    writeLog(LogRecord{}, text);
}

} // namespace orvane::server
