// The line of password hashes through the server's front: sign-ins answered in the order asked,
// each as soon as its own hash is done; those that could not be answered in time refused at once
// with 503 and a Retry-After; other routes answering meanwhile. The test stands in for a slow hash
// by holding a turn of the line itself.

#include "contract/Services.h"
#include "support/TestChannel.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace orvane::server::test {
namespace {

using Clock = std::chrono::steady_clock;

// A request sent from a thread of its own, its answer kept with the order it came in.
class Pending {
public:
    Pending(const std::string& base, const std::string& target, json::object body, std::atomic<int>& order)
    {
        thread_ = std::thread([this, base, target, body = std::move(body), &order] {
            TestHttpClient client(base);
            const Clock::time_point sent = Clock::now();
            HttpAnswer answer = client.post(target, body);
            std::lock_guard lock(mutex_);
            took_ = Clock::now() - sent;
            answer_ = std::move(answer);
            place_ = ++order;
        });
    }
    ~Pending() { thread_.join(); }

    bool answered() const
    {
        std::lock_guard lock(mutex_);
        return place_ > 0;
    }
    // Once answered: the answer, which answer of the test it was (1, 2, ...) and how long it took.
    HttpAnswer answer() const
    {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    int place() const
    {
        std::lock_guard lock(mutex_);
        return place_;
    }
    Clock::duration took() const
    {
        std::lock_guard lock(mutex_);
        return took_;
    }

private:
    mutable std::mutex mutex_;
    HttpAnswer answer_;
    int place_ = 0;
    Clock::duration took_{};
    std::thread thread_;
};

json::object signInBody()
{
    return json::object{{"identifier", "alice"}, {"password", "correct horse"}};
}

// A turn of the line held on a thread of its own until released, as a slow hash holds it.
class HeldTurn {
public:
    explicit HeldTurn(PasswordHashing& line)
    {
        thread_ = std::thread([this, &line] {
            PasswordHashing::Turn turn(line, Clock::time_point{});
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
    }
    ~HeldTurn()
    {
        release();
        thread_.join();
    }
    bool held()
    {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

int retryAfter(const HttpAnswer& answer)
{
    const std::string text = answer.header("retry-after").value_or("");
    int seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    return error == std::errc() && end == text.data() + text.size() ? seconds : -1;
}

ServiceConfig oneAtOnce(std::chrono::milliseconds patience)
{
    ServiceConfig config = TestServer::testConfig();
    config.passwordHashesAtOnce = 1;
    config.passwordHashPatience = patience;
    return config;
}

// Sign-ins that wait for a password hash (here: the line held by the test, as a burst of sign-ins
// at a high cost holds it) fill every thread that hashes, yet other routes still answer
// meanwhile, and the sign-ins all succeed once hashing goes on.
TEST(PasswordHashing, WaitingSignInsLeaveOtherRoutesAnswering)
{
    FrontLimits limits = TestServer::testLimits();
    limits.workerThreads = 2;
    limits.hashingThreads = 2;
    TestServer server(limits);
    server.addUser({"alice", "correct horse"});
    TestHttpClient client(server.baseAddress());
    const std::string token = signIn(client, "alice", "correct horse");
    ASSERT_FALSE(token.empty());

    PasswordHashing& line = server.services().passwordHashing;
    std::vector<std::unique_ptr<HeldTurn>> held;
    for (int i = 0; i < line.width(); ++i) {
        held.push_back(std::make_unique<HeldTurn>(line));
        ASSERT_TRUE(waitUntil([&] { return held.back()->held(); }));
    }

    // Twice as many as either pool has threads: they fill the threads and queue behind them.
    std::atomic<int> order{0};
    std::vector<std::unique_ptr<Pending>> requests;
    requests.push_back(std::make_unique<Pending>(
        server.baseAddress(), "/api/v1/auth/register/",
        json::object{{"username", "newbie"}, {"email", "n@example.test"}, {"password", "long enough"},
                     {"accept_management", true}},
        order));
    for (int i = 1; i < 4; ++i)
        requests.push_back(std::make_unique<Pending>(server.baseAddress(), "/api/v1/auth/login/", signInBody(), order));
    ASSERT_TRUE(waitUntil([&] { return line.waiting() >= 2; }));

    std::atomic<bool> answered{false};
    int health = 0;
    int me = 0;
    std::thread other([&] {
        TestHttpClient own(server.baseAddress());
        health = own.get("/healthz").status;
        me = own.get("/api/v1/auth/me/", token).status;
        answered = true;
    });
    const bool answeredWhileHashing = waitUntil([&] { return answered.load(); });
    EXPECT_TRUE(answeredWhileHashing) << "other routes waited for the sign-ins";
    EXPECT_EQ(order.load(), 0);

    held.clear();
    other.join();
    std::vector<int> statuses;
    for (const auto& request : requests) {
        EXPECT_TRUE(waitUntil([&] { return request->answered(); }));
        statuses.push_back(request->answer().status);
    }
    EXPECT_EQ(health, 200);
    EXPECT_EQ(me, 200);
    EXPECT_EQ(statuses, (std::vector<int>{201, 200, 200, 200}));
}

// One hash at a time. The first sign-in's hash ends while the next turn is held (by the test,
// as a long hash holds it) and further sign-ins wait for threads: the first is answered at once,
// not behind them, and the rest come in the order they were asked.
TEST(PasswordHashing, ASignInIsAnsweredOnceItsHashIsDoneNotAfterTheOnesBehindIt)
{
    FrontLimits limits = TestServer::testLimits();
    limits.hashingThreads = 3;
    TestServer server(limits, oneAtOnce(std::chrono::seconds(60)));
    server.addUser({"alice", "correct horse"});
    PasswordHashing& line = server.services().passwordHashing;

    auto first = std::make_unique<HeldTurn>(line);
    ASSERT_TRUE(waitUntil([&] { return first->held(); }));
    std::atomic<int> order{0};
    std::vector<std::unique_ptr<Pending>> signIns;
    const auto signInWaits = [&](int waiting) {
        signIns.push_back(std::make_unique<Pending>(server.baseAddress(), "/api/v1/auth/login/", signInBody(), order));
        return waitUntil([&] { return line.waiting() == waiting; });
    };
    ASSERT_TRUE(signInWaits(1));
    // Behind the first sign-in: a turn the test will hold.
    auto second = std::make_unique<HeldTurn>(line);
    ASSERT_TRUE(waitUntil([&] { return line.waiting() == 2; }));
    ASSERT_TRUE(signInWaits(3));
    ASSERT_TRUE(signInWaits(4));
    // These wait for a thread: every thread of the hashers waits in the line.
    for (int i = 0; i < 3; ++i)
        signIns.push_back(std::make_unique<Pending>(server.baseAddress(), "/api/v1/auth/login/", signInBody(), order));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    first->release();
    ASSERT_TRUE(waitUntil([&] { return signIns[0]->answered(); })) << "the first sign-in waited for the others";
    EXPECT_EQ(signIns[0]->answer().status, 200);
    ASSERT_TRUE(second->held());
    for (std::size_t i = 1; i < signIns.size(); ++i)
        EXPECT_FALSE(signIns[i]->answered()) << i;

    second->release();
    for (const auto& signIn : signIns)
        ASSERT_TRUE(waitUntil([&] { return signIn->answered(); }));
    for (std::size_t i = 0; i < signIns.size(); ++i)
        EXPECT_EQ(signIns[i]->answer().status, 200) << i << ": " << signIns[i]->answer().body;
}

// Turns go in the order they were asked for, however many wait.
TEST(PasswordHashing, TurnsAreGivenInTheOrderAsked)
{
    PasswordHashing line(1, std::chrono::seconds(600));
    auto ahead = std::make_unique<HeldTurn>(line);
    ASSERT_TRUE(waitUntil([&] { return ahead->held(); }));
    constexpr int kWaiting = 12;
    std::mutex mutex;
    std::vector<int> given;
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.emplace_back([&, i] {
            const PasswordHashing::Turn turn(line, Clock::now());
            std::lock_guard lock(mutex);
            given.push_back(i);
        });
        ASSERT_TRUE(waitUntil([&] { return line.waiting() == i + 1; }));
    }
    ahead.reset();
    for (std::thread& thread : waiting)
        thread.join();
    std::vector<int> asked(kWaiting);
    std::iota(asked.begin(), asked.end(), 0);
    EXPECT_EQ(given, asked);
}

// A sign-in or a registration whose turn does not come within the patience is answered then,
// with 503 busy and a Retry-After; it counts as no failed sign-in, and asked again once the line
// moves, it goes through.
TEST(PasswordHashing, ARequestWhoseTurnComesTooLateIsRefusedWithRetryAfter)
{
    constexpr std::chrono::milliseconds kPatience{800};
    struct Case {
        const char* target;
        json::object body;
        int status;
    };
    const Case cases[] = {
        {"/api/v1/auth/login/", signInBody(), 200},
        {"/api/v1/auth/register/",
         json::object{{"username", "newbie"}, {"email", "n@example.test"}, {"password", "long enough"},
                      {"accept_management", true}},
         201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        TestServer server(TestServer::testLimits(), oneAtOnce(kPatience));
        server.addUser({"alice", "correct horse"});
        PasswordHashing& line = server.services().passwordHashing;
        auto held = std::make_unique<HeldTurn>(line);
        ASSERT_TRUE(waitUntil([&] { return held->held(); }));
        std::atomic<int> order{0};
        for (int attempt = 0; attempt < 3; ++attempt) {
            // No hash was timed yet: the request waits for its whole patience.
            const Pending refused(server.baseAddress(), c.target, c.body, order);
            ASSERT_TRUE(waitUntil([&] { return refused.answered(); }));
            const HttpAnswer answer = refused.answer();
            EXPECT_EQ(answer.status, 503) << answer.body;
            EXPECT_EQ(answer.code(), "busy");
            EXPECT_GE(retryAfter(answer), 1) << answer.body;
            EXPECT_GE(refused.took(), kPatience);
        }
        EXPECT_EQ(line.waiting(), 0);
        held.reset();
        TestHttpClient client(server.baseAddress());
        EXPECT_EQ(client.post(c.target, c.body).status, c.status);
        // The refusals were no failed sign-ins: no address or account is slowed.
        HttpAnswer answer;
        EXPECT_FALSE(signIn(client, "alice", "correct horse", &answer).empty()) << answer.body;
    }
}

// With the line full for the patience, newcomers are refused at once (while the hash ahead still
// runs), each told to come back later than the one before, at the pace the line drains; those
// already in line are answered in order once it moves.
TEST(PasswordHashing, WhenTheLineIsFullNewcomersAreRefusedAtOnceAndToldToComeBackInTurn)
{
    constexpr std::chrono::milliseconds kPatience{5000};
    FrontLimits limits = TestServer::testLimits();
    limits.hashingThreads = 16;
    TestServer server(limits, oneAtOnce(kPatience));
    server.addUser({"alice", "correct horse"});
    PasswordHashing& line = server.services().passwordHashing;
    // A hash that took 0.6 s or more, as the line then expects of each.
    {
        HeldTurn slow(line);
        ASSERT_TRUE(waitUntil([&] { return slow.held(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    const Clock::duration hash = line.hashTime();
    ASSERT_GE(hash, std::chrono::milliseconds(600));

    auto held = std::make_unique<HeldTurn>(line);
    ASSERT_TRUE(waitUntil([&] { return held->held(); }));
    // Newcomers join the line while the held hash, those ahead and their own fit in the patience,
    // then are refused.
    constexpr int kRefused = 10;
    std::atomic<int> order{0};
    std::vector<std::unique_ptr<Pending>> inLine;
    std::vector<int> returns;
    while (returns.size() < kRefused) {
        auto pending = std::make_unique<Pending>(server.baseAddress(), "/api/v1/auth/login/", signInBody(), order);
        const auto joined = [&] { return line.waiting() == static_cast<int>(inLine.size()) + 1; };
        ASSERT_TRUE(waitUntil([&] { return joined() || pending->answered(); }));
        if (joined()) {
            ASSERT_TRUE(returns.empty()) << "a newcomer joined the line after one was refused";
            ASSERT_LT(inLine.size(), 20u);
            inLine.push_back(std::move(pending));
            continue;
        }
        const HttpAnswer answer = pending->answer();
        EXPECT_EQ(answer.status, 503) << answer.body;
        // At once, not when its turn would have been too late.
        EXPECT_LT(pending->took(), kPatience - hash);
        returns.push_back(retryAfter(answer));
    }
    // The k-th newcomer (from 0) is answered after k + 2 hashes: k + 2 <= patience / hash. The
    // last of them may find its arrival a little too long ago by the time it reaches the line.
    const auto fit = static_cast<std::size_t>(kPatience / hash);
    EXPECT_LE(inLine.size() + 1, fit);
    EXPECT_GE(inLine.size() + 2, fit);
    held->release();

    for (std::size_t i = 1; i < returns.size(); ++i)
        EXPECT_LE(returns[i - 1], returns[i]) << "the refused come back in turn";
    // Ten refused 0.6 s apart: five seconds or more between the first and the last, less what
    // the refusals took.
    EXPECT_GE(returns.back() - returns.front(), 4);
    EXPECT_GE(returns.front(), 1);
    for (std::size_t i = 0; i < inLine.size(); ++i) {
        ASSERT_TRUE(waitUntil([&] { return inLine[i]->answered(); }));
        EXPECT_EQ(inLine[i]->answer().status, 200) << inLine[i]->answer().body;
        EXPECT_GT(inLine[i]->place(), kRefused);
    }
}

} // namespace
} // namespace orvane::server::test
