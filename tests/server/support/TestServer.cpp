/*
 * Runs the server for tests in two ways: inside the test process, built up from a store, services
 * and an HTTP front, or as a child process whose first line of output becomes its base address.
 * Single commands of the program run to their end with input and output piped. Stores are found by
 * data folder through the PostgreSQL helpers, so one test can serve both kinds of store. A child's
 * exit status can be collected only once, so ServerProcess keeps it and its other methods consult
 * that record.
 */
#include "support/TestServer.h"

#include "contract/Secrets.h"
#include "contract/accounts/Accounts.h"
#include "support/TestPostgres.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::server::test {

namespace fs = std::filesystem;

TempFolder::TempFolder()
{
    // mkdtemp writes the final name over the X's, so the string must be writable.
    std::string pattern = (fs::temp_directory_path() / "orvane-server-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    // Databases are found by the folder's path, so they are released while it still exists and
    // resolves as before.
    releaseDatabasesUnder(path_);
    std::error_code ignored;
    // Gives the owner back rights a test may have taken from the folder, without which its entries
    // could not be removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

FrontLimits TestServer::testLimits()
{
    FrontLimits limits;
    limits.ioThreads = 2;
    limits.workerThreads = 8;
    return limits;
}

ServiceConfig TestServer::testConfig()
{
    ServiceConfig config;
    // The same cost that ServerProcess passes to the real program with --password-cost.
    config.passwordCostLog2 = 10;
    config.webFolder = ORVANE_SERVER_WEB_DIR;
    return config;
}

// Each part is built on a reference to the one before: services on the store, the front on the
// services. Extra routes go in before the start, so that no request meets a router still being
// changed.
TestServer::TestServer(FrontLimits limits, ServiceConfig config, const std::function<void(Router&)>& routes)
{
    store_ = openTestStore(folder_.path() / "data");
    services_ = std::make_unique<Services>(*store_, std::move(config));
    // Calling an empty std::function would throw, so no routes means no call.
    if (routes)
        routes(services_->router);
    server_ = std::make_unique<HttpServer>(*services_, ListenOptions{}, limits);
    server_->start();
}

// Takes over a store that is already open; nothing is opened in the object's own temporary folder.
TestServer::TestServer(std::unique_ptr<Store> store, FrontLimits limits) : store_(std::move(store))
{
    services_ = std::make_unique<Services>(*store_, testConfig());
    server_ = std::make_unique<HttpServer>(*services_, ListenOptions{}, limits);
    server_->start();
}

TestServer::TestServer(std::unique_ptr<Store> store, ServiceConfig config, const std::function<void(Router&)>& routes)
    : store_(std::move(store))
{
    services_ = std::make_unique<Services>(*store_, std::move(config));
    if (routes)
        routes(services_->router);
    server_ = std::make_unique<HttpServer>(*services_, ListenOptions{}, testLimits());
    server_->start();
}

// Returns what the database holds as one text, for a test to search: the raw file when embedded,
// otherwise each row of the public tables on a line of its own.
std::string TestServer::storedText()
{
    Store::Lease lease = store_->connection();
    if (store_->dialect() == SqlDialect::Sqlite) {
        // Recent writes may still be only in the write-ahead log; the checkpoint moves them into
        // the file read below.
        lease->script("PRAGMA wal_checkpoint(TRUNCATE)");
        std::ifstream in(store_->dataFolder() / "orvane.db", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string text;
    // The alias `t` stands for the whole row, so the cast turns all its columns into one text
    // without naming them.
    for (const SqlRow& table : lease->query("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'"))
        for (const SqlRow& row : lease->query("SELECT CAST(t AS TEXT) FROM " + table.text(0) + " t"))
            text += row.text(0) + "\n";
    return text;
}

TestServer::~TestServer()
{
    // Runs before any member is destroyed, so requests still under way find the services and the
    // store alive.
    server_->drain(std::chrono::seconds(5));
}

std::int64_t TestServer::addUser(const TestUser& user)
{
    Store::Lease lease = store_->connection();
    const std::int64_t id = createAccount(
        *lease, NewAccount{user.username, user.email.empty() ? user.username + "@example.test" : user.email,
                           hashPassword(user.password, services_->config.passwordCostLog2), user.role, user.admin,
                           user.approval, ""});
    // The account is created without a manager, who is set in a second step; an id of 0 or less
    // means none.
    if (user.managerId > 0)
        lease->exec("UPDATE users SET manager_id = ? WHERE id = ?", {user.managerId, id});
    return id;
}

fs::path serverProgram()
{
    return fs::path(ORVANE_SERVER_PROGRAM);
}

// For a forked child: replaces it with the program and does not return. The first argument must be
// a path, as execv does not search PATH. If that fails, _exit skips the static destructors, which
// belong to the parent; one of them would stop the shared cluster.
void execProgram(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Blocks until the child has written its first line or closed its output, so a constructed object
// has a base address.
ServerProcess::ServerProcess(const fs::path& dataFolder, std::vector<std::string> extraArguments,
                             const fs::path& storeFolder)
{
    // Beside the data folder, not in it, since that folder's absence is what asks for --init
    // below. Process id and object address keep the names of concurrent servers apart.
    errorFile_ = fs::absolute(dataFolder).parent_path() / ("server-stderr-" + std::to_string(::getpid()) + "-"
                                             + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
    int out[2];
    // O_CLOEXEC keeps both ends out of other programs started meanwhile; the copies dup2 makes
    // lack the flag, so the child's output survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> arguments{serverProgram().string(), "serve", "--data", dataFolder.string(),
                                       "--password-cost", "10"};
    // With a store folder given, database and files are that folder's while --data stays this
    // process's own, so several instances can share one database.
    if (storeFolder.empty()) {
        for (std::string& argument : storeArguments(dataFolder))
            arguments.push_back(std::move(argument));
    } else {
        if (!postgresRun())
            throw std::logic_error("one process alone opens an embedded store");
        arguments.insert(arguments.end(), {"--database", databaseForFolder(storeFolder), "--files", (storeFolder / "files").string()});
    }
    // A test that starts on a new folder asks for one, as an administrator does.
    if (!fs::exists(dataFolder))
        arguments.push_back("--init");
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int err = ::open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        ::close(out[0]);
        execProgram(std::move(arguments));
    }
    ::close(out[1]);
    // A child that dies early ends the pipe and leaves the line empty. That works only because the
    // parent closed its own writing end first.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    base_ = line;
    if (base_.empty()) {
        // The destructor will not run after the throw, so the child is collected here, which also
        // lets its error output become complete.
        waitForExit(std::chrono::seconds(10));
        throw std::runtime_error("orvane-server did not start: " + errorOutput());
    }
}

ServerProcess::~ServerProcess()
{
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // A killed child stays in the process table until it is waited for.
        waitForExit(std::chrono::seconds(10));
    }
}

// Sends nothing once the exit is collected, as the id may then belong to another process.
void ServerProcess::signal(int number)
{
    if (!exited_)
        ::kill(pid_, number);
}

// Looks every 10 ms and at least once, even with a limit of 0. Exit code 3 gives 3, death by
// SIGKILL 128 + 9 = 137. After -1 the child still runs and may be waited for again.
int ServerProcess::waitForExit(std::chrono::milliseconds limit)
{
    if (exited_)
        return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServerProcess::errorOutput() const
{
    std::ifstream in(errorFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::pair<int, std::string> runServerCommand(const std::vector<std::string>& arguments, const std::string& input)
{
    std::vector<std::string> all{serverProgram().string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // In a PostgreSQL run, "--data DIR" of a command stands for the folder's database too.
    const bool storeCommand = !arguments.empty() && (arguments[0] == "admin" || arguments[0] == "backup")
        && std::find(arguments.begin(), arguments.end(), "--database") == arguments.end();
    // {"backup", "--data", "/tmp/d"} gains --database and --files for "/tmp/d". The bound makes
    // sure a value follows "--data"; only the first one counts.
    for (std::size_t i = 0; storeCommand && i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--data") {
            for (std::string& argument : storeArguments(arguments[i + 1]))
                all.push_back(std::move(argument));
            break;
        }
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[1]);
        ::close(out[0]);
        execProgram(std::move(all));
    }
    ::close(in[0]);
    ::close(out[1]);
    // Written whole before any output is read, so the input has to fit the pipe's buffer. Closing
    // the end afterwards gives the command its end of file.
    if (!input.empty())
        [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    std::string output;
    char buffer[4096];
    // Reads to the end before waiting: a command with much output would block on a full pipe and
    // never exit.
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

} // namespace orvane::server::test
