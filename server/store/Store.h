#pragma once

#include "store/Database.h"
#include "store/FileStore.h"
#include "store/Schema.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace orvane::server {

class DatabaseWatch;

// The database connections of one event loop's thread, which that loop drives: the leases of
// fibers on the thread (LoopFiber) come from here rather than from the store's own pool.
class LoopConnections {
public:
    virtual ~LoopConnections() = default;
    // Waits (the fiber stepping aside) for a free connection, opening one where there is room.
    virtual std::unique_ptr<SqlConnection> take() = 0;
    // A lost connection, or one given back in a transaction, is closed rather than kept.
    virtual void giveBack(std::unique_ptr<SqlConnection> connection) = 0;
    // A short read on its own (see Store::quickRead); by default on a connection taken for it.
    virtual std::vector<SqlRow> quickRead(std::string_view sql, const SqlParams& params);
};

// Everything the service keeps: the database and the stored files, in one data folder. The
// routes reach the database through leased connections and never learn which back end it is.
class Store {
public:
    // The embedded store in `dataFolder` ("orvane.db" and "files/"), made and migrated as needed.
    // Checks the database's pages first and refuses a damaged one; refuses to make a new
    // database beside stored files (its own was lost: a new one would disown them). The folder
    // becomes the owner's alone (0700), the database files too (0600).
    static std::unique_ptr<Store> openEmbedded(const std::filesystem::path& dataFolder);
    // A PostgreSQL database (`address` is "postgresql://…"), its stored files in `filesFolder`
    // (which every instance on the database must share) and this instance's own work below
    // `dataFolder`. Runs the schema steps that are missing, one instance at a time; refuses to
    // make the schema of a new store while the files folder holds stored files.
    static std::unique_ptr<Store> openPostgres(const std::string& address, const std::filesystem::path& dataFolder,
                                               const std::filesystem::path& filesFolder);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A connection of the pool for one thread's work; it returns to the pool with the lease.
    class Lease {
    public:
        Lease(Store& store, std::unique_ptr<SqlConnection> connection);
        ~Lease();
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        SqlConnection& operator*() const { return *use_; }
        SqlConnection* operator->() const { return use_; }

    private:
        friend class Store;
        Lease(Store& store, SqlConnection& borrowed);
        Lease(Store& store, LoopConnections& loop, std::unique_ptr<SqlConnection> connection);
        Store* store_;
        LoopConnections* loop_ = nullptr; // where the connection goes back, when it is a loop's
        bool bounded_ = false;            // one of the bounded connections
        bool pooled_ = true;              // returns to a pool (false: closed with the lease)
        std::unique_ptr<SqlConnection> connection_; // null when borrowed from a read scope
        SqlConnection* use_;
    };
    Lease connection();
    // A short read (an indexed lookup of a few rows), not in the caller's own transaction: it
    // may not see what that wrote. In a read scope it reads in the scope; elsewhere on a loop's
    // fiber on PostgreSQL it goes out with the other fibers' short reads in the loop's pipeline,
    // or, on a loop of one connection, takes that connection: not while holding a lease there.
    std::vector<SqlRow> quickRead(std::string_view sql, const SqlParams& params = {});
    // What the pool's idle connections keep prepared, together.
    std::size_t preparedStatements();

    // While it lasts, every lease this thread takes of this store is the scope's one connection
    // in one read transaction: a request that only reads sees one state and pays for one
    // transaction rather than one per statement.
    class ReadScope {
    public:
        explicit ReadScope(Store& store);
        ~ReadScope();
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        Lease lease_;
        Store* outerStore_;
        SqlConnection* outerConnection_;
    };

    // From now on the leases of fibers on this thread are taken from `connections` (null: no
    // more); the thread's event loop drives them. Connections the loop opens to the database of
    // this store, in nonblocking mode, each statement ending within `deadline`.
    void serveLoopLeases(LoopConnections* connections);
    // On PostgreSQL this also bounds every lease of the store from then on, on any thread: each
    // statement ends within `deadline` (a write's wait for the write lock within 30 s, cut short
    // when the database answers nobody meanwhile), and a database that does not answer fails it
    // with StoreError (Busy, unanswered) rather than holding the thread. And it starts watching
    // whether the database answers, for readiness().
    std::unique_ptr<LoopConnections> openLoopConnections(boost::asio::io_context& loop, std::chrono::milliseconds deadline,
                                                         std::size_t most);

    // Whether the store can serve, as the readiness check reads it: `problem` when the database
    // refuses (stopped, unreachable, a wrong password) or the full check has not passed; `slow`
    // when the database has not answered the last look within the deadline, which is no problem:
    // every instance on a shared database sees the same, and one that stayed ready answers 503
    // busy where the database is needed. Answers at once on PostgreSQL, from the watch.
    struct Readiness {
        std::string problem;
        bool slow = false;
    };
    Readiness readiness();

    FileStore& files() { return files_; }
    // Whether opening made a new, empty store.
    bool madeNew() const { return madeNew_; }
    SqlDialect dialect() const { return dialect_; }
    const std::filesystem::path& dataFolder() const { return dataFolder_; }

    // Keeps a finished incoming file (or bytes) and marks it as just named, committed at once, so
    // that the garbage collection spares it while the record that will name it is written.
    // Returns its digest.
    std::string keepFile(IncomingFile& file);
    std::string keepBytes(std::string_view bytes);
    // Removes stored files that the file table knows, that were not kept within `grace` and that
    // no record has named since a look of this collection found them unnamed, `grace` ago or
    // more; how many went. A file the table does not know stays: it may be
    // another database's (a store restored without its files' rows), and nothing here can tell.
    int collectGarbage(std::chrono::milliseconds grace);

    // Tells the other processes on this database (further instances of the service) that these
    // keys changed. The embedded store is one process's own: nobody to tell.
    void announce(const std::vector<std::string>& keys);
    // Calls `heard` with each key another process announced, and `missed` whenever some may have
    // gone unheard (the database was away), on a thread of its own while the returned handle
    // lives. Null on the embedded store.
    std::shared_ptr<void> listen(std::function<void(const std::string&)> heard, std::function<void()> missed);

    // This process's mark in the database, which it leaves on what it claims for a while (a
    // request it answers), and whether the process that left a mark still runs: what an ended
    // process claimed is nobody's. On PostgreSQL the mark lives as long as a session this store
    // holds, so the database itself ends it with the process, however that ends; one process
    // alone opens an embedded store.
    std::string processMark();
    bool processRuns(const std::string& mark);

    // A consistent copy of the store at `target` (which must not exist or be empty) while the
    // service keeps running: the database first ("orvane.db", or "orvane.pgdump" in the dump
    // tool's custom format), then every file it names ("files/"). Readable by the owner alone;
    // a failed copy leaves nothing at `target`.
    void backupTo(const std::filesystem::path& target);
    // "ok", or what the database's own check found. On the embedded store the full check: every
    // page and every index against its table (opening checks the pages only, which is quick; a
    // damaged index passes that). `cancel` stops it early ("cancelled").
    std::string checkIntegrity(const std::atomic<bool>* cancel = nullptr);

    // The full check that `serve` runs in the background after it starts, as the readiness check
    // reads it: "" when it passed (or none was asked for), else why the store is not to be served
    // yet ("the full check of the store is running") or at all ("the store is damaged: ...").
    void setIntegrityProblem(std::string problem);
    // Frees what the connections idle in the pool hold: on the embedded store all but two close,
    // and those keep no pages. After a burst, a pool as large as its concurrency would otherwise
    // hold their memory for good.
    void releaseIdleMemory();
    std::string integrityProblem() const;

private:
    Store(std::filesystem::path dataFolder, std::filesystem::path filesFolder, SqlDialect dialect,
          std::function<std::unique_ptr<SqlConnection>()> open);

    std::filesystem::path dataFolder_;
    SqlDialect dialect_;
    std::function<std::unique_ptr<SqlConnection>()> open_;
    std::string address_;
    // Tells this store's own announcements from those of other processes.
    std::string origin_;
    FileStore files_;
    bool madeNew_ = false;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<SqlConnection>> idle_;
    std::vector<std::unique_ptr<SqlConnection>> boundedIdle_;
    std::chrono::milliseconds statementDeadline_{0}; // 0: leases are not bounded
    std::unique_ptr<DatabaseWatch> watch_;
    std::mutex markMutex_;
    std::unique_ptr<SqlConnection> markSession_;
    std::string mark_;
    std::int64_t markPid_ = 0; // the database session of markSession_
    std::set<std::string> ownMarks_; // this process's marks, of sessions lost and renewed too
    mutable std::mutex integrityMutex_;
    std::string integrityProblem_;
};

std::int64_t nowMs();

} // namespace orvane::server
