#include "store/Store.h"

#include "store/SqliteDatabase.h"

#include <set>
#include <system_error>

namespace orvane::server {

namespace fs = std::filesystem;

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Store::Store(fs::path dataFolder, SqlDialect dialect, std::function<std::unique_ptr<SqlConnection>()> open)
    : dataFolder_(std::move(dataFolder)), dialect_(dialect), open_(std::move(open)), files_(dataFolder_ / "files")
{
}

Store::~Store() = default;

std::unique_ptr<Store> Store::openEmbedded(const fs::path& dataFolder)
{
    fs::create_directories(dataFolder);
    const fs::path database = dataFolder / "orvane.db";
    std::unique_ptr<Store> store(new Store(dataFolder, SqlDialect::Sqlite, [database] { return openSqlite(database); }));
    Lease lease = store->connection();
    migrate(*lease, SqlDialect::Sqlite, schemaSteps());
    return store;
}

namespace {

// The read scope this thread is in, if any.
thread_local Store* scopedStore = nullptr;
thread_local SqlConnection* scopedConnection = nullptr;

} // namespace

Store::Lease::Lease(Store& store, std::unique_ptr<SqlConnection> connection)
    : store_(&store), connection_(std::move(connection)), use_(connection_.get())
{
}

Store::Lease::Lease(Store& store, SqlConnection& borrowed) : store_(&store), use_(&borrowed)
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
    if (connection_->inTransaction()) {
        // A lease given back in the middle of a transaction is not reused.
        return;
    }
    std::lock_guard lock(store_->poolMutex_);
    store_->idle_.push_back(std::move(connection_));
}

Store::Lease Store::connection()
{
    if (scopedStore == this)
        return Lease(*this, *scopedConnection);
    {
        std::lock_guard lock(poolMutex_);
        if (!idle_.empty()) {
            std::unique_ptr<SqlConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    return Lease(*this, open_());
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
    std::lock_guard lock(fileMutex_);
    touch(*lease, file.sha256(), file.size());
    return files_.keep(file);
}

std::string Store::keepBytes(std::string_view bytes)
{
    std::unique_ptr<IncomingFile> file = files_.create();
    file->write(bytes.data(), bytes.size());
    return keepFile(*file);
}

int Store::collectGarbage(std::chrono::milliseconds grace)
{
    Lease lease = connection();
    std::string named;
    for (const std::string_view column : fileReferenceColumns()) {
        const std::size_t dot = column.find('.');
        const std::string table(column.substr(0, dot));
        const std::string field(column.substr(dot + 1));
        named += (named.empty() ? "" : " UNION ") + ("SELECT " + field + " FROM " + table + " WHERE " + field + " IS NOT NULL");
    }
    std::string sql = "SELECT sha256 FROM blobs WHERE touched_at < ?";
    if (!named.empty())
        sql += " AND sha256 NOT IN (" + named + ")";
    const std::int64_t cutoff = nowMs() - grace.count();
    int removed = 0;
    for (const SqlRow& row : lease->query(sql, {cutoff})) {
        const std::string digest = row.text(0);
        std::lock_guard lock(fileMutex_);
        if (lease->exec("DELETE FROM blobs WHERE sha256 = ? AND touched_at < ?", {digest, cutoff}) == 1) {
            files_.remove(digest);
            ++removed;
        }
    }
    // Files whose row went before a crash removed them.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(files_.root(), error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path().filename() == "tmp" && it.depth() == 0) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file() || !FileStore::isDigest(name))
            continue;
        std::lock_guard lock(fileMutex_);
        if (!lease->queryOne("SELECT 1 FROM blobs WHERE sha256 = ?", {name})) {
            files_.remove(name);
            ++removed;
        }
    }
    return removed;
}

void Store::backupTo(const fs::path& target)
{
    std::error_code error;
    if (fs::exists(target, error) && !fs::is_empty(target, error))
        throw StoreError(StoreError::Kind::Other, target.string() + " is not empty");
    fs::create_directories(target / "files");
    if (dialect_ != SqlDialect::Sqlite)
        throw StoreError(StoreError::Kind::Other, "this store is backed up by its database's own tools");
    backupSqlite(dataFolder_ / "orvane.db", target / "orvane.db");
    // Files never change once kept, and the copy of the database names only files that were
    // kept before it was taken; a file removed meanwhile was named by no record of it.
    std::unique_ptr<SqlConnection> copy = openSqlite(target / "orvane.db");
    FileStore copies(target / "files");
    for (const SqlRow& row : copy->query("SELECT sha256 FROM blobs")) {
        const std::string digest = row.text(0);
        const std::optional<fs::path> source = files_.find(digest);
        if (!source)
            continue;
        const fs::path destination = copies.pathOf(digest);
        fs::create_directories(destination.parent_path());
        fs::copy_file(*source, destination, fs::copy_options::overwrite_existing);
    }
    fs::remove_all(target / "files" / "tmp", error);
}

std::string Store::checkIntegrity()
{
    if (dialect_ == SqlDialect::Sqlite)
        return checkSqliteIntegrity(dataFolder_ / "orvane.db");
    return "ok";
}

} // namespace orvane::server
