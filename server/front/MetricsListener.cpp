#include "front/MetricsListener.h"

#include "contract/Services.h"
#include "contract/assets/Derivations.h"
#include "contract/interop/InteropSweeper.h"
#include "front/HttpServer.h"
#include "store/Store.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/statvfs.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace orvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Seconds, from a millisecond (a cached read) to the longest a request may take: the five minutes
// the shipped proxies wait for an answer (nginx's proxy_read_timeout, haproxy's timeout server).
// A sign-in queued for minutes behind others reads as minutes, not as the last bound below it.
const std::vector<double> kRequestBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                         2.5,   5,      10,    30,   60,    120,  300};

struct RequestFamilies {
    MetricRegistry::Family& count = MetricRegistry::global().counters(
        "orvane_http_requests_total", "Requests answered, by method, route template and status.",
        {"method", "route", "status"});
    MetricRegistry::Family& time = MetricRegistry::global().histograms(
        "orvane_http_request_duration_seconds",
        "Time from a request's header to the end of its answer, by method and route template.", kRequestBounds,
        {"method", "route"});
};

RequestFamilies& requestFamilies()
{
    static RequestFamilies* const families = new RequestFamilies;
    return *families;
}

[[maybe_unused]] RequestFamilies& registeredAtStart = requestFamilies();

// A method a client made up would be a label value of its own.
std::string_view knownMethod(std::string_view method)
{
    static constexpr std::array<std::string_view, 7> kKnown{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const std::string_view known : kKnown)
        if (method == known)
            return known;
    return "other";
}

} // namespace

namespace {
std::atomic<std::uint64_t> recordedRequests{0};
} // namespace

std::uint64_t requestsRecorded()
{
    return recordedRequests.load(std::memory_order_relaxed);
}

void recordRequest(std::string_view method, std::string_view route, int status,
                   std::chrono::steady_clock::duration time)
{
    recordedRequests.fetch_add(1, std::memory_order_relaxed);
    struct Cells {
        MetricCounter* count;
        MetricHistogram* time;
    };
    // Each thread finds its cells without a lock once it has met a route and status; the cells
    // live as long as the process.
    thread_local std::unordered_map<std::string, Cells> cache;
    thread_local std::string key;
    method = knownMethod(method);
    const std::string statusText = std::to_string(status);
    key.assign(method);
    key += ' ';
    key += route;
    key += ' ';
    key += statusText;
    auto found = cache.find(key);
    if (found == cache.end()) {
        RequestFamilies& families = requestFamilies();
        const std::string methodText(method);
        const std::string routeText(route);
        found = cache
                    .emplace(key, Cells{&families.count.counter({methodText, routeText, statusText}),
                                        &families.time.histogram({methodText, routeText})})
                    .first;
    }
    found->second.count->add();
    found->second.time->observe(time);
}

namespace {

// The derived-file queue, which lives in the database, as the metrics read it: on a thread of its
// own when a scrape asks, the scrape waiting a short while for it. A database that does not answer
// in that while (stopped where it stands, or busy) leaves the scrape with the last reading and its
// age, rather than holding it until the statement's deadline, past the scraper's patience.
class QueueReading {
public:
    struct Reading {
        DerivationQueue queue;
        std::chrono::steady_clock::time_point at;
    };

    explicit QueueReading(Services& services) : services_(services), thread_([this] { run(); }) {}

    ~QueueReading()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    QueueReading(const QueueReading&) = delete;
    QueueReading& operator=(const QueueReading&) = delete;

    // A reading taken now when the database answers within `patience`, else the last one (none
    // before the first).
    std::optional<Reading> read(std::chrono::milliseconds patience)
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t asked = ++asked_;
        changed_.notify_all();
        changed_.wait_for(lock, patience, [&] { return finished_ >= asked; });
        return last_;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || asked_ > finished_; });
            if (stopping_)
                return;
            const std::uint64_t answering = asked_;
            lock.unlock();
            std::optional<Reading> reading;
            try {
                Store::Lease lease = services_.store.connection();
                reading = Reading{derivationQueue(*lease), std::chrono::steady_clock::now()};
            } catch (const std::exception&) {
                // Kept as it was: the figure shows its age.
            }
            lock.lock();
            if (reading)
                last_ = reading;
            finished_ = answering;
            changed_.notify_all();
        }
    }

    Services& services_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t asked_ = 1;    // scrapes that asked for a reading, and the start's own
    std::uint64_t finished_ = 0; // the scrapes the last finished look answers
    bool stopping_ = false;
    std::optional<Reading> last_;
    std::thread thread_;
};

// How long a scrape waits for the database: a look at an index takes a millisecond.
constexpr std::chrono::milliseconds kQueuePatience{250};

} // namespace

std::shared_ptr<void> watchService(Services& services, const HttpServer& server)
{
    auto queue = std::make_shared<QueueReading>(services);
    std::shared_ptr<void> collector = MetricRegistry::global().addCollector([&services, &server, queue] {
        std::vector<GaugeReading> gauges;
        gauges.push_back({"orvane_http_open_connections", "Open connections of the public listener.",
                          {{{}, static_cast<double>(server.openConnections())}}});
        std::set<std::string> programs;
        const std::vector<std::shared_ptr<ChannelHold>> channels = heldChannels(services);
        for (const std::shared_ptr<ChannelHold>& channel : channels)
            programs.insert(channel->endpointId);
        gauges.push_back({"orvane_event_channels_open", "Event channels open in this process.",
                          {{{}, static_cast<double>(channels.size())}}});
        gauges.push_back({"orvane_connected_programs", "Programs with an event channel open in this process.",
                          {{{}, static_cast<double>(programs.size())}}});
        struct statvfs disk {};
        if (::statvfs(services.store.files().root().c_str(), &disk) == 0) {
            const double unit = static_cast<double>(disk.f_frsize);
            gauges.push_back({"orvane_files_disk_available_bytes",
                              "Space the service may still use on the disk of the stored files.",
                              {{{}, static_cast<double>(disk.f_bavail) * unit}}});
            gauges.push_back({"orvane_files_disk_size_bytes", "Size of the disk of the stored files.",
                              {{{}, static_cast<double>(disk.f_blocks) * unit}}});
        }
        // Without a reading yet (the database has not answered since the start) the queue is left out.
        if (const std::optional<QueueReading::Reading> reading = queue->read(kQueuePatience)) {
            gauges.push_back({"orvane_derivation_jobs",
                              "Derived-file work queued and running, in every instance on the database, as last read "
                              "(see orvane_derivation_jobs_age_seconds).",
                              {{{{"state", "queued"}}, static_cast<double>(reading->queue.queued)},
                               {{{"state", "running"}}, static_cast<double>(reading->queue.running)}}});
            gauges.push_back({"orvane_derivation_jobs_age_seconds",
                              "Seconds since orvane_derivation_jobs was read from the database: a fraction while it "
                              "answers, growing while it does not.",
                              {{{}, std::chrono::duration<double>(std::chrono::steady_clock::now() - reading->at).count()}}});
        }
        return gauges;
    });
    // The collector goes first (the members' reverse order), so that no scrape asks the reading
    // while it stops.
    struct Watch {
        std::shared_ptr<QueueReading> queue;
        std::shared_ptr<void> collector;
    };
    return std::make_shared<Watch>(Watch{std::move(queue), std::move(collector)});
}

class MetricsListener::Impl {
public:
    Impl(std::string host, std::uint16_t port, MetricRegistry& registry)
        : host_(std::move(host)), port_(port), registry_(registry), acceptor_(ioc_)
    {
    }

    ~Impl()
    {
        ioc_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    void start()
    {
        boost::system::error_code error;
        const asio::ip::address address = asio::ip::make_address(host_, error);
        if (error)
            throw std::runtime_error("not an IP address: " + host_);
        const tcp::endpoint endpoint(address, port_);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint, error);
        if (error)
            throw std::runtime_error("cannot listen for metrics on " + host_ + ":" + std::to_string(port_) + ": "
                                     + error.message());
        acceptor_.listen(asio::socket_base::max_listen_connections);
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ioc_, accept(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }

    std::string address() const
    {
        const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        return "http://" + host + ":" + std::to_string(port_) + "/metrics";
    }

private:
    // A scraper or two; more at once are turned away.
    static constexpr int kMostConnections = 16;

    asio::awaitable<void> accept()
    {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) {
                if (error == asio::error::operation_aborted)
                    co_return;
                asio::steady_timer pause(ioc_, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            if (open_ >= kMostConnections)
                continue; // the socket closes as it goes
            ++open_;
            asio::co_spawn(ioc_, serve(beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }

    asio::awaitable<void> serve(beast::tcp_stream stream)
    {
        beast::flat_buffer buffer;
        for (;;) {
            // A body is read (and ignored) so that a request with one is answered, not cut off.
            http::request_parser<http::string_body> parser;
            parser.header_limit(8 << 10);
            parser.body_limit(8 << 10);
            stream.expires_after(std::chrono::seconds(10));
            auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (readError)
                break;
            const http::request<http::string_body>& request = parser.get();
            http::response<http::string_body> response(http::status::ok, request.version());
            response.keep_alive(request.keep_alive());
            response.set(http::field::server, "orvane-server");
            const std::string_view target = request.target();
            if (target.substr(0, target.find('?')) != "/metrics") {
                response.result(http::status::not_found);
                response.set(http::field::content_type, "text/plain; charset=utf-8");
                response.body() = "not found; the metrics are at /metrics\n";
            } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
                response.result(http::status::method_not_allowed);
                response.set(http::field::allow, "GET, HEAD");
            } else {
                response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
                response.body() = registry_.exposition();
            }
            response.prepare_payload();
            // A HEAD gets the GET's head alone, its length the body's.
            http::response_serializer<http::string_body> serializer(response);
            boost::system::error_code writeError;
            if (request.method() == http::verb::head) {
                serializer.split(true);
                std::tie(writeError, std::ignore) =
                    co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
            } else {
                std::tie(writeError, std::ignore) =
                    co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
            }
            if (writeError || !response.keep_alive())
                break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        --open_;
    }

    std::string host_;
    std::uint16_t port_;
    MetricRegistry& registry_;
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
    int open_ = 0; // on the listener's thread only
};

MetricsListener::MetricsListener(std::string host, std::uint16_t port, MetricRegistry& registry)
    : impl_(std::make_unique<Impl>(std::move(host), port, registry))
{
}

MetricsListener::~MetricsListener() = default;

void MetricsListener::start()
{
    impl_->start();
}

std::string MetricsListener::address() const
{
    return impl_->address();
}

} // namespace orvane::server
