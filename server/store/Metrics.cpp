/*
 * Keeps counters and histograms in atomic cells and writes them out as Prometheus text. A registry
 * owns families, a family owns one child for each combination of label values it was asked for,
 * and the child holds the cells. The store's record functions at the end reach their cells through
 * one StoreMetrics object, which looks most of them up once; errors are looked up by kind at each
 * call. A scrape enters at exposition(), which renders the families in the order they were
 * registered and then runs the collectors for gauges.
 */
#include "store/Metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace orvane::server {

// Keeps a reference to `bounds`, so the vector must outlive the histogram; a family's children
// refer to its own bounds_, which is destroyed after them. make_unique zeroes the array, whose
// extra slot is the +Inf bucket: 11 bounds give 12 buckets.
MetricHistogram::MetricHistogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1))
{
}

void MetricHistogram::observe(double value) noexcept
{
    // "le": a value on a bound falls in that bound's bucket.
    const std::size_t bucket =
        static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
    // With bounds 0.1, 0.5 and 1, a value of 0.5 goes to index 1 and 0.7 to index 2. For 7,
    // lower_bound returns the end, which is index 3, the +Inf slot.
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

void MetricHistogram::observe(std::chrono::steady_clock::duration time) noexcept
{
    // Converts clock ticks to fractional seconds, the unit of the bounds: 2.5 ms becomes 0.0025.
    observe(std::chrono::duration<double>(time).count());
}

// Takes no lock, so observations may land while it reads. The count is derived from the same loads
// as the buckets and therefore agrees with them, but the sum may include a value the buckets don't
// show yet, or the reverse.
MetricHistogram::Reading MetricHistogram::read() const
{
    Reading reading;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        // Turns each bucket's own count into a running total: 2, 0, 3 is read as 2, 2, 5.
        total += buckets_[i].load(std::memory_order_relaxed);
        reading.cumulative.push_back(total);
    }
    reading.sum = sum_.load(std::memory_order_relaxed);
    return reading;
}

// Holds both kinds of cell, whichever the family is; histogram_ decides which one render() shows.
// In a counter family the bounds are empty and the histogram is left with one unused bucket.
struct MetricRegistry::Family::Child {
    explicit Child(const std::vector<double>& bounds) : histogram(bounds) {}
    MetricCounter counter;
    MetricHistogram histogram;
};

MetricRegistry::Family::Family(std::string name, std::string help, std::vector<std::string> labelNames, bool histogram,
                               std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), histogram_(histogram),
      bounds_(std::move(bounds))
{
    // The binary search in observe() relies on this order. The check reads the members because the
    // parameters have been moved from.
    if (!std::is_sorted(bounds_.begin(), bounds_.end()))
        throw std::logic_error("histogram bounds of " + name_ + " are not ascending");
    // An unlabelled counter or histogram reads 0 before its first use rather than being absent.
    if (labelNames_.empty())
        children_[{}] = std::make_unique<Child>(bounds_);
}

// Defined here because destroying the children needs the complete Child type, which the header
// only declares.
MetricRegistry::Family::~Family() = default;

// The returned reference stays valid after the lock is released: children are never removed while
// the family lives, and each sits behind its own pointer. Callers on a busy path can therefore
// keep the cell and skip this lock.
MetricRegistry::Family::Child& MetricRegistry::Family::child(const std::vector<std::string>& values)
{
    if (values.size() != labelNames_.size())
        throw std::logic_error(name_ + " takes " + std::to_string(labelNames_.size()) + " label values");
    std::lock_guard lock(mutex_);
    // A new key gets a null pointer here, which is filled in under the same lock, so two threads
    // asking for the same labels share one child.
    std::unique_ptr<Child>& child = children_[values];
    if (!child)
        child = std::make_unique<Child>(bounds_);
    return *child;
}

MetricCounter& MetricRegistry::Family::counter(const std::vector<std::string>& values)
{
    return child(values).counter;
}

MetricHistogram& MetricRegistry::Family::histogram(const std::vector<std::string>& values)
{
    return child(values).histogram;
}

namespace {

// Labels kind=busy and le=0.5 become {kind="busy",le="0.5"}; without labels not even the braces
// are written. Only values are escaped, so label names must already be valid.
void appendLabels(std::string& out, const MetricLabels& labels)
{
    if (labels.empty())
        return;
    out += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0)
            out += ',';
        out += labels[i].first;
        out += "=\"";
        out += escapeLabelValue(labels[i].second);
        out += '"';
    }
    out += '}';
}

void appendHeader(std::string& out, const std::string& name, const std::string& help, const char* type)
{
    out += "# HELP " + name + " " + escapeHelp(help) + "\n# TYPE " + name + " " + type + "\n";
}

void appendSample(std::string& out, const std::string& name, const MetricLabels& labels, const std::string& value)
{
    out += name;
    appendLabels(out, labels);
    out += ' ';
    out += value;
    out += '\n';
}

// "0.0001" rather than "1e-04": the bound as people write it, since "le" is compared as text.
std::string formatBound(double bound)
{
    char text[64];
    // to_chars writes no terminating zero, so the string is built from the returned end. A bound
    // too long for the buffer in fixed notation, such as 1e70 with its 71 digits, falls back to
    // the general format.
    const auto [end, error] = std::to_chars(text, text + sizeof text, bound, std::chars_format::fixed);
    return error == std::errc() ? std::string(text, end) : formatMetricValue(bound);
}

} // namespace

// Copies labels and child pointers under the lock and formats after releasing it, so a thread
// looking up a child doesn't wait for the formatting. The pointers hold because children are never
// removed.
void MetricRegistry::Family::render(std::string& out) const
{
    appendHeader(out, name_, help_, histogram_ ? "histogram" : "counter");
    std::vector<std::pair<MetricLabels, const Child*>> children;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [values, child] : children_) {
            MetricLabels labels;
            for (std::size_t i = 0; i < values.size(); ++i)
                labels.emplace_back(labelNames_[i], values[i]);
            children.emplace_back(std::move(labels), child.get());
        }
    }
    for (const auto& [labels, child] : children) {
        if (!histogram_) {
            appendSample(out, name_, labels, std::to_string(child->counter.value()));
            continue;
        }
        const MetricHistogram::Reading reading = child->histogram.read();
        for (std::size_t i = 0; i < reading.cumulative.size(); ++i) {
            MetricLabels withBound = labels;
            withBound.emplace_back("le", i < bounds_.size() ? formatBound(bounds_[i]) : "+Inf");
            appendSample(out, name_ + "_bucket", withBound, std::to_string(reading.cumulative[i]));
        }
        appendSample(out, name_ + "_sum", labels, formatMetricValue(reading.sum));
        // Taken from the last running total rather than a counter of its own, so it equals the
        // +Inf bucket of the same reading.
        appendSample(out, name_ + "_count", labels, std::to_string(reading.cumulative.back()));
    }
}

MetricRegistry& MetricRegistry::global()
{
    // Never destroyed: threads may record into it until the process ends.
    static MetricRegistry* const registry = new MetricRegistry;
    return *registry;
}

MetricRegistry::Family& MetricRegistry::counters(std::string name, std::string help, std::vector<std::string> labelNames)
{
    std::lock_guard lock(mutex_);
    // Plain new, since the constructor is private and make_unique is no friend. The list holds
    // pointers, so the returned reference survives its growth.
    families_.push_back(
        std::unique_ptr<Family>(new Family(std::move(name), std::move(help), std::move(labelNames), false, {})));
    return *families_.back();
}

MetricRegistry::Family& MetricRegistry::histograms(std::string name, std::string help, std::vector<double> bounds,
                                                   std::vector<std::string> labelNames)
{
    std::lock_guard lock(mutex_);
    // The Family constructor throws on unsorted bounds before push_back runs, which leaves the
    // list as it was.
    families_.push_back(std::unique_ptr<Family>(
        new Family(std::move(name), std::move(help), std::move(labelNames), true, std::move(bounds))));
    return *families_.back();
}

// The handle holds a null pointer, so testing it says nothing; its deleter still runs when the
// last copy goes. The deleter uses this registry, which must outlive the handle. A collector must
// not add or drop collectors itself, because exposition() holds the same mutex while running it.
std::shared_ptr<void> MetricRegistry::addCollector(Collector collector)
{
    std::lock_guard lock(collectorsMutex_);
    const std::uint64_t id = nextCollector_++;
    collectors_.emplace(id, std::move(collector));
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard guard(collectorsMutex_);
        collectors_.erase(id);
    });
}

std::string MetricRegistry::exposition() const
{
    std::string out;
    {
        // Released before the collectors run, so one of them may register a family; it shows up at
        // the next scrape.
        std::lock_guard lock(mutex_);
        for (const std::unique_ptr<Family>& family : families_)
            family->render(out);
    }
    // Held while the collectors run, so that none is dropped (with what it reads) meanwhile.
    std::lock_guard lock(collectorsMutex_);
    for (const auto& [id, collect] : collectors_) {
        std::vector<GaugeReading> gauges;
        try {
            // The result is complete before anything is written, so a collector that throws leaves
            // no partial output.
            gauges = collect();
        } catch (const std::exception&) {
            // The database is away, say: what this collector reads is missing from this scrape.
            continue;
        }
        for (const GaugeReading& gauge : gauges) {
            appendHeader(out, gauge.name, gauge.help, "gauge");
            for (const auto& [labels, value] : gauge.samples)
                appendSample(out, gauge.name, labels, formatMetricValue(value));
        }
    }
    return out;
}

namespace {

// Backslashes and line feeds, and in label values double quotes, escaped as the format reads them.
std::string escapeText(std::string_view text, bool quotes)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Each input character is looked at once, so a backslash added here is never escaped
        // again.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

} // namespace

std::string escapeLabelValue(std::string_view value)
{
    return escapeText(value, true);
}

std::string escapeHelp(std::string_view text)
{
    // Help text stands unquoted on its line, so double quotes stay as they are.
    return escapeText(text, false);
}

std::string formatMetricValue(double value)
{
    // NaN and the infinities are handled first because to_chars would spell them nan and inf.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[64];
    // Gives the shortest text that reads back as the same double, 0.1 for 0.1, which fits the
    // buffer with room to spare.
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "NaN";
}

namespace {

// Waits for the store, from a tenth of a millisecond (an idle pooled connection) to seconds.
const std::vector<double> kStoreBounds{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 30};

// Members initialise in declaration order, so the families must stay above the cells taken from
// them.
struct StoreMetrics {
    MetricRegistry::Family& connectionWaits = MetricRegistry::global().histograms(
        "orvane_store_connection_wait_seconds", "Time to lease a database connection from the pool.", kStoreBounds);
    MetricRegistry::Family& opened = MetricRegistry::global().counters(
        "orvane_store_connections_opened_total", "Database connections opened because the pool had none idle.");
    MetricRegistry::Family& lockWaits = MetricRegistry::global().histograms(
        "orvane_store_write_lock_wait_seconds", "Time a write transaction waited to begin (the write lock).",
        kStoreBounds);
    MetricRegistry::Family& commits = MetricRegistry::global().histograms(
        "orvane_store_commit_seconds", "Time to commit a write transaction.", kStoreBounds);
    MetricRegistry::Family& errors = MetricRegistry::global().counters(
        "orvane_store_errors_total",
        "Failures of the store (database or stored files) that requests met, by kind: busy (unreachable or "
        "locked), full, read_only, not_writable (the files folder refuses files), corrupt, constraint, other.",
        {"kind"});
    MetricHistogram& connectionWait = connectionWaits.histogram();
    MetricCounter& openedCount = opened.counter();
    MetricHistogram& lockWait = lockWaits.histogram();
    MetricHistogram& commit = commits.histogram();
};

StoreMetrics& storeMetrics()
{
    // Built once, by whichever call comes first, and never freed, so threads still recording at
    // exit find it intact.
    static StoreMetrics* const metrics = [] {
        auto* made = new StoreMetrics;
        // Every kind is listed from the start at 0, so that a rate over it is there before the first.
        for (const char* kind : {"busy", "full", "read_only", "not_writable", "corrupt", "constraint", "other"})
            made->errors.counter({kind});
        return made;
    }();
    return *metrics;
}

// Listed from the start, not from the first lease.
[[maybe_unused]] StoreMetrics& registeredAtStart = storeMetrics();

} // namespace

void recordConnectionWait(std::chrono::steady_clock::duration time, bool opened)
{
    StoreMetrics& metrics = storeMetrics();
    metrics.connectionWait.observe(time);
    if (opened)
        metrics.openedCount.add();
}

void recordWriteLockWait(std::chrono::steady_clock::duration time)
{
    storeMetrics().lockWait.observe(time);
}

void recordCommit(std::chrono::steady_clock::duration time)
{
    storeMetrics().commit.observe(time);
}

void recordStoreError(std::string_view kind)
{
    // Takes the family's lock at each call. A kind not listed at the start adds a new series that
    // stays for good, so kinds should remain a small fixed set.
    storeMetrics().errors.counter({std::string(kind)}).add();
}

} // namespace orvane::server
