/*
 * Gives the tests their store: the embedded one, or databases on a private PostgreSQL cluster
 * driven through a shell script. The environment decides which, and the functions that open a
 * store ask postgresRun before anything else. In a PostgreSQL run the canonical path of a data
 * folder leads to one database, created on first request on a cluster that is itself started or
 * adopted on first request. Databases go when their folder is released or when the process ends,
 * so the cluster has to be built before the map of databases and destroyed after it.
 */
#include "support/TestPostgres.h"

#include "store/PostgresDatabase.h"
#include "store/SqliteDatabase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvane::server::test {

namespace fs = std::filesystem;

namespace {

// Runs a shell command line; throws with `failure` and what it said unless it succeeds. The
// shell gets none of this process's other descriptors: a server it leaves running must not hold
// a pipe of a test open.
void runShell(const std::string& line, const std::string& failure)
{
    // A file takes the output, not a pipe: a server left running keeps its copy of the descriptor,
    // and reading a pipe to its end would wait for that server.
    char outputName[] = "/tmp/orvane-pg-output-XXXXXX";
    const int output = ::mkstemp(outputName);
    if (output < 0)
        throw std::runtime_error(failure + ": cannot make a temporary file");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        const int nothing = ::open("/dev/null", O_RDONLY);
        ::dup2(nothing, STDIN_FILENO);
        ::close_range(3, ~0U, 0);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    // A wait interrupted by a signal is repeated. After a failed fork the loop does not wait at
    // all, and the check of pid below reports it.
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(output);
    // Opened anew by name to read from the start; the offset of `output` is shared with the child
    // and stands behind what it wrote.
    std::ifstream in(outputName);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(outputName);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(failure + ":\n" + said);
}

} // namespace

// A fixture state that is set but empty counts as absent. A non-empty one selects PostgreSQL
// whatever ORVANE_TEST_STORE says.
bool postgresRun()
{
    const char* store = std::getenv("ORVANE_TEST_STORE");
    const char* fixture = std::getenv("ORVANE_TEST_POSTGRES_STATE");
    return (store && std::string_view(store) == "postgresql") || (fixture && *fixture);
}

PostgresCluster::PostgresCluster() : owned_(true)
{
    std::string pattern = (fs::temp_directory_path() / "orvane-pg-state-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    stateFile_ = fs::path(pattern) / "state";
    try {
        run("start");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the folder is
        // removed here.
        std::error_code ignored;
        fs::remove_all(stateFile_.parent_path(), ignored);
        throw;
    }
    std::ifstream(stateFile_) >> folder_;
}

// Leaves `owned_` false, so the destructor neither stops the adopted cluster nor removes its state
// file.
PostgresCluster::PostgresCluster(fs::path stateFile) : stateFile_(std::move(stateFile))
{
    std::string folder;
    std::ifstream(stateFile_) >> folder;
    // A missing or empty state file leaves `folder` empty, which ends here too.
    if (folder.empty() || !fs::exists(fs::path(folder) / "data"))
        throw std::runtime_error("the PostgreSQL cluster of the test fixture is not there (" + stateFile_.string()
                                 + "): its set-up test failed; see its output");
    folder_ = folder;
}

PostgresCluster::~PostgresCluster()
{
    if (!owned_)
        return;
    // Stopping needs the state file, so its folder is removed only afterwards. An exception must
    // not leave a destructor.
    try {
        run("stop");
    } catch (const std::exception&) {
        // Nothing more to do at the end of the run.
    }
    std::error_code ignored;
    fs::remove_all(stateFile_.parent_path(), ignored);
}

std::string PostgresCluster::address(const std::string& database) const
{
    // A host that starts with a slash is the folder of a Unix socket: "host=/tmp/x user=orvane
    // dbname=postgres". The values are unquoted, so neither may hold a blank.
    return "host=" + folder_.string() + " user=orvane dbname=" + database;
}

void PostgresCluster::pause()
{
    run("pause");
}

void PostgresCluster::resume()
{
    run("resume");
}

void PostgresCluster::freeze()
{
    // SIGSTOP can be neither caught nor ignored, so no process that gets it runs on until `thaw`.
    signalServer(SIGSTOP);
}

void PostgresCluster::thaw()
{
    signalServer(SIGCONT);
}

// Reaches the postmaster and its direct children as /proc shows them at that moment. Stopped
// processes are still listed there with their parent, so the same search serves SIGCONT.
void PostgresCluster::signalServer(int signal) const
{
    // The postmaster's id heads its pid file; its backends and helpers are its children.
    std::ifstream pidFile(folder_ / "data" / "postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    // Without a readable pid file the id is 0, and kill takes 0 or a negative id as a whole group
    // of processes, the test's own among them.
    if (postmaster <= 0)
        throw std::runtime_error("the cluster has no running server");
    // The postmaster first, so that no backend it starts meanwhile escapes.
    ::kill(postmaster, signal);
    std::vector<pid_t> processes;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold blanks, so read after its last ')'.
        const std::size_t close = line.rfind(')');
        // A process that ended since the folder was listed gives an empty line and is passed over.
        if (close == std::string::npos)
            continue;
        // From "123 (postgres) S 77 ..." this leaves " S 77 ...", so the state is "S" and the
        // parent 77.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == postmaster)
            processes.push_back(static_cast<pid_t>(std::stol(name)));
    }
    for (const pid_t process : processes)
        ::kill(process, signal);
}

// The quotes keep a path with blanks in one argument; a path with a single quote in it would end
// them early.
void PostgresCluster::run(const std::string& command) const
{
    runShell("sh '" ORVANE_POSTGRES_CLUSTER_SCRIPT "' " + command + " '" + stateFile_.string() + "'",
             "the private PostgreSQL cluster could not " + command);
}

namespace {

// Set once sharedCluster has a cluster, so that releasing a folder does not start one merely to
// find nothing to drop.
std::atomic<bool> clusterUp{false};

} // namespace

PostgresCluster& sharedCluster()
{
    // Initialised once even when several threads call; if the constructor throws, the next call
    // tries again.
    static PostgresCluster cluster = [] {
        if (const char* state = std::getenv("ORVANE_TEST_POSTGRES_STATE"); state && *state)
            return PostgresCluster(fs::path(state));
        return PostgresCluster();
    }();
    clusterUp = true;
    return cluster;
}

namespace {

// The process id keeps apart test processes that share the fixture's cluster, the counter the
// databases within one: t4711_1, then t4711_2. Such names need no quoting in SQL.
std::string newDatabaseName()
{
    static std::atomic<int> counter{0};
    std::string name = "t";
    name.append(std::to_string(::getpid())).append("_").append(std::to_string(++counter));
    return name;
}

} // namespace

TestDatabase::TestDatabase() : name_(newDatabaseName())
{
    PostgresCluster& cluster = sharedCluster();
    // Sent over the default database, since the new one cannot be connected to before it exists.
    openPostgres(cluster.address())->script("CREATE DATABASE " + name_);
    address_ = cluster.address(name_);
}

TestDatabase::~TestDatabase()
{
    try {
        // A database cannot be dropped over a connection to itself, hence the default one again.
        // FORCE ends sessions still open on it, which would otherwise make the drop fail.
        openPostgres(sharedCluster().address())->script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The cluster goes at the end of the run, and the database with it.
    }
}

namespace {

struct FolderDatabases {
    std::mutex mutex;
    std::map<fs::path, std::unique_ptr<TestDatabase>> databases;
};

FolderDatabases& folderDatabases()
{
    sharedCluster(); // made first, so that it outlives the databases below
    static FolderDatabases all;
    return all;
}

} // namespace

const std::string& databaseForFolder(const fs::path& dataFolder)
{
    FolderDatabases& all = folderDatabases();
    std::lock_guard lock(all.mutex);
    // The canonical path brings different spellings of a folder to one entry, even before the
    // folder exists. If creation throws, the entry stays null and the next call tries again.
    std::unique_ptr<TestDatabase>& database = all.databases[fs::weakly_canonical(dataFolder)];
    if (!database)
        database = std::make_unique<TestDatabase>();
    return database->address();
}

void releaseDatabasesUnder(const fs::path& folder)
{
    // Nothing to drop where no cluster came up (the test has failed, saying why).
    if (!postgresRun() || !clusterUp)
        return;
    // Declared outside the locked block: the databases are dropped when this goes out of scope,
    // with the mutex already free.
    std::vector<std::unique_ptr<TestDatabase>> gone;
    {
        FolderDatabases& all = folderDatabases();
        std::lock_guard lock(all.mutex);
        // The slash on both sides limits the match to whole names: "/tmp/a" takes "/tmp/a" and
        // "/tmp/a/data" but not "/tmp/ab".
        const std::string prefix = fs::weakly_canonical(folder).string() + "/";
        for (auto it = all.databases.begin(); it != all.databases.end();) {
            if ((it->first.string() + "/").starts_with(prefix)) {
                gone.push_back(std::move(it->second));
                it = all.databases.erase(it);
            } else {
                ++it;
            }
        }
    }
}

std::unique_ptr<Store> openTestStore(const fs::path& dataFolder)
{
    if (!postgresRun())
        return Store::openEmbedded(dataFolder);
    return Store::openPostgres(databaseForFolder(dataFolder), dataFolder, dataFolder / "files");
}

std::unique_ptr<Store> openInstanceStore(const fs::path& dataFolder, const fs::path& ownFolder)
{
    if (!postgresRun())
        throw std::logic_error("one process alone opens an embedded store");
    return Store::openPostgres(databaseForFolder(dataFolder), ownFolder, dataFolder / "files");
}

std::unique_ptr<SqlConnection> openTestConnection(const fs::path& dataFolder)
{
    if (!postgresRun()) {
        // SQLite creates a missing database file but not the folder it belongs in.
        fs::create_directories(dataFolder);
        return openSqlite(dataFolder / "orvane.db");
    }
    return openPostgres(databaseForFolder(dataFolder));
}

SqlDialect testDialect()
{
    return postgresRun() ? SqlDialect::Postgres : SqlDialect::Sqlite;
}

void restoreBackup(const fs::path& backupFolder)
{
    if (!postgresRun())
        return;
    // Expects a folder not asked for before, as only a first request yields an empty database.
    // Without --exit-on-error pg_restore would go on past errors; the quotes hold the blanks of
    // the address together.
    const std::string line = "/usr/lib/postgresql/15/bin/pg_restore --no-owner --exit-on-error --dbname='"
        + databaseForFolder(backupFolder) + "' '" + (backupFolder / "orvane.pgdump").string() + "'";
    runShell(line, "pg_restore failed");
}

std::vector<std::string> storeArguments(const fs::path& dataFolder)
{
    if (!postgresRun())
        return {};
    // The same database and files folder as openTestStore uses, so the program and a store in the
    // test see the same data.
    return {"--database", databaseForFolder(dataFolder), "--files", (dataFolder / "files").string()};
}

} // namespace orvane::server::test
