/*
 * Starts the server under test, or an nginx to compare it with, as a child process, drives it over
 * HTTP and a message channel, and gathers timings into printed tables. A child reports its address
 * on the first line of its output, and that line yields the endpoint the clients connect to.
 * Requests are built as raw bytes, and answers are cut out of a per-connection buffer that carries
 * surplus bytes to the next exchange. Latency samples are reduced to percentiles for the benchmark
 * counters. Table rows collect in mutex-guarded globals until they are printed.
 */
#include "ServerBenchSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvane::bench::server {

namespace fs = std::filesystem;

fs::path serverProgram()
{
    // A variable that is set but empty counts as unset, so the test helper's path is used then as
    // well.
    if (const char* chosen = std::getenv("ORVANE_BENCH_SERVER"); chosen && *chosen)
        return chosen;
    return orvane::server::test::serverProgram();
}

namespace {

// Starts a program with stdin and stdout on pipes (-1 for none) and stderr to `errorFile`.
pid_t spawn(const std::vector<std::string>& arguments, int in, int out, const fs::path& errorFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 action gives the child a descriptor 0 without the close-on-exec flag, while the
    // pipe ends opened with O_CLOEXEC vanish at exec. Without that, the child would keep a write
    // end of its own stdin and never see end of input.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // With no pipe given, the child inherits this process's stdout.
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.empty() ? "/dev/null" : errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers refer to the strings in `arguments`, which outlive the posix_spawn call. The
    // array has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a path to the program. It
    // returns an error number instead of setting errno.
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    return pid;
}

// Reaps the child and folds both kinds of ending into one number, as a shell does: an exit code is
// returned as it is, and death by signal 15 gives 128 + 15 = 143. The wait is repeated when a
// signal interrupts it.
int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Collects output until read returns 0, which for a pipe happens only once every write end is
// closed, including the caller's own copy.
std::string readAll(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

// Runs a program to its end and returns its exit code with everything it wrote to stdout; its
// stderr is discarded. The parent closes its copies of the child's pipe ends right after the
// spawn, since an open out[1] here would keep readAll from ever seeing the end. Closing in[1]
// after the write is what tells the child its input is complete.
std::pair<int, std::string> runProgram(const std::vector<std::string>& arguments, const std::string& input)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(arguments, in[0], out[1], {});
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0)
        throw std::runtime_error("cannot write to " + arguments[0]);
    ::close(in[1]);
    std::string output = readAll(out[0]);
    ::close(out[0]);
    // The wait comes after the output is drained, because a child blocked on a full pipe would
    // never exit.
    return {waitFor(pid), std::move(output)};
}

ChildServer::ChildServer(const std::vector<std::string>& arguments, const fs::path& logFile)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = spawn(arguments, -1, out[1], logFile);
    ::close(out[1]);
    std::string line;
    char c = 0;
    // Reading byte by byte stops exactly at the newline; end of output also ends the loop, leaving
    // whatever was received so far.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    const std::size_t colon = line.rfind(':');
    if (!line.starts_with("http://") || colon < 7) {
        // The destructor does not run when a constructor throws, so the child has to be reaped
        // here.
        waitFor(pid_);
        pid_ = -1;
        throw std::runtime_error(arguments[0] + " did not start (see " + logFile.string() + ")");
    }
    base_ = line;
    endpoint_ = tcp::endpoint(asio::ip::make_address(line.substr(7, colon - 7)),
                              static_cast<unsigned short>(std::stoi(line.substr(colon + 1))));
}

ChildServer::~ChildServer()
{
    // SIGTERM asks the child to stop, and the wait then keeps it from lingering as a zombie and
    // holds the caller until it has gone.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitFor(pid_);
    }
}

// Writes a configuration around the given server block, starts nginx on a free loopback port and
// returns it once it accepts connections. The result is null when nginx is not installed, fails to
// start or does not answer in time, so callers must check it.
std::unique_ptr<ChildServer> startNginxWith(const std::filesystem::path& folder, int workers,
                                            const std::string& serverBlock)
{
    const std::filesystem::path program = "/usr/sbin/nginx";
    if (!std::filesystem::exists(program))
        return nullptr;
    unsigned short port = 0;
    {
        // Binding to port 0 makes the kernel pick a free port. The inner scope closes the probe
        // again so that nginx can bind the same number.
        asio::io_context ioc;
        tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    std::filesystem::create_directories(folder);
    const std::filesystem::path config = folder / "nginx.conf";
    // "daemon off" keeps nginx in the process that was spawned. If it forked into the background,
    // the stored pid would belong to a process that had already exited and SIGTERM would miss the
    // server.
    std::ofstream(config) << "daemon off;\nworker_processes " << workers << ";\nworker_rlimit_nofile 8192;\npid "
                          << (folder / "nginx.pid").string() << ";\nevents { worker_connections 4096; }\n"
                          << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000000;\n"
                          << "  keepalive_timeout 600s;\n  server {\n    listen 127.0.0.1:" << port << ";\n    "
                          << serverBlock << "\n  }\n}\n";
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    try {
        // The shell says the address and becomes nginx, whose start is then waited for.
        auto nginx = std::make_unique<ChildServer>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "echo " + address + "; exec " + program.string() + " -p " + folder.string()
                                         + " -e " + (folder / "error.log").string() + " -c " + config.string()},
            folder / "stderr.log");
        // The address is echoed before nginx listens, so connecting is retried up to 100 times
        // with 50 ms pauses, about 5 seconds in all. If every attempt fails, leaving the try block
        // destroys the ChildServer and so stops nginx.
        for (int attempt = 0; attempt < 100; ++attempt) {
            asio::io_context ioc;
            tcp::socket socket(ioc);
            boost::system::error_code error;
            socket.connect(nginx->endpoint(), error);
            if (!error)
                return nginx;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::exception&) {
    }
    return nullptr;
}

// Starts a server on a data folder of its own. Port 0 in the listen address leaves the choice to
// the kernel, and ChildServer learns the real port from the printed line. The store arguments are
// kept because admin must pass the same ones to reach the same data.
ServerRun::ServerRun(const std::vector<std::string>& extraArguments, const std::vector<std::string>& storeArguments)
    : storeArguments_(storeArguments)
{
    data_ = folder_.path() / "data";
    std::vector<std::string> arguments{serverProgram().string(), "serve", "--data", data_.string(), "--listen",
                                       "127.0.0.1:0", "--init"};
    arguments.insert(arguments.end(), storeArguments_.begin(), storeArguments_.end());
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    child_ = std::make_unique<ChildServer>(arguments, logFile());
}

// Runs the server program's admin command against this run's data folder and returns its output.
// `arguments` must not be empty, as its first entry names the command in the error text.
std::string ServerRun::admin(const std::vector<std::string>& arguments, const std::string& input) const
{
    std::vector<std::string> all{serverProgram().string(), "admin", "--data", data_.string()};
    all.insert(all.end(), storeArguments_.begin(), storeArguments_.end());
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto [code, output] = runProgram(all, input);
    if (code != 0)
        throw std::runtime_error("orvane-server admin " + arguments.front() + " failed with " + std::to_string(code));
    return output;
}

std::int64_t ServerRun::createUser(const std::string& name, const std::string& password, bool cheapHash) const
{
    std::vector<std::string> arguments{"create-user", name};
    if (cheapHash)
        arguments.insert(arguments.end(), {"--password-cost", "10"});
    // The password travels over stdin, ended by a newline, which keeps it off the command line.
    const std::string output = admin(arguments, password + "\n");
    // "created user NAME (id N)"
    const std::size_t id = output.rfind("(id ");
    if (id == std::string::npos)
        throw std::runtime_error("admin create-user said: " + output);
    // The 4 skips "(id ", and stoll stops at the closing parenthesis, so "(id 42)" gives 42.
    // Searching from the end means a name that itself contains "(id " does not confuse this.
    return std::stoll(output.substr(id + 4));
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The pattern must hold exactly one conversion for a double. Results longer than 63 characters are
// cut off.
std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Blocks until the io_context runs out of work, so the work has to be queued before the call;
// otherwise run returns at once.
void runOn(asio::io_context& ioc, int threads)
{
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&ioc] { ioc.run(); });
    for (std::thread& thread : pool)
        thread.join();
}

// Calls work once for each index from 0 to count - 1, spread over the threads, and returns when
// all threads are done. Threads draw indexes from a shared counter, so a slow item does not hold
// up the others. After an exception no new items are handed out, and the exception is rethrown in
// the calling thread.
void inParallel(int count, int threads, const std::function<void(int)>& work)
{
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    std::mutex failureMutex;
    std::exception_ptr failure;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            try {
                for (int i = next++; i < count; i = next++)
                    work(i);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                failure = std::current_exception();
                // Moving the counter to the end makes the other threads stop after their current
                // item. If several fail, the last one stored is the one rethrown.
                next = count;
            }
        });
    }
    for (std::thread& thread : pool)
        thread.join();
    // No lock is needed here, since the joins have already ordered every write to failure before
    // this read.
    if (failure)
        std::rethrow_exception(failure);
}

// Keeps processor cores busy until destruction. A count of zero or less means one loop per
// hardware thread, and at least one, because hardware_concurrency may return 0.
BusyLoops::BusyLoops(int count)
{
    const int loops = count > 0 ? count : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < loops; ++i) {
        threads_.emplace_back([this] {
            std::uint64_t spun = 0;
            // Relaxed order is enough because the flag guards no other data. DoNotOptimize keeps
            // the compiler from dropping the arithmetic.
            while (!stop_.load(std::memory_order_relaxed))
                benchmark::DoNotOptimize(spun += spun * 31 + 7);
        });
    }
}

BusyLoops::~BusyLoops()
{
    stop_ = true;
    for (std::thread& thread : threads_)
        thread.join();
}

// Reads one numeric field from the Linux status file of a process. In "VmRSS:   1234 kB" stoll
// skips the blanks and stops before the unit, giving 1234. The result is -1 when the process or
// the field does not exist.
std::int64_t procStatusKib(int pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":"))
            return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

// Gives an empty object for a body that is not valid JSON or not an object, so callers can look up
// keys without checking first. The body is parsed anew on each call.
json::object Answer::object() const
{
    boost::system::error_code error;
    json::value value = json::parse(body, error);
    if (error || !value.is_object())
        return {};
    return std::move(value.as_object());
}

std::string Answer::text(std::string_view key) const
{
    const json::object parsed = object();
    const json::value* value = parsed.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Builds a complete HTTP/1.1 request as one string, so it can be prepared ahead and sent in a
// single write. Names and values are inserted unescaped, so the caller must pass text that is
// valid in a header.
std::string requestBytes(std::string_view method, std::string_view target, const std::string& body,
                         const std::string& token, const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string text;
    text.reserve(256 + body.size());
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    text.append("User-Agent: Orvane/1.0\r\nAccept: application/json\r\nAccept-Encoding: identity\r\n");
    if (!token.empty())
        text.append("Authorization: Bearer ").append(token).append("\r\n");
    for (const auto& [name, value] : headers)
        text.append(name).append(": ").append(value).append("\r\n");
    // A caller that supplies Content-Length, in exactly this spelling, takes over the body's
    // description: neither the length nor the JSON content type is added.
    const bool ownLength = std::any_of(headers.begin(), headers.end(),
                                       [](const auto& header) { return header.first == "Content-Length"; });
    // POST, PUT and PATCH announce a length even when the body is empty, as "Content-Length: 0",
    // while a GET without a body sends neither header.
    if (!ownLength && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
        text.append("Content-Type: application/json\r\nContent-Length: ")
            .append(std::to_string(body.size()))
            .append("\r\n");
    text.append("\r\n").append(body);
    return text;
}

std::optional<ResponseHead> parseHead(std::string_view head)
{
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12)
        return std::nullopt;
    ResponseHead parsed;
    parsed.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::size_t at = head.find("\r\n");
    // `at` is the line break before the header being read. On the blank line it moves to the final
    // break, where at + 2 equals the size and the loop ends.
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
        // Header names are case-insensitive, so matching is done on a lowercase copy. Values come
        // from that copy too, which turns an encoding of "GZIP" into "gzip".
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        const auto valueOf = [&](std::string_view name) -> std::optional<std::string> {
            if (!lower.starts_with(name))
                return std::nullopt;
            std::string value = lower.substr(name.size());
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            return value;
        };
        if (const auto length = valueOf("content-length:"))
            parsed.contentLength = std::stoull(*length);
        else if (auto encoding = valueOf("content-encoding:"))
            parsed.contentEncoding = std::move(*encoding);
        else if (const auto retry = valueOf("retry-after:"))
            parsed.retryAfter = std::atoi(retry->c_str());
        at = next;
    }
    return parsed;
}

tcp::socket connectFrom(const asio::any_io_executor& executor, tcp::endpoint server,
                        std::optional<asio::ip::address> local)
{
    tcp::socket socket(executor);
    // Opening the socket explicitly is needed before bind, and it limits both addresses to IPv4.
    // Port 0 in the bind leaves the local port to the kernel.
    socket.open(tcp::v4());
    if (local)
        socket.bind(tcp::endpoint(*local, 0));
    socket.connect(server);
    // Turns off Nagle's algorithm, which could otherwise hold back small writes and distort the
    // measured latency.
    socket.set_option(tcp::no_delay(true));
    return socket;
}

asio::awaitable<tcp::socket> asyncConnectFrom(tcp::endpoint server, std::optional<asio::ip::address> local)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(tcp::v4());
    if (local)
        socket.bind(tcp::endpoint(*local, 0));
    co_await socket.async_connect(server, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_return socket;
}

// The socket is made from ioc_'s executor, so ioc_ must be declared before socket_ in the class.
HttpLink::HttpLink(tcp::endpoint server, std::optional<asio::ip::address> local)
    : socket_(connectFrom(ioc_.get_executor(), server, local))
{
}

// Reads until the blank line, then until the announced body is complete. With the blank line at
// index 96 and a length of 20, the body starts at 100 and the answer ends at 120. Bytes beyond
// that stay in buffer_ for the next call. A connection closed early makes read_some throw.
Answer HttpLink::readAnswer()
{
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        char chunk[16 << 10];
        buffer_.append(chunk, socket_.read_some(asio::buffer(chunk)));
    }
    const std::optional<ResponseHead> head = parseHead(std::string_view(buffer_).substr(0, end + 4));
    if (!head)
        throw std::runtime_error("not an HTTP answer");
    const std::size_t total = end + 4 + head->contentLength;
    while (buffer_.size() < total) {
        char chunk[16 << 10];
        buffer_.append(chunk, socket_.read_some(asio::buffer(chunk)));
    }
    Answer answer{head->status, buffer_.substr(end + 4, head->contentLength), head->contentEncoding, head->retryAfter};
    buffer_.erase(0, total);
    return answer;
}

Answer HttpLink::exchange(const std::string& request)
{
    asio::write(socket_, asio::buffer(request));
    return readAnswer();
}

Answer HttpLink::get(const std::string& target, const std::string& token)
{
    return exchange(requestBytes("GET", target, {}, token));
}

Answer HttpLink::post(const std::string& target, const json::value& body, const std::string& token)
{
    return exchange(requestBytes("POST", target, json::serialize(body), token));
}

// The coroutine counterpart of HttpLink::exchange. The caller owns the buffer and must pass the
// same one for every exchange on a socket, since it may hold the start of the next answer. All
// three arguments are references and must live until the coroutine finishes.
asio::awaitable<Answer> asyncExchange(tcp::socket& socket, std::string& buffer, const std::string& request)
{
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::size_t end = 0;
    char chunk[16 << 10];
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        buffer.append(chunk, co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable));
    const std::optional<ResponseHead> head = parseHead(std::string_view(buffer).substr(0, end + 4));
    if (!head)
        throw std::runtime_error("not an HTTP answer");
    const std::size_t total = end + 4 + head->contentLength;
    while (buffer.size() < total)
        buffer.append(chunk, co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable));
    Answer answer{head->status, buffer.substr(end + 4, head->contentLength), head->contentEncoding, head->retryAfter};
    buffer.erase(0, total);
    co_return answer;
}

// The view points into this frame's object, so it must not outlive the frame. A missing or
// non-string type gives an empty view.
std::string_view ChannelFrame::type() const
{
    const json::value* type = object.if_contains("type");
    return type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
}

asio::awaitable<Channel> asyncOpenChannel(tcp::endpoint server, std::optional<asio::ip::address> local,
                                          std::string target)
{
    Channel channel(co_await asyncConnectFrom(server, local));
    // Messages above 1 MiB make the read fail, which nextFrame reports as the end of the channel.
    channel.read_message_max(1 << 20);
    co_await channel.async_handshake("127.0.0.1", target, asio::use_awaitable);
    co_return channel;
}

// Waits for the next message that is a JSON object, skipping others. The as_tuple form delivers a
// closed or failed channel as an error value, which becomes nullopt instead of an exception.
asio::awaitable<std::optional<ChannelFrame>> nextFrame(Channel& channel, boost::beast::flat_buffer& buffer)
{
    for (;;) {
        auto [error, bytes] = co_await channel.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::nullopt;
        // The time is taken before parsing, so the cost of decoding does not count towards the
        // latency.
        const Clock::time_point arrived = Clock::now();
        boost::system::error_code parseError;
        json::value frame = json::parse(boost::beast::buffers_to_string(buffer.data()), parseError);
        buffer.consume(buffer.size());
        if (!parseError && frame.is_object())
            co_return ChannelFrame{std::move(frame.as_object()), arrived};
    }
}

// Maps n to a distinct address in 127.block.0.0/16, with a last byte from 1 to 250: n = 0 gives
// 127.block.0.1 and n = 260 gives 127.block.1.11. Addresses repeat from n = 64000, where n / 250
// reaches 256 and no longer fits in a byte.
asio::ip::address loopbackAddress(int block, int n)
{
    return asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{
        127, static_cast<unsigned char>(block), static_cast<unsigned char>(n / 250),
        static_cast<unsigned char>(n % 250 + 1)});
}

std::string signIn(HttpLink& link, const std::string& name, const std::string& password)
{
    const Answer answer = link.post("/api/v1/auth/login/",
                                    json::object{{"identifier", name}, {"password", password}, {"client_name", "Orvane"}});
    return answer.status == 200 ? answer.text("access_token") : std::string();
}

// Signs the same user in count times over one connection and checks the first token by asking who
// it belongs to. count must be at least 1, because the first token is read unconditionally. One
// failed sign-in empties the whole result, so callers get either all tokens or none.
std::vector<std::string> signIns(const ServerRun& server, const std::string& name, const std::string& password,
                                 int count, Answer& me)
{
    std::vector<std::string> tokens;
    HttpLink link(server.endpoint());
    for (int i = 0; i < count; ++i)
        tokens.push_back(signIn(link, name, password));
    me = link.get("/api/v1/auth/me/", tokens.front());
    if (std::ranges::count(tokens, std::string()) > 0 || me.status != 200)
        return {};
    return tokens;
}

// Takes the samples by value because sorting reorders them. Without samples only the count is set.
Spread spreadOf(std::vector<double> samples)
{
    Spread spread;
    spread.count = samples.size();
    if (samples.empty())
        return spread;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        // Adding 0.5 before truncating rounds to the nearest position. With 200 samples, p99 is
        // 0.99 * 199 + 0.5 = 197.51, so index 197.
        const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(index, samples.size() - 1)];
    };
    spread.p50 = at(0.50);
    spread.p99 = at(0.99);
    spread.max = samples.back();
    return spread;
}

void putSpread(benchmark::State& state, const std::string& prefix, const Spread& spread)
{
    state.counters[prefix + "_p50_ms"] = spread.p50;
    state.counters[prefix + "_p99_ms"] = spread.p99;
    state.counters[prefix + "_max_ms"] = spread.max;
}

// An even count gives the upper of the two middle values, not their mean: for 1, 2, 3, 4 the index
// is 0.5 * 3 + 0.5 = 2, which is 3.
double median(std::vector<double> values)
{
    return values.empty() ? 0.0 : spreadOf(std::move(values)).p50;
}

namespace {
// Guards the table, the comparisons and the configurations below.
std::mutex tableMutex;
std::vector<TableRow> table;
struct Comparison {
    std::string figure;
    std::string goal;
    std::map<std::string, std::string> values; // by configuration
};
std::vector<Comparison> comparisons;
// Keeps the columns in the order they were first added, which the sorted map in each row would
// lose.
std::vector<std::string> configurations;
} // namespace

// Sets one cell, creating its row and column when they are new. Repeating a figure and
// configuration replaces the value, but the goal stays the one given with the figure's first call.
void addComparison(const std::string& figure, const std::string& configuration, const std::string& value,
                   const std::string& goal)
{
    std::lock_guard lock(tableMutex);
    if (std::find(configurations.begin(), configurations.end(), configuration) == configurations.end())
        configurations.push_back(configuration);
    auto row = std::find_if(comparisons.begin(), comparisons.end(),
                            [&](const Comparison& comparison) { return comparison.figure == figure; });
    if (row == comparisons.end())
        row = comparisons.insert(comparisons.end(), Comparison{figure, goal, {}});
    row->values[configuration] = value;
}

void addTableRow(TableRow row)
{
    std::lock_guard lock(tableMutex);
    table.push_back(std::move(row));
}

// Prints the collected rows as Markdown, leaving out a table that has none. Nothing is cleared, so
// a second call prints the same rows again.
void printTable()
{
    std::lock_guard lock(tableMutex);
    if (!table.empty()) {
        std::printf("\n| figure | measured | anchor | ratio | goal | met |\n|---|---|---|---|---|---|\n");
        for (const TableRow& row : table)
            std::printf("| %s | %s | %s | %s | %s | %s |\n", row.figure.c_str(), row.measured.c_str(),
                        row.anchor.c_str(), row.ratio.c_str(), row.goal.c_str(), row.met ? "yes" : "no");
    }
    if (!comparisons.empty()) {
        std::printf("\n| figure |");
        for (const std::string& configuration : configurations)
            std::printf(" %s |", configuration.c_str());
        std::printf(" goal |\n|---|");
        // The inclusive bound adds a separator for the goal column: two configurations give three
        // here, plus the one already printed for the figure.
        for (std::size_t i = 0; i <= configurations.size(); ++i)
            std::printf("---|");
        std::printf("\n");
        for (const Comparison& row : comparisons) {
            std::printf("| %s |", row.figure.c_str());
            for (const std::string& configuration : configurations) {
                // A figure that was not measured under a configuration shows "-", so the columns
                // stay aligned.
                const auto value = row.values.find(configuration);
                std::printf(" %s |", value == row.values.end() ? "-" : value->second.c_str());
            }
            std::printf(" %s |\n", row.goal.c_str());
        }
    }
    std::fflush(stdout);
}

} // namespace orvane::bench::server
