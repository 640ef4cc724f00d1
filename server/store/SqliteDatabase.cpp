#include "store/SqliteDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::server {

namespace {

StoreError::Kind kindOf(int code)
{
    switch (code & 0xff) {
    case SQLITE_FULL:
        return StoreError::Kind::Full;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return StoreError::Kind::Busy;
    case SQLITE_CONSTRAINT:
        return StoreError::Kind::Constraint;
    case SQLITE_READONLY:
        return StoreError::Kind::ReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return StoreError::Kind::Corrupt;
    default:
        return StoreError::Kind::Other;
    }
}

// A writer waiting for the write lock is woken when a transaction of this process ends, or after a
// millisecond (for a writer of another process), rather than by SQLite's own busy wait, which
// sleeps up to 100 ms between tries and leaves the lock idle meanwhile. The wait still ends after
// 30 s with SQLITE_BUSY.
constexpr auto kLongestLockWait = std::chrono::seconds(30);

struct TransactionEnds {
    std::mutex mutex;
    std::condition_variable ended;
    std::uint64_t count = 0;
};

TransactionEnds& transactionEnds()
{
    static TransactionEnds ends;
    return ends;
}

void tellTransactionEnded()
{
    TransactionEnds& ends = transactionEnds();
    {
        std::lock_guard lock(ends.mutex);
        ++ends.count;
    }
    ends.ended.notify_all();
}

std::atomic<std::uint64_t>& writesCommitted()
{
    static std::atomic<std::uint64_t> count{0};
    return count;
}

int waitForLock(void* startedAt, int tries)
{
    auto& started = *static_cast<std::chrono::steady_clock::time_point*>(startedAt);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0)
        started = now;
    else if (now - started > kLongestLockWait)
        return 0;
    TransactionEnds& ends = transactionEnds();
    std::unique_lock lock(ends.mutex);
    const std::uint64_t seen = ends.count;
    ends.ended.wait_for(lock, std::chrono::milliseconds(1), [&] { return ends.count != seen; });
    return 1;
}

[[noreturn]] void fail(sqlite3* db, int code, std::string_view what)
{
    std::string message(what);
    message += ": ";
    message += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw StoreError(kindOf(code), message);
}

// The write-ahead log of one database file, shared by all its connections in this process.
//
// Its syncs: a commit writes its frames under the write lock and returns once a sync that began
// after it has ended, so the writers that committed while one sync ran share the next, and none
// holds the write lock while the disk flushes (a loaded disk takes tens of milliseconds for one,
// and writers queued behind each other's syncs waited for the sum of them).
//
// Its checkpoints (copying the log into the database file once it holds kCheckpointFrames pages)
// run on a thread of their own rather than in the commit that filled it, which took a request's
// reply tens of milliseconds more.
class WriteAheadLog {
public:
    explicit WriteAheadLog(std::filesystem::path file) : file_(std::move(file)) {}

    ~WriteAheadLog()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        checkpointDue_.notify_all();
        if (checkpointer_.joinable())
            checkpointer_.join();
    }

    WriteAheadLog(const WriteAheadLog&) = delete;
    WriteAheadLog& operator=(const WriteAheadLog&) = delete;

    // The one log of `file`, made with its first connection.
    static std::shared_ptr<WriteAheadLog> of(const std::filesystem::path& file)
    {
        static std::mutex registryMutex;
        static std::map<std::string, std::weak_ptr<WriteAheadLog>> registry;
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(file, error);
        const std::string key = (error ? file : absolute).lexically_normal().string();
        std::lock_guard lock(registryMutex);
        std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
        std::shared_ptr<WriteAheadLog> log = registry[key].lock();
        if (!log) {
            log = std::make_shared<WriteAheadLog>(file);
            registry[key] = log;
        }
        return log;
    }

    // Takes over `db`'s checkpoints (which its commits no longer run).
    void watch(sqlite3* db) { sqlite3_wal_hook(db, &WriteAheadLog::committed, this); }

    // Returns once what `db` committed before the call is on the disk.
    void durable(sqlite3* db)
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t mine = ++committed_;
        while (synced_ < mine) {
            if (syncing_) {
                syncEnded_.wait(lock);
                continue;
            }
            syncing_ = true;
            const std::uint64_t covered = committed_;
            lock.unlock();
            const int code = syncLog(db);
            lock.lock();
            syncing_ = false;
            if (code == SQLITE_OK)
                synced_ = std::max(synced_, covered);
            syncEnded_.notify_all();
            if (code != SQLITE_OK)
                fail(nullptr, code, "cannot sync the database's log");
        }
    }

private:
    // The engine's own threshold for a checkpoint.
    static constexpr int kCheckpointFrames = 1000;

    // After each commit, with the pages the log holds.
    static int committed(void* self, sqlite3*, const char*, int frames)
    {
        if (frames >= kCheckpointFrames)
            static_cast<WriteAheadLog*>(self)->askCheckpoint();
        return SQLITE_OK;
    }

    void askCheckpoint()
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        checkpointAsked_ = true;
        if (!checkpointer_.joinable())
            checkpointer_ = std::thread([this] { checkpoints(); });
        checkpointDue_.notify_one();
    }

    void checkpoints()
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            db = nullptr; // the commits go on; the log is copied when the last connection closes
        }
        // It syncs the log before copying it and the database file after.
        if (db)
            sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            checkpointDue_.wait(lock, [this] { return checkpointAsked_ || stopping_; });
            if (stopping_)
                break;
            checkpointAsked_ = false;
            lock.unlock();
            // As far as the readers let it, without waiting for them or for the writers; what is
            // left goes with the next.
            if (db)
                sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
        }
        lock.unlock();
        sqlite3_close_v2(db);
    }

    // Syncs the log through the connection's own handle of it: the file it wrote to.
    static int syncLog(sqlite3* db)
    {
        sqlite3_file* log = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log || !log->pMethods)
            return SQLITE_IOERR_FSYNC;
        return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    }

    const std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable syncEnded_;
    std::uint64_t committed_ = 0; // commits that asked, in the order they asked
    std::uint64_t synced_ = 0;    // the commits a finished sync covers
    bool syncing_ = false;
    std::condition_variable checkpointDue_;
    bool checkpointAsked_ = false;
    bool stopping_ = false;
    std::thread checkpointer_;
};

// The library's memory statistics take one process-wide lock on every allocation, which every
// request thread met; nothing reads them.
void configureLibraryOnce()
{
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

class SqliteConnection final : public SqlConnection {
public:
    explicit SqliteConnection(const std::filesystem::path& file)
    {
        configureLibraryOnce();
        const int code = sqlite3_open_v2(file.c_str(), &db_,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (code != SQLITE_OK) {
            const std::string message = std::string("cannot open ") + file.string() + ": "
                + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw StoreError(kindOf(code), message);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_handler(db_, waitForLock, &lockWaitStarted_);
        // WAL lets readers go on beside the writer. Every commit is on the disk before it returns,
        // and so before the reply that depends on it: with the log, the commit syncs it once the
        // write lock is free (above); without (a file system that cannot share the log's index),
        // the engine syncs at every commit.
        script("PRAGMA foreign_keys=ON;");
        if (journalModeWal()) {
            script("PRAGMA synchronous=NORMAL;");
            log_ = WriteAheadLog::of(file);
            log_->watch(db_);
        } else {
            script("PRAGMA synchronous=FULL;");
        }
    }

    ~SqliteConnection() override
    {
        for (auto& [sql, statement] : statements_)
            sqlite3_finalize(statement);
        sqlite3_close_v2(db_);
    }

    std::int64_t exec(std::string_view sql, const SqlParams& params) override
    {
        sqlite3_stmt* statement = prepare(sql, params);
        for (;;) {
            const int code = sqlite3_step(statement);
            if (code == SQLITE_DONE)
                break;
            if (code != SQLITE_ROW) {
                release(statement);
                fail(db_, code, sql);
            }
        }
        // A write outside a transaction is committed by now; one inside is counted at its commit.
        const bool committed = !sqlite3_stmt_readonly(statement) && sqlite3_get_autocommit(db_);
        release(statement);
        const std::int64_t changes = sqlite3_changes64(db_);
        if (committed) {
            ++writesCommitted();
            madeDurable();
        }
        return changes;
    }

    std::vector<SqlRow> query(std::string_view sql, const SqlParams& params) override
    {
        sqlite3_stmt* statement = prepare(sql, params);
        std::vector<SqlRow> rows;
        const int columns = sqlite3_column_count(statement);
        for (;;) {
            const int code = sqlite3_step(statement);
            if (code == SQLITE_DONE)
                break;
            if (code != SQLITE_ROW) {
                release(statement);
                fail(db_, code, sql);
            }
            std::vector<SqlValue> values;
            values.reserve(static_cast<std::size_t>(columns));
            for (int column = 0; column < columns; ++column)
                values.push_back(columnValue(statement, column));
            rows.emplace_back(std::move(values));
        }
        const bool committed = !sqlite3_stmt_readonly(statement) && sqlite3_get_autocommit(db_);
        release(statement);
        if (committed) {
            ++writesCommitted();
            madeDurable();
        }
        return rows;
    }

    void script(std::string_view sql) override
    {
        const std::string text(sql);
        char* error = nullptr;
        const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
        ++writesCommitted();
        if (code != SQLITE_OK) {
            const std::string message = error ? error : sqlite3_errstr(code);
            sqlite3_free(error);
            throw StoreError(kindOf(code), message);
        }
        // Schema steps and settings: rare, and what they wrote outside a transaction is kept.
        if (sqlite3_get_autocommit(db_))
            madeDurable();
    }

    void begin() override
    {
        // IMMEDIATE takes the write lock now; waiting for it here cannot deadlock with a reader
        // that wants to write later.
        exec("BEGIN IMMEDIATE", {});
        inTransaction_ = true;
    }

    void commit() override
    {
        exec("COMMIT", {});
        ++writesCommitted();
        inTransaction_ = false;
        tellTransactionEnded();
        madeDurable();
    }

    void rollback() override
    {
        inTransaction_ = false;
        if (!sqlite3_get_autocommit(db_))
            exec("ROLLBACK", {});
        tellTransactionEnded();
    }

    bool inTransaction() const override { return inTransaction_; }

    void beginRead() override
    {
        exec("BEGIN DEFERRED", {});
        inTransaction_ = true;
    }

    std::size_t preparedStatements() const override { return statements_.size(); }

    void releaseMemory() override { sqlite3_db_release_memory(db_); }

    void endRead() override
    {
        // Nobody waits for a reader's end: no writer is told. A failed end leaves the connection
        // marked as in a transaction, so it is not pooled.
        if (!sqlite3_get_autocommit(db_))
            exec("COMMIT", {});
        inTransaction_ = false;
    }

private:
    sqlite3_stmt* prepare(std::string_view sql, const SqlParams& params)
    {
        auto found = statements_.find(sql);
        if (found == statements_.end()) {
            std::string key(sql);
            sqlite3_stmt* statement = nullptr;
            const int code = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                                SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
            if (code != SQLITE_OK)
                fail(db_, code, sql);
            found = statements_.emplace(std::move(key), statement).first;
        }
        sqlite3_stmt* statement = found->second;
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(statement))
            throw StoreError(StoreError::Kind::Other, "wrong number of parameters for: " + std::string(sql));
        int index = 1;
        for (const SqlValue& value : params) {
            int code = SQLITE_OK;
            if (std::holds_alternative<std::nullptr_t>(value))
                code = sqlite3_bind_null(statement, index);
            else if (const auto* number = std::get_if<std::int64_t>(&value))
                code = sqlite3_bind_int64(statement, index, *number);
            else if (const auto* real = std::get_if<double>(&value))
                code = sqlite3_bind_double(statement, index, *real);
            else if (const auto* text = std::get_if<std::string>(&value))
                code = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            else if (const auto* blob = std::get_if<SqlBlob>(&value))
                code = sqlite3_bind_blob64(statement, index, blob->bytes.data(), blob->bytes.size(), SQLITE_TRANSIENT);
            if (code != SQLITE_OK)
                fail(db_, code, sql);
            ++index;
        }
        return statement;
    }

    // A cached statement keeps copies of its bound values until they are cleared: without this,
    // each pooled connection held the last 2 MiB document it wrote.
    static void release(sqlite3_stmt* statement)
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

    static SqlValue columnValue(sqlite3_stmt* statement, int column)
    {
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement, column);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
            return SqlBlob{std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))};
        }
        default:
            return nullptr;
        }
    }

    // Asks for the log; whether the database keeps one now.
    bool journalModeWal()
    {
        sqlite3_stmt* statement = nullptr;
        int code = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &statement, nullptr);
        if (code != SQLITE_OK)
            fail(db_, code, "PRAGMA journal_mode");
        code = sqlite3_step(statement);
        const unsigned char* mode = code == SQLITE_ROW ? sqlite3_column_text(statement, 0) : nullptr;
        const bool wal = mode && std::string_view(reinterpret_cast<const char*>(mode)) == "wal";
        sqlite3_finalize(statement);
        if (code != SQLITE_ROW && code != SQLITE_DONE)
            fail(db_, code, "PRAGMA journal_mode");
        return wal;
    }

    // What this connection committed reaches the disk before the call that committed it returns.
    void madeDurable()
    {
        if (log_)
            log_->durable(db_);
    }

    sqlite3* db_ = nullptr;
    std::shared_ptr<WriteAheadLog> log_; // null without the log: the engine syncs at each commit
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
    bool inTransaction_ = false;
    std::chrono::steady_clock::time_point lockWaitStarted_;
};

struct SqliteHandle {
    sqlite3* db = nullptr;
    ~SqliteHandle() { sqlite3_close_v2(db); }
};

} // namespace

std::uint64_t sqliteWritesCommitted()
{
    return writesCommitted().load();
}

std::unique_ptr<SqlConnection> openSqlite(const std::filesystem::path& file)
{
    return std::make_unique<SqliteConnection>(file);
}

void backupSqlite(const std::filesystem::path& source, const std::filesystem::path& target)
{
    SqliteHandle from;
    SqliteHandle to;
    int code = sqlite3_open_v2(source.c_str(), &from.db, SQLITE_OPEN_READONLY, nullptr);
    if (code != SQLITE_OK)
        fail(from.db, code, "open " + source.string());
    sqlite3_busy_timeout(from.db, 30'000);
    code = sqlite3_open_v2(target.c_str(), &to.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK)
        fail(to.db, code, "open " + target.string());
    sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
    if (!backup)
        fail(to.db, sqlite3_errcode(to.db), "backup");
    // All pages in one step: a step that meets a writer's commit would start over, so one step
    // under the read lock gives one consistent copy.
    do {
        code = sqlite3_backup_step(backup, -1);
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (code == SQLITE_OK || code == SQLITE_BUSY || code == SQLITE_LOCKED);
    const int finish = sqlite3_backup_finish(backup);
    if (code != SQLITE_DONE)
        fail(to.db, code, "backup");
    if (finish != SQLITE_OK)
        fail(to.db, finish, "backup");
    code = sqlite3_exec(to.db, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        fail(to.db, code, "backup");
}

std::string checkSqliteIntegrity(const std::filesystem::path& file, const std::atomic<bool>* cancel)
{
    SqliteHandle handle;
    const int code = sqlite3_open_v2(file.c_str(), &handle.db, SQLITE_OPEN_READONLY, nullptr);
    if (code != SQLITE_OK)
        return sqlite3_errstr(code);
    sqlite3_busy_timeout(handle.db, 30'000);
    if (cancel)
        sqlite3_progress_handler(
            handle.db, 10'000,
            [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
            const_cast<std::atomic<bool>*>(cancel));
    std::string result;
    char* error = nullptr;
    sqlite3_exec(
        handle.db, "PRAGMA integrity_check;",
        [](void* out, int, char** values, char**) {
            auto& text = *static_cast<std::string*>(out);
            if (!text.empty())
                text += "\n";
            text += values[0] ? values[0] : "";
            return 0;
        },
        &result, &error);
    if (error) {
        result = cancel && cancel->load() ? "cancelled" : error;
        sqlite3_free(error);
    }
    return result;
}

} // namespace orvane::server
