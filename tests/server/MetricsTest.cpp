/*
 * Tests the metrics text from the registry up to a running server. The first tests fill a
 * MetricRegistry in process, parse its exposition back and, where promtool is installed, have that
 * check it too. The ServedMetrics tests start real server processes on a temporary data folder,
 * send them traffic, then compare scraped samples with what the test itself counted. Because
 * counts and gauges can lag behind the answers, those tests poll scrapes until a figure arrives
 * before asserting on the rest. The last tests put Prometheus in front of the listener, one of
 * them with the database frozen.
 */
#include "contract/assets/Derivations.h"
#include "front/MetricsListener.h"
#include "store/Metrics.h"
#include "store/Store.h"
#include "support/InteropSupport.h"
#include "support/TestChannel.h"
#include "support/TestHttp.h"
#include "support/TestMetrics.h"
#include "support/TestPostgres.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

// The base names of the request series. A histogram's samples carry suffixes, so the tests below
// append "_count" to the duration name before looking it up.
const std::string kRequests = "orvane_http_requests_total";
const std::string kDurations = "orvane_http_request_duration_seconds";

// What promtool, the format's own checker, says of a scrape; nothing when it is not installed.
std::optional<std::pair<int, std::string>> promtoolCheck(const std::string& text, const fs::path& folder)
{
    // Runs promtool through the shell with the scrape as standard input, and collects standard
    // output and standard error in one file, so a failed check can print everything that was said.
    const fs::path promtool = findProgram("promtool");
    if (promtool.empty())
        return std::nullopt;
    const fs::path input = folder / "scrape.prom";
    const fs::path output = folder / "promtool.out";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(input, std::ios::binary) << text;
    const std::string command = promtool.string() + " check metrics < " + input.string() + " > " + output.string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream said;
    said << in.rdbuf();
    // std::system gives a wait status, not the exit code itself; WEXITSTATUS takes the code out of
    // it, so a plain 0 means promtool accepted the text.
    return std::make_pair(WEXITSTATUS(status), said.str());
}

// Checks both directions of escaping: the exact text written for each label value, and the value
// the parser gets back from it. Checking only the round trip would let a matching mistake in
// writer and parser pass.
TEST(MetricsFormat, LabelValuesAreEscapedAndReadBackAsTheyWere)
{
    MetricRegistry registry;
    MetricRegistry::Family& family = registry.counters("test_things_total", "Things, with a \\ and a\nline feed.", {"name"});
    // Each pair holds the raw label value and the text expected between the quotes. The fifth case
    // starts with a real backslash followed by the letter n, which must come out as two
    // backslashes and n, or it would read back as a line feed.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", R"(plain)"},
        {"a \"quoted\" word", R"(a \"quoted\" word)"},
        {R"(C:\folder\)", R"(C:\\folder\\)"},
        {"two\nlines", R"(two\nlines)"},
        {"\\n is not a line feed", R"(\\n is not a line feed)"},
        {"账号 {x=\"1\"}", R"(账号 {x=\"1\"})"},
    };
    // Each series gets a different value, 1 for the first case up to 6 for the last, so two label
    // values mixed up with each other would show as a wrong number.
    for (std::size_t i = 0; i < cases.size(); ++i)
        family.counter({cases[i].first}).add(i + 1);
    const std::string text = registry.exposition();
    // After C++ has read this literal, the expected help line holds two backslashes, and a
    // backslash followed by n in place of the line feed, so the help stays on one line.
    EXPECT_NE(text.find("# HELP test_things_total Things, with a \\\\ and a\\nline feed.\n"), std::string::npos) << text;
    const Exposition read = parseExposition(text);
    // The streamed message is evaluated only when the assertion fails, so front() is not called on
    // an empty list.
    ASSERT_TRUE(read.problems.empty()) << read.problems.front() << "\n" << text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_NE(text.find("test_things_total{name=\"" + cases[i].second + "\"} " + std::to_string(i + 1) + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(read.value(series("test_things_total", {{"name", cases[i].first}})), static_cast<double>(i + 1));
    }
    TempFolder folder;
    // An empty result means promtool is not installed; the check is then passed over and the
    // assertions above stand alone.
    if (const auto checked = promtoolCheck(text, folder.path())) {
        EXPECT_EQ(checked->first, 0) << checked->second;
    }
}

// Each bucket counts the observations at or below its bound, including those of the smaller
// buckets, and +Inf counts them all.
TEST(MetricsFormat, HistogramBucketsAreCumulativeWithBoundsInTheirOwnBucket)
{
    MetricRegistry registry;
    MetricHistogram& histogram =
        registry.histograms("test_wait_seconds", "Waits.", {0.001, 0.5, 2, 10}).histogram();
    MetricRegistry::Family& routes = registry.histograms("test_route_seconds", "Per route.", {1}, {"route"});
    // Below the first bound, on bounds (they count as "le"), between, and past the last.
    double sum = 0;
    // Traced through the bounds: 0 and 0.001 give 2 at 0.001; 0.3 and 0.5 make 4 at 0.5; 0.5000001
    // and 2 make 6 at 2; 9.99 and 10 make 8 at 10; 11 and 1e9 are found only in +Inf, which makes
    // 10.
    for (const double value : {0.0, 0.001, 0.3, 0.5, 0.5000001, 2.0, 9.99, 10.0, 11.0, 1e9}) {
        histogram.observe(value);
        sum += value;
    }
    // A duration is recorded in seconds: 1500 ms becomes 1.5, which is past the only bound of 1,
    // so that bucket stays 0 while +Inf reads 1 and the sum 1.5. The braces in the route also show
    // that they pass through a label unharmed.
    routes.histogram({"/a/{id}/"}).observe(std::chrono::milliseconds(1500));
    const std::string text = registry.exposition();
    const Exposition read = parseExposition(text);
    ASSERT_TRUE(read.problems.empty()) << read.problems.front() << "\n" << text;
    EXPECT_EQ(read.types.at("test_wait_seconds"), "histogram");
    const std::vector<std::pair<std::string, double>> buckets{
        {"0.001", 2}, {"0.5", 4}, {"2", 6}, {"10", 8}, {"+Inf", 10}};
    for (const auto& [bound, count] : buckets)
        EXPECT_EQ(read.value(series("test_wait_seconds_bucket", {{"le", bound}})), count) << bound << "\n" << text;
    EXPECT_EQ(read.value("test_wait_seconds_count"), 10);
    // Allows a few units in the last place, since the sum has been through floating-point addition
    // and through text.
    EXPECT_DOUBLE_EQ(*read.value("test_wait_seconds_sum"), sum);
    EXPECT_EQ(read.value(series("test_route_seconds_bucket", {{"route", "/a/{id}/"}, {"le", "1"}})), 0);
    EXPECT_EQ(read.value(series("test_route_seconds_bucket", {{"route", "/a/{id}/"}, {"le", "+Inf"}})), 1);
    EXPECT_EQ(read.value(series("test_route_seconds_sum", {{"route", "/a/{id}/"}})), 1.5);
    TempFolder folder;
    if (const auto checked = promtoolCheck(text, folder.path())) {
        EXPECT_EQ(checked->first, 0) << checked->second;
    }
}

// Collectors are asked at exposition time. One that throws must neither stop the exposition nor
// spoil its text, and one whose handle is gone must no longer appear.
TEST(MetricsFormat, CollectorsAddGaugesWhileTheirHandleLivesAndAFailingOneCostsOnlyItsOwn)
{
    MetricRegistry registry;
    registry.counters("test_unused_total", "Never counted.");
    // The return type has to be spelled out: a lambda that only throws would be deduced to return
    // void.
    std::shared_ptr<void> failing = registry.addCollector([]() -> std::vector<GaugeReading> {
        throw std::runtime_error("the database is away");
    });
    // The returned handle is what keeps the collector registered, so it has to be held for as long
    // as the gauge is wanted.
    std::shared_ptr<void> queue = registry.addCollector([] {
        GaugeReading work{"test_queue", "Work.", {}};
        work.samples.push_back({{{"state", "queued"}}, 3});
        work.samples.push_back({{{"state", "running"}}, 1});
        return std::vector<GaugeReading>{work};
    });
    Exposition read = parseExposition(registry.exposition());
    // The throwing collector was registered first, so this also shows that the one after it still
    // got its turn.
    ASSERT_TRUE(read.problems.empty()) << read.problems.front();
    EXPECT_EQ(read.value("test_unused_total"), 0) << "an unlabelled counter reads 0 before its first use";
    EXPECT_EQ(read.types.at("test_queue"), "gauge");
    EXPECT_EQ(read.value(series("test_queue", {{"state", "queued"}})), 3);
    EXPECT_EQ(read.value(series("test_queue", {{"state", "running"}})), 1);
    // Dropping the last reference unregisters the collector; the next exposition must not even
    // carry the type line of its gauge.
    queue.reset();
    read = parseExposition(registry.exposition());
    EXPECT_FALSE(read.types.count("test_queue"));
}

// Many threads count at once: no count is lost, and every thread finds the same series.
TEST(MetricsFormat, RequestsCountedOnManyThreadsAllArrive)
{
    // The threads count into the process-wide registry, which other tests may share, so the route
    // is one that this test alone uses and the totals below are exact.
    const std::string route = "/test/concurrent/{n}/";
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing t while the threads
    // already run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Odd i counts as GET and even i as DELETE, 10000 each per thread; even threads use
            // status 200 and odd ones 201. That makes four series of 4 × 10000 = 40000, and 160000
            // in all.
            for (int i = 0; i < kEach; ++i)
                recordRequest(i % 2 ? "GET" : "DELETE", route, 200 + (t % 2), std::chrono::microseconds(i % 3000));
        });
    // All threads are joined before the exposition is taken, otherwise the totals could miss
    // counts still on their way.
    for (std::thread& thread : threads)
        thread.join();
    const Exposition read = parseExposition(MetricRegistry::global().exposition());
    ASSERT_TRUE(read.problems.empty()) << read.problems.front();
    double counted = 0;
    for (const char* method : {"GET", "DELETE"})
        for (const char* status : {"200", "201"})
            counted += read.valueOr0(series(kRequests, {{"method", method}, {"route", route}, {"status", status}}));
    EXPECT_EQ(counted, kThreads * kEach);
    // The duration series are looked up without a status label, so the two statuses fall together:
    // 80000 per method, and again 160000 in total.
    EXPECT_EQ(read.valueOr0(series(kDurations + "_count", {{"method", "GET"}, {"route", route}}))
                  + read.valueOr0(series(kDurations + "_count", {{"method", "DELETE"}, {"route", route}})),
              kThreads * kEach);
}

// Gives each test its own data folder with one account, alice, whose password is "correct horse".
// A fatal failure in SetUp keeps the test body from running, so no test goes on without the
// account.
class ServedMetrics : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(runServerCommand({"admin", "--data", data.string(), "create-user", "alice", "--password-cost", "10"},
                                   "correct horse\n")
                      .first,
                  0);
    }

    TempFolder folder;
    // Built from the folder member, which therefore has to stay declared before it: members are
    // initialised in the order of their declaration.
    const fs::path data = folder.path() / "data";
};

// Compares the whole set of ports the process listens on, so an extra listener of any kind fails
// the test, not just one that answers for metrics.
TEST_F(ServedMetrics, ADefaultStartListensNowhereNewAndThePublicListenerHasNoMetrics)
{
    ServerProcess plain(data);
    const int publicPort = std::stoi(hostAndPort(plain.baseAddress()).second);
    EXPECT_EQ(listeningPorts(plain.pid()), std::set<int>{publicPort});
    TestHttpClient client(plain.baseAddress());
    EXPECT_EQ(client.get("/metrics").status, 404);
    EXPECT_EQ(plain.errorOutput().find("metrics at"), std::string::npos);
    // The first server has to be gone, with a clean exit code, before the second starts on the
    // same data folder.
    plain.signal(SIGTERM);
    ASSERT_EQ(plain.waitForExit(), 0);

    // Port 0 lets the system pick a free port, so tests don't collide; the port really taken is
    // read back from the server through metricsBase.
    ServerProcess watched(data, {"--metrics-listen", ":0"});
    const std::string base = metricsBase(watched);
    // rfind with position 0 looks only at the start of the string, which makes this a prefix test.
    EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << "a port alone listens on loopback: " << base;
    const int metricsPort = std::stoi(hostAndPort(base).second);
    EXPECT_EQ(listeningPorts(watched.pid()),
              (std::set<int>{std::stoi(hostAndPort(watched.baseAddress()).second), metricsPort}));
    EXPECT_EQ(TestHttpClient(watched.baseAddress()).get("/metrics").status, 404);
    TestHttpClient metrics(base);
    // The metrics listener serves nothing but its one path; a wrong method on that path gets 405
    // together with the methods that are allowed.
    EXPECT_EQ(metrics.get("/").status, 404);
    const HttpAnswer refused = metrics.post("/metrics", json::object{{"a", 1}});
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("allow"), "GET, HEAD");
    // A monitor's HEAD: the head alone, then the connection serves the next request.
    const HttpAnswer probe = metrics.send({"HEAD", "/metrics", {}, {}, {}, {}});
    EXPECT_EQ(probe.status, 200);
    // A missing length header becomes "0" and so fails here, rather than throwing from the
    // optional.
    EXPECT_GT(std::stoll(probe.header("content-length").value_or("0")), 0);
    EXPECT_EQ(probe.body, "");
    EXPECT_EQ(metrics.get("/metrics?x=1").status, 200);
}

// Label values must come from a fixed set. Were paths or made-up methods used as labels, each new
// one would start a series of its own, and callers could grow the registry without end.
TEST_F(ServedMetrics, RequestsCountByRouteTemplateNeverByPath)
{
    ServerProcess server(data, {"--metrics-listen", "127.0.0.1:0"});
    const std::string base = metricsBase(server);
    TestHttpClient client(server.baseAddress());
    const std::string picture = "/api/v1/me/avatar/picture/{user}/{digest}/";
    // Three different users and digests, all refused for want of a sign-in, must fall into one
    // series of the route template with the value 3.
    for (const std::string id : {"1/aaaa1111", "2/bbbb2222", "3/cccc3333"})
        ASSERT_EQ(client.get("/api/v1/me/avatar/picture/" + id + "/").status, 401);
    // Paths that match no route share the route label "-".
    for (const std::string path : {"/no/such/path/4444", "/no/such/path/5555"})
        ASSERT_EQ(client.get(path).status, 404);
    HttpCall madeUp;
    madeUp.method = "PROPFIND"; // a method no route has
    madeUp.target = "/x/6666";
    ASSERT_EQ(client.send(madeUp).status, 404);
    // Sent last on purpose: once this request is seen as counted, the six before it on the same
    // connection are counted too, so the assertions below need no waiting of their own.
    ASSERT_EQ(client.get("/healthz").status, 200);

    // A request counts once its answer is out, a moment after the client has it; requests of one
    // connection count in turn.
    TestHttpClient metrics(base);
    const std::string healthz = series(kRequests, {{"method", "GET"}, {"route", "/healthz"}, {"status", "200"}});
    std::string text;
    // The text is assigned inside the condition, so what is examined afterwards is the very scrape
    // that met it.
    ASSERT_TRUE(waitUntil([&] { return parseExposition(text = metrics.get("/metrics").body).value(healthz) == 1; }));
    const Exposition read = parseExposition(text);
    ASSERT_TRUE(read.problems.empty()) << read.problems.front();
    EXPECT_EQ(read.value(series(kRequests, {{"method", "GET"}, {"route", picture}, {"status", "401"}})), 3);
    EXPECT_EQ(read.value(series(kRequests, {{"method", "GET"}, {"route", "-"}, {"status", "404"}})), 2);
    // The method no route has is reported as "other"; its own name must not show up in a label.
    EXPECT_EQ(read.value(series(kRequests, {{"method", "other"}, {"route", "-"}, {"status", "404"}})), 1);
    EXPECT_EQ(read.value(series(kDurations + "_count", {{"method", "GET"}, {"route", picture}})), 3);
    // Looked for in the series' names and labels only: a value (a byte count, a duration) may
    // hold the same digits.
    for (const auto& sample : read.samples)
        for (const std::string word : {"aaaa1111", "4444", "6666", "PROPFIND", "/no/such"})
            EXPECT_EQ(sample.first.find(word), std::string::npos) << word << " in " << sample.first;
    TempFolder scratch;
    if (const auto checked = promtoolCheck(text, scratch.path())) {
        EXPECT_EQ(checked->first, 0) << checked->second;
    }
}

// Failed sign-ins count, and so do the tries the throttle turns away (whose wait doubles, so a
// turned-away try comes however slow the machine).
TEST_F(ServedMetrics, SignInFailuresAndThrottledTriesCount)
{
    ServerProcess server(data, {"--metrics-listen", ":0"});
    const std::string base = metricsBase(server);
    TestHttpClient client(server.baseAddress());
    int failures = 0;
    int throttled = 0;
    // Sorts each answer into one of two tallies, which the server's counters are compared with
    // later. The status is looked at first, and an answer that is neither a throttled nor a failed
    // sign-in fails the test.
    const auto tryPassword = [&](const std::string& name) {
        HttpAnswer answer;
        signIn(client, name, "wrong horse", &answer);
        if (answer.status == 429)
            ++throttled;
        else if (answer.code() == "invalid_credentials")
            ++failures;
        else
            ADD_FAILURE() << answer.status << " " << answer.body;
    };
    // How many tries pass before the throttle steps in is left open: the loop ends at the second
    // throttled answer, and the limit of 40 keeps it from running on if none comes.
    for (int i = 0; i < 40 && throttled < 2; ++i)
        tryPassword("alice");
    ASSERT_EQ(throttled, 2);
    // A name without an account has to count like a wrong password does.
    tryPassword("nobody");
    const Exposition read = scrape(base);
    EXPECT_EQ(read.value("orvane_sign_in_failures_total"), failures);
    EXPECT_EQ(read.value("orvane_sign_in_throttled_total"), throttled);
    // How often the store commits or waits is not fixed by the test, so it asks only that these
    // histograms have recorded something.
    EXPECT_GT(read.valueOr0("orvane_store_commit_seconds_count"), 0);
    EXPECT_GT(read.valueOr0("orvane_store_write_lock_wait_seconds_count"), 0);
    EXPECT_GT(read.valueOr0("orvane_store_connection_wait_seconds_count"), 0);
}

TEST_F(ServedMetrics, ConnectionsChannelsProgramsAndEventLagAreWatched)
{
    ServerProcess server(data, {"--metrics-listen", ":0"});
    const std::string base = metricsBase(server);
    // The scrape's own connection goes to the metrics listener and is not part of this figure,
    // which is why 0 can be expected while scraping.
    EXPECT_EQ(scrape(base).value("orvane_http_open_connections"), 0);
    {
        // Connections that sent nothing yet count as open.
        boost::asio::io_context ioc;
        // Declared after the io_context and so destroyed before it; leaving the block closes the
        // three connections, and the gauge has to fall back to 0.
        std::vector<boost::asio::ip::tcp::socket> idle;
        for (int i = 0; i < 3; ++i)
            idle.push_back(connectTo(ioc, server.baseAddress()));
        EXPECT_TRUE(waitUntil([&] { return scrape(base).value("orvane_http_open_connections") == 3; }));
    }
    EXPECT_TRUE(waitUntil([&] { return scrape(base).value("orvane_http_open_connections") == 0; }));

    TestHttpClient client(server.baseAddress());
    const std::string token = signIn(client, "alice", "correct horse");
    const std::string desk = registerEndpoint(client, token);
    ASSERT_FALSE(desk.empty());
    const std::string lag = "orvane_event_delivery_lag_seconds_count";
    // The sign-in and registration above may already have recorded delays, so the test compares
    // increases from this point.
    const double lagBefore = scrape(base).valueOr0(lag);
    // Counts the frames that carry a "seq", the ones the test treats as logged events, and leaves
    // the others out. The result is a double so it can be compared with sample values directly.
    const auto seqFrames = [](const TestChannel& channel) {
        std::size_t count = 0;
        for (const json::value& frame : channel.frames())
            count += frame.is_object() && frame.as_object().contains("seq");
        return static_cast<double>(count);
    };
    {
        // The desk's log is empty as its channels open: every event they get comes while open.
        TestChannel first(server.baseAddress(), channelTarget(channelTicket(client, token, desk)));
        TestChannel second(server.baseAddress(), channelTarget(channelTicket(client, token, desk)));
        ASSERT_TRUE(first.waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
        ASSERT_TRUE(second.waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
        Exposition read = scrape(base);
        EXPECT_EQ(read.value("orvane_event_channels_open"), 2);
        // Channels are counted one by one but programs by endpoint, so the desk's two channels
        // make one program, and the laptop's channel below makes it two.
        EXPECT_EQ(read.value("orvane_connected_programs"), 1) << "two channels of one program";
        // A laptop joins and comes online: the desk's channels hear of it.
        const std::string laptop = registerEndpoint(client, token);
        ASSERT_FALSE(laptop.empty());
        TestChannel third(server.baseAddress(), channelTarget(channelTicket(client, token, laptop)));
        ASSERT_TRUE(third.waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
        ASSERT_TRUE(first.waitForEvent("endpoint.changed"));
        ASSERT_TRUE(second.waitForEvent("endpoint.changed"));
        read = scrape(base);
        EXPECT_EQ(read.value("orvane_event_channels_open"), 3);
        EXPECT_EQ(read.value("orvane_connected_programs"), 2);
        // One event delivered to two channels makes two delays, hence the sum over both. The
        // scrape is kept in read so that the failure message and the later baseline use the same
        // figures.
        EXPECT_TRUE(waitUntil([&] {
            read = scrape(base);
            return read.valueOr0(lag) - lagBefore == seqFrames(first) + seqFrames(second);
        })) << read.valueOr0(lag) - lagBefore << " delays for " << seqFrames(first) + seqFrames(second) << " events";
        EXPECT_EQ(seqFrames(third), 0) << "nothing was logged for the laptop";
        // A channel opened after the events gets them as its backlog, which waited for the program
        // rather than the service: no delay counts.
        const double delays = read.valueOr0(lag);
        TestChannel late(server.baseAddress(), channelTarget(channelTicket(client, token, desk)));
        ASSERT_TRUE(late.waitForEvent("endpoint.changed"));
        // Waits for the fourth channel to be counted as open before looking at the delays, so the
        // comparison isn't made too early.
        ASSERT_TRUE(waitUntil([&] { return scrape(base).value("orvane_event_channels_open") == 4; }));
        EXPECT_EQ(scrape(base).valueOr0(lag), delays);
    }
    // Leaving the block above closed the channels; the server notices in its own time, so both
    // gauges are polled until one scrape shows them at 0 together.
    EXPECT_TRUE(waitUntil([&] {
        const Exposition read = scrape(base);
        return read.value("orvane_event_channels_open") == 0 && read.value("orvane_connected_programs") == 0;
    }));
}

TEST_F(ServedMetrics, TheFilesDiskAndTheDerivedFileQueueAreWatched)
{
    {
        // Queues three jobs directly in the store, each with content of its own. The block
        // releases the lease and then the store before a server opens the same folder.
        const std::unique_ptr<Store> store = openTestStore(data);
        Store::Lease lease = store->connection();
        for (const std::string id : {"v1", "v2", "v3"})
            queueDerivation(*lease, DerivationRequest{"version", id, store->keepBytes("picture " + id), "p.png", "image", {}});
    }
    const std::vector<std::pair<std::string, std::string>> queued{{"state", "queued"}};
    const std::vector<std::pair<std::string, std::string>> failed{{"outcome", "failed"}};
    {
        // Without a worker program the work stays queued. The queue is read from the database
        // beside the scrapes: there once it was read.
        ServerProcess server(data, {"--metrics-listen", ":0", "--worker", (folder.path() / "no-worker").string()});
        const std::string base = metricsBase(server);
        EXPECT_TRUE(waitUntil([&] { return scrape(base).value(series("orvane_derivation_jobs", queued)) == 3; }));
        const Exposition read = scrape(base);
        EXPECT_EQ(read.value(series("orvane_derivation_jobs", queued)), 3);
        // This is the age of the reading behind the job figures, which are not read afresh for
        // each scrape; a minute leaves ample room for a slow machine.
        EXPECT_LT(read.valueOr0("orvane_derivation_jobs_age_seconds"), 60);
        EXPECT_EQ(read.value(series("orvane_derivation_jobs", {{"state", "running"}})), 0);
        EXPECT_EQ(read.valueOr0(series("orvane_derivations_total", failed)), 0);
        struct statvfs disk {};
        ASSERT_EQ(::statvfs(data.c_str(), &disk), 0);
        // statvfs counts blocks in units of f_frsize, so size is their product; both are turned
        // into doubles first, as samples are doubles and an integer product might not fit.
        EXPECT_EQ(read.value("orvane_files_disk_size_bytes"),
                  static_cast<double>(disk.f_blocks) * static_cast<double>(disk.f_frsize));
        EXPECT_GT(read.valueOr0("orvane_files_disk_available_bytes"), 0);
        EXPECT_LE(read.valueOr0("orvane_files_disk_available_bytes"), *read.value("orvane_files_disk_size_bytes"));
    }
    const fs::path failing = folder.path() / "fail.sh";
    // Written and closed in one statement, so the script is complete and no longer open for
    // writing when the server runs it. Each run prints to standard error and exits with 3.
    std::ofstream(failing) << "#!/bin/sh\necho 'cannot read it' >&2\nexit 3\n";
    fs::permissions(failing, fs::perms::owner_all);
    // The earlier server ended with its block and left the three jobs queued; this one takes them
    // up from the same data folder with a worker that fails every time.
    ServerProcess server(data, {"--metrics-listen", ":0", "--worker", failing.string()});
    const std::string base = metricsBase(server);
    // Each of the three jobs must count as failed once, after which none may be left queued or
    // have counted as ready.
    ASSERT_TRUE(waitUntil([&] { return scrape(base).valueOr0(series("orvane_derivations_total", failed)) == 3; }))
        << server.errorOutput();
    EXPECT_TRUE(waitUntil([&] { return scrape(base).value(series("orvane_derivation_jobs", queued)) == 0; }));
    const Exposition read = scrape(base);
    EXPECT_EQ(read.valueOr0(series("orvane_derivations_total", {{"outcome", "ready"}})), 0);
}

// Tells two exit codes apart: 2 when the value itself can't be used, such as port 99999, which is
// above 65535, and 1 when the address is well formed but can't be listened on.
TEST_F(ServedMetrics, BadMetricsAddressesAreRefused)
{
    // A folder apart from the running server's, so that the refused start further down comes from
    // the taken address and not from a data folder in use.
    const std::string folderArgument = (folder.path() / "other").string();
    for (const std::string address : {"nonsense", "127.0.0.1:99999", "not-an-ip:9100"}) {
        const auto [code, output] = runServerCommand({"serve", "--data", folderArgument, "--metrics-listen", address});
        EXPECT_EQ(code, 2) << address << ": a bad value, as of every other option";
    }
    ServerProcess first(data, {"--metrics-listen", ":0"});
    // The option takes host and port alone, so the scheme is cut off the front.
    const std::string taken = metricsBase(first).substr(std::string("http://").size());
    const auto [code, output] = runServerCommand({"serve", "--data", folderArgument, "--metrics-listen", taken});
    EXPECT_EQ(code, 1) << "a metrics address in use stops the start";
}

// Prometheus itself scrapes the listener: the target is up, and the request counter it stores
// rises by the requests the test made.
TEST_F(ServedMetrics, PrometheusScrapesTheListener)
{
    const fs::path prometheus = findProgram("prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    ServerProcess server(data, {"--metrics-listen", ":0"});
    const std::string base = metricsBase(server);
    TestPrometheus running(prometheus, folder.path(), base.substr(std::string("http://").size()));
    ASSERT_TRUE(waitUntil([&] { return running.targetHealth() == "up"; }, std::chrono::seconds(120))) << running.output();
    // The scrape's samples are queryable a moment after the target shows up.
    EXPECT_TRUE(waitUntil([&] { return running.query("up{job=\"orvane\"}") == 1.0; }, std::chrono::seconds(120)));

    const std::string counter = series(kRequests, {{"method", "GET"}, {"route", "/healthz"}, {"status", "200"}});
    // The counter may already stand above 0, so the test waits for this starting value plus the 23
    // requests it sends.
    const double before = scrape(base).valueOr0(counter);
    constexpr int kSent = 23;
    TestHttpClient client(server.baseAddress());
    for (int i = 0; i < kSent; ++i)
        ASSERT_EQ(client.get("/healthz").status, 200);
    std::optional<double> stored;
    // An empty answer from Prometheus compares unequal to any number, so the wait goes on until
    // the sample is there; the last answer stays in stored for the message.
    EXPECT_TRUE(waitUntil([&] { return (stored = running.query(counter)) == before + kSent; }, std::chrono::seconds(120)))
        << "Prometheus holds " << stored.value_or(-1) << ", the test sent " << kSent << " after " << before;
}

// A database stopped where it stands (every process of it frozen) does not stop the monitoring:
// Prometheus, waiting two seconds for a scrape where the database's reads get three (and a second
// more), finds the instance up at every scrape of the freeze, and the derived-file queue, read
// before it, with its age growing; once the database answers, the figure is read afresh.
TEST(FrozenDatabaseMetrics, PrometheusKeepsScrapingAndTheQueueShowsItsLastReadingWithItsAge)
{
    if (!postgresRun())
        GTEST_SKIP() << "a database to freeze is PostgreSQL's: this runs in the postgresql. variant";
    const fs::path prometheus = findProgram("prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    using Clock = std::chrono::steady_clock;
    PostgresCluster cluster; // of its own: this test stops it
    TempFolder folder;
    const fs::path files = folder.path() / "files";
    {
        // Sets up the three jobs before the server starts. Both are given the same database and
        // files folder, while each has a data folder of its own.
        const std::unique_ptr<Store> store = Store::openPostgres(cluster.address(), folder.path() / "setup", files);
        Store::Lease lease = store->connection();
        for (const std::string id : {"v1", "v2", "v3"})
            queueDerivation(*lease, DerivationRequest{"version", id, store->keepBytes("picture " + id), "p.png", "image", {}});
    }
    // Without a worker program the work stays queued.
    ServerProcess server(folder.path() / "data",
                         {"--database", cluster.address(), "--files", files.string(), "--statement-timeout-ms", "3000",
                          "--metrics-listen", ":0", "--worker", (folder.path() / "no-worker").string()});
    const std::string base = metricsBase(server);
    // The two durations are the scrape interval and timeout, both two seconds, so a scrape that
    // waited out the database's three-second limit would be recorded as failed.
    TestPrometheus running(prometheus, folder.path(), base.substr(std::string("http://").size()), std::chrono::seconds(2),
                           std::chrono::seconds(2));
    const std::string queued = series("orvane_derivation_jobs", {{"state", "queued"}});
    // The queue must have been read, and stored by Prometheus, before the freeze; otherwise there
    // would be no last reading to go on showing.
    ASSERT_TRUE(waitUntil([&] { return running.query(queued) == 3.0; }, std::chrono::seconds(120))) << running.output();

    const auto frozenAt = Clock::now();
    cluster.freeze();
    // Thaws the database however the test is left. Being declared last, it is destroyed first, so
    // the server and Prometheus shut down against a database that answers. On the normal path
    // thaw() is therefore called twice.
    struct Thaw {
        PostgresCluster& cluster;
        ~Thaw() { cluster.thaw(); }
    } thaw{cluster};
    // Six scrapes and more, each of which would have waited for the database past its timeout.
    std::this_thread::sleep_for(std::chrono::seconds(14));
    // Taken while the database is still frozen, so these figures can only come from an earlier
    // reading.
    const Exposition direct = scrape(base);
    const double frozenFor = std::chrono::duration<double>(Clock::now() - frozenAt).count();
    // The moment, in Prometheus's time, up to which its queries below look.
    const long thawedAt = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    cluster.thaw();
    EXPECT_EQ(direct.value(queued), 3);
    // For a freeze of 14 seconds the age must lie above 7 and at most at 74: it has to have grown
    // with the freeze, with room for a reading made some time before it.
    EXPECT_GT(direct.valueOr0("orvane_derivation_jobs_age_seconds"), frozenFor / 2);
    EXPECT_LE(direct.valueOr0("orvane_derivation_jobs_age_seconds"), frozenFor + 60);

    // What Prometheus stored of the freeze: up at every scrape, the queue as it was, its age past
    // half the freeze at the freeze's last scrapes.
    const std::string window = std::to_string(static_cast<long>(frozenFor) + 1) + "s";
    // The argument is a query left open after its selector; this adds the range, the fixed
    // evaluation time and the closing bracket. With a window of 15s, "min_over_time(up" becomes
    // "min_over_time(up[15s] @ T)", where T is the moment of the thaw, so later scrapes don't
    // shift the result however long the polling takes.
    const auto stored = [&](const std::string& over) {
        return running.query(over + "[" + window + "] @ " + std::to_string(thawedAt) + ")");
    };
    EXPECT_TRUE(waitUntil([&] { return stored("count_over_time(up{job=\"orvane\"}").value_or(0) >= 6.0; },
                          std::chrono::seconds(120)))
        << "Prometheus stored " << stored("count_over_time(up{job=\"orvane\"}").value_or(0) << " scrapes of the freeze";
    // up is 0 for a failed scrape, so a minimum of 1 says that none in the window failed.
    EXPECT_EQ(stored("min_over_time(up{job=\"orvane\"}"), 1.0) << "a scrape failed while the database was frozen";
    // Minimum and maximum both at 3 mean the queue figure neither dropped nor changed during the
    // freeze.
    EXPECT_EQ(stored("min_over_time(" + queued), 3.0);
    EXPECT_EQ(stored("max_over_time(" + queued), 3.0);
    EXPECT_GT(stored("max_over_time(orvane_derivation_jobs_age_seconds").value_or(0), frozenFor / 2);
    // Once the database answers, the queue is read afresh.
    EXPECT_TRUE(waitUntil([&] { return running.query("orvane_derivation_jobs_age_seconds").value_or(60) < 1.0; },
                          std::chrono::seconds(120)));
}

} // namespace
} // namespace orvane::server::test
