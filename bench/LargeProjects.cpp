/*
 * Builds projects of a requested lamp count for benchmarks, keeps one of them for reuse between
 * calls, and reads the process's memory figures from /proc. A project grows in a fixed order:
 * lines and lamps first, then controllers, then the effect, because each later step works from the
 * document filled before it. A failed step throws std::runtime_error, so no half-built project is
 * returned. The kept project is plain shared state without a lock, and a reference to it ends once
 * it is released or replaced.
 */
#include "LargeProjects.h"

#include "generation/EffectGeneration.h"
#include "generation/GeneratedFrames.h"
#include "model/ControllerAssignment.h"
#include "model/ControllerCatalog.h"
#include "storage/ProjectFile.h"

#include <QString>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

namespace orvane::bench {

namespace {

// The catalogue model with the most ports among those whose port holds a whole line.
ControllerRecord lineModel(std::size_t perLine)
{
    const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
    const ControllerModel* best = nullptr;
    // The strict comparison keeps the first of several models with equal port counts. Requiring a
    // non-empty profile list here is what makes front() valid below.
    for (const ControllerModel& model : catalog.models)
        if (model.maxPixelsPerPort >= static_cast<std::int32_t>(perLine) && !catalog.profilesForModel(model.id).empty()
            && (!best || model.portCount > best->portCount))
            best = &model;
    if (!best)
        throw std::runtime_error("no catalogue model holds a line");
    return catalog.createController(best->id, catalog.profilesForModel(best->id).front().id);
}

// Matches a line such as "VmRSS:   2048 kB": the colon stops a longer field name from matching,
// stoull skips the blanks and stops at the unit, and 2048 becomes 2,097,152 bytes. A missing field
// gives 0.
std::uint64_t statusField(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stoull(line.substr(prefix.size())) * 1024;
    return 0;
}

// The frames of a sampled or noise effect, lamp by lamp in the generator's serpentine rows.
std::vector<AnimationFrame> sampledFrames(const LargeProjectOptions& options)
{
    constexpr std::size_t rowWidth = 1'000;
    const std::size_t rows = (options.lamps + rowWidth - 1) / rowWidth;
    std::ifstream video;
    if (!options.sampledVideo.empty()) {
        video.open(options.sampledVideo, std::ios::binary);
        if (!video)
            throw std::runtime_error("cannot read " + options.sampledVideo);
    }
    // Whole rows, even when the last is only partly used: 2,500 lamps take 3 rows, so each video
    // frame is read as 9,000 bytes.
    std::vector<char> picture(3 * rowWidth * rows);
    // A fixed seed gives the same noise on every run. It must not be zero, since the xorshift
    // steps below would then yield zero for ever.
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    std::vector<AnimationFrame> frames(static_cast<std::size_t>(options.frames));
    for (AnimationFrame& frame : frames) {
        if (video.is_open() && !video.read(picture.data(), static_cast<std::streamsize>(picture.size())))
            throw std::runtime_error("the video has fewer frames than asked for");
        ColorList colors(options.lamps);
        for (std::size_t at = 0; at < options.lamps; ++at) {
            const std::size_t row = at / rowWidth;
            // Odd rows run backwards: lamp 1,000 is row 1, column 999, and so takes its red from
            // byte 5,997 of the picture.
            const std::size_t column = row % 2 == 0 ? at % rowWidth : rowWidth - 1 - at % rowWidth;
            std::uint8_t rgb[3];
            for (std::uint8_t& channel : rgb) {
                if (options.noise) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    channel = static_cast<std::uint8_t>(state >> 24);
                }
            }
            if (!options.noise)
                for (int c = 0; c < 3; ++c)
                    rgb[c] = static_cast<std::uint8_t>(picture[3 * (row * rowWidth + column) + static_cast<std::size_t>(c)]);
            colors[at] = Color{rgb[0], rgb[1], rgb[2], 255, 0};
        }
        frame.durationMs = 40;
        frame.payload = FramePayload::fromColors(std::move(colors));
    }
    return frames;
}

} // namespace

ProjectDocument makeLargeProject(const LargeProjectOptions& options)
{
    ProjectDocument document;
    // Rounded up, so perLine must not be zero. 2,500 lamps at 1,000 per line make 3 lines, the
    // last with 500.
    const std::size_t lines = (options.lamps + options.perLine - 1) / options.perLine;
    // Has to equal the row width in sampledFrames, or lamps would take the colours of pixels that
    // are not at their position. It does not depend on perLine.
    const std::size_t rowWidth = 1'000;
    std::vector<LightGraph> built;
    built.reserve(lines);
    std::uint64_t lampId = 7'000'000'001; // what a project that has seen many edits holds
    for (std::size_t l = 0; l < lines; ++l) {
        LightGraph line;
        line.id = static_cast<std::int32_t>(l + 1);
        line.layerId = kDefaultLampLayerId;
        const std::size_t count = std::min(options.perLine, options.lamps - l * options.perLine);
        std::vector<LightPoint> points(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = l * options.perLine + i;
            LightPoint& p = points[i];
            p.id = p.lampId = lampId;
            // Ids start 7,000,000,001, then 7,000,000,005, 006, 007: the step is at least 1, so
            // they rise strictly and stay unique across lines.
            lampId += 1 + (at % 7 == 0 ? 3 : 0); // gaps where lamps were deleted
            // Serpentine rows, as a wall of strips is wired.
            const std::size_t row = at / rowWidth;
            const std::size_t column = row % 2 == 0 ? at % rowWidth : rowWidth - 1 - at % rowWidth;
            p.x = static_cast<double>(column) * 2.0;
            p.y = static_cast<double>(row) * 2.0;
        }
        line.points = std::move(points);
        line.rebuildChainEdges();
        built.push_back(std::move(line));
    }
    document.editableGraphs() = std::move(built);
    document.width = static_cast<double>(rowWidth) * 2.0;
    document.height = static_cast<double>((options.lamps + rowWidth - 1) / rowWidth) * 2.0;
    document.spacing = 2.0;

    if (options.wired) {
        // The same 1-based ids the lines were given above.
        std::vector<std::int32_t> ids(lines);
        std::iota(ids.begin(), ids.end(), 1);
        std::uint64_t key = 0;
        // The counter gives controllers the same keys on every run. The model is chosen for a full
        // line, so a shorter last line fits as well.
        const ControllerMappingPlan plan = editControllerLines(
            document, ids, lineModel(options.perLine), false, [&key] { return "bench-controller-" + std::to_string(++key); },
            false);
        // Any message counts as a failure, and is checked before the plan is applied.
        if (!plan.messages.empty())
            throw std::runtime_error(plan.messages.front());
        if (const std::optional<std::string> error = applyControllerMappingPlan(document, plan))
            throw std::runtime_error(*error);
    }

    // Noise wins over a video when both are set; zero or fewer frames leave the project without an
    // effect.
    if (options.frames > 0 && (options.noise || !options.sampledVideo.empty())) {
        if (const std::optional<std::string> error =
                document.addGeneratedEffect(options.noise ? "噪点" : "视频", sampledFrames(options)))
            throw std::runtime_error(*error);
    } else if (options.frames > 0) {
        EffectRequest request;
        request.palette = {Color{255, 0, 0, 255, 0}, Color{0, 255, 0, 255, 0}, Color{0, 0, 255, 255, 0},
                           Color{255, 255, 255, 255, 0}};
        request.frameCount = options.frames;
        const EffectGrid grid = buildEffectGrid(document);
        request.rows = grid.rows;
        request.columns = grid.columns;
        GeneratedFrames generated = generateEffectFrames(document, request);
        if (!generated.succeeded())
            throw std::runtime_error(generated.error.toStdString());
        if (const std::optional<std::string> error = document.addGeneratedEffect("流水", std::move(generated.frames)))
            throw std::runtime_error(*error);
    }
    return document;
}

const char* largeBenchProjectSource()
{
    // An empty variable counts as unset, the same test as in largeBenchProject, so the reported
    // source agrees with what gets loaded.
    const char* path = std::getenv("ORVANE_BENCH_PROJECT");
    return path && *path ? path : "generated";
}

namespace {
std::unique_ptr<ProjectDocument> held;
std::size_t heldLamps = 0;
} // namespace

// heldLamps may keep its old value, since the reuse test looks at held first.
void releaseLargeBenchProject() { held.reset(); }

const ProjectDocument& largeBenchProject(std::size_t lamps)
{
    const char* path = std::getenv("ORVANE_BENCH_PROJECT");
    const bool fromFile = path && *path;
    // With a file the lamp count is not compared: requests for 1,000 and 2,000,000 lamps return
    // the same project.
    if (held && (fromFile || heldLamps == lamps))
        return *held;
    held.reset(); // the former one goes before the next is built
    if (fromFile) {
        ProjectLoadResult loaded = loadProjectFile(QString::fromLocal8Bit(path));
        if (!loaded.document)
            throw std::runtime_error("cannot open " + std::string(path) + ": " + loaded.error.toStdString());
        held = std::make_unique<ProjectDocument>(std::move(*loaded.document));
    } else {
        LargeProjectOptions options;
        options.lamps = lamps;
        held = std::make_unique<ProjectDocument>(makeLargeProject(options));
    }
    // Reached only after a successful load or build; after a throw held stays empty and the next
    // call tries again.
    heldLamps = lamps;
    return *held;
}

std::uint64_t residentBytes() { return statusField("VmRSS"); }
std::uint64_t peakResidentBytes() { return statusField("VmHWM"); }

void resetPeakResident()
{
    // Writing 5 makes Linux reset the peak resident size. A refused open or write passes silently
    // and leaves the old peak. The stream flushes as it is destroyed, so the reset is done on
    // return.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

} // namespace orvane::bench
