/*
 * Exercises the HTTP front over real sockets: route matching, error answers, replayed answers,
 * uploads, size and time limits, draining, and event channels. Apart from the router test, which
 * needs no server, a test starts its own TestServer, talks to it through TestHttpClient or a raw
 * socket, and checks status codes, bodies or closings. Routes that the service itself lacks come
 * from addTestRoutes or a lambda handed to the TestServer. Handlers run in the test's own process,
 * so counters, a mutex and the store can be looked at from both sides. Two of those counters
 * outlive a single server, so tests compare changes in them, not absolute values.
 */
#include "front/HttpServer.h"
#include "support/TestChannel.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace orvane::server::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Whether the server closed the socket within `limit` (reading returns end of file or an error).
bool closedWithin(tcp::socket& socket, std::chrono::milliseconds limit)
{
    // The socket stays in non-blocking mode afterwards, so a later plain read on it would report
    // would_block instead of waiting.
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char byte = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code error;
        socket.read_some(asio::buffer(&byte, 1), error);
        // would_block only means that nothing has arrived yet. A byte that does arrive gives no
        // error, is dropped, and the loop goes on, so an answer sent before the close does not
        // count as the close.
        if (error && error != asio::error::would_block)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// On Linux ru_maxrss is the peak of the process in KiB and does not fall when memory is freed. The
// difference of two calls is therefore how far the peak rose in between, even if the memory was
// given back before the second call.
long maxResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// How many requests of /test/slow/ have begun.
std::atomic<int> slowStarted{0};

void addTestRoutes(Router& router)
{
    router.add({"GET", "/test/slow/", Access::Anyone, [](Services&, Request&) {
                    // Counted before the sleep, so that a test watching the counter knows the
                    // handler is running and has about half a second of work left.
                    ++slowStarted;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    return Reply::json(200, json::object{{"slow", true}});
                }});
    // Every run of the handler gives a new number. Equal bodies from two requests thus prove that
    // the second did not run the handler.
    static std::atomic<int> counter{0};
    router.add({"POST", "/test/count/", Access::SignedIn,
                [](Services&, Request&) { return Reply::json(201, json::object{{"n", ++counter}}); }, true});
    router.add({"POST", "/test/upload/", Access::Anyone,
                [](Services& services, Request& request) {
                    const FormPart* file = request.part("file");
                    // Two cases end here: no part of that name, and a part that carries no file.
                    // Past this point both pointers can be followed.
                    if (!file || !file->file)
                        throwBadRequest("no file", "file_missing");
                    const std::string digest = services.store.keepFile(*file->file);
                    return Reply::json(201, json::object{{"sha256", digest}, {"size", file->file->size()},
                                                         {"title", request.field("title")}});
                },
                false, BodyKind::Multipart, std::uint64_t{4} << 30});
}

// The parameter route is added before the literal one it overlaps, so a router that took the first
// fit would give "/a/{id}/" for "/a/trash/" and fail the first case.
TEST(Front, RoutesMatchTheirOwnSlashAndLiteralsBeforeParameters)
{
    Router router;
    const auto none = [](Services&, Request&) { return Reply::noContent(); };
    router.add({"GET", "/a/{id}/", Access::Anyone, none});
    router.add({"GET", "/a/trash/", Access::Anyone, none});
    router.add({"GET", "/a/{id}/b/{name}", Access::Anyone, none});
    router.add({"GET", "/media/*", Access::Anyone, none});
    struct Case {
        std::string path;
        std::string pattern; // "" when nothing matches
        std::vector<std::string> params;
    };
    // Segments are split before they are decoded: "n%2Fm" stays one segment and yields "n/m",
    // while a real slash would have begun another. A final slash is part of the pattern, so "/a/x"
    // misses "/a/{id}/" and "/a/x/b/n/" misses "/a/{id}/b/{name}". "%ZZ" does not decode and
    // matches nothing, and the star needs at least one character after "/media/".
    const std::vector<Case> cases{
        {"/a/trash/", "/a/trash/", {}},
        {"/a/x%20y/", "/a/{id}/", {"x y"}},
        {"/a/x", "", {}},
        {"/a/x/b/n%2Fm", "/a/{id}/b/{name}", {"x", "n/m"}},
        {"/a/x/b/n/", "", {}},
        {"/a/%ZZ/", "", {}},
        {"/media/p/q.png", "/media/*", {"p/q.png"}},
        {"/media/", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> params;
        const Route* route = router.match("GET", c.path, &params);
        EXPECT_EQ(route ? route->pattern : "", c.pattern) << c.path;
        // Parameters are compared only after a match; what a failed match leaves in the vector is
        // not part of what is checked.
        if (route) {
            EXPECT_EQ(params, c.params) << c.path;
        }
        // This equality holds only while the routes added so far are all GET: knowsPath takes no
        // method, so a path known only for POST would break it. The other methods are added after
        // the loop for that reason.
        EXPECT_EQ(router.knowsPath(c.path), route != nullptr) << c.path;
    }
    EXPECT_FALSE(router.match("POST", "/a/trash/", nullptr));
    // What a 405 names: the methods of every route of the path, a GET's HEAD with it.
    router.add({"DELETE", "/a/{id}/", Access::Anyone, none});
    router.add({"POST", "/a/trash/", Access::Anyone, none});
    // Both "/a/{id}/" and "/a/trash/" fit this path, so their methods are merged: GET appears once
    // though two routes have it, HEAD follows it, then DELETE from the parameter route and POST
    // from the literal one. The comparison is of vectors, so the order counts too.
    EXPECT_EQ(router.methodsOf("/a/trash/"), (std::vector<std::string>{"GET", "HEAD", "DELETE", "POST"}));
    EXPECT_EQ(router.methodsOf("/a/x/"), (std::vector<std::string>{"GET", "HEAD", "DELETE"}));
    EXPECT_TRUE(router.methodsOf("/a/x").empty());
}

TEST(Front, UnknownPathsAndMethodsAnswerInTheServicesForm)
{
    TestServer server;
    TestHttpClient client(server.baseAddress());
    const HttpAnswer missing = client.get("/api/v1/nothing/");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.code(), "not_found");
    // No token is sent, yet 405 is expected: the wrong method is reported to a caller who is not
    // signed in as well.
    const HttpAnswer wrongMethod = client.send({"DELETE", "/api/v1/auth/me/", "{}", "application/json", {}, {}});
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.code(), "method_not_allowed");
    EXPECT_EQ(client.get("/healthz").status, 200);
    // A path segment that decodes to a NUL or is malformed matches no parameter.
    EXPECT_EQ(client.get("/api/v1/auth/me%00/").status, 404);
}

TEST(Front, ARepeatedIdempotencyKeyReplaysTheFirstAnswer)
{
    TestServer server(TestServer::testLimits(), TestServer::testConfig(), addTestRoutes);
    server.addUser({"alice", "correct horse"});
    TestHttpClient client(server.baseAddress());
    const std::string token = signIn(client, "alice", "correct horse");
    const auto send = [&](const std::string& key, const std::string& path) {
        return client.send({"POST", path, "{}", "application/json", token, {{"Idempotency-Key", key}}});
    };
    const HttpAnswer first = send("k1", "/test/count/");
    const HttpAnswer again = send("k1", "/test/count/");
    EXPECT_EQ(first.status, 201);
    // The handler would have counted on and sent another "n", so an equal body means the stored
    // answer was sent. The header checked next tells the caller so.
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
    EXPECT_NE(send("k2", "/test/count/").body, first.body);
    // The key is the caller's: another route with it is a conflict.
    EXPECT_EQ(send("k1", "/test/other/").status, 404);
}

TEST(Front, AnUploadStreamsToDiskWithoutGrowingMemoryByItsSize)
{
    TestServer server(TestServer::testLimits(), TestServer::testConfig(), addTestRoutes);
    // 256 MiB, or 268435456 bytes, sent as 256 chunks of 1 MiB. The loop below sends whole chunks,
    // so the size must stay a multiple of the chunk size or the declared Content-Length would no
    // longer fit.
    constexpr std::size_t kSize = 256u << 20;
    asio::io_context ioc;
    tcp::socket socket = connectTo(ioc, server.baseAddress());
    const std::string boundary = "b0undary";
    const std::string head = "--" + boundary
        + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n大文件\r\n--" + boundary
        + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    // The request is written by hand so that the body need not exist in memory as a whole; the
    // client shares the process whose memory is measured. Content-Length covers the part headers,
    // the file and the closing boundary, and the first write already carries the part headers.
    const std::string request = "POST /test/upload/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                                "boundary=" + boundary + "\r\nContent-Length: "
        + std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head;
    // Taken once the server is up and before the first body byte, so that the cost of starting is
    // not counted as growth.
    const long before = maxResidentKiB();
    asio::write(socket, asio::buffer(request));
    std::string chunk(1 << 20, '\0');
    // Neighbouring bytes differ by 7 modulo 251, so a carriage return (13) is followed by 20 and
    // not by a line feed. The file therefore cannot contain the line break that begins a boundary,
    // and the part ends only at the tail.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 7 % 251);
    for (std::size_t sent = 0; sent < kSize; sent += chunk.size())
        asio::write(socket, asio::buffer(chunk));
    asio::write(socket, asio::buffer(tail));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    const long grownKiB = maxResidentKiB() - before;
    // Stops the test here on another status, since the lines below parse the body and read members
    // that an error answer need not have.
    ASSERT_EQ(static_cast<int>(response.result_int()), 201) << response.body();
    const json::object answer = json::parse(response.body()).as_object();
    EXPECT_EQ(answer.at("size").as_int64(), static_cast<std::int64_t>(kSize));
    EXPECT_EQ(answer.at("title").as_string(), "大文件");
    EXPECT_TRUE(server.store().files().find(std::string(answer.at("sha256").as_string())));
    // 64 MiB is a quarter of the upload: room for buffers and the 1 MiB chunk, but not for a body
    // held in memory.
    EXPECT_LT(grownKiB, 64 * 1024) << "memory grew by " << grownKiB << " KiB for a " << (kSize >> 20) << " MiB upload";
}

// A declared length over the route's limit is refused as too large, on either kind of body,
// before the body is read; a body at the limit is read.
TEST(Front, ABodyOverItsRoutesLimitIsRefused)
{
    TestServer server(TestServer::testLimits(), TestServer::testConfig(), [](Router& router) {
        router.add({"POST", "/test/note/", Access::Anyone,
                    [](Services&, Request& request) { return Reply::json(200, json::object{{"size", request.body.size()}}); },
                    false, BodyKind::Small, 1024});
        router.add({"POST", "/test/form/", Access::Anyone,
                    [](Services&, Request& request) { return Reply::json(200, json::object{{"title", request.field("title")}}); },
                    false, BodyKind::Multipart, 1024});
    });
    TestHttpClient client(server.baseAddress());
    const std::string boundary = "b0undary";
    const std::string formType = "multipart/form-data; boundary=" + boundary;
    // A form of exactly `size` bytes.
    const auto form = [&](std::size_t size) {
        const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n";
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        // The framing takes 60 bytes before and 16 after the value, so a form of 1024 bytes holds
        // 948 letters. The subtraction is unsigned: a size under 76 would wrap round to a huge
        // length.
        return head + std::string(size - head.size() - tail.size(), 't') + tail;
    };
    struct Case {
        const char* what;
        std::string target;
        std::string body;
        std::string contentType;
        int status;
    };
    // Each kind of body is tried at 1024 and 1025 bytes, which pins the limit as inclusive. For a
    // form the limit counts the whole body with its boundaries, not just the field's value.
    const std::vector<Case> cases{
        {"small at the limit", "/test/note/", std::string(1024, 'n'), "text/plain", 200},
        {"small one byte over", "/test/note/", std::string(1025, 'n'), "text/plain", 413},
        {"form at the limit", "/test/form/", form(1024), formType, 200},
        {"form one byte over", "/test/form/", form(1025), formType, 413},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = client.send({"POST", c.target, c.body, c.contentType, {}, {}});
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        if (c.status == 413) {
            EXPECT_EQ(answer.code(), "body_too_large") << c.what;
        }
    }
}

TEST(Front, OversizedHeadersAndSlowClientsAreCutOffWithoutHurtingOthers)
{
    FrontLimits limits = TestServer::testLimits();
    limits.headerTimeout = std::chrono::seconds(1);
    limits.connectionsPerAddress = 4;
    TestServer server(limits);
    asio::io_context ioc;

    tcp::socket big = connectTo(ioc, server.baseAddress());
    // The value of X-Big alone is 65536 bytes. The request is otherwise valid, so its size is what
    // the 431 answers.
    asio::write(big, asio::buffer("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n"));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(big, buffer, response);
    EXPECT_EQ(static_cast<int>(response.result_int()), 431);

    // A client that sends its header a byte at a time is closed once its time is up.
    tcp::socket slow = connectTo(ioc, server.baseAddress());
    asio::write(slow, asio::buffer("GET /hea"));
    EXPECT_TRUE(closedWithin(slow, std::chrono::seconds(20)));

    // Many idle connections from one address: the one over the limit is refused, the others and
    // the service go on.
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(connectTo(ioc, server.baseAddress()));
    // A connect can succeed before the server has accepted the connection. The pause gives it time
    // to count the four, so that the next one is the fifth.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tcp::socket over = connectTo(ioc, server.baseAddress());
    EXPECT_TRUE(closedWithin(over, std::chrono::seconds(5)));
    idle.clear();
    // Destroying the sockets closes only the client's ends; the server needs a moment to notice
    // and free their places before the same address connects again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TestHttpClient client(server.baseAddress());
    EXPECT_EQ(client.get("/healthz").status, 200);
}

TEST(Front, DrainingFinishesRequestsInFlightAndRefusesNewOnes)
{
    auto server = std::make_unique<TestServer>(TestServer::testLimits(), TestServer::testConfig(), addTestRoutes);
    const std::string base = server->baseAddress();
    // The counter belongs to the process and may already have been raised by another test, so the
    // wait below looks for a change from this value.
    const int before = slowStarted;
    auto slow = std::async(std::launch::async, [&] {
        TestHttpClient client(base);
        return client.get("/test/slow/").status;
    });
    // Drained once the request is being answered: on a busy machine it may take a while to get
    // there, and a connection not yet taken in is refused, not finished.
    for (int waited = 0; slowStarted == before && waited < 3000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (slowStarted == before) {
        // The future of std::async waits for its task when destroyed, and FAIL returns from the
        // test. The server must go first, or leaving would wait on a client that is still waiting
        // for its answer.
        server.reset(); // lets the client go
        FAIL() << "the slow request never began";
    }
    const auto started = std::chrono::steady_clock::now();
    server->http().drain(std::chrono::seconds(10));
    // An exception in the client thread is rethrown by get, so a connection cut during the drain
    // fails the test as well as a wrong status does.
    EXPECT_EQ(slow.get(), 200);
    // The handler needs about 500 ms and the drain may take 10 s. Ending within 5 s shows that
    // drain returns when the work is done and does not sit out its allowance.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    TestHttpClient late(base);
    EXPECT_THROW(late.get("/healthz"), std::exception);
}

// Requests of /test/hold/ that have begun, each holding the loop it runs on until released.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool released = false;

    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST(Front, NewConnectionsAreTakenInWhileEveryLoopIsBusy)
{
    // Shared, because the route's handler keeps its own reference and uses it on the server's
    // threads.
    auto hold = std::make_shared<Hold>();
    const FrontLimits limits = TestServer::testLimits();
    TestServer server(limits, TestServer::testConfig(), [hold](Router& router) {
        Route route{"GET", "/test/hold/", Access::Anyone, [hold](Services&, Request&) {
                        std::unique_lock lock(hold->mutex);
                        ++hold->held;
                        hold->changed.notify_all();
                        // Waiting gives up the mutex, so handlers on other loops can still raise
                        // held and the test can set released. The thread itself stays blocked,
                        // which is what makes its loop busy.
                        hold->changed.wait(lock, [&] { return hold->released; });
                        return Reply::json(200, json::object{{"held", true}});
                    }};
        // Answered on the loop that received it, like the reads most requests are.
        route.readsOnly = true;
        route.storeFree = true;
        router.add(std::move(route));
    });
    asio::io_context ioc;
    const auto sendOn = [&](tcp::socket& socket, const std::string& target) {
        asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    };
    const auto statusOf = [](tcp::socket& socket) {
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        boost::system::error_code error;
        http::read(socket, buffer, response, error);
        // A failed read gives 0, which is no HTTP status, so the comparison with 200 reports it
        // without an exception.
        return error ? 0 : static_cast<int>(response.result_int());
    };

    // Connections go to the loops in turn: one held request on each keeps every loop busy.
    const auto loops = static_cast<std::size_t>(limits.ioThreads);
    std::vector<tcp::socket> holders;
    // All holders connect before any of them sends, so no loop is blocked yet while the
    // connections are handed out.
    for (std::size_t i = 0; i < loops; ++i)
        holders.push_back(connectTo(ioc, server.baseAddress()));
    for (tcp::socket& socket : holders)
        sendOn(socket, "/test/hold/");
    bool allHeld = false;
    {
        std::unique_lock lock(hold->mutex);
        // If two holders shared a loop, the second request could not begin while the first blocked
        // it. With two loops, held would stay at 1 and the wait would run out after 30 s.
        allHeld = hold->changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return hold->held == static_cast<int>(loops); });
    }
    if (!allHeld) {
        hold->release();
        FAIL() << "the held requests did not begin on every loop";
    }

    // Clients that come meanwhile are taken in, not left in the listen queue behind the loops'
    // work, and answered once their loop is free.
    constexpr std::size_t kLate = 16;
    std::vector<tcp::socket> late;
    for (std::size_t i = 0; i < kLate; ++i) {
        late.push_back(connectTo(ioc, server.baseAddress()));
        sendOn(late.back(), "/healthz");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A finished connect proves little here, as the kernel completes it for sockets still in the
    // listen queue. The server's own count shows what was accepted: with 4 loops it has to reach
    // 20.
    while (server.http().openConnections() < loops + kLate && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read before the release: afterwards the freed loops could take in waiting connections and
    // hide that they had been left in the queue. The release then comes before the reads below,
    // which would otherwise block for ever on the held requests.
    const std::size_t takenIn = server.http().openConnections();
    hold->release();
    EXPECT_EQ(takenIn, loops + kLate);
    for (tcp::socket& socket : holders)
        EXPECT_EQ(statusOf(socket), 200);
    for (tcp::socket& socket : late)
        EXPECT_EQ(statusOf(socket), 200);
}

TEST(Front, AnEventChannelWithABadTicketIsRefused)
{
    TestServer server;
    const auto [host, port] = hostAndPort(server.baseAddress());
    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> socket(connectTo(ioc, server.baseAddress()));
    // The upgrade itself is expected to succeed, as this overload throws when it fails. The
    // refusal comes afterwards as a close frame, which lets the client read a code: the read ends
    // with error::closed and reason() holds 4401.
    socket.handshake(host + ":" + port, "/ws/v1/interop/?ticket=made-up&after_seq=0");
    beast::flat_buffer buffer;
    boost::system::error_code error;
    socket.read(buffer, error);
    EXPECT_EQ(error, beast::websocket::error::closed);
    EXPECT_EQ(socket.reason().code, 4401);
}

} // namespace
} // namespace orvane::server::test
