// orvane-server under a steady load of programs, on one instance and on two (part of
// orvane_bench_server; the table of both configurations side by side is printed at the end).
//
// BM_LoadOneInstance: one `serve` on its embedded store. BM_LoadTwoInstances: two `serve` on one
// PostgreSQL database (a private cluster, as the server tests make it) and one files folder.
// 2,000 programs (1,000 pairs of friends, each program from a loopback address of its own) each
// hold their event channel open, opened as the program does (sign-in, endpoint, ticket, channel);
// in each pair the first is the editor of a connection to the second. On two instances a pair's
// programs keep their channels and send their requests on different instances, so that every
// event for the peer crosses from one instance to the other. Then, for 25 s, 200 requests a
// second, paced by the clock rather than by the answers, spread over the instances through
// kept-alive connections: half publish the editor's state (the viewer's channel gets
// "state.changed"), a fifth send a message to the friend (both parties' channels get
// "contacts.message.created": the peer's on the other instance, the sender's own on its own), the
// rest read (the connection's state, the own account). Each published event's time from the
// request's send to its arrival at each channel it is for (p50, p99, max; also from the answer),
// and the requests' latencies, beside the same requests' times inside the servers (their access
// logs) and how late a thread of this process wakes from a 1 ms sleep (what the busy machine
// adds to everything). Goal: p99 of the events <= 100 ms, every event delivered.
//   build/bin/orvane_bench_server --benchmark_filter=BM_Load

#include "ServerBenchSupport.h"
#include "contract/Secrets.h"
#include "support/InteropSupport.h"
#include "support/TestChannel.h"
#include "support/TestPostgres.h"

#include <boost/beast/core.hpp>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace orvane::bench::server {
namespace {

namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::server::newUuid;
using orvane::server::test::TestHttpClient;

constexpr int kPrograms = 2000;
constexpr int kPairs = kPrograms / 2;
constexpr double kRequestsPerSecond = 200;
constexpr std::chrono::seconds kRunTime{25};
constexpr std::chrono::seconds kWarmUp{2}; // requests sent in the first seconds are not counted
constexpr std::chrono::seconds kSettle{5}; // after the last request: time left for answers and events
constexpr int kLanesPerInstance = 32;      // kept-alive request connections, each from an address of its own
constexpr int kSetupThreads = 8;
constexpr int kLoadThreads = 4;
constexpr double kGoalMs = 100;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
const std::string kWorkspace = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
constexpr std::string_view kStateEvent = "state.changed";
constexpr std::string_view kMessageEvent = "contacts.message.created";

enum class Kind { Publish, Message, ReadState, ReadAccount };
// The mix, repeated: five calls, two messages, three reads in ten requests.
constexpr std::array<Kind, 10> kMix{Kind::Publish, Kind::Message,     Kind::Publish, Kind::ReadState,
                                    Kind::Publish, Kind::ReadAccount, Kind::Publish, Kind::Message,
                                    Kind::Publish, Kind::ReadAccount};

struct Program {
    std::string name;
    std::int64_t userId = 0;
    std::string token;
    std::string endpoint;
    std::string channelTarget;
    int instance = 0; // where its channel and its requests go
    asio::ip::address address;
};

struct Pair {
    int editor = 0; // programs[editor] publishes to programs[viewer]
    int viewer = 0;
    std::string connection;
    std::string statePath;
    std::atomic<std::int64_t> revision{0};
    std::atomic<bool> busy{false}; // one request of the pair at a time, so its events are told apart
};

struct Delivery {
    int program = 0;  // whose channel
    bool own = false; // the sender's own channel
    Clock::time_point arrived{};
};

// A request of the run and the events it should cause.
struct Call {
    Kind kind = Kind::ReadAccount;
    bool counted = false;
    Clock::time_point sent{};
    Clock::time_point answered{};
    int status = 0;
    std::vector<Delivery> deliveries;
};

struct Lane {
    explicit Lane(tcp::socket connected) : socket(std::move(connected)) {}
    tcp::socket socket;
    std::string buffer;
};

struct Job {
    std::size_t call = 0;
    int instance = 0;
    int pair = -1;
    std::string request;
};

struct LoadRun {
    std::vector<tcp::endpoint> instances;
    std::vector<Program> programs;
    std::vector<Pair> pairs = std::vector<Pair>(static_cast<std::size_t>(kPairs));

    std::mutex mutex; // guards what follows
    std::deque<Call> calls;
    // "<program>|<type>|<key>" -> the call and its delivery an event there would be.
    std::map<std::string, std::pair<std::size_t, std::size_t>> awaited;
    std::vector<std::deque<std::unique_ptr<Lane>>> idleLanes;
    int lanesMade = 0;
    double worstLagMs = 0;
    int strayEvents = 0; // arrived for nothing awaited (a second copy, or of no call of the run)

    std::atomic<int> greeted{0};
    std::atomic<int> channelsLost{0};
    std::atomic<int> inFlight{0};
    std::atomic<bool> stopping{false};
};

std::string awaitedKey(int program, std::string_view type, const std::string& key)
{
    return std::to_string(program) + "|" + std::string(type) + "|" + key;
}

void noteArrival(LoadRun& run, int program, const ChannelFrame& arrival)
{
    const json::object& frame = arrival.object;
    const json::value* payload = frame.if_contains("payload");
    if (!payload || !payload->is_object())
        return;
    const std::string_view kind = arrival.type();
    std::string key;
    if (kind == kStateEvent) {
        const json::value* connection = frame.if_contains("connection_id");
        const json::value* revision = payload->as_object().if_contains("revision");
        if (!connection || !connection->is_string() || !revision || !revision->is_int64())
            return;
        key = std::string(connection->as_string()) + "/" + std::to_string(revision->as_int64());
    } else if (kind == kMessageEvent) {
        const json::value* peer = payload->as_object().if_contains("peer_user_id");
        if (!peer || !peer->is_int64())
            return;
        key = std::to_string(peer->as_int64());
    } else {
        return;
    }
    std::lock_guard lock(run.mutex);
    const auto found = run.awaited.find(awaitedKey(program, kind, key));
    if (found == run.awaited.end()) {
        ++run.strayEvents;
        return;
    }
    run.calls[found->second.first].deliveries[found->second.second].arrived = arrival.arrived;
    run.awaited.erase(found);
}

// A program's event channel, read all the time (which also answers the service's pings).
asio::awaitable<void> channelProgram(LoadRun& run, int index)
{
    const Program& program = run.programs[static_cast<std::size_t>(index)];
    const tcp::endpoint instance = run.instances[static_cast<std::size_t>(program.instance)];
    const std::optional<asio::ip::address> from = program.address;
    try {
        Channel channel = co_await asyncOpenChannel(instance, from, program.channelTarget);
        beast::flat_buffer buffer;
        bool greeted = false;
        for (;;) {
            const std::optional<ChannelFrame> frame = co_await nextFrame(channel, buffer);
            if (!frame)
                break;
            if (!greeted && frame->type() == "hello") {
                greeted = true;
                ++run.greeted;
                continue;
            }
            noteArrival(run, index, *frame);
        }
    } catch (const std::exception&) {
    }
    if (!run.stopping)
        ++run.channelsLost;
}

std::unique_ptr<Lane> takeLane(LoadRun& run, int instance)
{
    std::lock_guard lock(run.mutex);
    auto& idle = run.idleLanes[static_cast<std::size_t>(instance)];
    if (idle.empty())
        return nullptr;
    std::unique_ptr<Lane> lane = std::move(idle.front());
    idle.pop_front();
    return lane;
}

asio::ip::address nextLaneAddress(LoadRun& run)
{
    std::lock_guard lock(run.mutex);
    return loopbackAddress(5, run.lanesMade++);
}

// Sends a job's request on an idle connection to its instance (a new one when all are busy) and
// keeps its times and status; a publication's answer gives the pair its next revision.
asio::awaitable<void> perform(LoadRun& run, Job job)
{
    std::unique_ptr<Lane> lane = takeLane(run, job.instance);
    Answer answer;
    Clock::time_point sent;
    try {
        if (!lane) {
            const tcp::endpoint instance = run.instances[static_cast<std::size_t>(job.instance)];
            const std::optional<asio::ip::address> from = nextLaneAddress(run);
            tcp::socket socket = co_await asyncConnectFrom(instance, from);
            lane = std::make_unique<Lane>(std::move(socket));
        }
        {
            std::lock_guard lock(run.mutex);
            sent = run.calls[job.call].sent = Clock::now();
        }
        answer = co_await asyncExchange(lane->socket, lane->buffer, job.request);
    } catch (const std::exception&) {
        lane.reset();
    }
    const Clock::time_point answered = Clock::now();
    Call* call = nullptr;
    {
        std::lock_guard lock(run.mutex);
        call = &run.calls[job.call];
        call->answered = answered;
        call->status = answer.status;
        if (lane)
            run.idleLanes[static_cast<std::size_t>(job.instance)].push_back(std::move(lane));
    }
    if (job.pair >= 0) {
        Pair& pair = run.pairs[static_cast<std::size_t>(job.pair)];
        if (call->kind == Kind::Publish && answer.status == 200) {
            const json::object stored = answer.object();
            if (const json::value* revision = stored.if_contains("revision"); revision && revision->is_int64())
                pair.revision = revision->as_int64();
        }
        pair.busy = false;
    }
    --run.inFlight;
}

std::string publicationBody(const Program& editor, std::int64_t baseRevision, int serial)
{
    // A small design, as a quick edit publishes it.
    json::array lamps;
    for (int i = 0; i < 20; ++i)
        lamps.push_back(json::object{{"id", i}, {"x", i * 12.5}, {"y", serial % 100}, {"color", "#ffaa00"}});
    return json::serialize(json::object{{"endpoint_id", editor.endpoint},
                                        {"command_id", newUuid()},
                                        {"base_revision", baseRevision},
                                        {"epoch", 1},
                                        {"workspace_id", kWorkspace},
                                        {"references", json::array{}},
                                        {"document", json::object{{"project", json::object{{"lamps", std::move(lamps)}}}}}});
}

// The next free pair from a cursor, marked busy; -1 when every pair is busy.
int claimPair(LoadRun& run, int& cursor)
{
    for (int tries = 0; tries < kPairs; ++tries) {
        const int index = cursor++ % kPairs;
        bool expected = false;
        if (run.pairs[static_cast<std::size_t>(index)].busy.compare_exchange_strong(expected, true))
            return index;
    }
    return -1;
}

struct Cursors {
    int publish = 0;
    int message = 0;
    std::mt19937 random{20261215};
};

// The k-th request of the run: its bytes, where it goes, and the events it should cause.
std::optional<Job> makeJob(LoadRun& run, Cursors& cursors, int k, bool counted)
{
    const Kind kind = kMix[static_cast<std::size_t>(k) % kMix.size()];
    Job job;
    Call call;
    std::vector<std::pair<std::string, std::size_t>> awaits;
    if (kind == Kind::Publish || kind == Kind::Message) {
        job.pair = claimPair(run, kind == Kind::Publish ? cursors.publish : cursors.message);
        if (job.pair < 0)
            return std::nullopt;
    }
    if (kind == Kind::Publish) {
        const Pair& pair = run.pairs[static_cast<std::size_t>(job.pair)];
        const Program& editor = run.programs[static_cast<std::size_t>(pair.editor)];
        const std::int64_t base = pair.revision;
        job.instance = editor.instance;
        job.request = requestBytes("POST", pair.statePath, publicationBody(editor, base, k), editor.token);
        call.deliveries.push_back({pair.viewer, false, {}});
        awaits.emplace_back(awaitedKey(pair.viewer, kStateEvent, pair.connection + "/" + std::to_string(base + 1)), 0);
    } else if (kind == Kind::Message) {
        const Pair& pair = run.pairs[static_cast<std::size_t>(job.pair)];
        // Each pair's turns alternate between its two programs.
        const bool editorSends = (cursors.message / kPairs + job.pair) % 2 == 0;
        const int from = editorSends ? pair.editor : pair.viewer;
        const int to = editorSends ? pair.viewer : pair.editor;
        const Program& sender = run.programs[static_cast<std::size_t>(from)];
        const Program& peer = run.programs[static_cast<std::size_t>(to)];
        job.instance = sender.instance;
        job.request = requestBytes("POST", "/api/v1/interop/contacts/messages/" + std::to_string(peer.userId) + "/",
                                   json::serialize(json::object{{"text", "Scene " + std::to_string(k) + " is up"},
                                                                {"client_message_id", newUuid()}}),
                                   sender.token);
        call.deliveries.push_back({to, false, {}});
        call.deliveries.push_back({from, true, {}});
        awaits.emplace_back(awaitedKey(to, kMessageEvent, std::to_string(sender.userId)), 0);
        awaits.emplace_back(awaitedKey(from, kMessageEvent, std::to_string(peer.userId)), 1);
    } else if (kind == Kind::ReadState) {
        const Pair& pair = run.pairs[cursors.random() % static_cast<unsigned>(kPairs)];
        const Program& viewer = run.programs[static_cast<std::size_t>(pair.viewer)];
        job.instance = viewer.instance;
        job.request = requestBytes("GET", pair.statePath, {}, viewer.token);
    } else {
        const Program& program = run.programs[cursors.random() % static_cast<unsigned>(kPrograms)];
        job.instance = program.instance;
        job.request = requestBytes("GET", "/api/v1/auth/me/", {}, program.token);
    }
    call.kind = kind;
    call.counted = counted;
    std::lock_guard lock(run.mutex);
    job.call = run.calls.size();
    run.calls.push_back(std::move(call));
    for (auto& [key, delivery] : awaits)
        run.awaited[key] = {job.call, delivery};
    return job;
}

// Sends the run's requests at their times, whatever the answers do.
asio::awaitable<void> schedule(LoadRun& run, Clock::time_point start, std::atomic<bool>& done)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kRequestsPerSecond));
    const int total = static_cast<int>(kRequestsPerSecond * static_cast<double>(kRunTime.count()));
    Cursors cursors;
    for (int k = 0; k < total; ++k) {
        const Clock::time_point due = start + k * interval;
        timer.expires_at(due);
        co_await timer.async_wait(kNoThrow);
        const double lag = msBetween(due, Clock::now());
        std::optional<Job> job = makeJob(run, cursors, k, due >= start + kWarmUp);
        {
            std::lock_guard lock(run.mutex);
            run.worstLagMs = std::max(run.worstLagMs, lag);
        }
        if (!job)
            continue;
        ++run.inFlight;
        asio::co_spawn(asio::make_strand(timer.get_executor()), perform(run, std::move(*job)), asio::detached);
    }
    done = true;
}

// Descriptors a process holds now.
int openDescriptors(int pid)
{
    int count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// "soft/hard" of a process's open-files limit, as /proc/<pid>/limits gives them.
std::string openFilesLimit(int pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(std::string_view("Max open files").size()));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            return soft + "/" + hard;
        }
    }
    return "?";
}

// The bench holds a socket per channel and per request connection.
void raiseOwnOpenFilesLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// How late a thread that sleeps 1 ms at a time wakes, while `stop` is false: the delay anything on
// this machine meets before it runs (other work on the machine included), the floor under every
// figure of the run.
std::vector<double> oversleeps(const std::atomic<bool>& stop)
{
    std::vector<double> late;
    while (!stop) {
        const Clock::time_point before = Clock::now();
        std::this_thread::sleep_for(1ms);
        late.push_back(std::max(0.0, msBetween(before, Clock::now()) - 1.0));
    }
    return late;
}

// How far each server's log has come: where the lines of what follows begin.
std::vector<std::uintmax_t> logSizes(const std::vector<fs::path>& logs)
{
    std::vector<std::uintmax_t> sizes;
    for (const fs::path& log : logs) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(log, error);
        sizes.push_back(error ? 0 : size);
    }
    return sizes;
}

// The times the servers' access logs give their requests from the given places on (from the
// header read to the answer written), writes and reads apart.
struct ServerTimes {
    std::vector<double> writes;
    std::vector<double> reads;
};

ServerTimes serverTimes(const std::vector<fs::path>& logs, const std::vector<std::uintmax_t>& from)
{
    // "TIME METHOD ROUTE STATUS BYTESB 1.2ms user=N"
    ServerTimes times;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        std::ifstream in(logs[i]);
        in.seekg(static_cast<std::streamoff>(from[i]));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string when;
            std::string method;
            std::string route;
            std::string status;
            std::string bytes;
            std::string took;
            fields >> when >> method >> route >> status >> bytes >> took;
            if ((method != "GET" && method != "POST") || !took.ends_with("ms"))
                continue;
            (method == "GET" ? times.reads : times.writes).push_back(std::stod(took));
        }
    }
    return times;
}

// Says on stderr how long a step of the set-up took, as the set-up is most of a run's time.
void noteStep(const char* step, Clock::time_point& since)
{
    const Clock::time_point now = Clock::now();
    std::fprintf(stderr, "  %s: %.1f s\n", step, std::chrono::duration<double>(now - since).count());
    since = now;
}

// Accounts, friendships, endpoints and tickets for every program, made over HTTP as programs make
// them, each on its own instance: an account is registered and approved by an administrator (an
// `admin create-user` per account would wait its turn at the schema check on PostgreSQL).
void preparePrograms(const ServerRun& admin, const std::vector<std::string>& bases, LoadRun& run)
{
    using namespace orvane::server::test;
    const std::string password = "bench password";
    Clock::time_point since = Clock::now();
    admin.admin({"create-user", "loadadmin", "--admin", "--password-cost", "10"}, password + "\n");
    std::string adminToken;
    {
        TestHttpClient client(bases.front());
        adminToken = signIn(client, "loadadmin", password);
    }
    const auto clientFor = [&](int instance) -> TestHttpClient& {
        thread_local std::vector<std::unique_ptr<TestHttpClient>> clients;
        if (clients.empty())
            for (const std::string& base : bases)
                clients.push_back(std::make_unique<TestHttpClient>(base));
        return *clients[static_cast<std::size_t>(instance)];
    };
    inParallel(kPrograms, kSetupThreads, [&](int i) {
        Program& program = run.programs[static_cast<std::size_t>(i)];
        TestHttpClient& client = clientFor(program.instance);
        const HttpAnswer registered = client.post("/api/v1/auth/register/",
                                                  json::object{{"username", program.name},
                                                               {"email", program.name + "@load.test"},
                                                               {"password", password},
                                                               {"accept_management", true}});
        const json::value* id = registered.object().if_contains("id");
        if (registered.status != 201 || !id || !id->is_int64())
            throw std::runtime_error("registering " + program.name + " answered " + std::to_string(registered.status));
        program.userId = id->as_int64();
        const HttpAnswer approved =
            client.post("/api/v1/team/" + std::to_string(program.userId) + "/review/",
                        json::object{{"decision", "approve"}, {"note", ""}}, adminToken);
        if (approved.status != 200)
            throw std::runtime_error("approving " + program.name + " answered " + std::to_string(approved.status));
        program.token = signIn(client, program.name, password);
        program.endpoint = registerEndpoint(client, program.token);
        if (program.token.empty() || program.endpoint.empty())
            throw std::runtime_error("setting up " + program.name + " failed");
    });
    noteStep("accounts, sign-ins and endpoints", since);
    inParallel(kPairs, kSetupThreads, [&](int i) {
        const Pair& pair = run.pairs[static_cast<std::size_t>(i)];
        const Program& editor = run.programs[static_cast<std::size_t>(pair.editor)];
        const Program& viewer = run.programs[static_cast<std::size_t>(pair.viewer)];
        if (!befriend(clientFor(editor.instance), editor.token, viewer.token, viewer.userId))
            throw std::runtime_error("befriending " + viewer.name + " failed");
    });
    noteStep("friendships", since);
    inParallel(kPrograms, kSetupThreads, [&](int i) {
        Program& program = run.programs[static_cast<std::size_t>(i)];
        const std::string ticket = channelTicket(clientFor(program.instance), program.token, program.endpoint);
        if (ticket.empty())
            throw std::runtime_error("no ticket for " + program.name);
        program.channelTarget = channelTarget(ticket);
    });
    noteStep("tickets", since);
}

// Each editor invites its viewer, whose channel is open by now, and the viewer accepts.
void connectPairs(const std::vector<std::string>& bases, LoadRun& run)
{
    using namespace orvane::server::test;
    inParallel(kPairs, kSetupThreads, [&](int i) {
        thread_local std::vector<std::unique_ptr<TestHttpClient>> clients;
        if (clients.empty())
            for (const std::string& base : bases)
                clients.push_back(std::make_unique<TestHttpClient>(base));
        Pair& pair = run.pairs[static_cast<std::size_t>(i)];
        const Program& editor = run.programs[static_cast<std::size_t>(pair.editor)];
        const Program& viewer = run.programs[static_cast<std::size_t>(pair.viewer)];
        const json::array scopes{"message", "file", "sync"};
        pair.connection = invite(*clients[static_cast<std::size_t>(editor.instance)], editor.token, editor.endpoint,
                                 viewer.endpoint, scopes, "remote");
        if (pair.connection.empty()
            || decide(*clients[static_cast<std::size_t>(viewer.instance)], viewer.token, pair.connection,
                      viewer.endpoint, true, scopes)
                       .status
                != 200)
            throw std::runtime_error("connecting " + viewer.name + " failed");
        pair.statePath = connectionPath(pair.connection, "state/");
    });
}

struct KindFigures {
    Spread latency;
    int failures = 0;
};

struct DeliveryFigures {
    Spread fromSend;
    Spread fromAnswer; // 0 for an event that came before the answer
    std::size_t expected = 0;
    std::size_t missing = 0;
};

struct LoadFigures {
    bool ready = false;
    int channels = 0;
    int channelsLost = 0;
    double setupSeconds = 0;
    double sentPerSecond = 0;
    double worstLagMs = 0;
    int strayEvents = 0;
    std::map<Kind, KindFigures> kinds;
    DeliveryFigures state;       // the viewer's state.changed
    DeliveryFigures messagePeer; // the peer's message event
    DeliveryFigures messageOwn;  // the sender's own channel
    DeliveryFigures all;
    std::vector<std::string> serverLimits;
    std::vector<int> serverDescriptors;
    Spread oversleep;
    Spread serverWrites;
    Spread serverReads;
    int benchDescriptors = 0;
};

DeliveryFigures deliveryFigures(const std::vector<std::pair<const Call*, const Delivery*>>& deliveries)
{
    DeliveryFigures figures;
    std::vector<double> fromSend;
    std::vector<double> fromAnswer;
    for (const auto& [call, delivery] : deliveries) {
        ++figures.expected;
        if (delivery->arrived == Clock::time_point{}) {
            ++figures.missing;
            continue;
        }
        fromSend.push_back(msBetween(call->sent, delivery->arrived));
        fromAnswer.push_back(std::max(0.0, msBetween(call->answered, delivery->arrived)));
    }
    figures.fromSend = spreadOf(fromSend);
    figures.fromAnswer = spreadOf(fromAnswer);
    return figures;
}

LoadFigures summarize(const LoadRun& run)
{
    LoadFigures figures;
    std::map<Kind, std::vector<double>> latencies;
    std::vector<std::pair<const Call*, const Delivery*>> state;
    std::vector<std::pair<const Call*, const Delivery*>> peer;
    std::vector<std::pair<const Call*, const Delivery*>> own;
    std::vector<std::pair<const Call*, const Delivery*>> all;
    for (const Call& call : run.calls) {
        const bool succeeded = call.status >= 200 && call.status < 300;
        if (!succeeded)
            ++figures.kinds[call.kind].failures;
        if (!call.counted || !succeeded)
            continue;
        latencies[call.kind].push_back(msBetween(call.sent, call.answered));
        for (const Delivery& delivery : call.deliveries) {
            auto& group = call.kind == Kind::Publish ? state : delivery.own ? own : peer;
            group.emplace_back(&call, &delivery);
            all.emplace_back(&call, &delivery);
        }
    }
    for (auto& [kind, samples] : latencies)
        figures.kinds[kind].latency = spreadOf(std::move(samples));
    figures.state = deliveryFigures(state);
    figures.messagePeer = deliveryFigures(peer);
    figures.messageOwn = deliveryFigures(own);
    figures.all = deliveryFigures(all);
    figures.worstLagMs = run.worstLagMs;
    figures.strayEvents = run.strayEvents;
    return figures;
}

// Opens every channel, connects the pairs, runs the load and gathers what it measured.
LoadFigures measureLoad(LoadRun& run, const std::vector<std::string>& bases, const std::vector<int>& serverPids,
                        const std::vector<fs::path>& serverLogs, Clock::time_point setupStart)
{
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLoadThreads; ++i)
        threads.emplace_back([&ioc] { ioc.run(); });
    const auto finish = [&] {
        run.stopping = true;
        work.reset();
        ioc.stop();
        for (std::thread& thread : threads)
            thread.join();
        // Their sockets go before the context they were made on.
        run.idleLanes.clear();
    };
    for (int i = 0; i < kPrograms; ++i)
        asio::co_spawn(asio::make_strand(ioc), channelProgram(run, i), asio::detached);
    LoadFigures figures;
    Clock::time_point since = Clock::now();
    if (!orvane::server::test::waitUntil([&] { return run.greeted == kPrograms || run.channelsLost > 0; }, 120s)
        || run.channelsLost > 0) {
        figures.channels = run.greeted;
        finish();
        return figures;
    }
    noteStep("channels", since);
    try {
        connectPairs(bases, run);
        noteStep("connections", since);
        run.idleLanes.resize(run.instances.size());
        for (std::size_t instance = 0; instance < run.instances.size(); ++instance) {
            for (int i = 0; i < kLanesPerInstance; ++i) {
                const std::optional<asio::ip::address> from = nextLaneAddress(run);
                run.idleLanes[instance].push_back(
                    std::make_unique<Lane>(connectFrom(ioc.get_executor(), run.instances[instance], from)));
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "set-up of the load failed: %s\n", error.what());
        finish();
        return figures;
    }
    // The events of the set-up come and go first.
    std::this_thread::sleep_for(1s);
    {
        std::lock_guard lock(run.mutex);
        run.strayEvents = 0;
    }
    std::atomic<bool> scheduled{false};
    std::vector<double> late;
    std::thread probe([&] { late = oversleeps(scheduled); });
    const Clock::time_point start = Clock::now() + 50ms;
    asio::co_spawn(asio::make_strand(ioc), schedule(run, start, scheduled), asio::detached);
    std::this_thread::sleep_until(start + kWarmUp);
    const std::vector<std::uintmax_t> counted = logSizes(serverLogs);
    orvane::server::test::waitUntil([&] { return scheduled.load(); }, kRunTime + 30s);
    const Clock::time_point last = Clock::now();
    scheduled = true;
    probe.join();
    orvane::server::test::waitUntil(
        [&] {
            std::lock_guard lock(run.mutex);
            return run.inFlight == 0 && run.awaited.empty();
        },
        kSettle);
    std::vector<int> serverDescriptors;
    std::vector<std::string> serverLimits;
    for (const int pid : serverPids) {
        serverDescriptors.push_back(openDescriptors(pid));
        serverLimits.push_back(openFilesLimit(pid));
    }
    const int benchDescriptors = openDescriptors(::getpid());
    const ServerTimes times = serverTimes(serverLogs, counted);
    const int lost = run.channelsLost;
    finish();
    figures = summarize(run);
    figures.ready = true;
    figures.channels = run.greeted;
    figures.channelsLost = lost;
    figures.setupSeconds = std::chrono::duration<double>(start - setupStart).count();
    figures.sentPerSecond = static_cast<double>(run.calls.size()) / std::chrono::duration<double>(last - start).count();
    figures.serverDescriptors = std::move(serverDescriptors);
    figures.serverLimits = std::move(serverLimits);
    figures.benchDescriptors = benchDescriptors;
    figures.oversleep = spreadOf(std::move(late));
    figures.serverWrites = spreadOf(times.writes);
    figures.serverReads = spreadOf(times.reads);
    return figures;
}

std::string spreadText(const Spread& spread)
{
    return format("%.1f", spread.p50) + " / " + format("%.1f", spread.p99) + " / " + format("%.1f", spread.max);
}

std::string deliveryText(const DeliveryFigures& figures)
{
    std::string text = spreadText(figures.fromSend);
    if (figures.missing > 0)
        text += " (" + std::to_string(figures.missing) + " of " + std::to_string(figures.expected) + " missing)";
    else
        text += " (" + std::to_string(figures.expected) + ")";
    return text;
}

void report(benchmark::State& state, const std::string& configuration, const LoadFigures& figures)
{
    const auto kind = [&](Kind which) {
        const auto found = figures.kinds.find(which);
        return found == figures.kinds.end() ? KindFigures{} : found->second;
    };
    putSpread(state, "event", figures.all.fromSend);
    putSpread(state, "event_after_answer", figures.all.fromAnswer);
    putSpread(state, "state_event", figures.state.fromSend);
    putSpread(state, "message_peer_event", figures.messagePeer.fromSend);
    putSpread(state, "message_own_event", figures.messageOwn.fromSend);
    putSpread(state, "publish", kind(Kind::Publish).latency);
    putSpread(state, "message", kind(Kind::Message).latency);
    putSpread(state, "read_state", kind(Kind::ReadState).latency);
    putSpread(state, "read_account", kind(Kind::ReadAccount).latency);
    putSpread(state, "server_write", figures.serverWrites);
    putSpread(state, "server_read", figures.serverReads);
    putSpread(state, "oversleep", figures.oversleep);
    state.counters["events_expected"] = static_cast<double>(figures.all.expected);
    state.counters["events_missing"] = static_cast<double>(figures.all.missing);
    state.counters["channels"] = figures.channels;
    state.counters["channels_lost"] = figures.channelsLost;
    state.counters["req_per_s"] = figures.sentPerSecond;
    state.counters["worst_send_lag_ms"] = figures.worstLagMs;
    state.counters["setup_s"] = figures.setupSeconds;
    state.counters["cores"] = std::thread::hardware_concurrency();
    int failures = 0;
    for (const auto& [which, kindFigures] : figures.kinds)
        failures += kindFigures.failures;
    state.counters["failures"] = failures;
    state.counters["stray_events"] = figures.strayEvents;

    const bool met = figures.ready && figures.all.missing == 0 && failures == 0 && figures.all.fromSend.p99 <= kGoalMs;
    addComparison("machine cores", configuration, std::to_string(std::thread::hardware_concurrency()));
    addComparison("channels open (lost during the run)", configuration,
                  std::to_string(figures.channels) + " (" + std::to_string(figures.channelsLost) + ")", "2000 (0)");
    addComparison("requests per second sent; worst lag behind the clock (ms)", configuration,
                  format("%.1f", figures.sentPerSecond) + "; " + format("%.1f", figures.worstLagMs), "200");
    addComparison("failed requests", configuration, std::to_string(failures), "0");
    addComparison("every event, send -> arrival p50 / p99 / max (ms)", configuration, deliveryText(figures.all),
                  "p99 <= 100, none missing");
    addComparison("  after the answer p50 / p99 / max (ms)", configuration, spreadText(figures.all.fromAnswer));
    addComparison("  events of no request of the run (a second copy)", configuration,
                  std::to_string(figures.strayEvents), "0");
    addComparison("  state.changed at the viewer (other instance on two)", configuration, deliveryText(figures.state));
    addComparison("  message at the peer (other instance on two)", configuration, deliveryText(figures.messagePeer));
    addComparison("  message at the sender's own channel (same instance)", configuration,
                  deliveryText(figures.messageOwn));
    addComparison("publish state, request p50 / p99 / max (ms)", configuration, spreadText(kind(Kind::Publish).latency));
    addComparison("send message, request p50 / p99 / max (ms)", configuration, spreadText(kind(Kind::Message).latency));
    addComparison("read state, request p50 / p99 / max (ms)", configuration, spreadText(kind(Kind::ReadState).latency));
    addComparison("read own account, request p50 / p99 / max (ms)", configuration,
                  spreadText(kind(Kind::ReadAccount).latency));
    std::string descriptors;
    for (std::size_t i = 0; i < figures.serverDescriptors.size(); ++i)
        descriptors += (i ? ", " : "") + std::to_string(figures.serverDescriptors[i]) + " of "
            + figures.serverLimits[i];
    addComparison("  the same inside the servers, writes p50 / p99 / max (ms)", configuration,
                  spreadText(figures.serverWrites));
    addComparison("  the same inside the servers, reads p50 / p99 / max (ms)", configuration,
                  spreadText(figures.serverReads));
    addComparison("a thread's lateness after sleeping 1 ms, p50 / p99 / max (ms)", configuration,
                  spreadText(figures.oversleep), "(the machine)");
    addComparison("server descriptors in use (of soft/hard limit)", configuration, descriptors);
    addComparison("bench descriptors in use", configuration, std::to_string(figures.benchDescriptors));
    addComparison("set-up of accounts, channels and pairs (s)", configuration, format("%.0f", figures.setupSeconds));
    addComparison("goal met", configuration, met ? "yes" : "no");
    if (!figures.ready)
        state.SkipWithError("the programs could not all be set up");
}

void runLoad(benchmark::State& state, bool twoInstances)
{
    raiseOwnOpenFilesLimit();
    for (auto _ : state) {
        // Made first so that it stops last, after the instances on it.
        std::unique_ptr<orvane::server::test::PostgresCluster> cluster;
        std::unique_ptr<orvane::server::test::TempFolder> shared;
        std::vector<std::string> storeArguments;
        if (twoInstances) {
            cluster = std::make_unique<orvane::server::test::PostgresCluster>();
            shared = std::make_unique<orvane::server::test::TempFolder>();
            storeArguments = {"--database", cluster->address(), "--files", (shared->path() / "files").string()};
        }
        std::vector<std::unique_ptr<ServerRun>> servers;
        for (int i = 0; i < (twoInstances ? 2 : 1); ++i)
            // Sign-ins are not what is measured: their password hash is cheap.
            servers.push_back(
                std::make_unique<ServerRun>(std::vector<std::string>{"--password-cost", "10"}, storeArguments));
        LoadRun run;
        std::vector<std::string> bases;
        std::vector<int> pids;
        std::vector<fs::path> logs;
        for (const auto& server : servers) {
            logs.push_back(server->logFile());
            run.instances.push_back(server->endpoint());
            bases.push_back(server->baseAddress());
            pids.push_back(server->pid());
        }
        run.programs.resize(kPrograms);
        for (int i = 0; i < kPrograms; ++i) {
            Program& program = run.programs[static_cast<std::size_t>(i)];
            program.name = format("load%04.0f", i);
            program.address = loopbackAddress(3, i);
        }
        for (int i = 0; i < kPairs; ++i) {
            Pair& pair = run.pairs[static_cast<std::size_t>(i)];
            pair.editor = 2 * i;
            pair.viewer = 2 * i + 1;
            // On two instances a pair's programs sit on different ones, half of the editors on each.
            run.programs[static_cast<std::size_t>(pair.editor)].instance = twoInstances ? i % 2 : 0;
            run.programs[static_cast<std::size_t>(pair.viewer)].instance = twoInstances ? 1 - i % 2 : 0;
        }
        const Clock::time_point setupStart = Clock::now();
        LoadFigures figures;
        try {
            preparePrograms(*servers.front(), bases, run);
            figures = measureLoad(run, bases, pids, logs, setupStart);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "the load run failed: %s\n", error.what());
        }
        report(state, twoInstances ? "two instances, PostgreSQL" : "one instance, SQLite", figures);
    }
}

void BM_LoadOneInstance(benchmark::State& state)
{
    runLoad(state, false);
}
BENCHMARK(BM_LoadOneInstance)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LoadTwoInstances(benchmark::State& state)
{
    runLoad(state, true);
}
BENCHMARK(BM_LoadTwoInstances)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace orvane::bench::server
