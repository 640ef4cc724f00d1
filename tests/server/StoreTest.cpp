#include "store/Schema.h"
#include "store/SqliteDatabase.h"
#include "store/Store.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace orvane::server {
namespace {

namespace fs = std::filesystem;

// Each test runs on the store of the run: the embedded one, and PostgreSQL in the second pass.

TEST(Store, MigrationsRunOnceAndRefuseANewerDatabase)
{
    test::TempFolder folder;
    const std::vector<SchemaStep> steps{{"t", 1, "CREATE TABLE a (id {ID}, x TEXT)"},
                                        {"t", 2, "ALTER TABLE a ADD COLUMN y {BLOB}"}};
    {
        std::unique_ptr<SqlConnection> connection = test::openTestConnection(folder.path() / "db");
        EXPECT_TRUE(migrate(*connection, test::testDialect(), {steps[0]}));
        EXPECT_TRUE(migrate(*connection, test::testDialect(), steps));
        EXPECT_FALSE(migrate(*connection, test::testDialect(), steps));
        connection->exec("INSERT INTO a (x, y) VALUES (?, ?)", {std::string("kept"), SqlBlob{"\x01\x02"}});
    }
    std::unique_ptr<SqlConnection> connection = test::openTestConnection(folder.path() / "db");
    const std::optional<SqlRow> row = connection->queryOne("SELECT id, x, y FROM a");
    EXPECT_EQ(row->integer(0), 1);
    EXPECT_EQ(row->text(1), "kept");
    EXPECT_EQ(row->text(2), std::string("\x01\x02"));
    // A program that knows fewer steps than the database holds does not touch it.
    EXPECT_THROW(migrate(*connection, test::testDialect(), {steps[0]}), StoreError);
}

TEST(Store, AFailedStepLeavesNoTraceOfItself)
{
    test::TempFolder folder;
    std::unique_ptr<SqlConnection> connection = test::openTestConnection(folder.path() / "db");
    const std::vector<SchemaStep> steps{{"t", 1, "CREATE TABLE a (x TEXT); CREATE TABLE a (y TEXT);"}};
    EXPECT_THROW(migrate(*connection, test::testDialect(), steps), StoreError);
    EXPECT_THROW(connection->query("SELECT x FROM a"), StoreError);
    EXPECT_FALSE(connection->queryOne("SELECT 1 FROM schema_steps WHERE grp = 't'"));
}

TEST(Store, AReadScopeGivesEveryLeaseOfItsThreadOneConnectionAndOneState)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = test::openTestStore(folder.path());
    store->connection()->script("CREATE TABLE counts (n INTEGER); INSERT INTO counts (n) VALUES (1);");
    const auto count = [](Store::Lease lease) { return lease->queryOne("SELECT n FROM counts")->integer(0); };
    {
        Store::ReadScope scope(*store);
        Store::Lease first = store->connection();
        EXPECT_EQ(count(store->connection()), 1);
        // Another thread neither waits for the scope nor shares its connection; what it writes is
        // not seen half-way through the scope.
        SqlConnection* elsewhere = nullptr;
        std::thread writer([&] {
            Store::Lease lease = store->connection();
            elsewhere = &*lease;
            lease->exec("UPDATE counts SET n = 2");
        });
        writer.join();
        EXPECT_NE(elsewhere, &*first);
        Store::Lease second = store->connection();
        EXPECT_EQ(&*second, &*first);
        EXPECT_EQ(count(store->connection()), 1);
    }
    Store::Lease after = store->connection();
    EXPECT_FALSE(after->inTransaction());
    EXPECT_EQ(count(store->connection()), 2);
}

TEST(Store, ServicesOpeningANewStoreAtOnceRunEachStepOnce)
{
    test::TempFolder folder;
    const std::filesystem::path data = folder.path() / "data";
    test::openTestConnection(data); // the empty database
    std::atomic<bool> go{false};
    std::vector<std::string> failures;
    std::mutex mutex;
    std::vector<std::thread> services;
    for (int i = 0; i < 4; ++i) {
        services.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            try {
                test::openTestStore(data);
            } catch (const std::exception& error) {
                std::lock_guard lock(mutex);
                failures.emplace_back(error.what());
            }
        });
    }
    go = true;
    for (std::thread& service : services)
        service.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::unique_ptr<SqlConnection> connection = test::openTestConnection(data);
    EXPECT_EQ(connection->queryOne("SELECT COUNT(*) FROM schema_steps")->integer(0),
              static_cast<std::int64_t>(schemaSteps().size()));
}

// What the routes' SQL relies on, the same on every store.
TEST(Store, ValuesComeBackAsTheyWentIn)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = test::openTestStore(folder.path() / "data");
    Store::Lease lease = store->connection();
    lease->script(dialectSql("CREATE TABLE v (id {ID}, big BIGINT, ratio DOUBLE PRECISION, name TEXT UNIQUE, "
                             "bytes {BLOB}, flag INTEGER NOT NULL DEFAULT 0)",
                             store->dialect()));
    const std::string bytes("a\0b\xff", 4);
    const std::optional<SqlRow> inserted =
        lease->queryOne("INSERT INTO v (big, ratio, name, bytes) VALUES (?, ?, ?, ?) RETURNING id",
                        {std::int64_t{1} << 40, 0.125, std::string("灯 '?' \\"), SqlBlob{bytes}});
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->integer(0), 1);
    const std::optional<SqlRow> row = lease->queryOne(
        "SELECT big, ratio, name, bytes, flag, '?' AS mark, big > ? AS greater, SUM(big) OVER () AS total "
        "FROM v WHERE name = ? -- a '?' in a comment\n",
        {std::int64_t{0}, std::string("灯 '?' \\")});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->integer(0), std::int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(row->real(1), 0.125);
    EXPECT_EQ(row->text(2), "灯 '?' \\");
    EXPECT_EQ(row->text(3), bytes);
    EXPECT_EQ(row->integer(4), 0);
    EXPECT_EQ(row->text(5), "?");
    EXPECT_EQ(row->integer(6), 1) << "a comparison reads as 0 or 1";
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(row->value(7))) << "a sum of whole numbers stays whole";
    // A parameter nothing else gives a type to.
    EXPECT_EQ(lease->queryOne("SELECT COUNT(*) FROM v WHERE ? IS NULL OR name = ?", {nullptr, std::string("x")})->integer(0), 1);
    EXPECT_EQ(lease->exec("UPDATE v SET flag = 1 WHERE big > ?", {std::int64_t{0}}), 1);
    EXPECT_EQ(lease->exec("UPDATE v SET flag = 1 WHERE big < ?", {std::int64_t{0}}), 0);
    try {
        lease->exec("INSERT INTO v (name) VALUES (?)", {std::string("灯 '?' \\")});
        ADD_FAILURE() << "a second row with the same name";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreError::Kind::Constraint) << error.what();
    }
    // A transaction that failed half-way leaves nothing; the connection goes on.
    {
        SqlTransaction transaction(*lease);
        lease->exec("INSERT INTO v (name) VALUES (?)", {std::string("first")});
        EXPECT_THROW(lease->exec("INSERT INTO v (name) VALUES (?)", {std::string("first")}), StoreError);
    }
    EXPECT_EQ(lease->queryOne("SELECT COUNT(*) FROM v")->integer(0), 1);
    // Many different statements on one connection: the ones it keeps prepared make room.
    for (int i = 0; i < 1200; ++i)
        ASSERT_EQ(lease->queryOne("SELECT COUNT(*) + " + std::to_string(i) + " FROM v")->integer(0), i + 1);
    EXPECT_EQ(lease->queryOne("SELECT COUNT(*) + 0 FROM v")->integer(0), 1);
}

// The routes read, decide and write in one transaction and rely on no other writer coming in
// between, as with the embedded store's single writer; writes outside a transaction too.
TEST(Store, WritersNeverInterleave)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = test::openTestStore(folder.path() / "data");
    {
        Store::Lease lease = store->connection();
        lease->exec("CREATE TABLE counter (n BIGINT NOT NULL)");
        lease->exec("INSERT INTO counter (n) VALUES (0)");
    }
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i) {
        writers.emplace_back([&] {
            Store::Lease lease = store->connection();
            for (int round = 0; round < kRounds; ++round) {
                SqlTransaction transaction(*lease);
                const std::int64_t seen = lease->queryOne("SELECT n FROM counter")->integer(0);
                std::this_thread::yield();
                lease->exec("UPDATE counter SET n = ?", {seen + 1});
                transaction.commit();
            }
        });
        writers.emplace_back([&] {
            Store::Lease lease = store->connection();
            for (int round = 0; round < kRounds; ++round)
                lease->exec("UPDATE counter SET n = n + 1");
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    Store::Lease lease = store->connection();
    EXPECT_EQ(lease->queryOne("SELECT n FROM counter")->integer(0), 2 * kThreads * kRounds);
}

TEST(Store, KeptFilesAreNamedByTheirDigestAndCollectedOnceNothingNamesThem)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = test::openTestStore(folder.path());
    const std::string digest = store->keepBytes("lamp bytes");
    EXPECT_EQ(digest, sha256Hex("lamp bytes"));
    ASSERT_TRUE(store->files().find(digest));
    // The same bytes again: one file.
    EXPECT_EQ(store->keepBytes("lamp bytes"), digest);
    // Within its grace a file that nothing names yet stays: a request is about to name it.
    EXPECT_EQ(store->collectGarbage(std::chrono::hours(1)), 0);
    EXPECT_TRUE(store->files().find(digest));
    EXPECT_EQ(store->collectGarbage(std::chrono::milliseconds(-1)), 1);
    EXPECT_FALSE(store->files().find(digest));
    // Kept long ago and named by nothing: it goes a grace after the first look found it unnamed.
    const std::string old = store->keepBytes("an old file");
    store->connection()->exec("UPDATE blobs SET touched_at = 0 WHERE sha256 = ?", {old});
    EXPECT_EQ(store->collectGarbage(std::chrono::hours(1)), 0);
    EXPECT_TRUE(store->files().find(old));
    store->connection()->exec("UPDATE blobs SET unnamed_since = ? WHERE sha256 = ?", {nowMs() - 7200'000, old});
    EXPECT_EQ(store->collectGarbage(std::chrono::hours(1)), 1);
    EXPECT_FALSE(store->files().find(old));
    // A file without a row stays: nothing tells a crash's leftover from a file of a database
    // that was lost or restored from an older copy.
    const fs::path stray = store->files().pathOf(sha256Hex("stray"));
    fs::create_directories(stray.parent_path());
    std::ofstream(stray) << "stray";
    EXPECT_EQ(store->collectGarbage(std::chrono::milliseconds(-1)), 0);
    EXPECT_TRUE(fs::exists(stray));
    // Temporary files of a process that died are cleared at the next start; in a folder that
    // other instances share, only those nobody wrote to for a while.
    const fs::path left = folder.path() / "files" / "tmp" / "incoming-left";
    const fs::path written = folder.path() / "files" / "tmp" / "incoming-written";
    std::ofstream(left) << "half";
    std::ofstream(written) << "in flight";
    fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(2));
    store->files().clearTemporaries(std::chrono::hours(1));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(written));
    store->files().clearTemporaries();
    EXPECT_TRUE(fs::is_empty(folder.path() / "files" / "tmp"));
}

TEST(Store, DigestsFromOutsideNeverNameAPath)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = test::openTestStore(folder.path());
    for (const char* name : {"../orvane.db", "", "ABCDEF", "/etc/passwd", "0000000000000000000000000000000000000000000000000000000000000000/../x"})
        EXPECT_FALSE(store->files().find(name)) << name;
}

TEST(Store, ABackupTakenWhileWritersRunIsConsistent)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = test::openTestStore(folder.path() / "data");
    {
        Store::Lease lease = store->connection();
        lease->exec("CREATE TABLE pairs (a INTEGER, b INTEGER)");
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        Store::Lease lease = store->connection();
        for (std::int64_t i = 0; !stop; ++i) {
            // Two rows per transaction: a torn copy would hold an odd count.
            SqlTransaction transaction(*lease);
            lease->exec("INSERT INTO pairs (a, b) VALUES (?, ?)", {i, i});
            lease->exec("INSERT INTO pairs (a, b) VALUES (?, ?)", {i, -i});
            transaction.commit();
        }
    });
    const std::string digest = store->keepBytes("a file the copy names");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    store->backupTo(folder.path() / "copy");
    stop = true;
    writer.join();
    if (!test::postgresRun()) {
        EXPECT_EQ(checkSqliteIntegrity(folder.path() / "copy" / "orvane.db"), "ok");
    }
    test::restoreBackup(folder.path() / "copy");
    std::unique_ptr<SqlConnection> copy = test::openTestConnection(folder.path() / "copy");
    EXPECT_EQ(copy->queryOne("SELECT COUNT(*) FROM pairs")->integer(0) % 2, 0);
    EXPECT_TRUE(fs::exists(FileStore(folder.path() / "copy" / "files").pathOf(digest)));
    // Not over a folder that holds something.
    EXPECT_THROW(store->backupTo(folder.path() / "copy"), StoreError);
}

} // namespace
} // namespace orvane::server
