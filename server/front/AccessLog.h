#pragma once

#include "store/ServiceLog.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace orvane::server {

// One request as the log shows it: the route's template, never the path as sent (it may carry
// names), and no header, token or body.
struct AccessLogLine {
    std::string method;
    std::string route;
    int status = 0;
    std::uint64_t bytes = 0;
    std::chrono::microseconds time{0};
    std::int64_t userId = 0;
    std::string note; // why an unexpected failure happened
};

// Writes the line to stderr, whole (lines of several threads never mix); in the JSON format its
// fields are fields of the object.
void logRequest(const AccessLogLine& line);
// The record of the line, as the JSON format writes it.
LogRecord accessLogRecord(const AccessLogLine& line);

} // namespace orvane::server
