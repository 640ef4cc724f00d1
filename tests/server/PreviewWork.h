#pragma once

// Works whose derived files the real worker makes: large projects from the benchmarks' generator
// (its command-line tool), uploaded through the API and followed until their work is done.

#include "AssetFixture.h"
#include "support/ProgramRun.h"
#include "support/TestChannel.h"

#include "contract/assets/Derivations.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace orvane::server::test {

// A project as a big installation has it, made by the large-project tool and read back as bytes;
// its effect the tool's directional one, or with `noise` one of random colours.
inline std::string largeProjectBytes(const std::filesystem::path& folder, int lamps, int frames, bool noise = false)
{
    const std::filesystem::path file = folder / ("large-" + std::to_string(lamps) + (noise ? "-noise" : "") + ".vdx");
    std::vector<std::string> command{ORVANE_LARGE_PROJECT_TOOL, "make", std::to_string(lamps), file.string(),
                                     std::to_string(frames)};
    if (noise)
        command.emplace_back("noise");
    const ProgramRun run = runProgram(command);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The real worker running the world's derived-file work, with the service's bounds but `memoryBytes`;
// what the work logs goes to `log` when given.
inline std::unique_ptr<DerivationRunner> startRealWorker(AssetWorld& world,
                                                         std::uint64_t memoryBytes = DerivationSettings{}.memoryBytes,
                                                         std::function<void(const std::string&)> log = {})
{
    DerivationSettings settings;
    settings.worker = ORVANE_WORKER_PROGRAM;
    settings.poll = std::chrono::milliseconds(50);
    settings.memoryBytes = memoryBytes;
    settings.log = std::move(log);
    auto runner = std::make_unique<DerivationRunner>(world.server.services(), std::move(settings));
    runner->start();
    return runner;
}

// Uploads a public work of `bytes` on `board`; its id.
inline std::string uploadPublicWork(AssetWorld& world, const Account& owner, const std::string& board,
                                    const std::string& bytes, const std::string& title)
{
    const json::object record =
        world.uploaded(owner, "installation.vdx", bytes, UploadFields().board(board).titled(title));
    const std::string id = AssetWorld::idOf(record);
    EXPECT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, owner.token).status,
              200);
    return id;
}

// The work's current version once its derived files are done, as the program's client reads it.
inline json::object finishedVersion(AssetWorld& world, const Account& owner, const std::string& id)
{
    json::object version;
    EXPECT_TRUE(waitUntil(
        [&] {
            const HttpAnswer answer = world.client.get("/api/v1/assets/" + id + "/", owner.token);
            if (answer.status != 200)
                return false;
            version = answer.object().at("current_version").as_object();
            const std::string status(version.at("status").as_string());
            return status != "queued" && status != "processing";
        },
        std::chrono::minutes(10)))
        << "the derived files were never finished";
    return version;
}

} // namespace orvane::server::test
