// The server's memory while it relays a shared project: the editor publishes a 13,000-lamp design
// after each edit, the viewer hears of it on its event channel and fetches it, against the real
// program. The server keeps only the latest state and a bounded log, so its resident memory must
// not grow with the number of edits it relayed.

#include "support/ProjectRelay.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>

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

} // namespace
} // namespace orvane::server::test
