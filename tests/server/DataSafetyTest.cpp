// The real program kept safe with its data: it never starts a new store where one was lost, keeps
// what the store holds to its own user, answers a repeated request once through a kill, and
// makes backups that are whole or absent.

#include "AssetFixture.h"

#include "contract/accounts/Accounts.h"
#include "store/PostgresDatabase.h"
#include "store/SqliteDatabase.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_mode & 07777) : 0u;
}

// What the program said when it did not start; "" when it started.
std::string refusalOf(const fs::path& data, const std::vector<std::string>& extra = {})
{
    try {
        ServerProcess server(data, extra);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

// Waits (with a generous bound) until the program's stderr holds `text`.
bool waitForLog(const ServerProcess& server, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.errorOutput().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An embedded store with an account and one stored file, closed again: the stored file's path.
fs::path storeWithAFile(const fs::path& data)
{
    const std::unique_ptr<Store> store = Store::openEmbedded(data);
    {
        Store::Lease lease = store->connection();
        createAccount(*lease, NewAccount{"alice", "alice@example.test", hashPassword("correct horse", 10), "member", false,
                                         "approved", ""});
    }
    return store->files().pathOf(store->keepBytes("a work of alice"));
}

TEST(DataSafety, ServeNeverStartsANewStoreOverTheFilesOfALostDatabase)
{
    if (postgresRun())
        GTEST_SKIP() << "the embedded database file; the PostgreSQL case has a test of its own";
    struct Case {
        const char* name;
        void (*damage)(const fs::path& database);
        const char* said;
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& database) { fs::remove(database); }, "orvane.db is missing"},
        {"emptied", [](const fs::path& database) { fs::resize_file(database, 0); }, "orvane.db is empty"},
        {"overwritten",
         [](const fs::path& database) { std::ofstream(database, std::ios::binary | std::ios::trunc) << "not a database"; },
         "orvane.db is damaged"},
        {"damaged inside",
         [](const fs::path& database) {
             // Pages past the header torn: the file still opens, its pages do not check out.
             std::fstream file(database, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(4096 * 2);
             const std::string torn(4096 * 4, '\x5a');
             file.write(torn.data(), static_cast<std::streamsize>(torn.size()));
         },
         "orvane.db is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path data = folder.path() / "data";
        const fs::path stored = storeWithAFile(data);
        c.damage(data / "orvane.db");
        const std::string refusal = refusalOf(data);
        EXPECT_NE(refusal.find(c.said), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("backup"), std::string::npos) << refusal;
        EXPECT_TRUE(fs::exists(stored));
        // Nothing was made in the lost database's place either.
        if (std::string(c.name) == "deleted") {
            EXPECT_FALSE(fs::exists(data / "orvane.db"));
        }
    }
}

TEST(DataSafety, APostgresDatabaseWithoutAStoreIsNotServedBesideStoredFiles)
{
    if (!postgresRun())
        GTEST_SKIP() << "a PostgreSQL database: this runs in the postgresql. variant";
    TempFolder folder;
    const fs::path files = folder.path() / "files";
    const fs::path stored = FileStore(files).pathOf(FileStore(files).keepBytes("a work of alice"));
    const TestDatabase empty;
    const auto [code, output] = runServerCommand(
        {"serve", "--data", (folder.path() / "own").string(), "--init", "--database", empty.address(), "--files", files.string()});
    EXPECT_EQ(code, 1) << output;
    EXPECT_TRUE(fs::exists(stored));
    // No schema was made in it.
    EXPECT_FALSE(openPostgres(empty.address())->queryOne("SELECT 1 FROM information_schema.tables WHERE table_name = 'schema_steps'"));
}

TEST(DataSafety, AMissingFolderIsMadeOnlyOnRequestAndANewStoreSaysSoFirst)
{
    TempFolder folder;
    const auto [code, output] = runServerCommand({"serve", "--data", (folder.path() / "x" / "y").string()});
    EXPECT_EQ(code, 1) << output;
    EXPECT_FALSE(fs::exists(folder.path() / "x"));

    const fs::path data = folder.path() / "new";

    {
        ServerProcess server(data); // with --init, the folder being new
        server.signal(SIGTERM);
        ASSERT_EQ(server.waitForExit(), 0);
        const std::string log = server.errorOutput();
        EXPECT_EQ(log.find("made a new, empty store"), log.find(' ') + 1) << log;
    }
    EXPECT_EQ(modeOf(data), 0700u);
    if (!postgresRun()) {
        EXPECT_EQ(modeOf(data / "orvane.db"), 0600u);
        // A folder an earlier version left open to every local user is closed at the next start.
        fs::permissions(data, fs::perms(0755));
        fs::permissions(data / "orvane.db", fs::perms(0644));
    }
    ServerProcess again(data);
    EXPECT_EQ(again.errorOutput().find("made a new"), std::string::npos) << again.errorOutput();
    EXPECT_EQ(modeOf(data), 0700u);
    if (!postgresRun()) {
        EXPECT_EQ(modeOf(data / "orvane.db"), 0600u);
        for (const char* side : {"orvane.db-wal", "orvane.db-shm"}) {
            if (fs::exists(data / side)) {
                EXPECT_EQ(modeOf(data / side), 0600u) << side;
            }
        }
    }
}

TEST(DataSafety, AFolderTheServerMayNotWriteInIsNamedAsSuch)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs the server as another user, which needs root (as CI runs)";
    if (!fs::exists("/usr/sbin/runuser"))
        GTEST_SKIP() << "runuser (util-linux) is not installed";
    TempFolder folder;
    fs::permissions(folder.path(), fs::perms(0755));
    const fs::path data = folder.path() / "data";
    ASSERT_EQ(runServerCommand({"admin", "--data", data.string(), "create-user", "alice", "--password-cost", "10"},
                               "correct horse\n")
                  .first,
              0);
    const std::string command =
        "/usr/sbin/runuser -u nobody -- " + serverProgram().string() + " serve --data " + data.string() + " 2>&1";
    std::unique_ptr<FILE, decltype(&::pclose)> run(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(run);
    std::string said;
    char buffer[512];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, run.get()))
        said.append(buffer, got);
    EXPECT_NE(said.find("may not write in " + data.string() + ", which belongs to root"), std::string::npos) << said;
    EXPECT_EQ(said.find("another orvane-server"), std::string::npos) << said;
}

TEST(DataSafety, AStoreOfANewerVersionIsRefusedNotOpened)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    openTestStore(data).reset();
    openTestConnection(data)->exec("INSERT INTO schema_steps (grp, number, applied_at) VALUES ('accounts', 9999, 0)");
    const std::string refusal = refusalOf(data);
    EXPECT_NE(refusal.find("newer orvane-server"), std::string::npos) << refusal;
}

TEST(DataSafety, ABackupIsReadableByItsOwnerAlone)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    ASSERT_EQ(runServerCommand({"admin", "--data", data.string(), "create-user", "alice", "--password-cost", "10"},
                               "correct horse\n")
                  .first,
              0);
    const fs::path copy = folder.path() / "copy";
    const auto [code, output] = runServerCommand({"backup", "--data", data.string(), "--to", copy.string()});
    ASSERT_EQ(code, 0) << output;
    EXPECT_EQ(modeOf(copy), 0700u);
    const fs::path database = copy / (postgresRun() ? "orvane.pgdump" : "orvane.db");
    ASSERT_TRUE(fs::exists(database));
    EXPECT_EQ(modeOf(database), 0600u);
}

// A cluster of the test's own where the store's user signs in with a password, as on a team's
// database, and where the administrator of the database keeps a table of their own beside the
// store that the store's user may not read.
class PasswordCluster {
public:
    PasswordCluster()
    {
        const std::string address = cluster_.address();
        const std::size_t start = address.find("host=") + 5;
        folder_ = address.substr(start, address.find(' ', start) - start);
        const std::unique_ptr<SqlConnection> admin = openPostgres(address);
        admin->script("CREATE ROLE team LOGIN PASSWORD 'database secret'");
        admin->script("ALTER ROLE orvane PASSWORD 'administrator secret'");
        admin->script("CREATE DATABASE store OWNER team");
        administrator_ = openPostgres("host=" + folder_ + " user=orvane dbname=store");
        std::ofstream(fs::path(folder_) / "data" / "pg_hba.conf", std::ios::trunc) << "local all all scram-sha-256\n";
        admin->query("SELECT pg_reload_conf()");
    }
    // Without the password: libpq's own settings supply it.
    std::string address() const { return "host=" + folder_ + " user=team dbname=store"; }
    // Signed in before passwords were asked.
    SqlConnection& administrator() { return *administrator_; }

private:
    PostgresCluster cluster_;
    std::string folder_;
    std::unique_ptr<SqlConnection> administrator_;
};

// Sets an environment variable for the commands a test runs, until it goes.
class Environment {
public:
    Environment(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~Environment() { ::unsetenv(name_); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    const char* name_;
};

TEST(DataSafety, BackupOnPostgresUsesTheClientSettingsAndLeavesNothingWhenItFails)
{
    if (!postgresRun())
        GTEST_SKIP() << "pg_dump against a PostgreSQL cluster: this runs in the postgresql. variant";
    PasswordCluster cluster;
    TempFolder folder;
    const std::vector<std::string> store{"--data", (folder.path() / "own").string(), "--database", cluster.address(),
                                         "--files", (folder.path() / "files").string()};
    const fs::path copy = folder.path() / "copy";
    const auto command = [&](std::vector<std::string> words, const std::string& input = std::string()) {
        words.insert(words.begin() + 1, store.begin(), store.end());
        return runServerCommand(words, input);
    };
    // Every setting libpq reads from the environment reaches the dump tool as it reached the server.
    const Environment password("PGPASSWORD", "database secret");
    ASSERT_EQ(command({"admin", "create-user", "alice", "--password-cost", "10"}, "correct horse\n").first, 0);
    // The dump fails on the table the store's user may not read: nothing is left of it.
    cluster.administrator().script("CREATE TABLE administrator_notes (note TEXT)");
    EXPECT_NE(command({"backup", "--to", copy.string()}).first, 0);
    EXPECT_FALSE(fs::exists(copy));
    cluster.administrator().script("DROP TABLE administrator_notes");
    const auto [code, output] = command({"backup", "--to", copy.string()});
    ASSERT_EQ(code, 0) << output;
    EXPECT_GT(fs::file_size(copy / "orvane.pgdump"), 0u);
    EXPECT_EQ(modeOf(copy / "orvane.pgdump"), 0600u);
}

// The first instance is killed after its upload committed and before its reply went out; the
// client sends the upload again with the same key, to the instance that is left (the same
// program restarted, on the embedded store): it answers the work the first one stored.
TEST(DataSafety, ARepeatedUploadAfterAKillAnswersTheWorkTheKilledInstanceStored)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    std::string board;
    {
        const std::unique_ptr<Store> store = openTestStore(data);
        Store::Lease lease = store->connection();
        createAccount(*lease, NewAccount{"alice", "alice@example.test", hashPassword("correct horse", 10), "member", false,
                                         "approved", ""});
        board = newUuid();
        lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, '作品', 1, 1, ?)",
                    {board, nowMs()});
    }
    const std::string key = newUuid();
    const std::string bytes = "the bytes of one work";
    std::unique_ptr<ServerProcess> other;
    if (postgresRun())
        other = std::make_unique<ServerProcess>(folder.path() / "b", std::vector<std::string>{}, data);
    {
        const Environment hold("ORVANE_SERVER_TEST_HOLD_KEY", key);
        ServerProcess first(data);
        std::thread upload([&] {
            try {
                TestHttpClient client(first.baseAddress());
                uploadWork(client, signIn(client, "alice", "correct horse"), "work.vdx", bytes,
                           UploadFields().board(board).keyed(key));
            } catch (const std::exception&) {
                // Its server was killed before it answered.
            }
        });
        const bool held = waitForLog(first, "holding the reply");
        first.signal(SIGKILL);
        first.waitForExit();
        upload.join();
        ASSERT_TRUE(held) << first.errorOutput();
    }
    if (!other)
        other = std::make_unique<ServerProcess>(data);
    TestHttpClient client(other->baseAddress());
    const std::string token = signIn(client, "alice", "correct horse");
    const HttpAnswer retry = uploadWork(client, token, "work.vdx", bytes, UploadFields().board(board).keyed(key));
    EXPECT_EQ(retry.status, 201) << retry.body;
    EXPECT_EQ(retry.header("idempotent-replayed").value_or(""), "true");
    const HttpAnswer mine = client.get("/api/v1/assets/?scope=mine", token);
    ASSERT_EQ(mine.status, 200) << mine.body;
    const json::object listing = mine.object();
    const json::array& works = listing.at("results").as_array();
    ASSERT_EQ(works.size(), 1u) << mine.body;
    EXPECT_EQ(AssetWorld::idOf(works.front().as_object()), AssetWorld::idOf(retry.object()));
}

} // namespace
} // namespace orvane::server::test
