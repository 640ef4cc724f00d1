/*
 * Turns log records into lines on stderr, as plain text or as one JSON object per line, by a
 * format held for the whole process. The three short loggers wrap their text in a record and pass
 * it to writeLog, which looks up the format for that line and stamps the time. A line is built
 * complete in memory before it is written, so that threads need no lock between them. JSON output
 * uses the record and ignores the separate text; text output does the reverse, so fields appear in
 * JSON alone.
 */
#include "store/ServiceLog.h"

#include "store/Utf8.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace orvane::server {

namespace {

// Atomic because loggers on other threads read it without a lock; lines written before
// setLogFormat come out as text.
std::atomic<LogFormat> format{LogFormat::Text};

// A text may hold any bytes: its control characters are not let into a text line.
void appendOneLine(std::string& out, const std::string& text)
{
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there, pass
    // the test, and turn non-ASCII letters into spaces.
    for (const char c : text)
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
}

// A JSON string; bytes that are not UTF-8 (a path, a database's message) become U+FFFD, so that
// a shipper never drops the line.
void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Character(text, i).first;
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a broken byte is still
            // found.
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        const char c = text[i++];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendJsonValue(std::string& out, const LogValue& value)
{
    if (std::holds_alternative<std::nullptr_t>(value)) {
        out += "null";
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        out += std::to_string(*integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
        char text[64];
        const auto [end, error] = std::to_chars(text, text + sizeof text, *real);
        // JSON has no infinity or NaN, so these become null; finite values get the shortest digits
        // that read back the same, whatever the locale.
        out += std::isfinite(*real) && error == std::errc() ? std::string(text, end) : "null";
    } else {
        appendJsonString(out, std::get<std::string>(value));
    }
}

const char* levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Info: break;
    }
    return "info";
}

// One write call per line: lines of several threads stay whole. `whole` ends with its newline.
void writeWhole(const std::string& whole)
{
    std::size_t done = 0;
    while (done < whole.size()) {
        const ssize_t written = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
        // A partial write goes on from where it stopped; a failed one gives up the rest of the
        // line without telling the caller.
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

void writeLine(const std::string& line)
{
    writeWhole(line + "\n");
}

} // namespace

void setLogFormat(LogFormat chosen)
{
    format.store(chosen);
}

LogFormat logFormat()
{
    return format.load();
}

std::string logTimestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

std::string jsonLogLine(const LogRecord& record, const std::string& time)
{
    std::string out = "{\"time\":";
    appendJsonString(out, time);
    out += ",\"level\":";
    appendJsonString(out, levelName(record.level));
    out += ",\"message\":";
    appendJsonString(out, record.message);
    for (const auto& [name, value] : record.fields) {
        out += ',';
        appendJsonString(out, name);
        out += ':';
        appendJsonValue(out, value);
    }
    out += '}';
    return out;
}

void writeLog(const LogRecord& record, const std::string& text)
{
    if (logFormat() == LogFormat::Json)
        writeLine(jsonLogLine(record, logTimestamp()));
    else {
        // Built in one string: the access log writes a line for every request.
        std::string line = logTimestamp();
        // Two more for the space and the newline; appendOneLine keeps the length, so this is the
        // exact size.
        line.reserve(line.size() + text.size() + 2);
        line += ' ';
        appendOneLine(line, text);
        line += '\n';
        writeWhole(line);
    }
}

void logEvent(const std::string& text)
{
    writeLog(LogRecord{LogLevel::Info, text, {}}, text);
}

void logWarning(const std::string& text)
{
    writeLog(LogRecord{LogLevel::Warning, text, {}}, text);
}

void logError(const std::string& text)
{
    // The prefix goes into the text form only, since the JSON line already carries the level.
    writeLog(LogRecord{LogLevel::Error, text, {}}, "error: " + text);
}

} // namespace orvane::server
