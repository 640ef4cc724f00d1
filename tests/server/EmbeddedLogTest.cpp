// The embedded store's write-ahead log as the disk sees it: every write and sync of the database's
// files goes through a file system layer of this test (on the engine's own), which numbers the
// writes, holds a sync while asked to, and notes which thread wrote the database file.

#include "store/SqliteDatabase.h"
#include "support/TestChannel.h"
#include "support/TestPostgres.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the layer saw, for the whole process.
struct Seen {
    std::atomic<std::uint64_t> writes{0};   // writes to the log, numbered from 1
    std::atomic<std::uint64_t> durable{0};  // every log write numbered up to this is synced
    std::atomic<int> logSyncs{0};
    std::atomic<int> databaseWritesElsewhere{0}; // by a thread the test did not start
    std::mutex mutex;
    std::condition_variable changed;
    bool holdSyncs = false;
    int syncsHeld = 0;
    std::set<std::thread::id> testThreads;
};

Seen& seen()
{
    static Seen* const state = new Seen;
    return *state;
}

// The number of the last log write of this thread.
thread_local std::uint64_t lastLogWrite = 0;

struct LayerFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
    bool database;
};

sqlite3_file* real(sqlite3_file* file)
{
    return reinterpret_cast<LayerFile*>(file)->real;
}

int layerClose(sqlite3_file* file)
{
    const int code = real(file)->pMethods ? real(file)->pMethods->xClose(real(file)) : SQLITE_OK;
    sqlite3_free(real(file));
    return code;
}

int layerRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int layerWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    auto* layer = reinterpret_cast<LayerFile*>(file);
    const int code = real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
    if (layer->log) {
        lastLogWrite = ++seen().writes;
    } else if (layer->database) {
        std::lock_guard lock(seen().mutex);
        if (!seen().testThreads.count(std::this_thread::get_id()))
            ++seen().databaseWritesElsewhere;
    }
    return code;
}

int layerTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return real(file)->pMethods->xTruncate(real(file), size);
}

int layerSync(sqlite3_file* file, int flags)
{
    auto* layer = reinterpret_cast<LayerFile*>(file);
    if (!layer->log)
        return real(file)->pMethods->xSync(real(file), flags);
    // Whatever was written before the sync began is on the disk once it ends.
    const std::uint64_t covers = seen().writes.load();
    {
        std::unique_lock lock(seen().mutex);
        ++seen().syncsHeld;
        seen().changed.notify_all();
        seen().changed.wait(lock, [] { return !seen().holdSyncs; });
        --seen().syncsHeld;
    }
    const int code = real(file)->pMethods->xSync(real(file), flags);
    ++seen().logSyncs;
    std::uint64_t before = seen().durable.load();
    while (before < covers && !seen().durable.compare_exchange_weak(before, covers)) {
    }
    return code;
}

int layerFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return real(file)->pMethods->xFileSize(real(file), size);
}
int layerLock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xLock(real(file), level);
}
int layerUnlock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xUnlock(real(file), level);
}
int layerCheckReservedLock(sqlite3_file* file, int* out)
{
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int layerFileControl(sqlite3_file* file, int op, void* argument)
{
    return real(file)->pMethods->xFileControl(real(file), op, argument);
}
int layerSectorSize(sqlite3_file* file)
{
    return real(file)->pMethods->xSectorSize(real(file));
}
int layerDeviceCharacteristics(sqlite3_file* file)
{
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
int layerShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out)
{
    return real(file)->pMethods->xShmMap(real(file), page, size, extend, out);
}
int layerShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void layerShmBarrier(sqlite3_file* file)
{
    real(file)->pMethods->xShmBarrier(real(file));
}
int layerShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}
int layerFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    // No memory-mapped reads or writes: every write comes through xWrite.
    *out = nullptr;
    (void)file;
    (void)offset;
    (void)amount;
    return SQLITE_OK;
}
int layerUnfetch(sqlite3_file*, sqlite3_int64, void*)
{
    return SQLITE_OK;
}

const sqlite3_io_methods kLayerMethods{3,
                                       layerClose,
                                       layerRead,
                                       layerWrite,
                                       layerTruncate,
                                       layerSync,
                                       layerFileSize,
                                       layerLock,
                                       layerUnlock,
                                       layerCheckReservedLock,
                                       layerFileControl,
                                       layerSectorSize,
                                       layerDeviceCharacteristics,
                                       layerShmMap,
                                       layerShmLock,
                                       layerShmBarrier,
                                       layerShmUnmap,
                                       layerFetch,
                                       layerUnfetch};

sqlite3_vfs* engineVfs()
{
    static sqlite3_vfs* const vfs = sqlite3_vfs_find("unix");
    return vfs;
}

int layerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* layer = reinterpret_cast<LayerFile*>(file);
    layer->base.pMethods = nullptr;
    layer->real = static_cast<sqlite3_file*>(sqlite3_malloc(engineVfs()->szOsFile));
    if (!layer->real)
        return SQLITE_NOMEM;
    std::memset(layer->real, 0, static_cast<std::size_t>(engineVfs()->szOsFile));
    layer->log = (flags & SQLITE_OPEN_WAL) != 0;
    layer->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int code = engineVfs()->xOpen(engineVfs(), name, layer->real, flags, outFlags);
    if (code != SQLITE_OK) {
        if (layer->real->pMethods)
            layer->real->pMethods->xClose(layer->real);
        sqlite3_free(layer->real);
        return code;
    }
    layer->base.pMethods = &kLayerMethods;
    return SQLITE_OK;
}

int layerDelete(sqlite3_vfs*, const char* name, int syncDir)
{
    return engineVfs()->xDelete(engineVfs(), name, syncDir);
}
int layerAccess(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return engineVfs()->xAccess(engineVfs(), name, flags, out);
}
int layerFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return engineVfs()->xFullPathname(engineVfs(), name, size, out);
}
void* layerDlOpen(sqlite3_vfs*, const char* name)
{
    return engineVfs()->xDlOpen(engineVfs(), name);
}
void layerDlError(sqlite3_vfs*, int size, char* out)
{
    engineVfs()->xDlError(engineVfs(), size, out);
}
void (*layerDlSym(sqlite3_vfs*, void* handle, const char* name))(void)
{
    return engineVfs()->xDlSym(engineVfs(), handle, name);
}
void layerDlClose(sqlite3_vfs*, void* handle)
{
    engineVfs()->xDlClose(engineVfs(), handle);
}
int layerRandomness(sqlite3_vfs*, int size, char* out)
{
    return engineVfs()->xRandomness(engineVfs(), size, out);
}
int layerSleep(sqlite3_vfs*, int microseconds)
{
    return engineVfs()->xSleep(engineVfs(), microseconds);
}
int layerCurrentTime(sqlite3_vfs*, double* out)
{
    return engineVfs()->xCurrentTime(engineVfs(), out);
}
int layerGetLastError(sqlite3_vfs*, int size, char* out)
{
    return engineVfs()->xGetLastError ? engineVfs()->xGetLastError(engineVfs(), size, out) : 0;
}
int layerCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out)
{
    return engineVfs()->xCurrentTimeInt64(engineVfs(), out);
}

// While it lives, every database this process opens goes through the layer.
class RecordingLayer {
public:
    RecordingLayer()
    {
        vfs_.iVersion = 2;
        vfs_.szOsFile = static_cast<int>(sizeof(LayerFile));
        vfs_.mxPathname = engineVfs()->mxPathname;
        vfs_.zName = "orvane-test-layer";
        vfs_.xOpen = layerOpen;
        vfs_.xDelete = layerDelete;
        vfs_.xAccess = layerAccess;
        vfs_.xFullPathname = layerFullPathname;
        vfs_.xDlOpen = layerDlOpen;
        vfs_.xDlError = layerDlError;
        vfs_.xDlSym = layerDlSym;
        vfs_.xDlClose = layerDlClose;
        vfs_.xRandomness = layerRandomness;
        vfs_.xSleep = layerSleep;
        vfs_.xCurrentTime = layerCurrentTime;
        vfs_.xGetLastError = layerGetLastError;
        vfs_.xCurrentTimeInt64 = layerCurrentTimeInt64;
        sqlite3_vfs_register(&vfs_, 1);
        std::lock_guard lock(seen().mutex);
        // A thread's id may be another's once it ended: only this test's threads count.
        seen().testThreads = {std::this_thread::get_id()};
        seen().databaseWritesElsewhere = 0;
    }
    ~RecordingLayer()
    {
        release();
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(engineVfs(), 1);
    }
    RecordingLayer(const RecordingLayer&) = delete;
    RecordingLayer& operator=(const RecordingLayer&) = delete;

    // Syncs of the log wait from now until release().
    void hold()
    {
        std::lock_guard lock(seen().mutex);
        seen().holdSyncs = true;
    }
    void release()
    {
        std::lock_guard lock(seen().mutex);
        seen().holdSyncs = false;
        seen().changed.notify_all();
    }
    bool waitForHeldSync()
    {
        std::unique_lock lock(seen().mutex);
        return seen().changed.wait_for(lock, 60s, [] { return seen().syncsHeld > 0; });
    }
    // A thread of the test: its writes of the database file are the test's own.
    static void ownThread()
    {
        std::lock_guard lock(seen().mutex);
        seen().testThreads.insert(std::this_thread::get_id());
    }

private:
    sqlite3_vfs vfs_{};
};

// A database file of the test's own, every file of it through the layer.
class EmbeddedLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test::postgresRun())
            GTEST_SKIP() << "the embedded store's own log: the embedded run has it";
    }

    test::TempFolder folder;
    RecordingLayer layer;
    const fs::path file = folder.path() / "orvane.db";
};

std::unique_ptr<SqlConnection> openCounted(const fs::path& file)
{
    std::unique_ptr<SqlConnection> connection = openSqlite(file);
    connection->exec("CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    return connection;
}

// A commit returns once its log writes are on the disk, while the next writer needs not wait for
// that sync: it takes the write lock and writes its own frames meanwhile, and returns only after a
// sync that began once they were written.
TEST_F(EmbeddedLog, ACommitReturnsSyncedWithoutHoldingTheWriteLockWhileItsSyncRuns)
{
    std::unique_ptr<SqlConnection> first = openCounted(file);
    std::unique_ptr<SqlConnection> second = openCounted(file);

    layer.hold();
    std::atomic<bool> firstDone{false};
    std::uint64_t firstLast = 0;
    std::mutex errorsMutex;
    std::vector<std::string> errors;
    // A writer's transaction on a thread of the test; what it threw is a failure of the test.
    const auto writing = [&](SqlConnection& connection, char fill, std::atomic<bool>& wrote, std::atomic<bool>& done,
                             std::uint64_t& last) {
        return std::thread([&, fill] {
            RecordingLayer::ownThread();
            try {
                SqlTransaction transaction(connection);
                connection.exec("INSERT INTO notes (body) VALUES (?)", {std::string(5000, fill)});
                wrote = true;
                transaction.commit();
                last = lastLogWrite;
                done = true;
            } catch (const std::exception& error) {
                std::lock_guard lock(errorsMutex);
                errors.emplace_back(error.what());
            }
        });
    };
    std::atomic<bool> firstWrote{false};
    std::thread firstWriter = writing(*first, 'a', firstWrote, firstDone, firstLast);
    ASSERT_TRUE(layer.waitForHeldSync());
    const std::uint64_t writesBefore = seen().writes.load();

    std::atomic<bool> secondWrote{false};
    std::atomic<bool> secondDone{false};
    std::uint64_t secondLast = 0;
    std::thread secondWriter = writing(*second, 'b', secondWrote, secondDone, secondLast);
    // The second commit's frames reach the log while the first's sync is held.
    EXPECT_TRUE(test::waitUntil([&] { return secondWrote && seen().writes.load() > writesBefore; }))
        << "the second writer waited for the first one's sync";
    EXPECT_FALSE(firstDone) << "a commit returned before its sync ended";
    EXPECT_FALSE(secondDone) << "a commit returned before any sync covered it";

    layer.release();
    firstWriter.join();
    secondWriter.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_LE(firstLast, seen().durable.load());
    EXPECT_LE(secondLast, seen().durable.load());
    EXPECT_GT(secondLast, writesBefore);
    std::unique_ptr<SqlConnection> reader = openSqlite(file);
    EXPECT_EQ(reader->queryOne("SELECT COUNT(*) FROM notes")->integer(0), 2);
}

// Writers on many threads: each commit, and each write outside a transaction, returns with its
// log writes on the disk, and commits that come while a sync runs share the next one.
TEST_F(EmbeddedLog, EveryCommitReturnsSyncedAndCommitsShareSyncs)
{
    openCounted(file);
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    const int syncsBefore = seen().logSyncs.load();
    std::atomic<int> unsynced{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            RecordingLayer::ownThread();
            std::unique_ptr<SqlConnection> connection = openSqlite(file);
            for (int i = 0; i < kEach; ++i) {
                if (i % 2 == 0) {
                    SqlTransaction transaction(*connection);
                    connection->exec("INSERT INTO notes (body) VALUES (?)", {std::string(3000, static_cast<char>('a' + t))});
                    transaction.commit();
                } else {
                    connection->exec("INSERT INTO notes (body) VALUES (?)", {std::string(3000, static_cast<char>('a' + t))});
                }
                if (lastLogWrite > seen().durable.load())
                    ++unsynced;
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(unsynced.load(), 0);
    const int syncs = seen().logSyncs.load() - syncsBefore;
    EXPECT_GT(syncs, 0);
    EXPECT_LT(syncs, kThreads * kEach) << "every commit synced on its own";
    std::unique_ptr<SqlConnection> reader = openSqlite(file);
    EXPECT_EQ(reader->queryOne("SELECT COUNT(*) FROM notes")->integer(0), kThreads * kEach);
}

// A log grown past its checkpoint is copied into the database file by a thread of its own, not by
// the commit that filled it; what it copied reads back after the connections closed.
TEST_F(EmbeddedLog, CheckpointsRunBesideTheCommits)
{
    {
        std::unique_ptr<SqlConnection> connection = openCounted(file);
        // 300 rows of 16 KB: some 1,200 pages of log.
        for (int i = 0; i < 300; ++i)
            connection->exec("INSERT INTO notes (body) VALUES (?)", {std::string(16000, static_cast<char>('a' + i % 26))});
        EXPECT_TRUE(test::waitUntil([] { return seen().databaseWritesElsewhere.load() > 0; }))
            << "the log was not copied beside the commits";
    }
    std::unique_ptr<SqlConnection> reader = openSqlite(file);
    EXPECT_EQ(reader->queryOne("SELECT COUNT(*), SUM(LENGTH(body)) FROM notes")->integer(1), 300 * 16000);
}

} // namespace
} // namespace orvane::server
