#pragma once

#include "store/Database.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace orvane::server {

// A connection to a PostgreSQL database named by a "postgresql://…" address (or key=value
// words). Writes are serialised across every connection to the database, from any process, by
// one transaction-scoped advisory lock, so the routes keep the single-writer order of the
// embedded store. Throws StoreError (Busy) when the database cannot be reached.
std::unique_ptr<SqlConnection> openPostgres(const std::string& address);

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
