#include "front/AccessLog.h"

#include <ctime>
#include <cstdio>
#include <unistd.h>

namespace orvane::server {

namespace {

std::string timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

// A note may hold any text: its control characters are not let into the log.
std::string oneLine(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    return out;
}

void writeLine(const std::string& line)
{
    // One write call per line: lines of several threads stay whole.
    const std::string whole = line + "\n";
    std::size_t done = 0;
    while (done < whole.size()) {
        const ssize_t written = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

void logRequest(const AccessLogLine& line)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.1fms", static_cast<double>(line.time.count()) / 1000.0);
    std::string text = timestamp() + " " + line.method + " " + line.route + " " + std::to_string(line.status) + " "
        + std::to_string(line.bytes) + "B " + time + " user=" + (line.userId ? std::to_string(line.userId) : "-");
    if (!line.note.empty())
        text += " error=" + oneLine(line.note);
    writeLine(text);
}

void logEvent(const std::string& text)
{
    writeLine(timestamp() + " " + oneLine(text));
}

} // namespace orvane::server
