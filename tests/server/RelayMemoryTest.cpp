// The server's memory while programs use it together, against the real program: an editor
// publishes its design after each edit, the viewer hears of it on its event channel and fetches
// it; they chat and share files. The server keeps only the latest state and bounded logs, so its
// resident memory must not grow with how long it served. And the programs stay signed in however
// long such a run takes.

#include "support/ProjectRelay.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace orvane::server::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLamps = 13'000;
constexpr int kWarmUpEdits = 10;
constexpr int kEdits = 1'000;
constexpr std::int64_t kMostGrowthKib = 64 << 10;

// VmRSS of a process in KiB; -1 when it cannot be read.
std::int64_t residentKib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    }
    return -1;
}

// An account made with the admin command, as an operator makes it.
ProjectRelay::Account createAccount(const fs::path& data, const std::string& name)
{
    const std::string password = "password " + name;
    const auto [code, output] = runServerCommand(
        {"admin", "--data", data.string(), "create-user", name, "--password-cost", "10"}, password + "\n");
    const std::size_t id = output.find("(id ");
    if (code != 0 || id == std::string::npos)
        throw std::runtime_error("create-user " + name + " failed: " + output);
    return {name, password, std::stoll(output.substr(id + 4))};
}

TEST(RelayMemory, AThousandRelayedEditsOfALargeProjectLeaveTheServersMemoryBounded)
{
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    const ProjectRelay::Account editor = createAccount(data, "editor");
    const ProjectRelay::Account viewer = createAccount(data, "viewer");
    ServerProcess server(data);
    ProjectRelay relay(server.baseAddress(), editor, viewer, kLamps);
    // Nearly as large as a publication may be.
    const std::size_t designBytes = json::serialize(relay.document()).size();
    ASSERT_GT(designBytes, 3u << 19);
    ASSERT_LE(designBytes, 2u << 20);

    for (int edit = 1; edit <= kWarmUpEdits; ++edit)
        ASSERT_EQ(relay.relay(edit == 1), "");
    const std::int64_t warm = residentKib(server.pid());
    ASSERT_GT(warm, 0);
    for (int edit = 1; edit <= kEdits; ++edit)
        ASSERT_EQ(relay.relay(edit % 250 == 0), "") << "edit " << edit;
    const std::int64_t after = residentKib(server.pid());
    EXPECT_LE(after - warm, kMostGrowthKib) << "resident memory " << warm / 1024 << " MiB after warm-up, "
                                            << after / 1024 << " MiB after " << kEdits << " relayed edits";
}

// Ordinary use on the default thread count, as programs make it: pairs of programs relay edits
// of small designs (every fifth pair a large one), chat, share files and pause, on all the
// server's threads at once. What the server keeps must not follow how long it served: measured
// after each round's pause, when no request is in flight, it stays within 64 MiB of the figure
// after the first round (the store's pool, caches and heaps grow to the run's concurrency once).
TEST(RelayMemory, ALongMixedRunOfEditsChatFilesAndIdleLeavesTheServersMemoryBounded)
{
    constexpr int kPairs = 10;
    constexpr int kRounds = 30;
    constexpr int kEditsPerRound = 10;
    constexpr int kMessagesPerRound = 3;
    constexpr std::size_t kLargeEvery = 5;
    constexpr std::size_t kSmallLamps = 500;
    // Users pause between rounds, and now and then leave the programs idle for a while.
    constexpr auto kPause = std::chrono::seconds(3);
    constexpr int kIdleEvery = 5;
    constexpr auto kIdle = std::chrono::seconds(8);
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    std::vector<std::pair<ProjectRelay::Account, ProjectRelay::Account>> accounts;
    for (int pair = 0; pair < kPairs; ++pair)
        accounts.emplace_back(createAccount(data, "editor" + std::to_string(pair)),
                              createAccount(data, "viewer" + std::to_string(pair)));
    ServerProcess server(data);
    std::vector<std::unique_ptr<ProjectRelay>> relays;
    for (const auto& [editor, viewer] : accounts)
        relays.push_back(std::make_unique<ProjectRelay>(server.baseAddress(), editor, viewer,
                                                        relays.size() % kLargeEvery == 0 ? kLamps : kSmallLamps));
    // Files of 64 KiB to 1 MiB that no two rounds share, so each upload is stored anew.
    const auto fileOf = [](std::mt19937& random) {
        std::string bytes((64u << 10) + random() % (960u << 10), '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        return bytes;
    };
    const auto settle = [&relays](std::chrono::seconds length) {
        const auto until = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (const std::unique_ptr<ProjectRelay>& relay : relays)
                ASSERT_EQ(relay->keepConnection(), "");
        }
    };

    std::mt19937 random(7);
    ProjectRelay& first = *relays.front();
    ASSERT_EQ(first.relay(true), "");
    ASSERT_EQ(first.chat("开始"), "");
    ASSERT_EQ(first.shareFile("cue.wav", fileOf(random)), "");
    ASSERT_EQ(relays.back()->relay(true), "");
    settle(std::chrono::seconds(2));
    std::int64_t warm = residentKib(server.pid());
    ASSERT_GT(warm, 0);

    std::int64_t most = warm;
    int mostAfter = 0;
    for (int round = 1; round <= kRounds; ++round) {
        std::vector<std::string> failures(relays.size());
        std::vector<std::thread> programs;
        for (std::size_t pair = 0; pair < relays.size(); ++pair) {
            programs.emplace_back([&, pair, file = fileOf(random)] {
                ProjectRelay& relay = *relays[pair];
                std::string& failure = failures[pair];
                for (int edit = 0; edit < kEditsPerRound && failure.empty(); ++edit)
                    failure = relay.relay(edit == 0);
                for (int message = 0; message < kMessagesPerRound && failure.empty(); ++message)
                    failure = relay.chat("第 " + std::to_string(round) + " 轮第 " + std::to_string(message) + " 条");
                if (failure.empty())
                    failure = relay.shareFile("cue-" + std::to_string(round) + ".wav", file);
            });
        }
        for (std::thread& program : programs)
            program.join();
        for (std::size_t pair = 0; pair < failures.size(); ++pair)
            ASSERT_EQ(failures[pair], "") << "pair " << pair << " in round " << round;
        settle(round % kIdleEvery == 0 ? kIdle : kPause);
        const std::int64_t now = residentKib(server.pid());
        if (round == 1) {
            // Warmed up: the first round met the pool, caches and heaps at the run's concurrency.
            warm = now;
            most = now;
            mostAfter = 1;
        } else if (now > most) {
            most = now;
            mostAfter = round;
        }
    }
    RecordProperty("warm_resident_kib", std::to_string(warm));
    RecordProperty("most_resident_kib", std::to_string(most));
    EXPECT_LE(most - warm, kMostGrowthKib) << "resident memory " << warm / 1024 << " MiB after the first round, "
                                           << most / 1024 << " MiB after round " << mostAfter << " of " << kRounds;
}

// A run longer than an access token lives, as on a busy machine: whichever request of either
// program meets its expired token, the program renews its sign-in with the refresh token and
// carries on, as the program does.
TEST(ProjectRelaySignIn, ProgramsThatOutliveTheirAccessTokensRenewThemAndCarryOn)
{
    constexpr auto kLifetime = std::chrono::seconds(2);
    ServiceConfig config = TestServer::testConfig();
    config.accessTokenLifetime = kLifetime;
    TestServer server(TestServer::testLimits(), config);
    const auto account = [&server](const std::string& name) {
        const std::string password = "password " + name;
        return ProjectRelay::Account{name, password, server.addUser(TestUser(name, password))};
    };
    ProjectRelay relay(server.baseAddress(), account("editor"), account("viewer"), 500);
    std::mt19937 random(3);
    std::string file(256u << 10, '\0');
    for (char& byte : file)
        byte = static_cast<char>(random());
    const std::vector<std::pair<const char*, std::function<std::string()>>> steps{
        {"a relayed edit", [&relay] { return relay.relay(true); }},
        {"a chat message", [&relay] { return relay.chat("令牌过期后"); }},
        {"a shared file", [&relay, &file] { return relay.shareFile("cue.wav", file); }},
    };
    for (const auto& [what, step] : steps) {
        std::this_thread::sleep_for(kLifetime + std::chrono::seconds(1));
        EXPECT_EQ(step(), "") << what << " after the access tokens expired";
    }
    EXPECT_EQ(relay.revision(), 1);
}

} // namespace
} // namespace orvane::server::test
