// The server behind Debian's nginx and haproxy, run by the test from the shipped configuration
// files, and the connection limits a team behind one address meets: many programs, their event
// channels, kept-alive connections, half-open ones, forwarded and PROXY-header addresses.

#include "support/InteropSupport.h"
#include "support/TestChannel.h"
#include "support/TestHttp.h"
#include "support/TestPostgres.h"
#include "support/TestServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace orvane::server::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kPassword = "password of the team";

std::optional<fs::path> tool(const std::string& name)
{
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const fs::path path = fs::path(folder) / name;
        if (fs::exists(path))
            return path;
    }
    return std::nullopt;
}

// A port nothing listens on, below the range the system hands out for port 0, where the
// servers of other tests running meanwhile cannot be given it.
std::uint16_t freePort()
{
    static std::mt19937 random(std::random_device{}());
    asio::io_context ioc;
    for (;;) {
        const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(random));
        tcp::acceptor acceptor(ioc);
        boost::system::error_code error;
        acceptor.open(tcp::v4(), error);
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
        if (!error)
            return port;
    }
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A shipped configuration file with its @NAME@ values filled in; every one must be.
std::string deployed(const std::string& relative, const std::map<std::string, std::string>& values)
{
    std::string text = readText(fs::path(ORVANE_DEPLOY_DIR) / relative);
    EXPECT_FALSE(text.empty()) << relative;
    for (const auto& [name, value] : values) {
        const std::string mark = "@" + name + "@";
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    std::smatch left;
    EXPECT_FALSE(std::regex_search(text, left, std::regex("@[A-Z_]+@"))) << relative << " still has " << left.str();
    return text;
}

// A certificate for localhost made for the test; its chain, its key and both in one file.
struct TestCertificate {
    fs::path certificate;
    fs::path key;
    fs::path combined;
};

TestCertificate makeCertificate(const fs::path& folder)
{
    TestCertificate made{folder / "cert.pem", folder / "key.pem", folder / "combined.pem"};
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '"
        + made.key.string() + "' -out '" + made.certificate.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
    writeText(made.combined, readText(made.certificate) + readText(made.key));
    return made;
}

// Whether something accepts connections on the port.
bool accepts(std::uint16_t port)
{
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    return !error;
}

// A proxy in the foreground, stopped with the object.
class ProxyProcess {
public:
    ProxyProcess(std::vector<std::string> arguments, const fs::path& log, std::uint16_t port)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            execProgram(arguments);
        }
        const bool up = waitUntil([&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return accepts(port);
        });
        if (!up || pid_ < 0)
            throw std::runtime_error(arguments[0] + " did not start: " + readText(log));
    }
    ~ProxyProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

private:
    int pid_ = -1;
};

// A proxy started by `start` on a free port, which it sets; another port when one was taken
// meanwhile by a process of another test.
template <class Start>
std::unique_ptr<ProxyProcess> onFreePort(std::uint16_t& port, const Start& start)
{
    for (int attempt = 1;; ++attempt) {
        port = freePort();
        try {
            return start();
        } catch (const std::exception&) {
            if (attempt == 5)
                throw;
        }
    }
}

// nginx from the shipped site file, TLS on a free port (set in `port`), in front of the instances.
std::unique_ptr<ProxyProcess> startNginx(const fs::path& folder, const TestCertificate& certificate,
                                         const std::vector<std::string>& instances, std::uint16_t& port)
{
    std::string upstreams;
    for (const std::string& instance : instances)
        upstreams += "server " + instance + ";\n    ";
    // The frame a package's nginx.conf gives the site, with everything in the test's folder.
    for (const char* temporary : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
        fs::create_directories(folder / temporary);
    writeText(folder / "nginx.conf",
              "daemon off;\nmaster_process on;\nworker_processes 2;\npid " + (folder / "nginx.pid").string()
                  + ";\nerror_log " + (folder / "error.log").string()
                  + " warn;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                  + "  client_body_temp_path " + (folder / "body").string() + ";\n  proxy_temp_path "
                  + (folder / "proxy").string() + ";\n  fastcgi_temp_path " + (folder / "fastcgi").string()
                  + ";\n  uwsgi_temp_path " + (folder / "uwsgi").string() + ";\n  scgi_temp_path "
                  + (folder / "scgi").string() + ";\n  include " + (folder / "orvane-server.conf").string() + ";\n}\n");
    return onFreePort(port, [&] {
        writeText(folder / "orvane-server.conf",
                  deployed("nginx/orvane-server.conf", {{"LISTEN", "127.0.0.1:" + std::to_string(port)},
                                                        {"CERTIFICATE", certificate.certificate.string()},
                                                        {"KEY", certificate.key.string()},
                                                        {"UPSTREAMS", upstreams}}));
        return std::make_unique<ProxyProcess>(std::vector<std::string>{tool("nginx")->string(), "-p", folder.string(),
                                                                       "-c", (folder / "nginx.conf").string()},
                                              folder / "nginx.out", port);
    });
}

// haproxy from the shipped file, TLS on a free port (set in `port`), in front of the instances.
std::unique_ptr<ProxyProcess> startHaproxy(const fs::path& folder, const TestCertificate& certificate,
                                           const std::vector<std::string>& instances, std::uint16_t& port)
{
    std::string servers;
    for (std::size_t i = 0; i < instances.size(); ++i)
        servers += "server instance" + std::to_string(i) + " " + instances[i] + " check\n    ";
    return onFreePort(port, [&] {
        writeText(folder / "orvane-server.cfg",
                  deployed("haproxy/orvane-server.cfg", {{"LISTEN", "127.0.0.1:" + std::to_string(port)},
                                                         {"CERTIFICATE", certificate.combined.string()},
                                                         {"SERVERS", servers}}));
        return std::make_unique<ProxyProcess>(
            std::vector<std::string>{tool("haproxy")->string(), "-db", "-f", (folder / "orvane-server.cfg").string()},
            folder / "haproxy.out", port);
    });
}

// "HOST:PORT" of a base address.
std::string hostPort(const std::string& baseAddress)
{
    const auto [host, port] = hostAndPort(baseAddress);
    return host + ":" + port;
}

// Makes accounts through the administrator's command; all with kPassword.
void createAccounts(const fs::path& data, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        ASSERT_EQ(runServerCommand({"admin", "--data", data.string(), "--password-cost", "10", "create-user", name},
                                   std::string(kPassword) + "\n")
                      .first,
                  0)
            << name;
    }
}

// A blocking HTTP/1.1 client over TLS (or plain TCP without a context) on one kept-alive
// connection, from a chosen local address; no reconnection, so a closed connection shows.
class Client {
public:
    Client(std::uint16_t port, asio::ssl::context* tls, const std::string& from = "127.0.0.1")
        : port_(port), tls_(tls), from_(from)
    {
    }

    // The answer; status 0 with the error in the body when the connection failed.
    HttpAnswer send(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& token = {}, const std::vector<std::pair<std::string, std::string>>& headers = {})
    {
        HttpAnswer answer;
        try {
            if (!plain_ && !secure_)
                connect();
            http::request<http::string_body> request(method == "POST" ? http::verb::post : http::verb::get, target, 11);
            request.set(http::field::host, "localhost");
            if (!body.empty() || method == "POST") {
                request.set(http::field::content_type, "application/json");
                request.body() = body;
            }
            if (!token.empty())
                request.set(http::field::authorization, "Bearer " + token);
            for (const auto& [name, value] : headers)
                request.insert(name, value);
            request.prepare_payload();
            http::response<http::string_body> response;
            beast::flat_buffer buffer;
            if (secure_) {
                http::write(*secure_, request);
                http::read(*secure_, buffer, response);
            } else {
                http::write(*plain_, request);
                http::read(*plain_, buffer, response);
            }
            answer.status = static_cast<int>(response.result_int());
            answer.body = response.body();
            if (!response.keep_alive())
                close();
        } catch (const std::exception& error) {
            close();
            answer.status = 0;
            answer.body = error.what();
        }
        return answer;
    }

    HttpAnswer post(const std::string& target, const json::value& body, const std::string& token = {},
                    const std::vector<std::pair<std::string, std::string>>& headers = {})
    {
        return send("POST", target, json::serialize(body), token, headers);
    }

    void close()
    {
        secure_.reset();
        plain_.reset();
    }

    // The connected socket, for a channel (the client's own connection moves into it).
    tcp::socket connectedSocket()
    {
        tcp::socket socket(ioc_);
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address(from_), 0));
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        // Every blocking read ends within the hang guard.
        timeval limit{static_cast<time_t>(kHangGuard.count()), 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return socket;
    }

    asio::ssl::context* tls() const { return tls_; }
    // Whether the connection is still open after the last answer.
    bool open() const { return secure_.has_value() || plain_.has_value(); }

private:
    void connect()
    {
        if (tls_) {
            secure_.emplace(connectedSocket(), *tls_);
            secure_->handshake(asio::ssl::stream_base::client);
        } else {
            plain_.emplace(connectedSocket());
        }
    }

    std::uint16_t port_;
    asio::ssl::context* tls_;
    std::string from_;
    asio::io_context ioc_;
    std::optional<beast::ssl_stream<tcp::socket>> secure_;
    std::optional<tcp::socket> plain_;
};

std::string textOf(const HttpAnswer& answer, const char* name)
{
    const json::object object = answer.object();
    const json::value* value = object.if_contains(name);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// An event channel over TLS that waits for the server's greeting; whether it came.
class Channel {
public:
    Channel(Client& client, const std::string& ticket) : socket_(client.connectedSocket(), *client.tls())
    {
        socket_.next_layer().handshake(asio::ssl::stream_base::client);
        socket_.handshake("localhost", channelTarget(ticket));
        beast::flat_buffer buffer;
        socket_.read(buffer);
        greeting_ = beast::buffers_to_string(buffer.data());
    }
    ~Channel()
    {
        boost::system::error_code ignored;
        socket_.close(websocket::close_code::normal, ignored);
    }
    bool greeted() const { return greeting_.find("\"hello\"") != std::string::npos; }

private:
    websocket::stream<beast::ssl_stream<tcp::socket>> socket_;
    std::string greeting_;
};

asio::ssl::context clientContext()
{
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
}

// What a load of programs met: answers by status, failures by text, channels opened.
struct LoadReport {
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::string> failures;
    std::atomic<int> channels{0};
    std::map<std::string, int> watched; // "/healthz 200", "sign-in 200", ... during the load

    void note(const std::string& what, const HttpAnswer& answer, int expected)
    {
        std::lock_guard lock(mutex);
        ++statuses[answer.status];
        if (answer.status != expected && failures.size() < 20)
            failures.push_back(what + ": " + std::to_string(answer.status) + " " + answer.body.substr(0, 200));
    }
};

// `programs` programs over the proxy at `port`, spread over `accounts`, each signing in, holding
// its event channel open until all have theirs, and asking a few requests on its connection;
// meanwhile another client asks /healthz and signs in over and over.
void runTeam(std::uint16_t port, const std::vector<std::string>& accounts, int programs, LoadReport& report)
{
    asio::ssl::context tls = clientContext();
    std::atomic<int> settled{0};
    std::atomic<bool> loadDone{false};
    std::thread watcher([&] {
        while (!loadDone) {
            Client probe(port, &tls);
            const HttpAnswer health = probe.send("GET", "/healthz");
            const HttpAnswer signedIn = probe.post("/api/v1/auth/login/",
                                                   json::object{{"identifier", accounts.front()}, {"password", kPassword}});
            std::lock_guard lock(report.mutex);
            ++report.watched["/healthz " + std::to_string(health.status)];
            ++report.watched["sign-in " + std::to_string(signedIn.status)];
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < programs; ++i) {
        threads.emplace_back([&, i] {
            Client client(port, &tls);
            std::optional<Channel> channel;
            try {
                const std::string& name = accounts[static_cast<std::size_t>(i) % accounts.size()];
                const HttpAnswer signedIn =
                    client.post("/api/v1/auth/login/", json::object{{"identifier", name}, {"password", kPassword}});
                report.note("sign-in", signedIn, 200);
                const std::string token = textOf(signedIn, "access_token");
                const HttpAnswer endpoint = client.post("/api/v1/interop/endpoints/", endpointRegistration(), token);
                report.note("endpoint", endpoint, 201);
                const HttpAnswer ticket = client.post("/api/v1/interop/tickets/",
                                                      json::object{{"endpoint_id", textOf(endpoint, "id")}}, token);
                report.note("ticket for endpoint \"" + textOf(endpoint, "id") + "\"", ticket, 201);
                channel.emplace(client, textOf(ticket, "ticket"));
                if (channel->greeted())
                    ++report.channels;
                ++settled;
                for (int request = 0; request < 5; ++request)
                    report.note("me", client.send("GET", "/api/v1/auth/me/", {}, token), 200);
            } catch (const std::exception& error) {
                ++settled;
                std::lock_guard lock(report.mutex);
                report.failures.push_back(std::string("channel: ") + error.what());
            }
            // Every channel stays open until all programs hold theirs.
            waitUntil([&] { return settled.load() == programs; });
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    loadDone = true;
    watcher.join();
}

void expectTeamServed(LoadReport& report, int programs)
{
    std::string statuses;
    for (const auto& [status, count] : report.statuses)
        statuses += " " + std::to_string(status) + ":" + std::to_string(count);
    std::printf("%d of %d channels opened; answers by status (0: connection lost):%s\n", report.channels.load(),
                programs, statuses.c_str());
    for (const std::string& failure : report.failures)
        std::printf("failed: %s\n", failure.c_str());
    EXPECT_EQ(report.channels.load(), programs) << "event channels opened";
    EXPECT_EQ(report.statuses.count(502), 0u) << report.statuses[502] << " answers were 502";
    EXPECT_EQ(report.statuses.count(0), 0u) << report.statuses[0] << " requests lost their connection";
    EXPECT_TRUE(report.failures.empty()) << report.failures.front();
    for (const auto& [what, count] : report.watched)
        EXPECT_TRUE(what.ends_with(" 200")) << count << " times " << what << " during the load";
    EXPECT_GT(report.watched["/healthz 200"], 0);
}

std::vector<std::string> teamNames(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("team" + std::to_string(100 + i));
    return names;
}

// An instance for a proxy on this machine.
std::vector<std::string> behindProxy(std::vector<std::string> more = {})
{
    std::vector<std::string> arguments{"--behind-proxy", "127.0.0.1", "--channel-silence-ms", "600000"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

constexpr int kTeam = 200;

// What the README shows an administrator is what the tests run.
TEST(BehindProxy, TheReadmeShowsTheShippedFiles)
{
    const std::string readme = readText(fs::path(ORVANE_DEPLOY_DIR).parent_path() / "README.md");
    for (const char* file : {"nginx/orvane-server.conf", "haproxy/orvane-server.cfg"}) {
        const std::string shipped = readText(fs::path(ORVANE_DEPLOY_DIR) / file);
        ASSERT_FALSE(shipped.empty()) << file;
        EXPECT_NE(readme.find(shipped), std::string::npos) << "the README shows another " << file;
    }
}

// One instance on a data folder of its own, behind nginx with a certificate of the test's.
class BehindNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tool("nginx"))
            GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
        certificate = makeCertificate(folder.path());
    }

    // Starts the instance and nginx in front of it.
    void start()
    {
        instance = std::make_unique<ServerProcess>(data, behindProxy());
        nginx = startNginx(folder.path(), certificate, {hostPort(instance->baseAddress())}, port);
    }

    TempFolder folder;
    TestCertificate certificate;
    fs::path data = folder.path() / "data";
    std::unique_ptr<ServerProcess> instance;
    std::uint16_t port = 0;
    std::unique_ptr<ProxyProcess> nginx;
};

TEST_F(BehindNginx, ATeamOfProgramsWithTheirChannelsIsServed)
{
    const std::vector<std::string> accounts = teamNames(20);
    createAccounts(data, accounts);
    start();

    LoadReport report;
    runTeam(port, accounts, kTeam, report);
    expectTeamServed(report, kTeam);
    if (HasFailure()) {
        // What the server itself answered, to tell its refusals from the proxy's.
        std::istringstream log(instance->errorOutput());
        for (std::string line; std::getline(log, line);) {
            if (line.find(" 200 ") == std::string::npos && line.find(" 201 ") == std::string::npos
                && line.find(" 101 ") == std::string::npos)
                std::printf("server: %s\n", line.c_str());
        }
    }
}

// A body that cannot be kept is refused on its declared length, at once: through the proxy (which
// streams it rather than holding it) and directly.
TEST_F(BehindNginx, AnUploadOverTheQuotaIsRefusedBeforeItsBodyComes)
{
    createAccounts(data, {"full"});
    openTestConnection(data)->exec("UPDATE users SET quota_bytes = 1048576 WHERE username = 'full'");
    start();
    asio::ssl::context tls = clientContext();

    const auto [host, directPort] = hostAndPort(instance->baseAddress());
    struct Way {
        const char* name;
        std::uint16_t port;
        asio::ssl::context* tls;
    };
    for (const Way& way : {Way{"through nginx", port, &tls},
                           Way{"directly", static_cast<std::uint16_t>(std::stoi(directPort)), nullptr}}) {
        Client client(way.port, way.tls);
        const std::string token =
            textOf(client.post("/api/v1/auth/login/", json::object{{"identifier", "full"}, {"password", kPassword}}),
                   "access_token");
        ASSERT_FALSE(token.empty()) << way.name;
        // The head of a 1 GiB upload and the first bytes of its form; the rest never comes.
        std::string head = "POST /api/v1/assets/ HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token
            + "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: "
            + std::to_string(std::uint64_t{1} << 30) + "\r\n\r\n--b0undary\r\n"
            + "Content-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" + std::string(4096, 'x');
        asio::io_context ioc;
        http::response<http::string_body> response;
        beast::flat_buffer buffer;
        boost::system::error_code error;
        if (way.tls) {
            beast::ssl_stream<tcp::socket> stream(client.connectedSocket(), tls);
            stream.handshake(asio::ssl::stream_base::client);
            asio::write(stream, asio::buffer(head));
            http::read(stream, buffer, response, error);
        } else {
            tcp::socket socket = client.connectedSocket();
            asio::write(socket, asio::buffer(head));
            http::read(socket, buffer, response, error);
        }
        ASSERT_FALSE(error) << way.name << ": " << error.message();
        EXPECT_EQ(response.result_int(), 413u) << way.name << ": " << response.body();
        EXPECT_NE(response.body().find("quota_exceeded"), std::string::npos) << way.name << ": " << response.body();
    }
}

// The TCP connections in /proc/net/tcp whose local port is `port` and that are established:
// their remote ports.
std::set<int> establishedTo(std::uint16_t port)
{
    std::set<int> remotes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port)
            remotes.insert(std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16));
    }
    return remotes;
}

// The shipped nginx file closes its idle connections to the instances before they would: one an
// instance closed could meet a request nginx sends at that moment, and nginx sends a sign-in or an
// upload again nowhere (a 502). A client's idle connection is still closed at the client's time.
TEST_F(BehindNginx, TheProxyClosesItsIdleUpstreamConnectionsBeforeTheInstanceDoes)
{
    const FrontLimits limits;
    const std::string shipped = readText(fs::path(ORVANE_DEPLOY_DIR) / "nginx/orvane-server.conf");
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(shipped, kept, std::regex(R"(upstream[^}]*\n\s*keepalive_timeout (\d+)s;)")))
        << "the shipped nginx file sets no keepalive_timeout for its upstream connections";
    EXPECT_LT(std::chrono::seconds(std::stoi(kept[1].str())), limits.proxyIdleTimeout);
    EXPECT_LT(limits.idleTimeout, limits.proxyIdleTimeout);

    createAccounts(data, {"idler"});
    start();
    const auto [host, portText] = hostAndPort(instance->baseAddress());
    const auto instancePort = static_cast<std::uint16_t>(std::stoi(portText));
    asio::ssl::context tls = clientContext();
    // One kept-alive connection to nginx: its requests go through the same nginx worker, which
    // keeps the upstream connection the first one used.
    Client client(port, &tls);
    ASSERT_EQ(client.send("GET", "/healthz").status, 200);
    const std::set<int> upstream = establishedTo(instancePort);
    ASSERT_FALSE(upstream.empty());
    // A client of the instance's own, not a proxy, idle as long.
    Client direct(instancePort, nullptr, "127.0.0.2");
    ASSERT_EQ(direct.send("GET", "/healthz").status, 200);

    std::this_thread::sleep_for(limits.idleTimeout + 4s);
    const std::set<int> after = establishedTo(instancePort);
    for (const int proxySide : upstream)
        EXPECT_TRUE(after.count(proxySide)) << "the instance closed nginx's idle connection from port " << proxySide
                                            << " before nginx did";
    const HttpAnswer signedIn =
        client.post("/api/v1/auth/login/", json::object{{"identifier", "idler"}, {"password", kPassword}});
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_EQ(direct.send("GET", "/healthz").status, 0) << "a client's idle connection outlived the client's time";
}

TEST(BehindProxy, HaproxyBalancesTwoInstancesAndLeavesOutOneThatIsNotReady)
{
    if (!tool("haproxy"))
        GTEST_SKIP() << "haproxy is not installed (Debian package haproxy)";
    if (!postgresRun())
        GTEST_SKIP() << kNeedsSharedDatabase;
    TempFolder folder;
    const TestCertificate certificate = makeCertificate(folder.path());
    const fs::path first = folder.path() / "a";
    const fs::path second = folder.path() / "b";
    const std::vector<std::string> accounts = teamNames(20);
    createAccounts(first, accounts);
    ServerProcess a(first, behindProxy());
    // The second instance writes its uploads into a folder of its own, which the test can break.
    ServerProcess b(second, behindProxy({"--files", (second / "files").string()}), first);
    std::uint16_t port = 0;
    const auto haproxy =
        startHaproxy(folder.path(), certificate, {hostPort(a.baseAddress()), hostPort(b.baseAddress())}, port);
    asio::ssl::context tls = clientContext();
    // Every answer through haproxy is ready, on connections of their own that it spreads over both.
    const auto allReady = [&] {
        for (int i = 0; i < 8; ++i)
            if (Client(port, &tls).send("GET", "/readyz").status != 200)
                return false;
        return true;
    };
    ASSERT_TRUE(waitUntil(allReady));

    LoadReport report;
    runTeam(port, accounts, kTeam, report);
    expectTeamServed(report, kTeam);

    // The second instance cannot write files: it says so, stays alive, and haproxy leaves it out.
    TestHttpClient direct(b.baseAddress());
    fs::remove_all(second / "files" / "tmp");
    writeText(second / "files" / "tmp", "not a folder");
    EXPECT_EQ(direct.get("/readyz").status, 503);
    EXPECT_EQ(direct.get("/healthz").status, 200);
    EXPECT_TRUE(waitUntil(allReady)) << "haproxy still sends requests to the instance that is not ready";
    fs::remove(second / "files" / "tmp");
    fs::create_directories(second / "files" / "tmp");
    EXPECT_EQ(direct.get("/readyz").status, 200);
}

// A shared database that stops answering (every process of it stopped) longer than haproxy takes
// to give up on an instance: both instances stay in the balance, liveness answers through the
// proxy all along, and a sign-in is answered by an instance (503 busy, which the program reads)
// rather than by haproxy finding no server.
TEST(BehindProxy, AFrozenSharedDatabaseTakesNoInstanceOutOfTheBalance)
{
    if (!tool("haproxy"))
        GTEST_SKIP() << "haproxy is not installed (Debian package haproxy)";
    if (!postgresRun())
        GTEST_SKIP() << kNeedsSharedDatabase;
    PostgresCluster cluster; // of its own: this test stops it
    TempFolder folder;
    const TestCertificate certificate = makeCertificate(folder.path());
    const std::vector<std::string> store{"--database", cluster.address(), "--files", (folder.path() / "files").string(),
                                         "--statement-timeout-ms", "1500"};
    ServerProcess a(folder.path() / "a", behindProxy(store));
    ServerProcess b(folder.path() / "b", behindProxy(store));
    std::uint16_t port = 0;
    const auto haproxy =
        startHaproxy(folder.path(), certificate, {hostPort(a.baseAddress()), hostPort(b.baseAddress())}, port);
    asio::ssl::context tls = clientContext();
    ASSERT_TRUE(waitUntil([&] {
        for (int i = 0; i < 8; ++i)
            if (Client(port, &tls).send("GET", "/readyz").status != 200)
                return false;
        return true;
    }));

    cluster.freeze();
    struct Thaw {
        PostgresCluster& cluster;
        ~Thaw() { cluster.thaw(); }
    } thaw{cluster};
    // Longer than haproxy takes to give an instance up: two checks in a row, each given 10 s.
    const auto frozenFor = 30s;
    const auto until = std::chrono::steady_clock::now() + frozenFor;
    std::map<int, int> health;
    while (std::chrono::steady_clock::now() < until) {
        ++health[Client(port, &tls).send("GET", "/healthz").status];
        std::this_thread::sleep_for(250ms);
    }
    const HttpAnswer signIn =
        Client(port, &tls).post("/api/v1/auth/login/", json::object{{"identifier", "anyone"}, {"password", kPassword}});
    cluster.thaw();
    std::string counts;
    for (const auto& [status, count] : health)
        counts += " " + std::to_string(status) + ":" + std::to_string(count);
    EXPECT_EQ(health.size(), 1u) << "/healthz through haproxy while the database was frozen:" << counts;
    EXPECT_GT(health[200], 0) << counts;
    EXPECT_EQ(signIn.status, 503) << signIn.body;
    EXPECT_EQ(signIn.code(), "busy") << "not answered by an instance: " << signIn.body;
    const std::string log = readText(folder.path() / "haproxy.out");
    EXPECT_EQ(log.find("is DOWN"), std::string::npos) << log;
}

// Failed sign-ins with made-up addresses in a line of the client's own: haproxy adds the real one
// in a line of its own, and the throttle counts that one.
TEST(BehindProxy, AForgedForwardedLineDoesNotMoveTheSignInThrottle)
{
    if (!tool("haproxy"))
        GTEST_SKIP() << "haproxy is not installed (Debian package haproxy)";
    TempFolder folder;
    const TestCertificate certificate = makeCertificate(folder.path());
    ServerProcess instance(folder.path() / "data", behindProxy());
    std::uint16_t port = 0;
    const auto haproxy = startHaproxy(folder.path(), certificate, {hostPort(instance.baseAddress())}, port);
    asio::ssl::context tls = clientContext();
    // The attacker comes from 127.0.0.2, the proxy's own address is 127.0.0.1.
    Client attacker(port, &tls, "127.0.0.2");
    bool throttled = false;
    for (int i = 0; i < 60 && !throttled; ++i) {
        const std::string forged = "198.51.100." + std::to_string(i + 1);
        const HttpAnswer answer = attacker.post(
            "/api/v1/auth/login/", json::object{{"identifier", "nobody" + std::to_string(i)}, {"password", "wrong one"}},
            {}, {{"X-Forwarded-For", forged}});
        ASSERT_TRUE(answer.status == 400 || answer.status == 429) << answer.status << " " << answer.body;
        throttled = answer.status == 429;
    }
    EXPECT_TRUE(throttled) << "the failures were counted against the forged addresses";
    // Another client is not held by the attacker's failures.
    Client other(port, &tls, "127.0.0.3");
    EXPECT_EQ(other.post("/api/v1/auth/login/", json::object{{"identifier", "someone"}, {"password", "wrong one"}}).status,
              400);
}

// A team behind one NAT address: 50 programs with 7 kept-alive connections each, all answered and
// all still open for a second request.
TEST(ConnectionLimits, ATeamBehindOneAddressKeepsItsConnections)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    createAccounts(data, teamNames(10));
    ServerProcess instance(data);
    const auto [host, portText] = hostAndPort(instance.baseAddress());
    const auto port = static_cast<std::uint16_t>(std::stoi(portText));
    std::vector<std::string> tokens;
    for (int i = 0; i < 50; ++i) {
        Client client(port, nullptr);
        tokens.push_back(textOf(client.post("/api/v1/auth/login/", json::object{{"identifier", teamNames(10)[static_cast<std::size_t>(i % 10)]},
                                                                                   {"password", kPassword}}),
                                "access_token"));
        ASSERT_FALSE(tokens.back().empty());
    }
    std::vector<std::unique_ptr<Client>> connections;
    for (int i = 0; i < 350; ++i)
        connections.push_back(std::make_unique<Client>(port, nullptr));
    for (int round = 0; round < 2; ++round) {
        int answered = 0;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const HttpAnswer answer = connections[i]->send("GET", "/api/v1/auth/me/", {}, tokens[i / 7],
                                                           {{"Connection", "keep-alive"}});
            answered += answer.status == 200 ? 1 : 0;
        }
        EXPECT_EQ(answered, 350) << "round " << round;
    }
}

// A client holding a thousand connections it sends nothing on keeps a share of its own; another
// client's requests go on.
TEST(ConnectionLimits, HalfOpenConnectionsFromOneAddressDoNotStopOthers)
{
    FrontLimits limits = TestServer::testLimits();
    limits.connections = 300;
    TestServer server(limits);
    const auto [host, portText] = hostAndPort(server.baseAddress());
    const auto port = static_cast<std::uint16_t>(std::stoi(portText));
    Client opener(port, nullptr, "127.0.0.2");
    std::vector<tcp::socket> halfOpen;
    for (int i = 0; i < 1000; ++i)
        halfOpen.push_back(opener.connectedSocket());
    EXPECT_TRUE(waitUntil([&] { return server.http().openConnections() <= limits.connectionsPerAddress; }))
        << server.http().openConnections() << " connections stay open";
    for (int i = 0; i < 20; ++i) {
        Client other(port, nullptr, "127.0.0.1");
        EXPECT_EQ(other.send("GET", "/healthz").status, 200) << i;
    }
}

// A request on a connection of its own, kept alive; whether it was answered.
bool answeredOn(tcp::socket& socket, const std::string& request)
{
    boost::system::error_code error;
    asio::write(socket, asio::buffer(request), error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!error)
        http::read(socket, buffer, response, error);
    return !error && response.result_int() >= 200;
}

// A class behind one address opens the same work at once: every connection with a request on
// it is answered, however many there are.
TEST(ConnectionLimits, ConnectionsCarryingRequestsFromOneAddressAreAllAnswered)
{
    TestServer server(TestServer::testLimits());
    const auto [host, portText] = hostAndPort(server.baseAddress());
    Client opener(static_cast<std::uint16_t>(std::stoi(portText)), nullptr, "127.0.0.1");
    const std::string body = R"({"refresh_token":"not one of this service"})";
    const std::string head = "POST /api/v1/auth/refresh/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n";
    // All connect at once, then send their requests; each connection is busy while its
    // request's body is on its way.
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 200; ++i)
        sockets.push_back(opener.connectedSocket());
    ASSERT_TRUE(waitUntil([&] { return server.http().openConnections() >= 200; }));
    for (tcp::socket& socket : sockets)
        asio::write(socket, asio::buffer(head + body.substr(0, 5)));
    int answered = 0;
    for (tcp::socket& socket : sockets)
        answered += answeredOn(socket, body.substr(5)) ? 1 : 0;
    EXPECT_EQ(answered, 200);
}

// Viewers' connections between their requests stay; connections idle beyond a while are bounded
// per address, the oldest closed first.
TEST(ConnectionLimits, ConnectionsInUseStayAndIdleOnesAreBoundedPerAddress)
{
    const struct {
        const char* what;
        std::chrono::milliseconds idleAfter;
        int fewest;
        // Answers still going out as the next connection comes count as busy: the last one, and on
        // a machine whose every core is busy a few before it.
        int most;
    } cases[] = {{"in use", std::chrono::minutes(10), 100, 100}, {"idle", std::chrono::milliseconds(0), 64, 68}};
    for (const auto& c : cases) {
        FrontLimits limits = TestServer::testLimits();
        limits.idleAfter = c.idleAfter;
        TestServer server(limits);
        const auto [host, portText] = hostAndPort(server.baseAddress());
        Client opener(static_cast<std::uint16_t>(std::stoi(portText)), nullptr, "127.0.0.1");
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<tcp::socket> sockets;
        for (int i = 0; i < 100; ++i) {
            sockets.push_back(opener.connectedSocket());
            ASSERT_TRUE(answeredOn(sockets.back(), request)) << c.what << " " << i;
        }
        std::vector<int> kept;
        for (int i = 0; i < 100; ++i)
            if (answeredOn(sockets[static_cast<std::size_t>(i)], request))
                kept.push_back(i);
        ASSERT_GE(static_cast<int>(kept.size()), c.fewest) << c.what;
        ASSERT_LE(static_cast<int>(kept.size()), c.most) << c.what;
        // The newest are kept; one still answering when a newer one came may stay a step out of line.
        EXPECT_GE(kept.front(), 100 - c.most - 1) << c.what << ": the newest are kept";
    }
}

// One sign-in holds a share of connections: one over it is answered and then closed, while
// another sign-in's and, once one of the first closes, its own new ones stay open.
TEST(ConnectionLimits, OneSignInHoldsItsShareOfConnections)
{
    FrontLimits limits = TestServer::testLimits();
    limits.connectionsPerSignIn = 3;
    TestServer server(limits);
    server.addUser(TestUser("ann", "password ann"));
    TestHttpClient http(server.baseAddress());
    const std::string first = signIn(http, "ann", "password ann");
    const std::string second = signIn(http, "ann", "password ann");
    const auto [host, portText] = hostAndPort(server.baseAddress());
    const auto port = static_cast<std::uint16_t>(std::stoi(portText));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Client>(port, nullptr));
        EXPECT_EQ(held.back()->send("GET", "/api/v1/auth/me/", {}, first).status, 200) << i;
    }
    EXPECT_TRUE(held[0]->open() && held[1]->open() && held[2]->open());
    EXPECT_FALSE(held[3]->open()) << "a fourth connection of one sign-in stays open";
    Client other(port, nullptr);
    EXPECT_EQ(other.send("GET", "/api/v1/auth/me/", {}, second).status, 200);
    EXPECT_TRUE(other.open());
    held[0]->close();
    EXPECT_TRUE(waitUntil([&] {
        Client again(port, nullptr);
        return again.send("GET", "/api/v1/auth/me/", {}, first).status == 200 && again.open();
    }));
}

// The client's address as the server keeps it (a registration's), for the X-Forwarded-For lines
// a connection sends; the proxies are 127.0.0.1 and 10.0.0.2.
TEST(ConnectionLimits, TheClientIsTheLastForwardedHopThatIsNoProxy)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    ServerProcess instance(data, {"--behind-proxy", "127.0.0.1,10.0.0.2"});
    const auto [host, portText] = hostAndPort(instance.baseAddress());
    const auto port = static_cast<std::uint16_t>(std::stoi(portText));
    struct Case {
        const char* what;
        std::string from;
        std::vector<std::string> lines;
        std::string client;
    };
    const std::vector<Case> cases{
        {"no header: the proxy itself", "127.0.0.1", {}, "127.0.0.1"},
        {"one hop", "127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
        {"the client's own line joined by the proxy", "127.0.0.1", {"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},
        {"the client's own line and the proxy's", "127.0.0.1", {"198.51.100.1", "203.0.113.5"}, "203.0.113.5"},
        {"through an inner proxy", "127.0.0.1", {"198.51.100.1, 203.0.113.5, 10.0.0.2"}, "203.0.113.5"},
        {"an inner proxy's line", "127.0.0.1", {"203.0.113.5", "10.0.0.2"}, "203.0.113.5"},
        {"an IPv4 address written as IPv6", "127.0.0.1", {"::ffff:203.0.113.5"}, "203.0.113.5"},
        {"only proxies", "127.0.0.1", {"10.0.0.2"}, "10.0.0.2"},
        {"a peer that is no proxy", "127.0.0.2", {"203.0.113.5"}, "127.0.0.2"},
    };
    int n = 0;
    for (const Case& c : cases) {
        Client client(port, nullptr, c.from);
        std::vector<std::pair<std::string, std::string>> headers;
        for (const std::string& line : c.lines)
            headers.emplace_back("X-Forwarded-For", line);
        const std::string name = "came" + std::to_string(++n);
        const HttpAnswer answer = client.post("/api/v1/auth/register/",
                                              json::object{{"username", name},
                                                           {"email", name + "@example.test"},
                                                           {"password", "password " + name},
                                                           {"accept_management", true}},
                                              {}, headers);
        ASSERT_EQ(answer.status, 201) << c.what << ": " << answer.body;
        const std::optional<SqlRow> row =
            openTestConnection(data)->queryOne("SELECT registration FROM users WHERE username = ?", {name});
        ASSERT_TRUE(row) << c.what;
        EXPECT_EQ(json::parse(row->text(0)).at("ip_address").as_string(), c.client) << c.what;
    }
}

// Bytes of a PROXY protocol v2 header for a TCP over IPv4 client.
std::string proxyHeader(const std::string& client)
{
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += '\x21';
    header += '\x11';
    header += std::string("\0\x0c", 2);
    const auto address = asio::ip::make_address_v4(client).to_bytes();
    header.append(reinterpret_cast<const char*>(address.data()), 4);
    header.append("\x7f\0\0\x01", 4);
    header.append("\x30\x39\x01\xbb", 4);
    return header;
}

// Behind a proxy that names each client in a PROXY header, the throttle counts the named client;
// the header is taken only from the proxies.
TEST(ConnectionLimits, APROXYHeaderNamesTheClientOnlyFromATrustedProxy)
{
    TempFolder folder;
    ServerProcess instance(folder.path() / "data", {"--behind-proxy", "127.0.0.1", "--proxy-protocol"});
    const auto [host, portText] = hostAndPort(instance.baseAddress());
    const auto port = static_cast<std::uint16_t>(std::stoi(portText));
    const auto signInFrom = [&](const std::string& client, const std::string& from, int attempt) {
        Client proxy(port, nullptr, from);
        tcp::socket socket = proxy.connectedSocket();
        const std::string body =
            json::serialize(json::object{{"identifier", "nobody" + std::to_string(attempt)}, {"password", "wrong one"}});
        const std::string request = proxyHeader(client) + "POST /api/v1/auth/login/ HTTP/1.1\r\nHost: localhost\r\n"
            + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::system::error_code error;
        asio::write(socket, asio::buffer(request), error);
        http::response<http::string_body> response;
        beast::flat_buffer buffer;
        http::read(socket, buffer, response, error);
        return error ? 0 : static_cast<int>(response.result_int());
    };
    bool throttled = false;
    for (int i = 0; i < 60 && !throttled; ++i) {
        const int status = signInFrom("203.0.113.7", "127.0.0.1", i);
        ASSERT_TRUE(status == 400 || status == 429) << status;
        throttled = status == 429;
    }
    EXPECT_TRUE(throttled);
    EXPECT_EQ(signInFrom("203.0.113.8", "127.0.0.1", 100), 400) << "another client is held by the first one's failures";
    EXPECT_EQ(signInFrom("203.0.113.9", "127.0.0.2", 101), 0) << "a PROXY header from a peer that is no proxy";
}

} // namespace
} // namespace orvane::server::test
