#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::server {

class Services;
struct Reply;

// The headers a reply goes out with besides its type, length and connection: the route's own, and
// what the front adds (no caching of JSON, the file name of a download).
std::vector<std::pair<std::string, std::string>> replyHeaders(const Reply& reply);

// A trusted proxy's address, or a range of them ("10.0.0.0/8", "fd00::/8"): a network address and
// how many of its leading bits a peer must share.
struct ProxyRange {
    boost::asio::ip::address network;
    int prefix = 32;
};
// "ADDR" or "ADDR/BITS"; nothing (and why, in `problem`) for anything else.
std::optional<ProxyRange> parseProxyRange(std::string_view text, std::string* problem = nullptr);

struct ListenOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0; // 0: a free one
    std::optional<std::filesystem::path> tlsCertificate;
    std::optional<std::filesystem::path> tlsKey;
    // Behind a reverse proxy: the client's address comes from X-Forwarded-For, but only on
    // connections from these addresses or ranges (parseProxyRange).
    std::vector<std::string> trustedProxies;
    // Every connection starts with a PROXY protocol v2 header naming the client; only the trusted
    // proxies may send one, and connections from anywhere else are refused.
    bool proxyProtocol = false;
};

struct FrontLimits {
    std::size_t headerBytes = 16 << 10;
    std::chrono::seconds headerTimeout{10}; // the whole header must arrive within this
    // A kept-alive connection that brings no new request within this is closed.
    std::chrono::milliseconds idleTimeout{10'000};
    // The same for a trusted proxy's connections: longer than the shipped proxy files (and
    // nginx's default of 60 s) keep their idle connections to the server, so that the proxy
    // closes first.
    std::chrono::milliseconds proxyIdleTimeout{75'000};
    std::chrono::seconds bodyStallTimeout{60}; // no byte of a body for this long
    // Idle and half-open connections of one client address that no signed-in caller used (the
    // first request head still coming, or no request for `idleAfter`): a new connection closes the
    // oldest of them over this. Connections carrying requests are not counted.
    std::size_t connectionsPerAddress = 64;
    // A kept-alive connection that carried a request within this is in use (a viewer's next frame
    // page comes within it), not idle.
    std::chrono::milliseconds idleAfter{5000};
    // Connections one sign-in (a program on a device) holds; a program opens about 7.
    std::size_t connectionsPerSignIn = 64;
    // The whole server's: what the open-files limit leaves room for, and never more than this.
    std::size_t connections = std::numeric_limits<std::size_t>::max();
    // An event channel that answers no ping for this long is closed (half of it passes quietly
    // before the ping).
    std::chrono::milliseconds channelSilence{10'000};
    // Event loops, a thread each; 0: one per core.
    int ioThreads = 0;
    // On PostgreSQL, each loop answers short reads through connections of its own (up to this
    // many), each statement ending within the deadline, so that a database that stalls fails
    // those requests then instead of holding the loop.
    std::size_t loopDatabaseConnections = 4;
    std::chrono::milliseconds statementDeadline{5000};
    int workerThreads = 16;
    // Routes that hash a password run here, apart from the workers; 0: two more than the hashes
    // that run at once.
    int hashingThreads = 0;
    // Requests that hold megabytes in memory (a body over 256 KiB, a route that answers a shared
    // project's state) run here. The allocator gives each thread a heap of its own that keeps the
    // room of the largest request it ran: spread over the workers, 2 MiB states grew the process
    // by hundreds of megabytes; here they keep a request's worth per thread.
    int largeThreads = 2;
};

// HTTP/1.1 and WebSocket on one address, with TLS when a certificate is given. Each connection
// lives on one of several event loops (a thread each); routes that only read answer there, on
// the loop that received them (on PostgreSQL through the loop's own connections, the request
// stepping aside on a fiber while the database works, so the loop serves the others meanwhile). Routes that write run on a pool of workers, so a slow write never
// holds a loop, and routes that hash a password or hold megabytes on small pools of their own, so
// sign-ins and large states never hold the workers. Uploads stream to disk on the loop; their
// files are synced on the workers.
class HttpServer {
public:
    HttpServer(Services& services, ListenOptions listen, FrontLimits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; throws with the reason when it cannot.
    void start();
    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" or "https://...".
    std::string baseAddress() const;

    // Stops accepting, closes event channels as going away, lets requests in flight finish for
    // up to `grace`, then closes what is left. Returns once everything has stopped.
    void drain(std::chrono::milliseconds grace);

    // Open connections and channels right now (for tests).
    std::size_t openConnections() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvane::server
