#pragma once

#include "store/Store.h"

#include <filesystem>
#include <memory>
#include <string>

namespace orvane::server::test {

// Which store the tests of this run use: PostgreSQL when ORVANE_TEST_STORE is "postgresql" or
// the CTest fixture's cluster is given, the embedded store otherwise. CTest runs the server's
// tests once for each.
bool postgresRun();

// A private PostgreSQL cluster in a temporary folder (tests/support/postgres-cluster.sh), on a
// Unix socket in that folder. Throws, saying why, when it cannot be started.
class PostgresCluster {
public:
    // A new cluster of its own; `adopt` takes over the one a state file names instead.
    PostgresCluster();
    explicit PostgresCluster(std::filesystem::path stateFile);
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // The address of one of its databases.
    std::string address(const std::string& database = "postgres") const;
    // Stops the server and starts it again on the same data (an outage of the database).
    void pause();
    void resume();
    // Stops every process of the server where it stands (SIGSTOP), as a database host that hangs:
    // connections stay open and nothing answers; `thaw` lets them go on (SIGCONT).
    void freeze();
    void thaw();

private:
    void run(const std::string& command) const;
    void signalServer(int signal) const;

    std::filesystem::path stateFile_;
    std::filesystem::path folder_;
    bool owned_ = false;
};

// The cluster of this test run: the CTest fixture's (ORVANE_TEST_POSTGRES_STATE), or one this
// process starts on first use and stops at its exit.
PostgresCluster& sharedCluster();

// A fresh, empty database on the shared cluster, dropped with the object.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;
    const std::string& address() const { return address_; }

private:
    std::string name_;
    std::string address_;
};

// The database that stands for a data folder in a PostgreSQL run (made on first use, kept until
// the process ends), so that commands given "--data DIR" find the same database each time.
const std::string& databaseForFolder(const std::filesystem::path& dataFolder);

// Drops the databases of data folders below `folder` (when the temporary folder goes).
void releaseDatabasesUnder(const std::filesystem::path& folder);

// The store of this run on `dataFolder`: embedded, or PostgreSQL on the folder's database with
// the files in "<dataFolder>/files".
std::unique_ptr<Store> openTestStore(const std::filesystem::path& dataFolder);

// Another instance's store on the database of `dataFolder` (PostgreSQL runs only: one process
// alone opens an embedded store), sharing its files, with its own work in `ownFolder`.
std::unique_ptr<Store> openInstanceStore(const std::filesystem::path& dataFolder, const std::filesystem::path& ownFolder);

// A bare connection to this run's database for `dataFolder` ("orvane.db" in it when embedded),
// and the dialect of its schema steps.
std::unique_ptr<SqlConnection> openTestConnection(const std::filesystem::path& dataFolder);
SqlDialect testDialect();

// Loads the database of a backup made by `backup --to backupFolder` into the database that stands
// for that folder, so that it opens with "--data backupFolder" (the embedded copy opens as it is).
void restoreBackup(const std::filesystem::path& backupFolder);

// The options that point a command of the real program at this run's store for `dataFolder`
// (nothing in an embedded run).
std::vector<std::string> storeArguments(const std::filesystem::path& dataFolder);

// Why a test that needs several instances on one database does not run on the embedded store.
inline constexpr const char* kNeedsSharedDatabase =
    "several instances share only a PostgreSQL database: this runs in the postgresql. variant";

} // namespace orvane::server::test
