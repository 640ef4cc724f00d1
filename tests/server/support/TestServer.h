#pragma once

#include "contract/Services.h"
#include "front/HttpServer.h"
#include "store/Store.h"
#include "support/TestPostgres.h"

#include <filesystem>
#include <memory>
#include <string>

namespace orvane::server::test {

// A temporary folder that goes with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct TestUser {
    TestUser(std::string name, std::string secret, std::string roleName = "member", bool isAdmin = false,
             std::string mail = {}, std::string state = "approved", std::int64_t manager = 0)
        : username(std::move(name)), password(std::move(secret)), role(std::move(roleName)), admin(isAdmin),
          email(std::move(mail)), approval(std::move(state)), managerId(manager)
    {
    }
    std::string username;
    std::string password;
    std::string role = "member";
    bool admin = false;
    std::string email;
    std::string approval = "approved";
    std::int64_t managerId = 0;
};

// The service in this process on a temporary data folder, on 127.0.0.1 with a free port, with a
// cheap password hash so that tests sign in quickly.
class TestServer {
public:
    // `routes` adds routes of the test before the server starts.
    explicit TestServer(FrontLimits limits = testLimits(), ServiceConfig config = testConfig(),
                        const std::function<void(Router&)>& routes = {});
    // On a store of the test's own (the run's store otherwise).
    explicit TestServer(std::unique_ptr<Store> store, ServiceConfig config = testConfig(),
                        const std::function<void(Router&)>& routes = {});
    TestServer(std::unique_ptr<Store> store, FrontLimits limits);
    ~TestServer();

    std::string baseAddress() const { return server_->baseAddress(); }
    Store& store() { return *store_; }
    Services& services() { return *services_; }
    HttpServer& http() { return *server_; }
    const std::filesystem::path& dataFolder() const { return folder_.path(); }

    // An account made straight in the store; its id.
    std::int64_t addUser(const TestUser& user);

    // Everything the store holds as text (the database file, or every row of every table), to
    // look for what must never be stored in the clear.
    std::string storedText();

    static FrontLimits testLimits();
    static ServiceConfig testConfig();

private:
    TempFolder folder_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<HttpServer> server_;
};

// The real program as a child process: `orvane-server serve` on a data folder, its first line of
// stdout read as the base address.
class ServerProcess {
public:
    // With `storeFolder`, another instance on the database of that folder, sharing its files
    // (PostgreSQL runs); its own work stays in `dataFolder`. A missing `dataFolder` is made
    // ("--init").
    ServerProcess(const std::filesystem::path& dataFolder, std::vector<std::string> extraArguments = {},
                  const std::filesystem::path& storeFolder = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& baseAddress() const { return base_; }
    int pid() const { return pid_; }
    // Sends a signal; with wait, the exit code (or 128 + signal).
    void signal(int number);
    int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // What it wrote to stderr so far.
    std::string errorOutput() const;

private:
    int pid_ = -1;
    std::string base_;
    std::filesystem::path errorFile_;
    bool exited_ = false;
    int exitCode_ = -1;
};

// Runs `orvane-server` with arguments and stdin to the end; exit code and stdout.
std::pair<int, std::string> runServerCommand(const std::vector<std::string>& arguments, const std::string& input = {});

// In a child after fork: runs the program `arguments` names, or ends the child with 127.
[[noreturn]] void execProgram(std::vector<std::string> arguments);

// The path of the built orvane-server.
std::filesystem::path serverProgram();

} // namespace orvane::server::test
