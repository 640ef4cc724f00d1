#include "store/Store.h"

#include "store/DatabaseWatch.h"
#include "store/LoopFiber.h"
#include "store/Metrics.h"
#include "store/PostgresDatabase.h"
#include "store/PostgresLoop.h"
#include "store/SqliteDatabase.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

namespace orvane::server {

namespace fs = std::filesystem;

namespace {

// The deadline of the statements of the upkeep that reads the whole store (the collection of
// files nothing names), where a request's would cut it short on a large store.
constexpr std::chrono::minutes kUpkeepDeadline{10};

// The notification channel the instances on one database announce changed keys on. A payload
// is the sender's origin, then one key per line.
constexpr const char* kAnnouncements = "orvane_events";
// Below the database's bound of 8000 bytes per payload.
constexpr std::size_t kMostPayload = 7000;

std::string newOrigin()
{
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

} // namespace

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Store::Store(fs::path dataFolder, fs::path filesFolder, SqlDialect dialect,
             std::function<std::unique_ptr<SqlConnection>()> open)
    : dataFolder_(std::move(dataFolder)), dialect_(dialect), open_(std::move(open)), files_(std::move(filesFolder))
{
}

Store::~Store() = default;

namespace {

constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
// A disk with less room than this left is a full one.
constexpr std::uint64_t kFullDiskBytes = 1 << 20;

// What the store keeps (password hashes, messages) is for the service's own user alone.
void makePrivate(const fs::path& path, fs::perms perms)
{
    std::error_code error;
    if (fs::exists(path, error))
        fs::permissions(path, perms, fs::perm_options::replace, error);
}

// Whether the database holds a store: a schema step was recorded in it.
bool holdsStore(SqlConnection& connection, SqlDialect dialect)
{
    const char* table = dialect == SqlDialect::Sqlite
        ? "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_steps'"
        : "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = 'schema_steps'";
    return connection.queryOne(table) && connection.queryOne("SELECT 1 FROM schema_steps LIMIT 1");
}

// A new database beside stored files means that the files' own database was lost: a new store
// would disown them (and its collection would remove them).
[[noreturn]] void refuseNewStoreBeside(const std::string& what, const fs::path& files, const std::string& restore)
{
    throw StoreError(StoreError::Kind::Other,
                     what + ", but " + files.string() + " holds stored files: orvane-server will not start a new, "
                         + "empty store over them. " + restore
                         + " Only to start afresh, move the files folder away (the files stay there).");
}

} // namespace

std::unique_ptr<Store> Store::openEmbedded(const fs::path& dataFolder)
{
    fs::create_directories(dataFolder);
    makePrivate(dataFolder, fs::perms::owner_all);
    const fs::path database = dataFolder / "orvane.db";
    const fs::path files = dataFolder / "files";
    const std::string restore = "Put the database back from a backup (stop the server and copy the backup's orvane.db "
                                "into "
        + dataFolder.string() + ").";
    std::error_code error;
    const bool present = fs::exists(database, error);
    const bool empty = present && fs::file_size(database, error) == 0;
    if ((!present || empty) && FileStore::holdsKeptFiles(files))
        refuseNewStoreBeside(database.string() + (present ? " is empty (0 bytes)" : " is missing"), files, restore);
    // SQLite gives the log and shared-memory files the database file's mode.
    for (const char* suffix : {"", "-wal", "-shm"})
        makePrivate(dataFolder / ("orvane.db" + std::string(suffix)), kPrivateFile);
    std::unique_ptr<SqlConnection> first;
    try {
        first = openSqlite(database);
        makePrivate(database, kPrivateFile);
        // Checks the pages before anything is written on a damaged database.
        std::string problems;
        for (const SqlRow& row : first->query("PRAGMA quick_check"))
            problems += (problems.empty() ? "" : "; ") + row.text(0);
        if (problems != "ok")
            throw StoreError(StoreError::Kind::Corrupt, "the integrity check found: " + problems);
    } catch (const StoreError& failure) {
        if (failure.kind() != StoreError::Kind::Corrupt)
            throw;
        throw StoreError(StoreError::Kind::Corrupt, database.string() + " is damaged (" + failure.what() + "). " + restore);
    }
    const bool madeNew = !holdsStore(*first, SqlDialect::Sqlite);
    if (madeNew && FileStore::holdsKeptFiles(files))
        refuseNewStoreBeside(database.string() + " holds no store", files, restore);
    std::unique_ptr<Store> store(
        new Store(dataFolder, files, SqlDialect::Sqlite, [database] { return openSqlite(database); }));
    store->madeNew_ = madeNew;
    migrate(*first, SqlDialect::Sqlite, schemaSteps());
    foldAccountNameKeys(*first);
    std::lock_guard guard(store->poolMutex_);
    store->idle_.push_back(std::move(first));
    return store;
}

std::unique_ptr<Store> Store::openPostgres(const std::string& address, const fs::path& dataFolder,
                                           const fs::path& filesFolder)
{
    fs::create_directories(dataFolder);
    makePrivate(dataFolder, fs::perms::owner_all);
    std::unique_ptr<Store> store(
        new Store(dataFolder, filesFolder, SqlDialect::Postgres, [address] { return orvane::server::openPostgres(address); }));
    store->address_ = address;
    store->origin_ = newOrigin();
    Lease lease = store->connection();
    const PostgresSchemaLock lock(*lease);
    store->madeNew_ = !holdsStore(*lease, SqlDialect::Postgres);
    if (store->madeNew_ && FileStore::holdsKeptFiles(filesFolder))
        refuseNewStoreBeside("the database " + redactedAddress(address) + " holds no store", filesFolder,
                             "Restore the database from a backup (pg_restore of the backup's orvane.pgdump into an empty "
                             "database) and name that.");
    migrate(*lease, SqlDialect::Postgres, schemaSteps());
    foldAccountNameKeys(*lease);
    return store;
}

void Store::announce(const std::vector<std::string>& keys)
{
    if (address_.empty() || keys.empty())
        return;
    std::vector<std::string> payloads{origin_};
    for (const std::string& key : std::set<std::string>(keys.begin(), keys.end())) {
        if (key.empty() || key.size() > kMostPayload / 2 || key.find('\n') != std::string::npos)
            continue;
        if (payloads.back().size() + 1 + key.size() > kMostPayload)
            payloads.push_back(origin_);
        payloads.back() += '\n' + key;
    }
    Lease lease = connection();
    for (const std::string& payload : payloads)
        lease->query("SELECT pg_notify(?, ?)", {std::string(kAnnouncements), payload});
}

std::shared_ptr<void> Store::listen(std::function<void(const std::string&)> heard, std::function<void()> missed)
{
    if (address_.empty())
        return nullptr;
    return std::make_shared<PostgresListener>(
        address_, kAnnouncements,
        [origin = origin_, heard = std::move(heard)](std::string_view payload) {
            std::size_t end = payload.find('\n');
            if (payload.substr(0, end) == origin || end == std::string_view::npos)
                return;
            while (end != std::string_view::npos) {
                const std::size_t start = end + 1;
                end = payload.find('\n', start);
                heard(std::string(payload.substr(start, end == std::string_view::npos ? end : end - start)));
            }
        },
        std::move(missed));
}

namespace {

constexpr std::string_view kMarkPrefix = "run:";

// The session's start in microseconds, so that a mark never names a later session of the same id.
constexpr const char* kSessionStart = "CAST(EXTRACT(EPOCH FROM backend_start) * 1000000 AS BIGINT)";

} // namespace

std::string Store::processMark()
{
    std::lock_guard guard(markMutex_);
    if (dialect_ == SqlDialect::Sqlite) {
        if (mark_.empty()) {
            std::random_device random;
            std::ostringstream text;
            text << kMarkPrefix << std::hex << random() << random() << random() << random();
            mark_ = text.str();
            ownMarks_.insert(mark_);
        }
        return mark_;
    }
    if (markSession_) {
        try {
            // A connection with a deadline opens itself again after a loss, as another session.
            const std::optional<SqlRow> pid = markSession_->queryOne("SELECT pg_backend_pid()");
            if (!pid || pid->integer(0) != markPid_)
                markSession_.reset();
        } catch (const StoreError&) {
            // The session ended (the database restarted): a new one carries a new mark.
            markSession_.reset();
        }
    }
    if (!markSession_) {
        std::chrono::milliseconds deadline{0};
        {
            std::lock_guard lock(poolMutex_);
            deadline = statementDeadline_;
        }
        std::unique_ptr<SqlConnection> session =
            deadline.count() > 0 ? orvane::server::openPostgres(address_, pollingWaiter(), deadline, "orvane-server") : open_();
        const std::optional<SqlRow> row = session->queryOne(std::string("SELECT pg_backend_pid(), ") + kSessionStart
                                                            + " FROM pg_stat_activity WHERE pid = pg_backend_pid()");
        if (!row)
            throw StoreError(StoreError::Kind::Other, "the database does not list its own session");
        markPid_ = row->integer(0);
        mark_ = std::string(kMarkPrefix) + std::to_string(row->integer(0)) + ":" + std::to_string(row->integer(1));
        ownMarks_.insert(mark_);
        markSession_ = std::move(session);
    }
    return mark_;
}

bool Store::processRuns(const std::string& mark)
{
    {
        std::lock_guard guard(markMutex_);
        if (ownMarks_.count(mark))
            return true;
    }
    if (dialect_ == SqlDialect::Sqlite || !mark.starts_with(kMarkPrefix))
        return false;
    const std::size_t colon = mark.find(':', kMarkPrefix.size());
    std::int64_t pid = 0;
    std::int64_t started = 0;
    try {
        if (colon == std::string::npos)
            return false;
        pid = std::stoll(mark.substr(kMarkPrefix.size(), colon - kMarkPrefix.size()));
        started = std::stoll(mark.substr(colon + 1));
    } catch (const std::logic_error&) {
        return false;
    }
    Lease lease = connection();
    return lease
        ->queryOne(std::string("SELECT 1 FROM pg_stat_activity WHERE pid = ? AND ") + kSessionStart + " = ?", {pid, started})
        .has_value();
}

namespace {

// The read scope this thread (or the fiber it runs) is in, if any.
thread_local Store* scopedStore = nullptr;
thread_local SqlConnection* scopedConnection = nullptr;

// The connections of this thread's event loop, for its fibers.
thread_local Store* loopStore = nullptr;
thread_local LoopConnections* loopConnections = nullptr;

} // namespace

struct FiberScope {
    void* store = nullptr;
    void* connection = nullptr;
};

FiberScope exchangeFiberScope(FiberScope scope)
{
    const FiberScope outer{scopedStore, scopedConnection};
    scopedStore = static_cast<Store*>(scope.store);
    scopedConnection = static_cast<SqlConnection*>(scope.connection);
    return outer;
}

void Store::serveLoopLeases(LoopConnections* connections)
{
    loopStore = connections ? this : nullptr;
    loopConnections = connections;
}

std::unique_ptr<LoopConnections> Store::openLoopConnections(boost::asio::io_context& loop,
                                                           std::chrono::milliseconds deadline, std::size_t most)
{
    if (address_.empty())
        return nullptr;
    {
        std::lock_guard lock(poolMutex_);
        if (statementDeadline_ != deadline) {
            // The connections opened before (the schema steps' at start) wait without a bound.
            idle_.clear();
            boundedIdle_.clear();
            statementDeadline_ = deadline;
        }
        if (!watch_)
            watch_ = std::make_unique<DatabaseWatch>(address_, deadline);
    }
    return std::make_unique<PostgresLoopConnections>(loop, address_, deadline, most);
}

Store::Readiness Store::readiness()
{
    Readiness readiness;
    readiness.problem = integrityProblem();
    if (!readiness.problem.empty())
        return readiness;
    DatabaseWatch* watch = nullptr;
    {
        std::lock_guard lock(poolMutex_);
        watch = watch_.get();
    }
    if (watch) {
        const DatabaseWatch::State state = watch->state();
        readiness.problem = state.problem;
        readiness.slow = state.slow;
        return readiness;
    }
    // The embedded store (or one not serving yet) is asked here: it is on this machine.
    try {
        Lease lease = connection();
        lease->query("SELECT 1");
    } catch (const StoreError& error) {
        if (error.unanswered())
            readiness.slow = true;
        else
            readiness.problem = error.what();
    }
    return readiness;
}

Store::Lease::Lease(Store& store, std::unique_ptr<SqlConnection> connection)
    : store_(&store), connection_(std::move(connection)), use_(connection_.get())
{
}

Store::Lease::Lease(Store& store, SqlConnection& borrowed) : store_(&store), use_(&borrowed)
{
}

Store::Lease::Lease(Store& store, LoopConnections& loop, std::unique_ptr<SqlConnection> connection)
    : store_(&store), loop_(&loop), connection_(std::move(connection)), use_(connection_.get())
{
}

Store::ReadScope::ReadScope(Store& store)
    : lease_(store.connection()), outerStore_(scopedStore), outerConnection_(scopedConnection)
{
    lease_->beginRead();
    scopedStore = &store;
    scopedConnection = &*lease_;
}

Store::ReadScope::~ReadScope()
{
    scopedStore = outerStore_;
    scopedConnection = outerConnection_;
    try {
        lease_->endRead();
    } catch (...) {
        // Still in its transaction, so the lease drops the connection rather than pool it.
    }
}

Store::Lease::~Lease()
{
    if (!connection_)
        return;
    if (loop_) {
        loop_->giveBack(std::move(connection_));
        return;
    }
    if (!pooled_)
        return;
    if (connection_->inTransaction()) {
        // A lease given back in the middle of a transaction is not reused.
        return;
    }
    std::lock_guard lock(store_->poolMutex_);
    if (bounded_) {
        if (connection_->usable())
            store_->boundedIdle_.push_back(std::move(connection_));
        return;
    }
    if (!connection_->usable()) {
        // The database went away or restarted: the idle connections went with it.
        store_->idle_.clear();
        return;
    }
    store_->idle_.push_back(std::move(connection_));
}

Store::Lease Store::connection()
{
    if (scopedStore == this)
        return Lease(*this, *scopedConnection);
    if (loopStore == this && LoopFiber::current()) {
        const auto waited = std::chrono::steady_clock::now();
        std::unique_ptr<SqlConnection> connection = loopConnections->take();
        recordConnectionWait(std::chrono::steady_clock::now() - waited, false);
        return Lease(*this, *loopConnections, std::move(connection));
    }
    const auto asked = std::chrono::steady_clock::now();
    std::chrono::milliseconds deadline{0};
    {
        std::lock_guard lock(poolMutex_);
        deadline = statementDeadline_;
        if (deadline.count() > 0 && !boundedIdle_.empty()) {
            Lease lease(*this, std::move(boundedIdle_.back()));
            boundedIdle_.pop_back();
            lease.bounded_ = true;
            recordConnectionWait(std::chrono::steady_clock::now() - asked, false);
            return lease;
        }
    }
    if (deadline.count() > 0) {
        // Opening one is bounded as its statements are.
        Lease lease(*this, orvane::server::openPostgres(address_, pollingWaiter(), deadline, "orvane-server"));
        lease.bounded_ = true;
        recordConnectionWait(std::chrono::steady_clock::now() - asked, true);
        return lease;
    }
    {
        std::lock_guard lock(poolMutex_);
        if (!idle_.empty()) {
            std::unique_ptr<SqlConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            recordConnectionWait(std::chrono::steady_clock::now() - asked, false);
            return Lease(*this, std::move(connection));
        }
    }
    Lease opened(*this, open_());
    recordConnectionWait(std::chrono::steady_clock::now() - asked, true);
    return opened;
}

std::vector<SqlRow> Store::quickRead(std::string_view sql, const SqlParams& params)
{
    if (loopStore == this && scopedStore != this && LoopFiber::current())
        return loopConnections->quickRead(sql, params);
    // In a read scope, in it: the fiber may hold its loop's last connection.
    Lease lease = connection();
    return lease->query(sql, params);
}

std::vector<SqlRow> LoopConnections::quickRead(std::string_view sql, const SqlParams& params)
{
    std::unique_ptr<SqlConnection> connection = take();
    std::vector<SqlRow> rows;
    try {
        rows = connection->query(sql, params);
    } catch (...) {
        giveBack(std::move(connection));
        throw;
    }
    giveBack(std::move(connection));
    return rows;
}

std::size_t Store::preparedStatements()
{
    std::lock_guard lock(poolMutex_);
    std::size_t count = 0;
    for (const auto* pool : {&idle_, &boundedIdle_})
        for (const std::unique_ptr<SqlConnection>& connection : *pool)
            count += connection->preparedStatements();
    return count;
}

namespace {

void touch(SqlConnection& connection, const std::string& sha256, std::int64_t size)
{
    connection.exec("INSERT INTO blobs (sha256, byte_size, touched_at) VALUES (?, ?, ?) "
                    "ON CONFLICT (sha256) DO UPDATE SET touched_at = excluded.touched_at",
                    {sha256, size, nowMs()});
}

} // namespace

std::string Store::keepFile(IncomingFile& file)
{
    file.finish();
    Lease lease = connection();
    // The row and the file appear under the write lock, which the collector takes too, so that it
    // never removes a file between them, whichever instance it runs in.
    SqlTransaction transaction(*lease);
    touch(*lease, file.sha256(), file.size());
    std::string digest = files_.keep(file);
    transaction.commit();
    return digest;
}

std::string Store::keepBytes(std::string_view bytes)
{
    std::unique_ptr<IncomingFile> file = files_.create();
    file->write(bytes.data(), bytes.size());
    return keepFile(*file);
}

int Store::collectGarbage(std::chrono::milliseconds grace)
{
    // Its statements read every reference to every file: on a large store they may take longer
    // than a request's deadline, so they have one of their own, on a connection of their own.
    std::chrono::milliseconds deadline{0};
    {
        std::lock_guard lock(poolMutex_);
        deadline = statementDeadline_;
    }
    std::optional<Lease> upkeep;
    if (deadline.count() > 0) {
        upkeep.emplace(*this, orvane::server::openPostgres(address_, pollingWaiter(), kUpkeepDeadline, "orvane-server"));
        upkeep->pooled_ = false;
    }
    Lease lease = upkeep ? std::move(*upkeep) : connection();
    std::string named;
    for (const std::string_view column : fileReferenceColumns()) {
        const std::size_t dot = column.find('.');
        const std::string table(column.substr(0, dot));
        const std::string field(column.substr(dot + 1));
        named += (named.empty() ? "" : " UNION ") + ("SELECT " + field + " FROM " + table + " WHERE " + field + " IS NOT NULL");
    }
    const std::string unnamed = named.empty() ? "" : " AND sha256 NOT IN (" + named + ")";
    const std::int64_t now = nowMs();
    const std::int64_t cutoff = now - grace.count();
    // The grace counts from the first look that found a file named by nothing; a record that
    // names it again starts it over.
    if (!named.empty())
        lease->exec("UPDATE blobs SET unnamed_since = NULL WHERE unnamed_since IS NOT NULL AND sha256 IN (" + named + ")");
    lease->exec("UPDATE blobs SET unnamed_since = ? WHERE unnamed_since IS NULL" + unnamed, {now});
    const std::string collectable = " AND touched_at < ? AND unnamed_since < ?" + unnamed;
    int removed = 0;
    for (const SqlRow& row : lease->query("SELECT sha256 FROM blobs WHERE 1 = 1" + collectable, {cutoff, cutoff})) {
        const std::string digest = row.text(0);
        // Asked again under the write lock: a record may have named it meanwhile.
        SqlTransaction transaction(*lease);
        if (lease->exec("DELETE FROM blobs WHERE sha256 = ?" + collectable, {digest, cutoff, cutoff}) == 1) {
            files_.remove(digest);
            ++removed;
        }
        transaction.commit();
    }
    return removed;
}

void Store::backupTo(const fs::path& target)
{
    std::error_code error;
    const bool existed = fs::exists(target, error);
    if (existed && !fs::is_empty(target, error))
        throw StoreError(StoreError::Kind::Other, target.string() + " is not empty");
    try {
        fs::create_directories(target / "files");
        makePrivate(target, fs::perms::owner_all);
        FileStore copies(target / "files");
        // Files never change once kept, and the copy of the database names only files that were
        // kept before it was taken.
        const auto copyFiles = [&](SqlConnection& database) {
            for (const SqlRow& row : database.query("SELECT sha256 FROM blobs")) {
                const std::string digest = row.text(0);
                const std::optional<fs::path> source = files_.find(digest);
                if (!source)
                    continue;
                const fs::path destination = copies.pathOf(digest);
                fs::create_directories(destination.parent_path());
                fs::copy_file(*source, destination, fs::copy_options::overwrite_existing);
            }
        };
        if (dialect_ == SqlDialect::Postgres) {
            dumpPostgres(address_, target / "orvane.pgdump", copyFiles);
            makePrivate(target / "orvane.pgdump", kPrivateFile);
        } else {
            backupSqlite(dataFolder_ / "orvane.db", target / "orvane.db");
            makePrivate(target / "orvane.db", kPrivateFile);
            std::unique_ptr<SqlConnection> copy = openSqlite(target / "orvane.db");
            copyFiles(*copy);
        }
        fs::remove_all(target / "files" / "tmp", error);
    } catch (...) {
        // Some copying tools say a full disk as "Input/output error": looked at before the cleanup
        // makes room again.
        const bool nearlyFull = [&] {
            fs::path folder = target;
            while (!folder.empty() && !fs::exists(folder, error) && folder != folder.parent_path())
                folder = folder.parent_path();
            struct statvfs disk {};
            return ::statvfs(folder.c_str(), &disk) == 0
                && static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < kFullDiskBytes;
        }();
        // A half-made copy would pass for a backup, and a retry would find the target not empty.
        if (existed) {
            for (const auto& entry : fs::directory_iterator(target, error))
                fs::remove_all(entry.path(), error);
        } else {
            fs::remove_all(target, error);
        }
        // The database's copy, the files' copies and the dump tool each say a full disk in words of
        // their own ("database or disk is full", "No space left on device", "Input/output error"):
        // the administrator reads one text, naming the disk.
        const auto full = [&] {
            return StoreError(StoreError::Kind::Full,
                              "the disk of " + target.string()
                                  + " is full: the backup did not fit there, and nothing of it was kept. Make room "
                                    "there, or back up to another disk");
        };
        try {
            throw;
        } catch (const StoreError& failure) {
            if (failure.kind() == StoreError::Kind::Full || nearlyFull)
                throw full();
            throw;
        } catch (const fs::filesystem_error& failure) {
            if (nearlyFull || failure.code() == std::errc::no_space_on_device
                || failure.code() == std::error_condition(EDQUOT, std::generic_category()))
                throw full();
            throw;
        }
    }
}

void Store::releaseIdleMemory()
{
    // Each embedded connection holds its own parse of the schema, its prepared statements and its
    // pages (half a MiB or more): the pool keeps a few, the rest close, and a burst opens them
    // again in a millisecond each.
    constexpr std::size_t kKeptIdle = 2;
    std::vector<std::unique_ptr<SqlConnection>> closing;
    {
        std::lock_guard lock(poolMutex_);
        if (dialect_ == SqlDialect::Sqlite && idle_.size() > kKeptIdle) {
            std::move(idle_.begin() + kKeptIdle, idle_.end(), std::back_inserter(closing));
            idle_.resize(kKeptIdle);
        }
        for (auto* pool : {&idle_, &boundedIdle_})
            for (const std::unique_ptr<SqlConnection>& connection : *pool)
                connection->releaseMemory();
    }
}

void Store::setIntegrityProblem(std::string problem)
{
    std::lock_guard guard(integrityMutex_);
    integrityProblem_ = std::move(problem);
}

std::string Store::integrityProblem() const
{
    std::lock_guard guard(integrityMutex_);
    return integrityProblem_;
}

std::string Store::checkIntegrity(const std::atomic<bool>* cancel)
{
    if (dialect_ == SqlDialect::Sqlite)
        return checkSqliteIntegrity(dataFolder_ / "orvane.db", cancel);
    // The server checks its own pages; what is left to ask is that it answers.
    try {
        Lease lease = connection();
        lease->queryOne("SELECT 1");
        return "ok";
    } catch (const StoreError& error) {
        return error.what();
    }
}

} // namespace orvane::server
