#include "store/Schema.h"
#include "store/SqliteDatabase.h"
#include "store/Store.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace orvane::server {
namespace {

namespace fs = std::filesystem;

TEST(Store, MigrationsRunOnceAndRefuseANewerDatabase)
{
    test::TempFolder folder;
    const std::vector<SchemaStep> steps{{"t", 1, "CREATE TABLE a (id {ID}, x TEXT)"},
                                        {"t", 2, "ALTER TABLE a ADD COLUMN y {BLOB}"}};
    {
        std::unique_ptr<SqlConnection> connection = openSqlite(folder.path() / "db");
        EXPECT_TRUE(migrate(*connection, SqlDialect::Sqlite, {steps[0]}));
        EXPECT_TRUE(migrate(*connection, SqlDialect::Sqlite, steps));
        EXPECT_FALSE(migrate(*connection, SqlDialect::Sqlite, steps));
        connection->exec("INSERT INTO a (x, y) VALUES (?, ?)", {std::string("kept"), SqlBlob{"\x01\x02"}});
    }
    std::unique_ptr<SqlConnection> connection = openSqlite(folder.path() / "db");
    EXPECT_EQ(connection->queryOne("SELECT x FROM a")->text(0), "kept");
    // A program that knows fewer steps than the database holds does not touch it.
    EXPECT_THROW(migrate(*connection, SqlDialect::Sqlite, {steps[0]}), StoreError);
}

TEST(Store, AFailedStepLeavesNoTraceOfItself)
{
    test::TempFolder folder;
    std::unique_ptr<SqlConnection> connection = openSqlite(folder.path() / "db");
    const std::vector<SchemaStep> steps{{"t", 1, "CREATE TABLE a (x TEXT); CREATE TABLE a (y TEXT);"}};
    EXPECT_THROW(migrate(*connection, SqlDialect::Sqlite, steps), StoreError);
    EXPECT_FALSE(connection->queryOne("SELECT name FROM sqlite_master WHERE name = 'a'"));
    EXPECT_FALSE(connection->queryOne("SELECT 1 FROM schema_steps WHERE grp = 't'"));
}

TEST(Store, AReadScopeGivesEveryLeaseOfItsThreadOneConnectionAndOneState)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = Store::openEmbedded(folder.path());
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

TEST(Store, KeptFilesAreNamedByTheirDigestAndCollectedOnceNothingNamesThem)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = Store::openEmbedded(folder.path());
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
    // A file that a crash left without its row goes too.
    const fs::path stray = store->files().pathOf(sha256Hex("stray"));
    fs::create_directories(stray.parent_path());
    std::ofstream(stray) << "stray";
    EXPECT_EQ(store->collectGarbage(std::chrono::hours(1)), 1);
    EXPECT_FALSE(fs::exists(stray));
    // Temporary files of a process that died are cleared at the next start.
    std::ofstream(folder.path() / "files" / "tmp" / "incoming-left") << "half";
    store->files().clearTemporaries();
    EXPECT_TRUE(fs::is_empty(folder.path() / "files" / "tmp"));
}

TEST(Store, DigestsFromOutsideNeverNameAPath)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = Store::openEmbedded(folder.path());
    for (const char* name : {"../orvane.db", "", "ABCDEF", "/etc/passwd", "0000000000000000000000000000000000000000000000000000000000000000/../x"})
        EXPECT_FALSE(store->files().find(name)) << name;
}

TEST(Store, ABackupTakenWhileWritersRunIsConsistent)
{
    test::TempFolder folder;
    std::unique_ptr<Store> store = Store::openEmbedded(folder.path() / "data");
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
    EXPECT_EQ(checkSqliteIntegrity(folder.path() / "copy" / "orvane.db"), "ok");
    std::unique_ptr<SqlConnection> copy = openSqlite(folder.path() / "copy" / "orvane.db");
    EXPECT_EQ(copy->queryOne("SELECT COUNT(*) FROM pairs")->integer(0) % 2, 0);
    EXPECT_TRUE(fs::exists(FileStore(folder.path() / "copy" / "files").pathOf(digest)));
    // Not over a folder that holds something.
    EXPECT_THROW(store->backupTo(folder.path() / "copy"), StoreError);
}

} // namespace
} // namespace orvane::server
