/*
 * Runs the server program as separate processes and judges it from outside, by exit codes, printed
 * output, HTTP answers and its error log. Each test has its own temporary folder; admin commands
 * and servers meet only through the data folder beneath it, so what one process writes the next
 * must find there. The usual order is to create accounts by command, start a server, sign in over
 * HTTP, and then signal the process and wait for its exit. The log is read only after that exit,
 * and the kill test goes on to restart on the same data.
 */
#include "store/SqliteDatabase.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

TEST(Commands, AnAdministratorCreatesUsersWithThePasswordOnStdin)
{
    TempFolder folder;
    const std::string data = (folder.path() / "data").string();
    // The newline ends the password on stdin and is no part of it: the sign-in below succeeds with
    // "correct horse" alone.
    auto [code, output] = runServerCommand({"admin", "--data", data, "create-user", "alice", "--admin", "--email",
                                            "a@example.test", "--password-cost", "10"},
                                           "correct horse\n");
    ASSERT_EQ(code, 0) << output;
    // Exit code 1 is a name already taken, 2 a password that is refused. The refusal leaves no
    // account behind, so bob can be created on the next line.
    EXPECT_EQ(runServerCommand({"admin", "--data", data, "create-user", "alice", "--password-cost", "10"}, "other pass\n").first, 1);
    EXPECT_EQ(runServerCommand({"admin", "--data", data, "create-user", "bob", "--password-cost", "10"}, "short\n").first, 2);
    ASSERT_EQ(runServerCommand({"admin", "--data", data, "create-user", "bob", "--password-cost", "10"}, "bob's pass\n").first, 0);
    ASSERT_EQ(runServerCommand({"admin", "--data", data, "set-role", "bob", "moderator"}).first, 0);
    std::tie(code, output) = runServerCommand({"admin", "--data", data, "list-users"});
    EXPECT_EQ(code, 0);
    // Columns are separated by tabs. Bob was given no email, so his row keeps an empty column, two
    // tabs in a row, and the later columns stay in place.
    EXPECT_NE(output.find("alice\ta@example.test\tsuper_administrator\tapproved"), std::string::npos) << output;
    EXPECT_NE(output.find("bob\t\tmoderator\tapproved"), std::string::npos) << output;
    EXPECT_EQ(output.find("horse"), std::string::npos);

    ServerProcess server(folder.path() / "data");
    TestHttpClient client(server.baseAddress());
    const std::string token = signIn(client, "alice", "correct horse");
    ASSERT_FALSE(token.empty());
    // A reset password ends the user's sign-ins.
    ASSERT_EQ(runServerCommand({"admin", "--data", data, "reset-password", "alice", "--password-cost", "10"},
                               "new horse!\n").first, 0);
    // The reset ran in another process while this server was up, so the server must notice the
    // change in the store and refuse a token it issued earlier.
    EXPECT_EQ(client.get("/api/v1/auth/me/", token).status, 401);
    EXPECT_FALSE(signIn(client, "alice", "new horse!").empty());
    EXPECT_EQ(runServerCommand({"admin", "--data", data, "reject", "bob"}).first, 0);
    HttpAnswer refused;
    // The password is right, so only the rejection can refuse bob. The last argument receives the
    // login answer, which carries the error code.
    signIn(client, "bob", "bob's pass", &refused);
    EXPECT_EQ(refused.code(), "approval_rejected");
}

TEST(Commands, ServeNeedsTlsOffLoopbackAndDrainsOnSigterm)
{
    TempFolder folder;
    // Uses folder "d", so this refused start leaves "data" untouched for the server below. Port 0
    // lets the system choose a port.
    auto [code, output] = runServerCommand({"serve", "--data", (folder.path() / "d").string(), "--listen", "0.0.0.0:0"});
    EXPECT_EQ(code, 2);

    ServerProcess server(folder.path() / "data");
    // rfind with position 0 is a prefix test; the port after the colon differs from run to run.
    EXPECT_EQ(server.baseAddress().rfind("http://127.0.0.1:", 0), 0u) << server.baseAddress();
    TestHttpClient client(server.baseAddress());
    EXPECT_EQ(client.get("/healthz").status, 200);
    // A second server on the same data would keep presence apart: refused.
    EXPECT_THROW(ServerProcess(folder.path() / "data"), std::runtime_error);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(std::chrono::seconds(15)), 0);
}

TEST(Commands, TheLogNamesRoutesNeverSecrets)
{
    TempFolder folder;
    ASSERT_EQ(runServerCommand({"admin", "--data", (folder.path() / "data").string(), "create-user", "alice",
                                "--password-cost", "10"},
                               "correct horse\n").first, 0);
    ServerProcess server(folder.path() / "data");
    TestHttpClient client(server.baseAddress());
    HttpAnswer login;
    const std::string token = signIn(client, "alice", "correct horse", &login);
    ASSERT_EQ(client.get("/api/v1/auth/me/?secret=q", token).status, 200);
    server.signal(SIGTERM);
    // The process has to end before its error output is read, or the last lines could still be
    // missing.
    server.waitForExit();
    const std::string log = server.errorOutput();
    EXPECT_NE(log.find("GET /api/v1/auth/me/ 200"), std::string::npos) << log;
    // Alice is the first account of a new database, hence id 1.
    EXPECT_NE(log.find("user=1"), std::string::npos) << log;
    for (const std::string& secret : {std::string("correct horse"), token,
                                      std::string(login.object().at("refresh_token").as_string()), std::string("secret=q")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Writers register accounts while the server is killed at random moments: every account whose
// creation was answered is there after the restart, and the database checks out.
TEST(Commands, AKillAtAnyMomentLosesNothingThatWasAcknowledged)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    std::mutex mutex;
    std::set<std::string> acknowledged;
    // The fixed seed repeats the same delays in each run; what the writers are doing at the kill
    // still varies.
    std::mt19937 random(12345);
    for (int round = 0; round < 4; ++round) {
        ServerProcess server(data);
        std::atomic<bool> stop{false};
        std::atomic<int> answeredThisRound{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            // w is copied because the loop changes it while the thread runs. The rest may be
            // referenced, since the threads are joined before the round ends.
            writers.emplace_back([&, w] {
                try {
                    TestHttpClient client(server.baseAddress());
                    for (int i = 0; !stop; ++i) {
                        // Round, writer and counter make each name unique, such as u2_0_17, so no
                        // registration fails as a duplicate of an earlier round.
                        std::string name = "u";
                        name += std::to_string(round);
                        name += '_';
                        name += std::to_string(w);
                        name += '_';
                        name += std::to_string(i);
                        const HttpAnswer answer = client.post(
                            "/api/v1/auth/register/", json::object{{"username", name}, {"email", name + "@example.test"},
                                                                   {"password", "long enough"}, {"accept_management", true}});
                        // Only an answered creation is a promise. An account stored just before
                        // the kill, with its answer lost, may exist or not, and is not checked.
                        if (answer.status == 201) {
                            std::lock_guard lock(mutex);
                            acknowledged.insert(name);
                            ++answeredThisRound;
                        }
                    }
                } catch (const std::exception&) {
                    // The server died under it.
                }
            });
        }
        // Once this round has had an answer (a busy machine may take seconds for the first), at a
        // moment that differs each round.
        const auto roundStart = std::chrono::steady_clock::now();
        while (answeredThisRound == 0 && std::chrono::steady_clock::now() - roundStart < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        // SIGKILL cannot be caught, so the server gets no chance to flush or close anything.
        server.signal(SIGKILL);
        server.waitForExit();
        // Ends writers that have not already left by an exception; they must be joined before the
        // vector is destroyed.
        stop = true;
        for (std::thread& writer : writers)
            writer.join();
    }
    ASSERT_FALSE(acknowledged.empty());
    EXPECT_EQ(openTestStore(data)->checkIntegrity(), "ok");
    ServerProcess server(data);
    auto [code, users] = runServerCommand({"admin", "--data", data.string(), "list-users"});
    ASSERT_EQ(code, 0);
    // The tabs on both sides make the match exact: u0_1_1 is not found inside u0_1_10, nor in an
    // email column.
    for (const std::string& name : acknowledged)
        EXPECT_NE(users.find("\t" + name + "\t"), std::string::npos) << name;
}

TEST(Commands, ABackupWhileServingOpensAsAServer)
{
    TempFolder folder;
    ASSERT_EQ(runServerCommand({"admin", "--data", (folder.path() / "data").string(), "create-user", "alice",
                                "--password-cost", "10"},
                               "correct horse\n").first, 0);
    ServerProcess server(folder.path() / "data");
    auto [code, output] = runServerCommand(
        {"backup", "--data", (folder.path() / "data").string(), "--to", (folder.path() / "copy").string()});
    ASSERT_EQ(code, 0) << output;
    // The first server stops before the copy is opened, so the sign-in below can only be answered
    // from the copy.
    server.signal(SIGTERM);
    server.waitForExit();
    restoreBackup(folder.path() / "copy");
    ServerProcess restored(folder.path() / "copy");
    TestHttpClient client(restored.baseAddress());
    EXPECT_FALSE(signIn(client, "alice", "correct horse").empty());
}

// The soft limit of open files in /proc/<pid>/limits; 0 when it cannot be read.
rlim_t softOpenFilesLimit(int pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        // stoull skips the padding and stops after the first number, which is the soft limit; the
        // hard limit follows it on the line.
        if (line.starts_with("Max open files"))
            return std::stoull(line.substr(std::string_view("Max open files").size()));
    }
    return 0;
}

// A service holds a descriptor per program with an open channel: started with the usual soft
// limit of open files it raises that to the hard limit, rather than refusing programs past it.
TEST(Commands, ServeRaisesItsOpenFilesLimitToTheHardLimit)
{
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    // With a hard limit of 1024 or less, there would be no raise to observe.
    if (ours.rlim_max == RLIM_INFINITY || ours.rlim_max <= 1024)
        GTEST_SKIP() << "no hard limit above the usual soft one";
    TempFolder folder;
    std::unique_ptr<ServerProcess> server;
    {
        // The child inherits the lowered limit; this process gets its own back at once.
        const rlimit usual{1024, ours.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
        try {
            // If the start throws, the limit must still be restored, or later tests in this
            // process would run with 1024 descriptors.
            server = std::make_unique<ServerProcess>(folder.path() / "data");
        } catch (...) {
            ::setrlimit(RLIMIT_NOFILE, &ours);
            throw;
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    }
    EXPECT_EQ(softOpenFilesLimit(server->pid()), ours.rlim_max);
    TestHttpClient client(server->baseAddress());
    EXPECT_EQ(client.get("/healthz").status, 200);
}

} // namespace
} // namespace orvane::server::test
