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
