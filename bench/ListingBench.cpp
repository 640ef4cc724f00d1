// What a list costs as the store grows: each list route of orvane-server (boards, all works, a
// member's works, search, the trash, an empty list, members, the audit log, contacts, a
// conversation, the overview) at 1,000 works and 100 accounts, 10,000 works and 1,000 accounts,
// and 100,000 works and 10,000 accounts, on the embedded store and on PostgreSQL (a private
// cluster this binary starts). The service runs in this process on 127.0.0.1 over a store the
// benchmark fills itself through the store layer (bulk inserts in one transaction), and is asked
// over HTTP/1.1 on one keep-alive connection, as the program asks.
//
// The figure: each route's p99 latency at the larger sizes over its p99 at 1,000 works in the same
// run (the anchor). Goal: <= 2 at 100,000 works, first page, page 10 and a search alike. The last
// page of the admin's list of all works is measured and reported; it has no goal. At the end a
// table: route, store, p99 at 1,000 and at 100,000 works, the ratio, the goal.
//
// Run by hand (a few minutes): build/bin/orvane_bench_server_listing
// ORVANE_BENCH_LISTING_STORES=sqlite (or postgresql) measures one store only.

#include "support/TestHttp.h"
#include "support/TestPostgres.h"
#include "support/TestServer.h"

#include "contract/Secrets.h"
#include "store/Store.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane::server;
using namespace orvane::server::test;
using Clock = std::chrono::steady_clock;

struct Size {
    int works;
    int accounts;
};
constexpr Size kSizes[] = {{1'000, 100}, {10'000, 1'000}, {100'000, 10'000}};
// Works of the one member whose own list is measured, at every size, so its page 10 exists.
constexpr int kMakersWorks = 300;
// Works whose title holds the searched word, at every size: a search returns what it finds.
constexpr int kFoundWorks = 20;
constexpr int kBoards = 10;
constexpr int kFriends = 50;
constexpr int kMessages = 1'000;
constexpr int kRowsPerTransaction = 500;

// A filled store served in this process, and the viewers who ask.
struct World {
    TempFolder folder;
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<TestHttpClient> client;
    std::string admin;
    std::string member; // sees the public works of every board
    std::string maker;  // owns kMakersWorks works, has friends and a conversation
    std::string nobody; // sees none of the works
    std::string board;
    std::int64_t peer = 0;
    std::int64_t lastPage = 0;
};

// Rows in statements of many rows each: the fill's round trips stay few on either store.
class BulkInsert {
public:
    BulkInsert(SqlConnection& connection, std::string head, int columns)
        : connection_(connection), head_(std::move(head)), columns_(columns)
    {
    }
    ~BulkInsert() { flush(); }
    void add(SqlParams row)
    {
        params_.insert(params_.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
        if (++rows_ == 200)
            flush();
    }
    void flush()
    {
        if (rows_ == 0)
            return;
        std::string one = "(";
        for (int i = 0; i < columns_; ++i)
            one += i == 0 ? "?" : ", ?";
        one += ")";
        std::string sql = head_ + " VALUES ";
        for (int i = 0; i < rows_; ++i)
            sql += (i == 0 ? "" : ", ") + one;
        connection_.exec(sql, params_);
        params_.clear();
        rows_ = 0;
    }

private:
    SqlConnection& connection_;
    std::string head_;
    int columns_;
    int rows_ = 0;
    SqlParams params_;
};

std::string numbered(const char* prefix, std::int64_t number)
{
    std::string text(prefix);
    text.append(std::to_string(number));
    return text;
}

std::unique_ptr<World> makeWorld(bool postgres, Size size)
{
    auto world = std::make_unique<World>();
    std::unique_ptr<Store> store;
    if (postgres) {
        world->database = std::make_unique<TestDatabase>();
        store = Store::openPostgres(world->database->address(), world->folder.path() / "data",
                                    world->folder.path() / "files");
    } else {
        store = Store::openEmbedded(world->folder.path() / "data");
    }
    world->server = std::make_unique<TestServer>(std::move(store));
    world->client = std::make_unique<TestHttpClient>(world->server->baseAddress());
    TestServer& server = *world->server;
    server.addUser(TestUser("admin", "password admin", "administrator", true));
    const std::int64_t memberId = server.addUser(TestUser("member", "password member"));
    const std::int64_t makerId = server.addUser(TestUser("maker", "password maker"));
    server.addUser(TestUser("nobody", "password nobody"));

    Store::Lease lease = server.store().connection();
    std::optional<SqlTransaction> transaction(std::in_place, *lease);
    const std::int64_t now = nowMs();
    std::vector<std::string> boards;
    for (int b = 0; b < kBoards; ++b) {
        boards.push_back(newUuid());
        // Private boards: the member and the maker are given them, nobody is not.
        lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, ?, 1, 0, ?)",
                    {boards.back(), numbered("板块 ", b), now});
        for (const std::int64_t viewer : {memberId, makerId})
            lease->exec("INSERT INTO board_access (board_id, user_id, can_view, can_upload) VALUES (?, ?, 1, 1)",
                        {boards.back(), viewer});
    }
    world->board = boards[0];
    // The rows go in transactions of a few hundred: PostgreSQL walks every version a transaction
    // left of a row it updates again, and the kept totals are a few rows every insert updates.
    const auto renew = [&](auto&... inserts) {
        (inserts.flush(), ...);
        transaction->commit();
        transaction.emplace(*lease);
    };
    std::vector<std::int64_t> owners{makerId};
    {
        BulkInsert users(*lease, "INSERT INTO users (username, username_key, email, password_hash, display_name, "
                                 "approval, created_at)", 7);
        for (int u = 0; u < size.accounts - 4; ++u) {
            users.add({numbered("user", u), numbered("user", u), numbered("user", u) + "@example.org", std::string("-"),
                       numbered("成员 ", u), std::string("approved"), now});
            if ((u + 1) % kRowsPerTransaction == 0)
                renew(users);
        }
    }
    for (const SqlRow& row : lease->query("SELECT id FROM users WHERE username_key LIKE 'user%' ORDER BY id"))
        owners.push_back(row.integer(0));
    {
        BulkInsert assets(*lease, "INSERT INTO assets (id, owner_id, board_id, title, description, public_preview, "
                                  "current_version_id, created_at, updated_at, deleted_at)", 10);
        BulkInsert versions(*lease, "INSERT INTO asset_versions (id, asset_id, number, kind, original_name, byte_size, "
                                    "sha256, uploaded_by, created_at)", 9);
        BulkInsert audit(*lease, "INSERT INTO audit_log (actor_id, actor_name, action, target, subject_user_id, "
                                 "created_at)", 6);
        const int foundEvery = size.works / kFoundWorks;
        for (int i = 0; i < size.works; ++i) {
            const std::string id = newUuid();
            const std::string version = newUuid();
            // The maker's works first, then round the accounts.
            const std::int64_t owner =
                i < kMakersWorks ? makerId : owners[1 + static_cast<std::size_t>(i) % (owners.size() - 1)];
            const std::int64_t at = now - (size.works - i) * 1000LL;
            std::string title = numbered("灯光作品 ", i);
            if (i % foundEvery == 7)
                title += " zephyr";
            // A quarter of the works, all public, on the first board; the rest spread over the others.
            const std::size_t board = i % 4 == 0 ? 0 : 1 + static_cast<std::size_t>(i) % (boards.size() - 1);
            assets.add({id, owner, boards[board], title, std::string("夜景 lamp show"), std::int64_t{i % 2 == 0 ? 1 : 0},
                        version, at, at,
                        i % 50 == 3 ? SqlValue(at + 500) : SqlValue(nullptr)});
            versions.add({version, id, std::int64_t{1}, std::string("project"), numbered("w", i) + ".vdx",
                          std::int64_t{1000}, std::string(64, 'a'), owner, at});
            audit.add({owner, std::string("user"), std::string("上传作品"), title, owner, at});
            if ((i + 1) % kRowsPerTransaction == 0)
                renew(assets, versions, audit);
        }
        assets.flush();
        versions.flush();
        audit.flush();
    }
    // The maker's friends and a long conversation with one of them.
    for (int f = 0; f < kFriends && f + 1 < static_cast<int>(owners.size()); ++f) {
        const std::int64_t other = owners[static_cast<std::size_t>(f) + 1];
        lease->exec("INSERT INTO friendships (user_low, user_high, created_at) VALUES (?, ?, ?)",
                    {std::min(makerId, other), std::max(makerId, other), now});
    }
    world->peer = owners[1];
    {
        BulkInsert messages(*lease, "INSERT INTO friend_messages (sender_id, recipient_id, pair_low, pair_high, body, "
                                    "client_message_id, created_at)", 7);
        for (int m = 0; m < kMessages; ++m) {
            const bool mine = m % 2 == 0;
            messages.add({mine ? makerId : world->peer, mine ? world->peer : makerId, std::min(makerId, world->peer),
                          std::max(makerId, world->peer), numbered("消息 ", m), newUuid(), now - kMessages + m});
        }
    }
    transaction->commit();
    // PostgreSQL's autovacuum would have vacuumed and analysed tables this size by now (merging
    // the pending entries of the words' indexes too); the embedded store is never analysed.
    if (postgres) {
        lease->exec("ANALYZE");
        // What a vacuum does to the words' indexes (VACUUM itself runs in no transaction).
        lease->query("SELECT gin_clean_pending_list(indexrelid) FROM pg_index WHERE indrelid = 'assets'::regclass "
                     "AND indexrelid::regclass::text LIKE 'assets_%_words'");
        if (std::getenv("ORVANE_BENCH_LISTING_KEEP")) {
            // Kept on the cluster to look into by hand (query plans).
            std::fprintf(stderr, "kept %s\n", world->database->address().c_str());
            static_cast<void>(world->database.release());
        }
    } else if (const char* keep = std::getenv("ORVANE_BENCH_LISTING_KEEP")) {
        // A copy to look into by hand (query plans).
        lease->exec("VACUUM INTO ?", {std::string(keep) + "/" + std::to_string(size.works) + ".db"});
    }

    const std::int64_t live = lease->queryOne("SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL")->integer(0);
    world->lastPage = (live + 19) / 20;
    world->admin = signIn(*world->client, "admin", "password admin");
    world->member = signIn(*world->client, "member", "password member");
    world->maker = signIn(*world->client, "maker", "password maker");
    world->nobody = signIn(*world->client, "nobody", "password nobody");
    return world;
}

struct ListRoute {
    const char* name;
    bool hasGoal;
    std::function<std::pair<std::string, std::string>(const World&)> call; // target and token
};

const std::vector<ListRoute>& routes()
{
    static const std::vector<ListRoute> all{
        {"board, page 1", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=public&category=") + w.board + "&q=&sort=updated&page=1", w.member); }},
        {"board, page 10", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=public&category=") + w.board + "&q=&sort=updated&page=10", w.member); }},
        {"all works, page 1", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=all&q=&sort=updated&page=1"), w.member); }},
        {"all works, page 10", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=all&q=&sort=newest&page=10"), w.member); }},
        {"admin's all works, page 1", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=all&q=&sort=updated&page=1"), w.admin); }},
        {"admin's all works, page 10", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=all&q=&sort=updated&page=10"), w.admin); }},
        {"a member's works, page 1", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=mine&q=&sort=updated&page=1"), w.maker); }},
        {"a member's works, page 10", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=mine&q=&sort=updated&page=10"), w.maker); }},
        {"search", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=all&q=zephyr&sort=updated&page=1"), w.member); }},
        {"admin's search", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=all&q=Zephyr&sort=updated&page=1"), w.admin); }},
        {"trash, page 1", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?trash=1&q=&sort=updated&page=1"), w.admin); }},
        {"nothing to see", true, [](const World& w) { return std::pair(std::string("/api/v1/assets/?scope=all&q=&sort=updated&page=1"), w.nobody); }},
        {"members, page 1", true, [](const World& w) { return std::pair(std::string("/api/v1/team/?q=&page=1"), w.admin); }},
        {"members, page 5", true, [](const World& w) { return std::pair(std::string("/api/v1/team/?q=&page=5"), w.admin); }},
        {"audit, page 1", true, [](const World& w) { return std::pair(std::string("/api/v1/audit/?q=&page=1"), w.admin); }},
        {"audit, page 10", true, [](const World& w) { return std::pair(std::string("/api/v1/audit/?q=&page=10"), w.admin); }},
        {"contacts", true, [](const World& w) { return std::pair(std::string("/api/v1/interop/contacts/"), w.maker); }},
        {"conversation", true, [](const World& w) { return std::pair("/api/v1/interop/contacts/messages/" + std::to_string(w.peer) + "/", w.maker); }},
        {"overview", true, [](const World& w) { return std::pair(std::string("/api/v1/dashboard/"), w.admin); }},
        {"admin's all works, last page", false, [](const World& w) { return std::pair("/api/v1/assets/?scope=all&q=&sort=updated&page=" + std::to_string(w.lastPage), w.admin); }},
    };
    return all;
}

struct Latency {
    double p50 = 0;
    double p99 = 0;
};

// At least 20 requests after 3 to warm up, up to 300 or 5 s of asking.
Latency measure(World& world, const ListRoute& route, benchmark::State& state)
{
    const auto [target, token] = route.call(world);
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const HttpAnswer answer = world.client->get(target, token);
        if (answer.status != 200) {
            state.SkipWithError((target + " answered " + std::to_string(answer.status) + ": " + answer.body).c_str());
            return {};
        }
    }
    const Clock::time_point start = Clock::now();
    while (ms.size() < 300 && (ms.size() < 20 || Clock::now() - start < std::chrono::seconds(5))) {
        const Clock::time_point before = Clock::now();
        world.client->get(target, token);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
    return {at(0.5), at(0.99)};
}

std::unique_ptr<World> current;
std::string currentKey;
std::map<std::string, Latency> anchors;                       // store + route at 1,000 works
std::map<std::string, std::map<int, Latency>> measured;        // store + route -> works -> latency

void run(benchmark::State& state, bool postgres, Size size, const ListRoute& route)
{
    const std::string storeName = postgres ? "postgresql" : "sqlite";
    const std::string key = storeName + "/" + std::to_string(size.works);
    try {
        if (currentKey != key) {
            current.reset();
            const Clock::time_point start = Clock::now();
            current = makeWorld(postgres, size);
            currentKey = key;
            std::fprintf(stderr, "filled %s with %d works and %d accounts in %.1f s\n", storeName.c_str(), size.works,
                         size.accounts, std::chrono::duration<double>(Clock::now() - start).count());
        }
        Latency latency;
        for (auto _ : state) {
            latency = measure(*current, route, state);
            state.SetIterationTime(latency.p99 / 1000);
        }
        const std::string routeKey = storeName + "/" + route.name;
        measured[routeKey][size.works] = latency;
        if (size.works == kSizes[0].works)
            anchors[routeKey] = latency;
        state.counters["p50_ms"] = latency.p50;
        state.counters["p99_ms"] = latency.p99;
        if (const auto anchor = anchors.find(routeKey); anchor != anchors.end() && anchor->second.p99 > 0)
            state.counters["ratio_to_1k"] = latency.p99 / anchor->second.p99;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void printTable()
{
    std::printf("\n| route | store | p99 at 1,000 works (ms) | p99 at 10,000 works (ms) | p99 at 100,000 works (ms) | "
                "ratio at 100,000 | goal | p50 at 1,000 / 100,000 (ms) |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const char* storeName : {"sqlite", "postgresql"}) {
        for (const ListRoute& route : routes()) {
            const auto found = measured.find(std::string(storeName) + "/" + route.name);
            if (found == measured.end())
                continue;
            const auto figure = [&](int works) {
                const auto at = found->second.find(works);
                return at == found->second.end() ? Latency{-1, -1} : at->second;
            };
            const Latency small = figure(1'000), large = figure(100'000);
            std::printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %s | %.2f / %.2f |\n", route.name, storeName, small.p99,
                        figure(10'000).p99, large.p99, small.p99 > 0 && large.p99 > 0 ? large.p99 / small.p99 : -1.0,
                        route.hasGoal ? "<= 2" : "reported", small.p50, large.p50);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* only = std::getenv("ORVANE_BENCH_LISTING_STORES");
    for (const bool postgres : {false, true}) {
        if (only && std::string(only) != (postgres ? "postgresql" : "sqlite"))
            continue;
        for (const Size size : kSizes) {
            for (const ListRoute& route : routes()) {
                const std::string name = std::string("BM_Listing/") + (postgres ? "postgresql/" : "sqlite/")
                    + std::to_string(size.works) + "/" + route.name;
                benchmark::RegisterBenchmark(name.c_str(), [postgres, size, &route](benchmark::State& state) {
                    run(state, postgres, size, route);
                })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    current.reset();
    printTable();
    benchmark::Shutdown();
    return 0;
}
