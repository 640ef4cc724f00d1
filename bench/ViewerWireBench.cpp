// The public page's frames on a visitor's link: the bytes a browser receives per second of
// playback (the packed frame pages in the order the page plays them, asked for with a browser's
// Accept-Encoding, response heads included), beside the anchor in the same run: `gzip -6` of the
// same frames' raw colours in the same order. Works of 100,000 lamps made by the real worker and
// served by the service: the tests' generated effect, and an effect sampled from a video (ffmpeg's
// testsrc2 through H.264, one pixel a lamp), whose frames compress far less. Also the layout's
// bytes on the wire beside its plain size, and the rate a link needs to play the work.
//
// Run by hand: build/bin/orvane_bench_viewer_wire

#include "AssetFixture.h"
#include "PreviewWork.h"

#include <benchmark/benchmark.h>

#include <fstream>

namespace orvane::server::test {
namespace {

constexpr int kLamps = 100'000;
constexpr int kFrames = 100;
// What Chromium sends.
const std::vector<std::pair<std::string, std::string>> kBrowserEncoding{{"Accept-Encoding", "gzip, deflate, br, zstd"}};

// A response's head as it went over the wire.
std::size_t headBytes(const HttpAnswer& answer)
{
    std::size_t bytes = std::string("HTTP/1.1 200 OK\r\n\r\n").size();
    for (const auto& [name, value] : answer.headers)
        bytes += name.size() + 2 + value.size() + 2;
    return bytes;
}

std::uint32_t wordAt(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}

// A raw rgb24 video of 1,000 × 100 pixels: a test picture through H.264, as a real video's
// frames come out of its decoder.
std::filesystem::path sampledVideo(const std::filesystem::path& folder)
{
    const std::filesystem::path encoded = folder / "video.mp4";
    const std::filesystem::path raw = folder / "video.rgb";
    const double seconds = kFrames / 25.0;
    ProgramRun run = runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=s=1000x100:r=25:d=" + std::to_string(seconds), "-c:v", "libx264", "-preset",
                                 "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", encoded.string()});
    if (run.code != 0)
        throw std::runtime_error("ffmpeg could not make the video: " + run.err);
    run = runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", encoded.string(), "-f",
                      "rawvideo", "-pix_fmt", "rgb24", raw.string()});
    if (run.code != 0)
        throw std::runtime_error("ffmpeg could not decode the video: " + run.err);
    return raw;
}

// A project of the large-project tool with the effect named ("" for the generated one).
std::string projectBytes(const std::filesystem::path& folder, const std::string& effect)
{
    const std::filesystem::path file = folder / "work.vdx";
    std::vector<std::string> command{ORVANE_LARGE_PROJECT_TOOL, "make", std::to_string(kLamps), file.string(),
                                     std::to_string(kFrames)};
    if (!effect.empty())
        command.push_back(effect);
    const ProgramRun run = runProgram(command);
    if (run.code != 0)
        throw std::runtime_error("the project could not be made: " + run.out + run.err);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_ViewerFramesOnTheWire(benchmark::State& state)
{
    const bool video = state.range(0) == 1;
    state.SetLabel(video ? "video-sampled effect" : "generated effect");
    for (auto _ : state) {
        TempFolder folder;
        AssetWorld world;
        const Account owner = world.add("owner");
        const std::string board = world.addBoard("作品");
        const std::string effect = video ? sampledVideo(folder.path()).string() : std::string();
        const std::unique_ptr<DerivationRunner> runner = startRealWorker(world);
        const std::string id = uploadPublicWork(world, owner, board, projectBytes(folder.path(), effect), "线上");
        const json::object version = finishedVersion(world, owner, id);
        runner->stop();
        if (version.at("status").as_string() != "ready") {
            state.SkipWithError("the worker made no preview");
            return;
        }
        const std::string versionId(version.at("id").as_string());
        const std::string base = "/api/v1/assets/" + id + "/packed/";

        const HttpAnswer layout = getWith(world.client, base + "layout/?version=" + versionId, kBrowserEncoding);
        const HttpAnswer plainLayout = world.client.get(base + "layout/?version=" + versionId);
        const json::object header = json::parse(plainLayout.body.substr(20, wordAt(plainLayout.body, 16))).as_object();
        const json::object& pattern = header.at("patterns").as_array().at(0).as_object();
        const std::int64_t frames = pattern.at("frame_count").as_int64();

        // The pages in the page's order, as it asks for them; their raw colours for the anchor.
        const std::filesystem::path colours = folder.path() / "colours.raw";
        std::ofstream raw(colours, std::ios::binary);
        double wire = 0, bodies = 0, plain = 0, playMs = 0;
        std::int64_t pages = 0;
        for (std::int64_t frame = 0; frame < frames; ++pages) {
            const std::string target = base + "frames/?preview_version=" + versionId + "&pattern=0&page=" + std::to_string(pages);
            const HttpAnswer page = getWith(world.client, target, kBrowserEncoding);
            const HttpAnswer bare = world.client.get(target);
            if (page.status != 200 || bare.status != 200) {
                state.SkipWithError("a frame page was not served");
                return;
            }
            wire += static_cast<double>(headBytes(page) + page.body.size());
            bodies += static_cast<double>(page.body.size());
            plain += static_cast<double>(headBytes(bare) + bare.body.size());
            const std::uint32_t count = wordAt(bare.body, 48);
            const std::size_t at = 56 + 4 * std::size_t{count};
            for (std::uint32_t k = 0; k < count; ++k)
                playMs += wordAt(bare.body, 56 + 4 * k);
            raw.write(bare.body.data() + at, static_cast<std::streamsize>(bare.body.size() - at));
            frame += count;
        }
        raw.close();
        const ProgramRun gzip = runProgram({"/bin/sh", "-c", "gzip -6 -c '" + colours.string() + "' | wc -c"});
        const double anchor = std::stod(gzip.out);
        const double seconds = playMs / 1000.0;
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["pages"] = static_cast<double>(pages);
        state.counters["wire_KBps"] = wire / seconds / 1000;
        state.counters["gzip6_KBps"] = anchor / seconds / 1000;
        state.counters["wire_x_gzip6"] = wire / anchor;
        state.counters["bodies_x_gzip6"] = bodies / anchor;
        state.counters["plain_KBps"] = plain / seconds / 1000;
        state.counters["link_Mbps"] = wire * 8 / seconds / 1e6;
        state.counters["layout_wire_KB"] = static_cast<double>(headBytes(layout) + layout.body.size()) / 1000;
        state.counters["layout_plain_KB"] = static_cast<double>(plainLayout.body.size()) / 1000;
    }
}

BENCHMARK(BM_ViewerFramesOnTheWire)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace orvane::server::test

BENCHMARK_MAIN();
