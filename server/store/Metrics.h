#pragma once

// The service's counters and histograms, read by the metrics listener in the Prometheus text
// format. They live on the lowest floor that records into them (the store's pool and commits);
// every floor above records its own. Recording is a relaxed atomic add on a cell that lives as
// long as its registry: no lock on the request path.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::server {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class MetricCounter {
public:
    void add(std::uint64_t amount = 1) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class MetricHistogram {
public:
    // `bounds` ascending; the +Inf bucket comes on top of them.
    explicit MetricHistogram(const std::vector<double>& bounds);
    void observe(double value) noexcept;
    void observe(std::chrono::steady_clock::duration time) noexcept;

    struct Reading {
        std::vector<std::uint64_t> cumulative; // one per bound, then +Inf (the count)
        double sum = 0;
    };
    Reading read() const;

private:
    const std::vector<double>& bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_; // each bucket's own count
    std::atomic<double> sum_{0};
};

// Gauges are read when scraped (connections, disk space, queue lengths), by collectors.
struct GaugeReading {
    std::string name;
    std::string help;
    std::vector<std::pair<MetricLabels, double>> samples;
};

class MetricRegistry {
public:
    MetricRegistry() = default;
    MetricRegistry(const MetricRegistry&) = delete;
    MetricRegistry& operator=(const MetricRegistry&) = delete;

    // The service's own; lives as long as the process (cells are referenced from thread-local
    // caches of every thread).
    static MetricRegistry& global();

    class Family;
    // A family of counters ("..._total") or histograms by label names; children are made as they
    // are first asked for. Callers keep the result: a family is looked up by pointer, not name.
    Family& counters(std::string name, std::string help, std::vector<std::string> labelNames = {});
    Family& histograms(std::string name, std::string help, std::vector<double> bounds,
                       std::vector<std::string> labelNames = {});

    // A collector runs at each scrape on the listener's thread until its handle is dropped (the
    // drop waits for a scrape that runs it).
    using Collector = std::function<std::vector<GaugeReading>()>;
    std::shared_ptr<void> addCollector(Collector collector);

    // Everything in the text format, version 0.0.4.
    std::string exposition() const;

private:
    mutable std::mutex mutex_; // the family list
    std::vector<std::unique_ptr<Family>> families_;
    mutable std::mutex collectorsMutex_;
    std::map<std::uint64_t, Collector> collectors_;
    std::uint64_t nextCollector_ = 1;
};

class MetricRegistry::Family {
public:
    ~Family();
    // The child with these label values (in the order of the label names); made on first use.
    MetricCounter& counter(const std::vector<std::string>& values = {});
    MetricHistogram& histogram(const std::vector<std::string>& values = {});

private:
    friend class MetricRegistry;
    Family(std::string name, std::string help, std::vector<std::string> labelNames, bool histogram,
           std::vector<double> bounds);
    void render(std::string& out) const;
    struct Child;
    Child& child(const std::vector<std::string>& values);

    std::string name_;
    std::string help_;
    std::vector<std::string> labelNames_;
    bool histogram_;
    std::vector<double> bounds_;
    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, std::unique_ptr<Child>> children_;
};

// A label value, a help text or a number as the text format writes them.
std::string escapeLabelValue(std::string_view value);
std::string escapeHelp(std::string_view text);
std::string formatMetricValue(double value);

// What the store records: waits for a pooled connection (and connections the pool had to open),
// waits for the write lock at a transaction's start, and commits.
void recordConnectionWait(std::chrono::steady_clock::duration time, bool opened);
void recordWriteLockWait(std::chrono::steady_clock::duration time);
void recordCommit(std::chrono::steady_clock::duration time);
// A failure of the store that a request met, by kind ("busy", "full", "not_writable", ...).
void recordStoreError(std::string_view kind);

} // namespace orvane::server
