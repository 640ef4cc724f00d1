#include "front/HttpServer.h"

#include "contract/EventChannel.h"
#include "contract/Services.h"
#include "contract/interop/InteropChannel.h"
#include "front/AccessLog.h"
#include "front/ByteRanges.h"
#include "front/MetricsListener.h"
#include "front/MultipartReader.h"
#include "front/ServerTls.h"
#include "store/LoopFiber.h"
#include "store/Store.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kChannelPath = "/ws/v1/interop/";
constexpr std::size_t kBodyChunk = 64 << 10;
// A connection gets this long for its request head to begin, and a head that began this long ago
// and is not read yet counts as half-open again.
constexpr std::chrono::milliseconds kHeadComing{2000};
// What one call hands the kernel of a file reply before the loop's other connections get a turn.
constexpr std::uint64_t kSendPiece = 1 << 20;
// A body held in memory beyond this (a shared project's state) is handled on the threads for large
// requests.
constexpr std::size_t kLargeBody = 256 << 10;
constexpr auto kNoTuple = asio::as_tuple(use_awaitable);
// The descriptors kept for everything but connections (the store, files on their way, workers).
constexpr std::size_t kReservedFiles = 256;

// An IPv4 address written as IPv6 ("::ffff:a.b.c.d") is the IPv4 one.
asio::ip::address plainAddress(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// Whether `address` lies in `range`.
bool inRange(const asio::ip::address& address, const ProxyRange& range)
{
    if (address.is_v4() != range.network.is_v4())
        return false;
    const auto bytesOf = [](const asio::ip::address& a) {
        std::vector<unsigned char> bytes;
        if (a.is_v4()) {
            const auto v4 = a.to_v4().to_bytes();
            bytes.assign(v4.begin(), v4.end());
        } else {
            const auto v6 = a.to_v6().to_bytes();
            bytes.assign(v6.begin(), v6.end());
        }
        return bytes;
    };
    const std::vector<unsigned char> have = bytesOf(address);
    const std::vector<unsigned char> want = bytesOf(range.network);
    int bits = range.prefix;
    for (std::size_t i = 0; i < have.size() && bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((have[i] & mask) != (want[i] & mask))
            return false;
    }
    return true;
}

// The connections the open-files limit leaves room for.
std::size_t openFilesCeiling()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    const auto room = static_cast<std::size_t>(files.rlim_cur);
    const std::size_t reserved = std::max(kReservedFiles, room / 8);
    return room > reserved ? room - reserved : 1;
}

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a connection is doing, read by the limits from any thread.
struct Activity {
    std::atomic<bool> busy{false}; // a request runs on it
    std::atomic<bool> used{false}; // a request came on it
    std::atomic<std::int64_t> lastEnded{0}; // when its last request ended (steady milliseconds)
    std::atomic<std::int64_t> headComing{0}; // when its next request's first bytes came; 0: none yet
    const std::int64_t opened = steadyMs();
};

// Closes a connection from any thread, unless a request runs on it or its next one has come.
template <class Stream>
std::function<void()> closerOf(const std::shared_ptr<Stream>& stream, std::shared_ptr<Activity> activity)
{
    auto executor = beast::get_lowest_layer(*stream).get_executor();
    std::weak_ptr<Stream> weak = stream;
    return [executor, weak, activity] {
        asio::post(executor, [weak, activity] {
            auto alive = weak.lock();
            if (!alive || activity->busy.load())
                return;
            auto& socket = beast::get_lowest_layer(*alive).socket();
            boost::system::error_code error;
            // Its next request waits to be read, or is being read: it is a busy one.
            const std::int64_t headComing = activity->headComing.load();
            if ((socket.available(error) > 0 && !error)
                || (headComing != 0 && steadyMs() - headComing < kHeadComing.count()))
                return;
            beast::get_lowest_layer(*alive).close();
        });
    };
}

// What a connection is to the limits: its id, the peer's address or the client's the PROXY header
// named, and whether it is a trusted proxy's own connection that carries many clients' requests.
struct Link {
    std::uint64_t id = 0;
    std::string peer;
    bool shared = false;
    bool fromProxy = false; // the peer is a trusted proxy (with or without a PROXY header)
    std::shared_ptr<Activity> activity;
    std::string localOrigin; // the scheme and the socket's own address and port
};

// "http://127.0.0.1:8000", "https://[::1]:8443": where a connection came to.
std::string originOf(const tcp::endpoint& local, bool secure)
{
    const asio::ip::address address = plainAddress(local.address());
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(local.port());
}


// The sign-in a caller's connections count against.
std::string holderOf(const Caller& caller)
{
    return caller.familyId.empty() ? "user " + std::to_string(caller.userId) : "sign-in " + caller.familyId;
}

// The request as the routes see it, from its header.
Request requestOf(const http::request_header<>& header, const std::string& remote, const std::string& localOrigin)
{
    Request request;
    request.method = std::string(header.method_string());
    setRequestTarget(request, std::string(header.target()));
    for (const auto& field : header)
        request.headers.emplace_back(lowerAscii(field.name_string()), std::string(field.value()));
    request.remoteAddress = remote;
    request.localOrigin = localOrigin;
    return request;
}

// What a request asks of a reply that may be answered in byte ranges.
struct RangeAsk {
    std::string range;
    std::string ifRange;
};

template <class Body>
void setCommonHeaders(http::response<Body>& response, const Reply& reply, bool keepAlive)
{
    if (!reply.contentType.empty())
        response.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : replyHeaders(reply))
        response.set(name, value);
    response.keep_alive(keepAlive);
}

} // namespace

std::vector<std::pair<std::string, std::string>> replyHeaders(const Reply& reply)
{
    std::vector<std::pair<std::string, std::string>> headers = reply.headers;
    const auto has = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return header.first == name; });
    };
    if (reply.contentType == "application/json" && !has("Cache-Control"))
        headers.emplace_back("Cache-Control", "no-store");
    // Every answer may reach a browser (the public viewer page reads the API): nothing is sniffed
    // into another type, framed, or sent on as a referrer.
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (!has("Referrer-Policy"))
        headers.emplace_back("Referrer-Policy", "no-referrer");
    if (!has("Content-Security-Policy"))
        headers.emplace_back("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    headers.emplace_back("Server", "orvane-server");
    if (reply.byteRanges && reply.status == 200)
        headers.emplace_back("Accept-Ranges", "bytes");
    if (reply.file && !reply.file->downloadName.empty())
        headers.emplace_back("Content-Disposition", "attachment; filename*=UTF-8''" + percentEncode(reply.file->downloadName));
    return headers;
}

class HttpServer::Impl {
public:
    Impl(Services& services, ListenOptions listen, FrontLimits limits)
        : services_(services), listen_(std::move(listen)), limits_(limits), loops_(makeLoops(limits.ioThreads)),
          acceptor_(acceptLoop_),
          workers_(static_cast<std::size_t>(std::max(1, limits.workerThreads))),
          // Beside the threads that hash, two do what a sign-in does around its hash.
          hashers_(static_cast<std::size_t>(limits.hashingThreads > 0 ? limits.hashingThreads
                                                                      : services.passwordHashing.width() + 2)),
          large_(static_cast<std::size_t>(std::max(1, limits.largeThreads)))
    {
    }

    ~Impl() { stopThreads(); }

    void start()
    {
        if (listen_.tlsCertificate || listen_.tlsKey) {
            if (!listen_.tlsCertificate || !listen_.tlsKey)
                throw std::runtime_error("--tls-cert and --tls-key go together");
            tls_.emplace(asio::ssl::context::tls_server);
            configureServerTls(*tls_, *listen_.tlsCertificate, *listen_.tlsKey);
        }
        for (const std::string& proxy : listen_.trustedProxies) {
            std::string problem;
            const std::optional<ProxyRange> range = parseProxyRange(proxy, &problem);
            if (!range)
                throw std::runtime_error("--behind-proxy: " + problem);
            trusted_.push_back(*range);
        }
        if (listen_.proxyProtocol && trusted_.empty())
            throw std::runtime_error("the PROXY protocol needs the proxies' addresses (--behind-proxy)");
        ceiling_ = std::min(limits_.connections, openFilesCeiling());
        boost::system::error_code error;
        const asio::ip::address address = asio::ip::make_address(listen_.host, error);
        if (error)
            throw std::runtime_error("not an IP address: " + listen_.host);
        const tcp::endpoint endpoint(address, listen_.port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint, error);
        if (error)
            throw std::runtime_error("cannot listen on " + listen_.host + ":" + std::to_string(listen_.port) + ": "
                                     + error.message());
        acceptor_.listen(asio::socket_base::max_listen_connections);
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(acceptLoop_, accept(), asio::detached);
        for (auto& loop : loops_)
            loopConnections_.push_back(services_.store.openLoopConnections(*loop, limits_.statementDeadline,
                                                                           limits_.loopDatabaseConnections));
        readsOnFibers_ = !readsOnLoop_ && loopConnections_.front() != nullptr;
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            // A loop with no connection yet waits for one rather than return.
            ioThreads_.emplace_back([this, context = loops_[i].get(), connections = loopConnections_[i].get()] {
                services_.store.serveLoopLeases(connections);
                auto keep = asio::make_work_guard(*context);
                context->run();
                services_.store.serveLoopLeases(nullptr);
            });
        }
        acceptThread_ = std::thread([this] { acceptLoop_.run(); });
    }

    std::uint16_t port() const { return port_; }

    std::string baseAddress() const
    {
        std::string host = listen_.host;
        if (host == "0.0.0.0")
            host = "127.0.0.1";
        else if (host == "::")
            host = "[::1]";
        else if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
    }

    void drain(std::chrono::milliseconds grace)
    {
        draining_ = true;
        asio::post(acceptLoop_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        });
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, connection] : connections_)
                closers.push_back(connection.closeWhenIdle);
        }
        for (const auto& close : closers)
            close();
        std::unique_lock lock(mutex_);
        drained_.wait_for(lock, grace, [this] { return connections_.empty(); });
        lock.unlock();
        stopThreads();
    }

    std::size_t openConnections() const
    {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int count)
    {
        std::vector<std::unique_ptr<asio::io_context>> loops;
        const int threads = count > 0 ? count : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        for (int i = 0; i < threads; ++i)
            loops.push_back(std::make_unique<asio::io_context>(1));
        return loops;
    }

    struct Connection {
        // Counted among the connections of this address that no signed-in caller used ("": not).
        std::string address;
        std::string holder; // the sign-in it is counted against, once a signed-in caller used it
        std::shared_ptr<Activity> activity;
        std::function<void()> closeWhenIdle; // from any thread: closes it unless a request runs
    };

    void stopThreads()
    {
        // No connection is taken in for loops that no longer run.
        acceptLoop_.stop();
        if (acceptThread_.joinable())
            acceptThread_.join();
        for (auto& loop : loops_)
            loop->stop();
        for (std::thread& thread : ioThreads_) {
            if (thread.joinable())
                thread.join();
        }
        ioThreads_.clear();
        loopConnections_.clear();
        workers_.join();
        hashers_.join();
        large_.join();
    }

    // Registers a connection unless the server is full, counted among those of `address` unless
    // that is empty; its id or 0.
    std::uint64_t admit(const std::string& address, std::function<void()> close, std::shared_ptr<Activity> activity)
    {
        std::lock_guard lock(mutex_);
        if (draining_)
            return 0;
        if (connections_.size() >= ceiling_) {
            // Full: half-open connections get no moment then, so that the address holding the
            // most of them makes room soon.
            const auto largest = std::max_element(unauthenticated_.begin(), unauthenticated_.end(),
                                                  [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
            if (largest != unauthenticated_.end())
                trimAddress(std::string(largest->first), 0, true);
            return 0;
        }
        const std::uint64_t id = nextId_++;
        Connection& connection = connections_[id];
        connection.activity = std::move(activity);
        connection.closeWhenIdle = std::move(close);
        if (!address.empty() && !joinAddress(id, connection, address)) {
            connections_.erase(id);
            return 0;
        }
        return id;
    }

    // Counts a connection among those of `address` that no signed-in caller used. Of those, only
    // the idle ones (no request lately) and the half-open ones (none yet) are bounded: room is made
    // by closing the oldest of them, idle ones first. Connections that carry requests are never
    // cut, however many one address (a school behind one router) holds. Under the lock; true.
    bool joinAddress(std::uint64_t id, Connection& connection, const std::string& address)
    {
        trimAddress(address, 1);
        unauthenticated_[address].push_back(id);
        connection.address = address;
        return true;
    }

    // Closes the oldest idle and half-open connections of `address` while they and `joining` more
    // pass the bound. A half-open one is given a moment first (a class opening one link at once
    // sends its requests just after connecting); when only such young ones are over the bound,
    // the address is looked at again once they are no longer young. With `full` (the server has no
    // room left) young ones get no moment. Under the lock.
    void trimAddress(const std::string& address, std::size_t joining, bool full = false)
    {
        const auto found = unauthenticated_.find(address);
        if (found == unauthenticated_.end() || found->second.size() + joining <= limits_.connectionsPerAddress)
            return;
        std::deque<std::uint64_t>& queue = found->second;
        const std::int64_t now = steadyMs();
        std::vector<std::uint64_t> idle;
        std::vector<std::uint64_t> halfOpen;
        std::size_t young = 0;
        for (const std::uint64_t other : queue) {
            const Activity& activity = *connections_.at(other).activity;
            const std::int64_t headComing = activity.headComing.load();
            if (activity.busy.load() || (headComing != 0 && now - headComing < kHeadComing.count()))
                continue;
            if (!activity.used.load()) {
                if (!full && now - activity.opened < kHeadComing.count())
                    ++young;
                else
                    halfOpen.push_back(other);
            } else if (now - activity.lastEnded.load() >= limits_.idleAfter.count()) {
                idle.push_back(other);
            }
        }
        idle.insert(idle.end(), halfOpen.begin(), halfOpen.end());
        std::size_t counted = idle.size() + young + joining;
        for (std::size_t i = 0; i < idle.size() && counted > limits_.connectionsPerAddress; ++i, --counted) {
            Connection& oldest = connections_.at(idle[i]);
            oldest.address.clear(); // on its way out: no longer counted
            oldest.closeWhenIdle();
            std::erase(queue, idle[i]);
        }
        if (counted > limits_.connectionsPerAddress && trimsDue_.insert(address).second) {
            auto later = std::make_shared<asio::steady_timer>(*loops_.front(), kHeadComing);
            later->async_wait([this, later, address](const boost::system::error_code& error) {
                if (error)
                    return;
                std::lock_guard lock(mutex_);
                trimsDue_.erase(address);
                trimAddress(address, 0);
            });
        }
    }

    void leaveAddress(std::uint64_t id, Connection& connection)
    {
        if (connection.address.empty())
            return;
        const auto found = unauthenticated_.find(connection.address);
        if (found != unauthenticated_.end()) {
            std::erase(found->second, id);
            if (found->second.empty())
                unauthenticated_.erase(found);
        }
        connection.address.clear();
    }

    void leaveHolder(Connection& connection)
    {
        if (connection.holder.empty())
            return;
        const auto count = perSignIn_.find(connection.holder);
        if (count != perSignIn_.end() && --count->second == 0)
            perSignIn_.erase(count);
        connection.holder.clear();
    }

    // A connection the PROXY header named its client for: counted among that address's.
    bool moveToAddress(std::uint64_t id, const std::string& address)
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(id);
        if (found == connections_.end())
            return false;
        leaveAddress(id, found->second);
        return joinAddress(id, found->second, address);
    }

    // Counts a connection against the sign-in that used it; false when that sign-in holds its
    // share already (the connection then ends after this request).
    bool holdFor(std::uint64_t id, const std::string& holder)
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(id);
        if (found == connections_.end())
            return false;
        Connection& connection = found->second;
        if (connection.holder == holder)
            return true;
        const auto count = perSignIn_.find(holder);
        if (count != perSignIn_.end() && count->second >= limits_.connectionsPerSignIn)
            return false;
        leaveHolder(connection);
        leaveAddress(id, connection);
        ++perSignIn_[holder];
        connection.holder = holder;
        return true;
    }

    void release(std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(id);
        if (found == connections_.end())
            return;
        leaveAddress(id, found->second);
        leaveHolder(found->second);
        connections_.erase(found);
        if (connections_.empty())
            drained_.notify_all();
    }

    bool trustedProxy(const std::string& address) const
    {
        boost::system::error_code error;
        const asio::ip::address parsed = asio::ip::make_address(address, error);
        if (error)
            return false;
        const asio::ip::address plain = plainAddress(parsed);
        return std::any_of(trusted_.begin(), trusted_.end(), [&](const ProxyRange& range) { return inRange(plain, range); });
    }

    // The client's address: the peer's, or on a trusted proxy's connection the last hop that is
    // not itself a trusted proxy, from every X-Forwarded-For line read as one list (a client may
    // send a line of its own before the proxy adds one).
    std::string clientAddress(const Link& link, const http::request_header<>& header) const
    {
        if (!link.shared)
            return link.peer;
        std::string forwarded;
        for (const auto& field : header) {
            if (beast::iequals(field.name_string(), "X-Forwarded-For"))
                forwarded.append(forwarded.empty() ? "" : ",").append(field.value());
        }
        std::string_view rest = forwarded;
        std::string client = link.peer;
        while (!rest.empty()) {
            const std::size_t comma = rest.rfind(',');
            const std::string_view hop = trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
            if (hop.empty())
                continue;
            boost::system::error_code error;
            const asio::ip::address address = asio::ip::make_address(hop, error);
            if (error)
                return std::string(hop);
            client = plainAddress(address).to_string();
            if (!trustedProxy(client))
                return client;
        }
        return client;
    }

    // The client a PROXY protocol v2 header names: the proxy itself for its own connections
    // (health checks) and for addresses that are not IP ones; nothing when it is no such header.
    awaitable<std::optional<std::string>> readProxyHeader(beast::tcp_stream& stream, const std::string& peer)
    {
        static constexpr std::array<unsigned char, 12> signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
        std::array<unsigned char, 16> head{};
        stream.expires_after(limits_.headerTimeout);
        auto [headError, headBytes] = co_await asio::async_read(stream, asio::buffer(head), kNoTuple);
        if (headError || !std::equal(signature.begin(), signature.end(), head.begin()) || (head[12] >> 4) != 2)
            co_return std::nullopt;
        std::vector<unsigned char> rest(static_cast<std::size_t>(head[14]) << 8 | head[15]);
        if (!rest.empty()) {
            auto [restError, restBytes] = co_await asio::async_read(stream, asio::buffer(rest), kNoTuple);
            if (restError)
                co_return std::nullopt;
        }
        const int command = head[12] & 0x0F;
        const int family = head[13] >> 4;
        if (command == 0)
            co_return peer;
        if (command != 1)
            co_return std::nullopt;
        if (family == 1 && rest.size() >= 12) {
            asio::ip::address_v4::bytes_type bytes{};
            std::copy_n(rest.begin(), bytes.size(), bytes.begin());
            co_return asio::ip::address_v4(bytes).to_string();
        }
        if (family == 2 && rest.size() >= 36) {
            asio::ip::address_v6::bytes_type bytes{};
            std::copy_n(rest.begin(), bytes.size(), bytes.begin());
            co_return plainAddress(asio::ip::address_v6(bytes)).to_string();
        }
        co_return peer;
    }

    awaitable<void> accept()
    {
        for (;;) {
            // Each connection lives on one loop, all its requests with it, in turn.
            asio::io_context& loop = *loops_[nextLoop_++ % loops_.size()];
            auto [error, socket] = co_await acceptor_.async_accept(loop.get_executor(), kNoTuple);
            if (error) {
                if (error == asio::error::operation_aborted || !acceptor_.is_open())
                    co_return;
                // Out of descriptors and the like: wait a little rather than spin.
                asio::steady_timer pause(acceptLoop_, std::chrono::milliseconds(50));
                co_await pause.async_wait(kNoTuple);
                continue;
            }
            boost::system::error_code ignored;
            const std::string peer = plainAddress(socket.remote_endpoint(ignored).address()).to_string();
            const bool fromProxy = trustedProxy(peer);
            if (listen_.proxyProtocol && !fromProxy) {
                socket.close(ignored);
                continue;
            }
            const std::string local = originOf(socket.local_endpoint(ignored), tls_.has_value());
            if (tls_)
                startConnection(std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *tls_), peer,
                                fromProxy, local);
            else
                startConnection(std::make_shared<beast::tcp_stream>(std::move(socket)), peer, fromProxy, local);
        }
    }

    // Counts a new connection and serves it. A trusted proxy's own connections are not counted by
    // address: the client's is known only from the request head, or the PROXY header.
    template <class Stream>
    void startConnection(std::shared_ptr<Stream> stream, const std::string& peer, bool fromProxy,
                         const std::string& localOrigin)
    {
        Link link{0, peer, fromProxy && !listen_.proxyProtocol, fromProxy, std::make_shared<Activity>(), localOrigin};
        link.id = admit(fromProxy ? std::string() : peer, closerOf(stream, link.activity), link.activity);
        if (link.id == 0) {
            beast::get_lowest_layer(*stream).close();
            return;
        }
        auto executor = beast::get_lowest_layer(*stream).get_executor();
        asio::co_spawn(executor, open(std::move(stream), std::move(link)), asio::detached);
    }

    template <class Stream>
    awaitable<void> open(std::shared_ptr<Stream> stream, Link link)
    {
        if (listen_.proxyProtocol) {
            const std::optional<std::string> client = co_await readProxyHeader(beast::get_lowest_layer(*stream), link.peer);
            if (!client || !moveToAddress(link.id, *client)) {
                beast::get_lowest_layer(*stream).close();
                release(link.id);
                co_return;
            }
            link.peer = *client;
        }
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            beast::get_lowest_layer(*stream).expires_after(limits_.headerTimeout);
            auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::server, kNoTuple);
            if (error) {
                beast::get_lowest_layer(*stream).close();
                release(link.id);
                co_return;
            }
        }
        co_await serve(std::move(stream), std::move(link));
    }

    template <class Stream>
    awaitable<void> serve(std::shared_ptr<Stream> stream, Link link)
    {
        beast::flat_buffer buffer;
        // A trusted proxy's kept-alive connection waits longer than the proxy keeps it idle, so the
        // proxy always closes it first: one the server closed could meet a request the proxy sent
        // at that moment, which the proxy cannot send again when it is not idempotent (a 502).
        const auto idleTimeout = link.fromProxy ? limits_.proxyIdleTimeout : limits_.idleTimeout;
        bool first = true;
        try {
            for (;;) {
                auto header = std::make_unique<http::request_parser<http::empty_body>>();
                header->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
                header->body_limit(std::numeric_limits<std::uint64_t>::max());
                auto deadline = std::chrono::steady_clock::now()
                    + (first ? std::chrono::duration_cast<std::chrono::milliseconds>(limits_.headerTimeout) : idleTimeout);
                first = false;
                if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                    // The next request's first bytes are waited for in the socket, where the limits
                    // see them, before the parser takes them: a connection whose request has begun
                    // is never closed as an idle one.
                    if (buffer.size() == 0) {
                        if (!co_await firstBytes(stream->socket(), deadline))
                            break;
                        // From its first byte the head has the time any head has.
                        deadline = std::chrono::steady_clock::now() + limits_.headerTimeout;
                    }
                }
                link.activity->headComing.store(steadyMs());
                beast::get_lowest_layer(*stream).expires_at(deadline);
                auto [readError, ignoredBytes] = co_await http::async_read_header(*stream, buffer, *header, kNoTuple);
                if (readError) {
                    if (readError == http::error::header_limit)
                        co_await answerAndClose(*stream, 431, "请求头过大。", "header_too_large");
                    else if (readError != http::error::end_of_stream && readError != beast::error::timeout
                             && readError != asio::error::operation_aborted && readError != asio::error::eof
                             && readError != asio::error::connection_reset && readError != asio::error::bad_descriptor)
                        co_await answerAndClose(*stream, 400, "请求格式不正确。", "bad_request");
                    break;
                }
                link.activity->busy.store(true);
                link.activity->used.store(true);
                const bool keep = co_await handle(*stream, buffer, std::move(header), link);
                link.activity->lastEnded.store(steadyMs());
                link.activity->headComing.store(0);
                link.activity->busy.store(false);
                if (!keep || draining_)
                    break;
            }
        } catch (const std::exception&) {
            // The connection ends; nothing else depends on it.
        }
        shutdown(*stream);
        release(link.id);
    }

    // Whether bytes came before the deadline.
    // The timer cancels the wait (all on the connection's loop); no parallel group: this runs
    // before every request.
    static awaitable<bool> firstBytes(tcp::socket& socket, std::chrono::steady_clock::time_point deadline)
    {
        enum class Wait { Waiting, Came, TimedOut };
        const auto state = std::make_shared<Wait>(Wait::Waiting);
        asio::steady_timer timer(socket.get_executor(), deadline);
        timer.async_wait([state, &socket](const boost::system::error_code& error) {
            // A timer that went off as the bytes came, or was cancelled, leaves the socket alone.
            if (error || *state != Wait::Waiting)
                return;
            *state = Wait::TimedOut;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        });
        const auto [error] = co_await socket.async_wait(tcp::socket::wait_read, kNoTuple);
        if (*state == Wait::Waiting)
            *state = Wait::Came;
        timer.cancel();
        co_return !error && *state == Wait::Came;
    }

    template <class Stream>
    void shutdown(Stream& stream)
    {
        boost::system::error_code ignored;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream.close();
        } else {
            beast::get_lowest_layer(stream).close();
        }
    }

    template <class Stream>
    awaitable<void> answerAndClose(Stream& stream, int status, std::string_view detail, std::string_view code)
    {
        Reply reply = Reply::error(status, detail, code);
        co_await replyAndClose(stream, reply, 11);
    }

    template <class Stream>
    awaitable<void> replyAndClose(Stream& stream, Reply& reply, unsigned version)
    {
        co_await write(stream, reply, version, false);
        // Closing with the client's bytes unread resets the connection, which may throw away the
        // answer before the client reads it: stop sending, then read what it still sends for a
        // moment.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream.expires_after(std::chrono::seconds(2));
            std::array<char, 16384> sink;
            for (std::size_t drained = 0; drained < (1u << 20);) {
                auto [error, bytes] = co_await stream.async_read_some(asio::buffer(sink), kNoTuple);
                if (error)
                    break;
                drained += bytes;
            }
        }
    }

    // One request after its header: the body, the route, the reply. Whether the connection
    // stays open for the next one.
    template <class Stream>
    awaitable<bool> handle(Stream& stream, beast::flat_buffer& buffer,
                           std::unique_ptr<http::request_parser<http::empty_body>> header, const Link& link)
    {
        const auto started = std::chrono::steady_clock::now();
        const http::request_header<>& head = header->get();
        Request request = requestOf(head, clientAddress(link, head), link.localOrigin);
        request.arrived = started;
        const unsigned version = head.version();
        bool keepAlive = header->keep_alive();

        if (websocket::is_upgrade(header->get())) {
            // Upgrades count among the requests: "GET" on the channel's path, 101 when the channel
            // opened (its time: until it opened), else the status or close code it was refused with.
            if (request.path != kChannelPath || draining_) {
                co_await answerAndClose(stream, 404, "未找到。", "not_found");
                recordRequest(request.method, request.path == kChannelPath ? kChannelPath : "-", 404,
                              std::chrono::steady_clock::now() - started);
                co_return false;
            }
            co_await channel(stream, header->release(), std::move(request), link, started);
            co_return false;
        }

        std::vector<std::string> params;
        // A HEAD is its GET answered without the body: same status, same headers, same length.
        const bool headOnly = request.method == "HEAD";
        const Route* route = services_.router.match(headOnly ? "GET" : request.method, request.path, &params);
        request.params = std::move(params);
        const bool hasBody = header->content_length().value_or(0) > 0 || header->chunked();
        Reply reply;
        std::string routeName = "-";
        if (!route) {
            const std::vector<std::string> allowed = services_.router.methodsOf(request.path);
            if (allowed.empty()) {
                reply = Reply::error(404, "未找到。", "not_found");
            } else {
                reply = Reply::error(405, "方法不被允许。", "method_not_allowed");
                std::string allow;
                for (const std::string& method : allowed)
                    allow.append(allow.empty() ? "" : ", ").append(method);
                reply.headers.emplace_back("Allow", allow);
            }
            keepAlive = keepAlive && !hasBody;
        } else {
            routeName = route->pattern;
            std::optional<Reply> refusal;
            if (route->checkDeclaredBody && header->content_length()) {
                // Refused on what the header declares: the body is never read.
                const std::uint64_t declared = *header->content_length();
                refusal = co_await onPool<std::optional<Reply>>(workers_, [this, route, &request, declared] {
                    return checkDeclaredBody(services_, *route, request, declared);
                });
                if (refusal) {
                    co_await replyAndClose(stream, *refusal, version);
                    logRequest(AccessLogLine{request.method, routeName, refusal->status, 0,
                                             std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::steady_clock::now() - started),
                                             request.caller.userId, refusal->logNote});
                    co_return false;
                }
            }
            if (route->body == BodyKind::Multipart)
                refusal = co_await readMultipart(stream, buffer, std::move(header), *route, request);
            else
                refusal = co_await readSmall(stream, buffer, std::move(header), *route, request);
            if (refusal) {
                reply = std::move(*refusal);
                keepAlive = false;
            } else {
                const bool large = route->largeReply || request.body.size() > kLargeBody;
                if (readsOnLoop_ && route->readsOnly && !route->hashesPassword && !large) {
                    // A short read answers on the loop that received it: no thread hop.
                    reply = dispatch(services_, *route, request);
                } else if (readsOnFibers_ && route->readsOnly && !route->hashesPassword && !large) {
                    // The same on a database across the network, stepping aside while it waits.
                    reply = co_await onFiber([this, route, &request] { return dispatch(services_, *route, request); });
                } else if (route->hashesPassword) {
                    // Refused at once when the line of hashes could not answer it in time; else it
                    // waits its turn, first asked first answered.
                    if (std::optional<Reply> refused = services_.passwordHashing.refusalOnArrival(hashesQueued_)) {
                        reply = std::move(*refused);
                    } else {
                        ++hashesQueued_;
                        reply = co_await onPool<Reply>(hashers_, [this, route, &request] {
                            --hashesQueued_;
                            return dispatch(services_, *route, request);
                        });
                    }
                } else {
                    reply = co_await onPool<Reply>(large ? large_ : workers_, [this, route, &request] {
                        // The files of a form are synced here, off the loop.
                        if (std::optional<Reply> failed = finishFiles(request))
                            return std::move(*failed);
                        return dispatch(services_, *route, request);
                    });
                }
                // A trusted proxy's connection carries many callers' requests; it counts against none.
                if (!link.shared && request.caller.signedIn() && !holdFor(link.id, holderOf(request.caller)))
                    keepAlive = false;
            }
        }
        std::optional<RangeAsk> ranges;
        if (reply.byteRanges && reply.status == 200 && request.method == "GET")
            ranges = RangeAsk{request.header("range").value_or(""), request.header("if-range").value_or("")};
        const std::uint64_t bytes = co_await write(stream, reply, version, keepAlive && !draining_, ranges, headOnly);
        logRequest(AccessLogLine{request.method, routeName, reply.status, bytes,
                                 std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now()
                                                                                       - started),
                                 request.caller.userId, reply.logNote});
        recordRequest(request.method, routeName, reply.status, std::chrono::steady_clock::now() - started);
        co_return keepAlive;
    }

    // Runs `work` on `pool` and resumes on the loop that asked. The answer goes to the loop at
    // once: a coroutine spawned on the pool would pass its end through the pool's queue first,
    // behind every request the pool has yet to start (a burst of sign-ins was answered all
    // together, after the last one).
    template <class Result, class Work>
    static awaitable<Result> onPool(asio::thread_pool& pool, Work work)
    {
        co_return co_await asio::async_initiate<decltype(use_awaitable), void(Result)>(
            [&pool, work = std::move(work)](auto handler) mutable {
                auto finish = std::make_shared<decltype(handler)>(std::move(handler));
                asio::post(pool, [work = std::move(work), finish]() mutable {
                    Result result;
                    try {
                        result = work();
                    } catch (const std::exception& error) {
                        Reply failed = Reply::error(500, "服务器内部错误。", "server_error");
                        failed.logNote = error.what();
                        result = std::move(failed);
                    }
                    auto executor = asio::get_associated_executor(*finish);
                    asio::post(executor, [finish, result = std::move(result)]() mutable {
                        (*finish)(std::move(result));
                    });
                });
            },
            use_awaitable);
    }

    // Runs `work` on a fiber of this loop; the loop serves its other connections while the fiber
    // waits for the database.
    template <class Work>
    static awaitable<Reply> onFiber(Work work)
    {
        co_return co_await asio::async_initiate<decltype(use_awaitable), void(Reply)>(
            [work = std::move(work)](auto handler) mutable {
                auto finish = std::make_shared<decltype(handler)>(std::move(handler));
                auto reply = std::make_shared<Reply>();
                LoopFiber::start(
                    [work = std::move(work), reply]() mutable {
                        try {
                            *reply = work();
                        } catch (const std::exception& error) {
                            *reply = Reply::error(500, "服务器内部错误。", "server_error");
                            reply->logNote = error.what();
                        }
                    },
                    [finish, reply] {
                        auto executor = asio::get_associated_executor(*finish);
                        asio::post(executor, [finish, reply]() mutable { (*finish)(std::move(*reply)); });
                    });
            },
            use_awaitable);
    }

    template <class Stream>
    awaitable<std::optional<Reply>> readSmall(Stream& stream, beast::flat_buffer& buffer,
                                              std::unique_ptr<http::request_parser<http::empty_body>> header,
                                              const Route& route, Request& request)
    {
        // The parser checks a declared length against its limit only as the header ends, and the
        // header was read before the route was known.
        if (header->content_length().value_or(0) > route.bodyLimit)
            co_return Reply::error(413, "请求内容过大。", "body_too_large");
        // Each read takes what fits the buffer's free room, which is the header's size: a large
        // body gets room for reads of a chunk, given back once it is read.
        const bool large = header->content_length().value_or(0) > kBodyChunk;
        http::request_parser<http::string_body> parser(std::move(*header));
        parser.body_limit(route.bodyLimit);
        if (large)
            buffer.reserve(kBodyChunk);
        beast::get_lowest_layer(stream).expires_after(limits_.bodyStallTimeout);
        auto [error, bytes] = co_await http::async_read(stream, buffer, parser, kNoTuple);
        if (large)
            buffer.shrink_to_fit();
        if (error == http::error::body_limit)
            co_return Reply::error(413, "请求内容过大。", "body_too_large");
        if (error)
            co_return Reply::error(400, "请求内容不完整。", "bad_request");
        request.body = std::move(parser.get().body());
        co_return std::nullopt;
    }

    template <class Stream>
    awaitable<std::optional<Reply>> readMultipart(Stream& stream, beast::flat_buffer& buffer,
                                                  std::unique_ptr<http::request_parser<http::empty_body>> header,
                                                  const Route& route, Request& request)
    {
        if (header->content_length().value_or(0) > route.bodyLimit)
            co_return Reply::error(413, "上传文件过大。", "body_too_large");
        http::request_parser<http::buffer_body> parser(std::move(*header));
        parser.body_limit(route.bodyLimit);
        const std::string contentType(parser.get()[http::field::content_type]);
        MultipartReader reader(contentType, services_.store.files());
        if (!reader.error().empty())
            co_return Reply::error(400, "上传内容格式不正确。", "bad_multipart");
        std::vector<char> chunk(kBodyChunk);
        // Each read takes what fits the buffer's free room: without room made here it stays the
        // size of the header, a kilobyte or two per read and per file write.
        buffer.reserve(kBodyChunk);
        try {
            while (!parser.is_done()) {
                parser.get().body().data = chunk.data();
                parser.get().body().size = chunk.size();
                beast::get_lowest_layer(stream).expires_after(limits_.bodyStallTimeout);
                auto [error, bytes] = co_await http::async_read_some(stream, buffer, parser, kNoTuple);
                if (error == http::error::need_buffer)
                    error = {};
                if (error == http::error::body_limit)
                    co_return Reply::error(413, "上传文件过大。", "body_too_large");
                if (error)
                    co_return Reply::error(400, "上传内容不完整。", "bad_request");
                const std::size_t got = chunk.size() - parser.get().body().size;
                if (!reader.feed(std::string_view(chunk.data(), got)))
                    co_return Reply::error(400, "上传内容格式不正确。", "bad_multipart");
            }
        } catch (const StoreError& error) {
            co_return fileFailure(error);
        }
        if (!reader.complete())
            co_return Reply::error(400, "上传内容格式不正确。", "bad_multipart");
        request.form = reader.takeParts();
        co_return std::nullopt;
    }

    static Reply fileFailure(const StoreError& error) { return storeFailure(error); }

    // Syncs the files of a form and takes their digests: a sync may wait for the disk, so this
    // runs on a worker, never on a loop.
    static std::optional<Reply> finishFiles(Request& request)
    {
        try {
            for (FormPart& part : request.form) {
                if (part.file)
                    part.file->finish();
            }
        } catch (const StoreError& error) {
            return fileFailure(error);
        }
        return std::nullopt;
    }

    // Writes a reply, a piece at a time so that a stalled reader is cut off; the bytes of body sent.
    // The body moves into the response rather than being copied (a fetched state is 2 MiB). With
    // `ranges`, the reply may be answered in part: its status and headers say which. With
    // `headOnly` (a HEAD) the head goes alone, its Content-Length the body's.
    template <class Stream>
    awaitable<std::uint64_t> write(Stream& stream, Reply& reply, unsigned version, bool keepAlive,
                                   const std::optional<RangeAsk>& ranges = std::nullopt, bool headOnly = false)
    {
        OpenedFile opened;
        beast::error_code openError;
        bool inMemory = false;
        if (reply.file) {
            opened = openFiles_.open(reply.file->path, reply.file->unchanging, openError);
            // A small stored file's kept bytes go out with the head in one write.
            inMemory = !openError && opened.bytes;
            if (inMemory)
                reply.body = *opened.bytes;
        }
        if (reply.file && !inMemory) {
            http::response<FileSliceBody> response(static_cast<http::status>(reply.status), version);
            beast::error_code error = openError;
            FileSliceBody::value_type& body = response.body();
            body.file = std::move(opened.file);
            const std::uint64_t size = opened.size;
            if (error) {
                // Logged as what was answered.
                Reply missing = Reply::error(404, "文件不存在。", "file_missing");
                missing.logNote = "stored file " + reply.file->path.filename().string() + " is missing";
                keepVary(reply, missing); // the gzipped copy may be the one missing
                reply = std::move(missing);
                co_return co_await write(stream, reply, version, keepAlive, std::nullopt, headOnly);
            }
            const RangeChoice part = partAsked(reply, ranges, size);
            if (part.kind == RangeChoice::Kind::Unsatisfiable) {
                reply = unsatisfiable(part, size, reply); // logged as what was answered
                co_return co_await write(stream, reply, version, keepAlive, std::nullopt, headOnly);
            }
            body.offset = part.first;
            body.length = part.kind == RangeChoice::Kind::Part ? part.length : size;
            setCommonHeaders(response, reply, keepAlive);
            if (part.kind == RangeChoice::Kind::Part) {
                response.result(http::status::partial_content);
                response.set(http::field::content_range, contentRange(part, size));
                reply.status = 206;
            }
            response.prepare_payload();
            if (headOnly) {
                co_await writeHead(stream, response);
                co_return 0;
            }
            if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                http::response_serializer<FileSliceBody> serializer(response);
                serializer.split(true);
                // The head and the file's first bytes leave together: sent apart, the head's small
                // segment would hold the body until the peer's delayed acknowledgement (40 ms). The
                // head goes at once with "more to come" when the socket takes it whole (nearly
                // always: a fresh reply's socket buffer is empty); otherwise the socket is corked
                // while it goes.
                if (!sendHeadAtOnce(stream.socket(), serializer, body.length > 0)) {
                    const int fd = stream.socket().native_handle();
                    int on = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
                    stream.expires_after(limits_.bodyStallTimeout);
                    auto [headError, headBytes] = co_await http::async_write_header(stream, serializer, kNoTuple);
                    if (headError)
                        throw boost::system::system_error(headError);
                    stream.expires_never();
                    co_await sendFileBody(stream.socket(), body.file->descriptor(), body.offset, body.length);
                    int off = 0;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
                } else {
                    co_await sendFileBody(stream.socket(), body.file->descriptor(), body.offset, body.length);
                }
            } else {
                co_await writeInPieces(stream, response);
            }
            co_return body.length;
        }
        const RangeChoice part = partAsked(reply, ranges, reply.body.size());
        if (part.kind == RangeChoice::Kind::Unsatisfiable) {
            reply = unsatisfiable(part, reply.body.size(), reply);
            co_return co_await write(stream, reply, version, keepAlive, std::nullopt, headOnly);
        }
        http::response<http::string_body> response(static_cast<http::status>(reply.status), version);
        setCommonHeaders(response, reply, keepAlive);
        if (part.kind == RangeChoice::Kind::Part) {
            response.result(http::status::partial_content);
            response.set(http::field::content_range, contentRange(part, reply.body.size()));
            reply.status = 206;
            reply.body = reply.body.substr(static_cast<std::size_t>(part.first), static_cast<std::size_t>(part.length));
        }
        const std::uint64_t size = reply.body.size();
        response.body() = std::move(reply.body);
        response.prepare_payload();
        if (bodiless(reply.status)) {
            // Such a reply has no body by definition: a length, even 0, would claim one.
            response.content_length(boost::none);
            response.chunked(false);
        }
        if (headOnly) {
            co_await writeHead(stream, response);
            co_return 0;
        }
        co_await writeInPieces(stream, response);
        co_return size;
    }

    // 1xx, 204 and 304 replies carry no body and no length.
    static bool bodiless(int status) { return status < 200 || status == 204 || status == 304; }

    // The part of a reply of `size` bytes the request asks for; the whole one when it asks none or
    // the reply is not one to cut.
    static RangeChoice partAsked(const Reply& reply, const std::optional<RangeAsk>& ranges, std::uint64_t size)
    {
        if (!ranges)
            return {};
        std::string etag;
        for (const auto& [name, value] : reply.headers)
            if (beast::iequals(name, "ETag"))
                etag = value;
        return chooseRange(ranges->range, ranges->ifRange, etag, size);
    }

    // In place of `asked`, which still says what it varies with: the size it names is that of the
    // gzipped copy for a client that takes gzip.
    static Reply unsatisfiable(const RangeChoice& part, std::uint64_t size, const Reply& asked)
    {
        Reply refused = Reply::error(416, "请求的数据范围超出文件大小。", "range_not_satisfiable");
        refused.headers.emplace_back("Content-Range", contentRange(part, size));
        refused.headers.emplace_back("Accept-Ranges", "bytes");
        keepVary(asked, refused);
        return refused;
    }

    static void keepVary(const Reply& from, Reply& to)
    {
        for (const auto& [name, value] : from.headers)
            if (beast::iequals(name, "Vary"))
                to.headers.emplace_back(name, value);
    }

    // Sends a file reply's head in one call without waiting, marked as followed by more when
    // `more`; whether it all went (what went is consumed from `serializer` either way).
    static bool sendHeadAtOnce(tcp::socket& socket, http::response_serializer<FileSliceBody>& serializer, bool more)
    {
        beast::error_code error;
        bool whole = false;
        std::size_t sent = 0;
        serializer.next(error, [&](beast::error_code&, const auto& buffers) {
            std::array<iovec, 16> pieces{};
            std::size_t count = 0;
            std::size_t total = 0;
            for (const asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
                if (count == pieces.size())
                    return;
                pieces[count].iov_base = const_cast<void*>(piece.data());
                pieces[count].iov_len = piece.size();
                total += piece.size();
                ++count;
            }
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            ssize_t done = -1;
            do
                done = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
            while (done < 0 && errno == EINTR);
            sent = done > 0 ? static_cast<std::size_t>(done) : 0;
            whole = sent == total;
        });
        if (error)
            throw boost::system::system_error(error);
        if (sent > 0)
            serializer.consume(sent);
        return whole && serializer.is_header_done();
    }

    // A file's bytes from the page cache to the socket by the kernel, never through this process:
    // a room of viewers costs no copies and no buffers here. A reader that takes nothing for the
    // stall time is cut off; other connections of the loop get their turn between pieces.
    awaitable<void> sendFileBody(tcp::socket& socket, int file, std::uint64_t offset, std::uint64_t length)
    {
        if (!socket.native_non_blocking())
            socket.native_non_blocking(true);
        auto at = static_cast<off_t>(offset);
        while (length > 0) {
            const ssize_t sent = ::sendfile(socket.native_handle(), file, &at,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendPiece)));
            if (sent > 0) {
                length -= static_cast<std::uint64_t>(sent);
                if (length > 0)
                    co_await asio::post(socket.get_executor(), use_awaitable);
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                asio::steady_timer stall(socket.get_executor(), limits_.bodyStallTimeout);
                const auto ready =
                    co_await (socket.async_wait(tcp::socket::wait_write, kNoTuple) || stall.async_wait(kNoTuple));
                if (ready.index() == 1)
                    throw boost::system::system_error(beast::error::timeout);
                if (const auto [error] = std::get<0>(ready); error)
                    throw boost::system::system_error(error);
                continue;
            }
            // The file ended before its size (it cannot: stored files never change) or the peer left.
            throw boost::system::system_error(sent == 0 ? boost::system::error_code(asio::error::eof)
                                                        : boost::system::error_code(errno, boost::system::system_category()));
        }
    }

    // The head of a response alone, for a HEAD: its fields say what the body would be.
    template <class Stream, class Body>
    awaitable<void> writeHead(Stream& stream, http::response<Body>& response)
    {
        http::response_serializer<Body> serializer(response);
        serializer.split(true);
        beast::get_lowest_layer(stream).expires_after(limits_.bodyStallTimeout);
        auto [error, bytes] = co_await http::async_write_header(stream, serializer, kNoTuple);
        if (error)
            throw boost::system::system_error(error);
        beast::get_lowest_layer(stream).expires_never();
    }

    template <class Stream, class Body>
    awaitable<void> writeInPieces(Stream& stream, http::response<Body>& response)
    {
        http::response_serializer<Body> serializer(response);
        while (!serializer.is_done()) {
            beast::get_lowest_layer(stream).expires_after(limits_.bodyStallTimeout);
            auto [error, bytes] = co_await http::async_write_some(stream, serializer, kNoTuple);
            if (error)
                throw boost::system::system_error(error);
        }
        beast::get_lowest_layer(stream).expires_never();
    }

    // --- The event channel -------------------------------------------------------------------

    struct ChannelState {
        std::unique_ptr<EventChannel> channel;
        std::mutex channelMutex; // its calls come one at a time
        std::deque<std::string> outgoing;
        std::unique_ptr<asio::steady_timer> signal; // cancelled to wake the writer
        bool closing = false;
        bool woken = false; // frames may be due: look before waiting
        int closeCode = 1000;
        bool flushFirst = false; // the channel asked to end: its last frames go out before the close
        std::atomic<int> asked{0}; // the close code the channel asked for, read off its thread
    };

    // Ends the channel as it asked, after the frames it returned.
    static void takeRequestedClose(ChannelState& state)
    {
        if (const int code = state.asked.load(); code != 0 && !state.closing) {
            state.closing = true;
            state.flushFirst = true;
            state.closeCode = code;
            state.signal->cancel();
        }
    }

    template <class Stream>
    awaitable<void> channel(Stream& stream, http::request<http::empty_body> upgrade, Request request, const Link& link,
                            std::chrono::steady_clock::time_point asked)
    {
        websocket::stream<Stream&> socket(stream);
        beast::get_lowest_layer(stream).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = limits_.headerTimeout;
        timeout.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.channelSilence);
        timeout.keep_alive_pings = true;
        socket.set_option(timeout);
        socket.read_message_max(1 << 20);
        auto [acceptError] = co_await socket.async_accept(upgrade, kNoTuple);
        if (acceptError) {
            recordRequest("GET", kChannelPath, 400, std::chrono::steady_clock::now() - asked);
            co_return;
        }

        auto executor = beast::get_lowest_layer(stream).get_executor();
        auto state = std::make_shared<ChannelState>();
        state->signal = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        std::weak_ptr<ChannelState> weak = state;
        auto wake = [executor, weak] {
            asio::post(executor, [weak] {
                if (auto alive = weak.lock()) {
                    alive->woken = true;
                    alive->signal->cancel();
                }
            });
        };
        const auto started = std::chrono::steady_clock::now();
        ChannelOpening opening = co_await asio::co_spawn(workers_, openChannel(services_, request, wake), use_awaitable);
        if (!opening.channel) {
            websocket::close_reason reason;
            reason.code = static_cast<std::uint16_t>(opening.refuseCode);
            reason.reason = opening.refuseReason;
            co_await socket.async_close(reason, kNoTuple);
            logRequest(AccessLogLine{"WS", std::string(kChannelPath), opening.refuseCode, 0,
                                     std::chrono::microseconds(0), request.caller.userId, {}});
            recordRequest("GET", kChannelPath, opening.refuseCode, std::chrono::steady_clock::now() - asked);
            co_return;
        }
        request.caller = opening.caller;
        if (!holdFor(link.id, holderOf(opening.caller))) {
            // Its sign-in holds its share of connections: the channel ends as it began.
            co_await asio::co_spawn(workers_, endChannel(std::move(opening.channel)), use_awaitable);
            websocket::close_reason reason;
            reason.code = static_cast<std::uint16_t>(websocket::close_code::try_again_later);
            reason.reason = "connections";
            co_await socket.async_close(reason, kNoTuple);
            logRequest(AccessLogLine{"WS", std::string(kChannelPath), 1013, 0, std::chrono::microseconds(0),
                                     request.caller.userId, "too many connections of its sign-in"});
            recordRequest("GET", kChannelPath, 1013, std::chrono::steady_clock::now() - asked);
            co_return;
        }
        state->channel = std::move(opening.channel);
        recordRequest("GET", kChannelPath, 101, std::chrono::steady_clock::now() - asked);
        // Answers to the pings are the only sign of life of a channel that has nothing to say.
        socket.control_callback([channel = state->channel.get()](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close)
                channel->heard();
        });
        {
            std::lock_guard lock(mutex_);
            channelClosers_[state.get()] = [executor, weak] {
                asio::post(executor, [weak] {
                    if (auto alive = weak.lock()) {
                        alive->closing = true;
                        alive->flushFirst = false;
                        alive->closeCode = static_cast<int>(websocket::close_code::going_away);
                        alive->signal->cancel();
                    }
                });
            };
        }
        const auto open = [](EventChannel& channel) { return channel.opened(); };
        const std::vector<std::string> first = co_await callChannel(state, open);
        state->outgoing.insert(state->outgoing.end(), first.begin(), first.end());
        takeRequestedClose(*state);
        if (draining_) {
            state->closing = true;
            state->closeCode = static_cast<int>(websocket::close_code::going_away);
        }

        co_await (channelReader(socket, state) || channelWriter(socket, state));
        socket.control_callback();

        {
            std::lock_guard lock(mutex_);
            channelClosers_.erase(state.get());
        }
        const auto close = [](EventChannel& channel) {
            channel.closed();
            return std::vector<std::string>{};
        };
        co_await callChannel(state, close);
        logRequest(AccessLogLine{"WS", std::string(kChannelPath), 101, 0,
                                 std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now()
                                                                                       - started),
                                 request.caller.userId, {}});
    }

    // The channel's calls run on the workers in coroutines that keep their parameters, not in
    // lambda coroutines: GCC 12 destroys such captures twice.
    static awaitable<ChannelOpening> openChannel(Services& services, const Request& request, std::function<void()> wake)
    {
        try {
            co_return openInteropChannel(services, request, std::move(wake));
        } catch (const std::exception&) {
            ChannelOpening failed;
            failed.refuseCode = 1011;
            failed.refuseReason = "server_error";
            co_return failed;
        }
    }

    static awaitable<void> endChannel(std::unique_ptr<EventChannel> channel)
    {
        try {
            channel->closed();
        } catch (const std::exception&) {
        }
        co_return;
    }

    template <class Function>
    static std::vector<std::string> runChannelCallHere(ChannelState& state, Function function)
    {
        std::lock_guard lock(state.channelMutex);
        // Its statements end within the store's deadline: the answers to the client's pings wait
        // behind it, and must not wait on a database that stalled.
        std::vector<std::string> frames;
        try {
            frames = function(*state.channel);
        } catch (const std::exception&) {
        }
        state.asked.store(state.channel->closing());
        return frames;
    }

    template <class Function>
    static awaitable<std::vector<std::string>> runChannelCall(std::shared_ptr<ChannelState> state, Function function)
    {
        co_return runChannelCallHere(*state, std::move(function));
    }

    template <class Function>
    awaitable<std::vector<std::string>> callChannel(std::shared_ptr<ChannelState> state, Function function)
    {
        // Not cancelled half-way: asio 1.81 cancels work spawned on another executor from the wrong
        // thread (a use after free when the channel's reader is cancelled as its writer ends). A
        // call is short; the reader ends with the socket after it.
        co_return co_await asio::co_spawn(workers_, runChannelCall(std::move(state), std::move(function)),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
    }

    template <class Socket>
    awaitable<void> channelReader(Socket& socket, std::shared_ptr<ChannelState> state)
    {
        beast::flat_buffer buffer;
        for (;;) {
            auto [error, bytes] = co_await socket.async_read(buffer, kNoTuple);
            if (error)
                co_return;
            const std::string frame = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (!socket.got_text())
                continue;
            // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
            const auto receive = [frame](EventChannel& channel) { return channel.received(frame); };
            const std::vector<std::string> answers = co_await callChannel(state, receive);
            state->outgoing.insert(state->outgoing.end(), answers.begin(), answers.end());
            takeRequestedClose(*state);
            state->woken = true;
            state->signal->cancel();
        }
    }

    template <class Socket>
    awaitable<void> channelWriter(Socket& socket, std::shared_ptr<ChannelState> state)
    {
        socket.text(true);
        for (;;) {
            while (!state->outgoing.empty() && (!state->closing || state->flushFirst)) {
                const std::string frame = std::move(state->outgoing.front());
                state->outgoing.pop_front();
                auto [error, bytes] = co_await socket.async_write(asio::buffer(frame), kNoTuple);
                if (error)
                    co_return;
            }
            if (state->closing) {
                websocket::close_reason reason;
                reason.code = static_cast<std::uint16_t>(state->closeCode);
                co_await socket.async_close(reason, kNoTuple);
                co_return;
            }
            if (!state->woken) {
                state->signal->expires_at(asio::steady_timer::time_point::max());
                co_await state->signal->async_wait(kNoTuple);
            }
            state->woken = false;
            if (state->closing)
                continue;
            const auto pending = [](EventChannel& channel) { return channel.due(); };
            // Its events are a short read: on the embedded store it is answered here, as the
            // loop's short reads are, rather than a hop to the workers and back, which a busy
            // machine made the most of an event's way.
            // Assigned in turn, not in one conditional expression around the co_await: GCC 12
            // destroys the temporaries of such an expression twice.
            std::vector<std::string> due;
            if (readsOnLoop_)
                due = runChannelCallHere(*state, pending);
            else
                due = co_await callChannel(state, pending);
            state->outgoing.insert(state->outgoing.end(), due.begin(), due.end());
            takeRequestedClose(*state);
        }
    }

    Services& services_;
    ListenOptions listen_;
    FrontLimits limits_;
    // One event loop per thread: a connection's requests run where they arrive, without a lock
    // shared with the other loops' connections.
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    // The acceptor has a loop and a thread of its own: on a loop that also serves connections it
    // took one connection per turn of that loop, and at a thousand busy connections a turn lasts
    // a tenth of a second, so new clients waited seconds in the listen queue.
    asio::io_context acceptLoop_{1};
    std::thread acceptThread_;
    std::size_t nextLoop_ = 0; // on the accepting thread only
    // Short reads answer on their loop right away from the embedded store, a local file.
    const bool readsOnLoop_ = services_.store.dialect() == SqlDialect::Sqlite;
    // Elsewhere they answer on a fiber of the loop, through the loop's own connections.
    bool readsOnFibers_ = false;
    std::vector<std::unique_ptr<LoopConnections>> loopConnections_;
    std::optional<asio::ssl::context> tls_;
    tcp::acceptor acceptor_;
    asio::thread_pool workers_;
    asio::thread_pool hashers_;
    // Sign-ins and registrations sent to the hashers that have not reached the line of hashes yet.
    std::atomic<std::size_t> hashesQueued_{0};
    asio::thread_pool large_;
    std::vector<std::thread> ioThreads_;
    // The store's files of recent replies, kept open: within the descriptors kept aside.
    OpenFiles openFiles_{64};
    std::uint16_t port_ = 0;
    std::atomic<bool> draining_{false};

    mutable std::mutex mutex_;
    std::condition_variable drained_;
    std::vector<ProxyRange> trusted_;
    std::size_t ceiling_ = 0;
    std::map<std::uint64_t, Connection> connections_;
    std::map<std::string, std::deque<std::uint64_t>> unauthenticated_; // per address, oldest first
    std::set<std::string> trimsDue_; // addresses to look at again once their young connections aged
    std::map<std::string, std::size_t> perSignIn_;
    std::map<ChannelState*, std::function<void()>> channelClosers_;
    std::uint64_t nextId_ = 1;

    friend class HttpServer;
};

HttpServer::HttpServer(Services& services, ListenOptions listen, FrontLimits limits)
    : impl_(std::make_unique<Impl>(services, std::move(listen), limits))
{
}

HttpServer::~HttpServer() = default;

void HttpServer::start()
{
    impl_->start();
}

std::uint16_t HttpServer::port() const
{
    return impl_->port();
}

std::string HttpServer::baseAddress() const
{
    return impl_->baseAddress();
}

void HttpServer::drain(std::chrono::milliseconds grace)
{
    // Channels first: they are told the service goes away, then requests get their grace.
    std::vector<std::function<void()>> channels;
    {
        std::lock_guard lock(impl_->mutex_);
        for (auto& [state, close] : impl_->channelClosers_)
            channels.push_back(close);
    }
    for (const auto& close : channels)
        close();
    impl_->drain(grace);
}

std::size_t HttpServer::openConnections() const
{
    return impl_->openConnections();
}

std::optional<ProxyRange> parseProxyRange(std::string_view text, std::string* problem)
{
    const auto refuse = [&](const std::string& why) -> std::optional<ProxyRange> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    const std::string entry(text);
    const std::size_t slash = entry.find('/');
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(entry.substr(0, slash), error);
    if (error)
        return refuse("\"" + entry + "\" is not an IP address or a range such as 10.0.0.0/8");
    ProxyRange range{plainAddress(address), 0};
    const int width = range.network.is_v4() ? 32 : 128;
    range.prefix = width;
    if (slash != std::string::npos) {
        const std::string bits = entry.substr(slash + 1);
        int prefix = -1;
        const auto [end, bad] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        if (bits.empty() || bad != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > width)
            return refuse("\"" + entry + "\" has no prefix length from 0 to " + std::to_string(width) + " after its \"/\"");
        range.prefix = prefix;
    }
    return range;
}

} // namespace orvane::server
