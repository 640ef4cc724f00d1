#pragma once

#include "store/Metrics.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::server {

class HttpServer;
class Services;

// Counts an answered request by the route's template (never the path as sent: ids would make a
// series each) and status, and its time. A thread-local lookup and two atomic adds.
void recordRequest(std::string_view method, std::string_view route, int status,
                   std::chrono::steady_clock::duration time);
// How many requests were recorded so far, in this process.
std::uint64_t requestsRecorded();

// The gauges read at each scrape: open connections, event channels and connected programs of
// this process, derived-file work queued and running, and the space on the stored files' disk.
// They are read while the handle lives. The queue lives in the database: a scrape waits a quarter
// of a second for it at most, else shows its last reading with that reading's age.
std::shared_ptr<void> watchService(Services& services, const HttpServer& server);

// "/metrics" in the Prometheus text format on an address of its own, in plain HTTP, apart from
// the public listener, on one thread.
class MetricsListener {
public:
    MetricsListener(std::string host, std::uint16_t port, MetricRegistry& registry = MetricRegistry::global());
    ~MetricsListener();
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    // Binds and starts serving; throws with the reason when it cannot.
    void start();
    // "http://HOST:PORT/metrics".
    std::string address() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvane::server
