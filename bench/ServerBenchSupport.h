#pragma once

// What the orvane-server benchmarks share: the real program started on a temporary data folder,
// its admin command, a lean HTTP/1.1 client (blocking and in coroutines, from a loopback address
// of its own) and latency summaries. Set-up goes through the server tests' own client.

#include "support/TestServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::bench::server {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The orvane-server program measured: ORVANE_BENCH_SERVER, or the one built with the tests.
std::filesystem::path serverProgram();

// Runs a program to its end with `input` on stdin; its exit code and stdout.
std::pair<int, std::string> runProgram(const std::vector<std::string>& arguments, const std::string& input = {});

// A serving child process that prints its base address ("http://HOST:PORT") as its first line
// of stdout; stopped with SIGTERM at the end.
class ChildServer {
public:
    ChildServer(const std::vector<std::string>& arguments, const std::filesystem::path& logFile);
    ~ChildServer();
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    const std::string& baseAddress() const { return base_; }
    tcp::endpoint endpoint() const { return endpoint_; }
    int pid() const { return pid_; }

private:
    std::string base_;
    tcp::endpoint endpoint_;
    int pid_ = -1;
};

// Debian's nginx on a free loopback port with `workers` worker processes, its configuration and
// logs in `folder`, serving `serverBlock` (the lines inside its one server block beside the listen
// line), with sendfile and long kept-alive connections; none when nginx is not installed or
// does not start.
std::unique_ptr<ChildServer> startNginxWith(const std::filesystem::path& folder, int workers,
                                            const std::string& serverBlock);

// `orvane-server serve --data <folder>/data` on 127.0.0.1 with a free port, with the defaults of
// the program (the password hash's cost included). `storeArguments` name another store
// ("--database ... --files ...") for it and its admin command.
class ServerRun {
public:
    explicit ServerRun(const std::vector<std::string>& extraArguments = {},
                       const std::vector<std::string>& storeArguments = {});
    ServerRun(const ServerRun&) = delete;
    ServerRun& operator=(const ServerRun&) = delete;

    const std::filesystem::path& dataFolder() const { return data_; }
    const std::filesystem::path& scratch() const { return folder_.path(); }
    // Its stderr: the access log among others.
    std::filesystem::path logFile() const { return folder_.path() / "server.log"; }
    const std::string& baseAddress() const { return child_->baseAddress(); }
    tcp::endpoint endpoint() const { return child_->endpoint(); }
    int pid() const { return child_->pid(); }

    // `orvane-server admin --data ... <arguments>`; throws when it fails.
    std::string admin(const std::vector<std::string>& arguments, const std::string& input = {}) const;
    // An approved account made with `admin create-user`; its id. `cheapHash` keeps its password
    // hash cheap (for accounts made by the hundred whose sign-in is not what is measured).
    std::int64_t createUser(const std::string& name, const std::string& password, bool cheapHash = false) const;

private:
    orvane::server::test::TempFolder folder_;
    std::filesystem::path data_;
    std::vector<std::string> storeArguments_;
    std::unique_ptr<ChildServer> child_;
};

double msBetween(Clock::time_point from, Clock::time_point to);
// One number in a printf pattern.
std::string format(const char* pattern, double value);
// Runs `threads` threads on `ioc` until it has no more work.
void runOn(asio::io_context& ioc, int threads);
// Runs `work(i)` for i in [0, count) on `threads` threads; the first failure is thrown after all end.
void inParallel(int count, int threads, const std::function<void(int)>& work);

// Threads that spin on every core while they live: the figures "with busy loops beside it".
class BusyLoops {
public:
    // One per core when `count` is 0.
    explicit BusyLoops(int count = 0);
    ~BusyLoops();
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when it cannot be read.
std::int64_t procStatusKib(int pid, const std::string& field);

struct Answer {
    int status = 0;
    std::string body;
    std::string encoding; // its Content-Encoding, lower case ("" for none)
    int retryAfter = 0;   // its Retry-After in seconds (0 for none)
    json::object object() const; // the body as a JSON object (empty when it is none)
    std::string text(std::string_view key) const;
};

// One HTTP/1.1 request as bytes, with the headers the program sends; a JSON body's type and
// length unless `headers` give a Content-Length (a body sent after these bytes).
std::string requestBytes(std::string_view method, std::string_view target, const std::string& body = {},
                         const std::string& token = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

// The status, Content-Length, Content-Encoding and Retry-After of a response head ("HTTP/1.1 200 OK\r\n...\r\n\r\n").
struct ResponseHead {
    int status = 0;
    std::size_t contentLength = 0;
    std::string contentEncoding; // lower case; empty when the head names none
    int retryAfter = 0;          // seconds; 0 when the head names none
};
std::optional<ResponseHead> parseHead(std::string_view head);

// A blocking keep-alive connection, from `local` when given (a loopback address of its own, as a
// program on another machine: the server counts connections per address).
class HttpLink {
public:
    explicit HttpLink(tcp::endpoint server, std::optional<asio::ip::address> local = std::nullopt);
    Answer exchange(const std::string& request);
    Answer get(const std::string& target, const std::string& token = {});
    Answer post(const std::string& target, const json::value& body, const std::string& token = {});
    tcp::socket& socket() { return socket_; }
    Answer readAnswer();

private:
    asio::io_context ioc_;
    tcp::socket socket_;
    std::string buffer_;
};

// A connected socket, bound to `local` when given.
tcp::socket connectFrom(const asio::any_io_executor& executor, tcp::endpoint server,
                        std::optional<asio::ip::address> local);
asio::awaitable<tcp::socket> asyncConnectFrom(tcp::endpoint server, std::optional<asio::ip::address> local);

// One request and its answer on a kept-alive socket, in a coroutine; `buffer` keeps what was
// read past the answer.
asio::awaitable<Answer> asyncExchange(tcp::socket& socket, std::string& buffer, const std::string& request);

// An event channel as a program holds one.
using Channel = boost::beast::websocket::stream<tcp::socket>;

// A frame of a channel that is a JSON object, and when it came.
struct ChannelFrame {
    json::object object;
    Clock::time_point arrived;
    // Its "type" ("" when it has none).
    std::string_view type() const;
};

// An event channel opened at `target` ("/ws/v1/interop/?ticket=...") from `local`.
asio::awaitable<Channel> asyncOpenChannel(tcp::endpoint server, std::optional<asio::ip::address> local,
                                          std::string target);

// The next such frame (other frames are passed over); nothing once the channel ended.
asio::awaitable<std::optional<ChannelFrame>> nextFrame(Channel& channel, boost::beast::flat_buffer& buffer);

// The n-th loopback address of a block (127.<block>.x.y), one per simulated machine.
asio::ip::address loopbackAddress(int block, int n);

// Sign-in as the program does it; the access token ("" when refused).
std::string signIn(HttpLink& link, const std::string& name, const std::string& password);
// `count` sign-ins of one account on a connection closed before the load comes (one address
// holds only so many), and the answer of GET /api/v1/auth/me/ to the first; none when one failed.
std::vector<std::string> signIns(const ServerRun& server, const std::string& name, const std::string& password,
                                 int count, Answer& me);

// p50, p99 and largest of samples (ms).
struct Spread {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    std::size_t count = 0;
};
Spread spreadOf(std::vector<double> samples);
// Reports a spread as the counters "<prefix>_p50_ms", "<prefix>_p99_ms" and "<prefix>_max_ms".
void putSpread(benchmark::State& state, const std::string& prefix, const Spread& spread);
double median(std::vector<double> values);

// A line of the table the benchmark prints at the end.
struct TableRow {
    std::string figure;
    std::string measured;
    std::string anchor;
    std::string ratio;
    std::string goal;
    bool met = false;
};
void addTableRow(TableRow row);
// A figure of one configuration in the table of configurations side by side, printed after the
// first; its columns come in the order the configurations report.
void addComparison(const std::string& figure, const std::string& configuration, const std::string& value,
                   const std::string& goal = "-");
void printTable();

} // namespace orvane::bench::server
