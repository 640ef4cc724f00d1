#pragma once

#include "store/Database.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::server {

// A connection to a PostgreSQL database named by a "postgresql://…" address (or key=value
// words). Writes are serialised across every connection to the database, from any process, by
// one transaction-scoped advisory lock, so the routes keep the single-writer order of the
// embedded store. Throws StoreError (Busy) when the database cannot be reached.
std::unique_ptr<SqlConnection> openPostgres(const std::string& address);

// How a connection in nonblocking mode waits for its socket.
class PostgresWaiter {
public:
    virtual ~PostgresWaiter() = default;
    // Until `socket` can be written (or read); false once `deadline` passed first. `looked`: the
    // caller has just found nothing there, so the socket need not be asked again first.
    virtual bool wait(int socket, bool forWrite, std::chrono::steady_clock::time_point deadline, bool looked = false) = 0;
    // The socket is about to be closed: whatever watches it lets go.
    virtual void forget(int socket) = 0;
};

// A connection in nonblocking mode that waits through `waiter` alone, connecting too. Each
// statement runs under the database's statement timeout of `deadline`; one that has no answer a
// second after it (a database that stopped) fails with StoreError (Busy) and leaves the
// connection unusable. A connection found lost before a statement that may be repeated (a read,
// the start of a transaction) is opened again first.
// `name` is its application_name, which the database's own views show.
std::unique_ptr<SqlConnection> openPostgres(const std::string& address, PostgresWaiter& waiter,
                                            std::chrono::milliseconds deadline, const char* name = "orvane-server loop");

// The waiter of a thread that may wait where it stands (a worker): poll(2) up to the deadline.
PostgresWaiter& pollingWaiter();

// A connection in pipeline mode that carries the short reads (indexed lookups of a few rows) of
// many callers at once: what they ask goes out together and one wake of the database answers it
// all, where a connection of each would wake the database once a read. The reads sent between
// two flushes end with one sync; one that fails makes the others after it of that sync fail as
// aborted, to be asked again. It never waits: its owner watches its socket and calls flush and
// receive.
class PostgresPipeline {
public:
    // Connects as openPostgres does with `waiter` (its statements under that statement timeout).
    PostgresPipeline(const std::string& address, PostgresWaiter& waiter, std::chrono::milliseconds deadline,
                     const char* name = "orvane-server loop");
    ~PostgresPipeline();
    PostgresPipeline(const PostgresPipeline&) = delete;
    PostgresPipeline& operator=(const PostgresPipeline&) = delete;

    int socket() const;
    // Queues a read, prepared on this connection the first time it is asked. Throws StoreError
    // (Busy) when the connection is lost.
    void send(std::string_view sql, const SqlParams& params);
    // Ends what was queued with a sync and sends it: false while some of it waits for the socket
    // to take it. Throws StoreError (Busy) when the connection is lost.
    bool flush();
    // An answer: the rows, or why the statement failed, or that it did not run because one
    // before it failed (it may be sent again).
    struct Answer {
        std::vector<SqlRow> rows;
        std::exception_ptr failure;
        bool aborted = false;
    };
    // Takes what the database sent: the answers now complete, in the order their reads were
    // sent. Throws StoreError (Busy) when the connection is lost.
    std::vector<Answer> receive();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Holds the schema lock of the database for the life of the object, so that only one process
// runs the schema steps at a time.
class PostgresSchemaLock {
public:
    explicit PostgresSchemaLock(SqlConnection& connection);
    ~PostgresSchemaLock();
    PostgresSchemaLock(const PostgresSchemaLock&) = delete;
    PostgresSchemaLock& operator=(const PostgresSchemaLock&) = delete;

private:
    SqlConnection& connection_;
};

// Listens on a notification channel of the database, on a connection and a thread of its own:
// `heard` gets each payload another session sent there, `resumed` is called each time the
// connection came back after a loss (what was sent meanwhile is gone). Until the object goes.
class PostgresListener {
public:
    PostgresListener(std::string address, std::string channel, std::function<void(std::string_view)> heard,
                     std::function<void()> resumed);
    ~PostgresListener();
    PostgresListener(const PostgresListener&) = delete;
    PostgresListener& operator=(const PostgresListener&) = delete;

private:
    void run();

    std::string address_;
    std::string channel_;
    std::function<void(std::string_view)> heard_;
    std::function<void()> resumed_;
    int stopFd_ = -1;
    std::thread thread_;
};

// True for an address that names a PostgreSQL database rather than a folder.
bool isPostgresAddress(const std::string& text);

// The same address with its password replaced, for messages and logs.
std::string redactedAddress(const std::string& address);

// A consistent dump of the database (pg_dump's custom format) at `dumpFile`; `alsoInSnapshot`
// reads the same moment of the database, on a connection in the snapshot the dump was taken in.
void dumpPostgres(const std::string& address, const std::filesystem::path& dumpFile,
                  const std::function<void(SqlConnection&)>& alsoInSnapshot);

} // namespace orvane::server
