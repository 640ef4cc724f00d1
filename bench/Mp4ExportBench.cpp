#include "BenchRates.h"
#include "LargeProjects.h"

#include "generation/FfmpegTools.h"
#include "model/ProjectDocument.h"
#include "output/EffectVideo.h"
#include "output/VideoExporter.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 300;
constexpr int kDistinctFrames = 25; // frames repeat, so the anchor can hold its raw frames in memory
constexpr int kColumns = 50;
constexpr int kRows = 40;

// 2,000 lamps on 40 lines and an effect of 300 frames whose colours cycle every 25 frames.
ProjectDocument benchProject()
{
    ProjectDocument document;
    std::vector<LightGraph> lines;
    for (int r = 0; r < kRows; ++r) {
        LightGraph line;
        line.id = r;
        line.layerId = kDefaultLampLayerId;
        for (int c = 0; c < kColumns; ++c) {
            LightPoint point;
            point.id = static_cast<std::uint64_t>(c + 1);
            point.x = c * 10.0;
            point.y = r * 10.0;
            point.radius = 4.0;
            line.points.push_back(point);
        }
        lines.push_back(std::move(line));
    }
    document.editableGraphs() = std::move(lines);
    TimelineEffect effect;
    effect.name = "bench";
    for (int f = 0; f < kFrames; ++f) {
        const int phase = f % kDistinctFrames;
        ColorList colors(kColumns * kRows);
        for (std::size_t i = 0; i < colors.size(); ++i)
            colors[i] = Color{static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(phase) * 10),
                              static_cast<std::uint8_t>(i / 3), static_cast<std::uint8_t>(phase * 9), 255, 0};
        AnimationFrame frame;
        frame.id = static_cast<std::uint64_t>(f + 1);
        frame.payload = FramePayload::fromColors(std::move(colors));
        effect.frames.push_back(std::move(frame));
    }
    document.effects.push_back(std::move(effect));
    return document;
}

struct Rig {
    QTemporaryDir dir;
    ProjectDocument document = benchProject();
    VideoExportOptions options;
    std::vector<QByteArray> rawFrames; // what the export pipes, packed RGB24

    Rig()
    {
        options.outputPath = dir.filePath(QStringLiteral("export.mp4"));
        options.logoFile = QStringLiteral(":/orvane/OrvaneLogoWhite.png");
        const VideoFrameRenderer renderer(document, 0, options);
        for (int f = 0; f < kDistinctFrames; ++f) {
            const QImage image = renderer.renderFrame(static_cast<quint64>(f));
            QByteArray raw;
            for (int y = 0; y < image.height(); ++y)
                raw.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 3);
            rawFrames.push_back(raw);
        }
    }
};

Rig& rig()
{
    static Rig made;
    return made;
}

double exportSeconds(Rig& r)
{
    const auto start = Clock::now();
    QString error;
    if (!VideoExporter::exportMp4(r.document, 0, r.options, nullptr, {}, &error))
        return -1.0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes all of `size` bytes to `fd`; false when the pipe closed.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Anchor: ffmpeg with the export's own arguments, `feed` writing the same raw frames to its
// standard input with plain blocking writes, nothing rendered. Returns its seconds, or -1.
double bareEncodeSeconds(const VideoExportOptions& options, int frames, const QString& target,
                         const std::function<bool(int fd)>& feed)
{
    const QStringList arguments = buildEncoderArguments(options, frames, QStringLiteral("libx264"), target);
    const QByteArray tool = ffmpegToolPath().toLocal8Bit();
    std::vector<QByteArray> storage{tool};
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    const auto start = Clock::now();
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1.0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, tool.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[0]);
    if (spawned != 0) {
        close(pipeEnds[1]);
        return -1.0;
    }
    feed(pipeEnds[1]);
    close(pipeEnds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

double bareEncodeSeconds(Rig& r)
{
    return bareEncodeSeconds(r.options, kFrames, r.dir.filePath(QStringLiteral("anchor.mp4")), [&r](int fd) {
        for (int f = 0; f < kFrames; ++f) {
            const QByteArray& frame = r.rawFrames[static_cast<std::size_t>(f % kDistinctFrames)];
            if (!writeAll(fd, frame.constData(), static_cast<std::size_t>(frame.size())))
                return false;
        }
        return true;
    });
}

// Export time over anchor time of paired runs, with the median as "vs_anchor": a load spike on a
// shared machine hits one pair, not the figure.
void reportPairs(benchmark::State& state, int frames, const std::vector<double>& exports,
                 const std::vector<double>& anchors)
{
    std::vector<double> ratios;
    double exported = 0.0;
    double anchor = 0.0;
    for (std::size_t i = 0; i < exports.size(); ++i) {
        ratios.push_back(exports[i] / anchors[i]);
        exported += exports[i];
        anchor += anchors[i];
    }
    std::sort(ratios.begin(), ratios.end());
    const auto runs = static_cast<double>(exports.size());
    state.counters["frames/s"] = frames * runs / exported;
    state.counters["anchor_frames/s"] = frames * runs / anchor;
    state.counters["vs_anchor"] = ratios[ratios.size() / 2];
}

// Exporting a 300-frame effect of 2,000 lamps at 1280 × 720 (rendered, piped to ffmpeg, committed
// over the target), each run followed by the anchor, a bare ffmpeg encode of the same raw frames
// from a pipe, so both see the same machine load. Figures: frames/s of the export and "vs_anchor",
// export time over anchor time (rendering overlaps encoding when it stays near 1).
void BM_Mp4Export(benchmark::State& state)
{
    Rig& r = rig();
    std::vector<double> exports;
    std::vector<double> anchors;
    for (auto _ : state) {
        const double exportRun = exportSeconds(r);
        const double anchorRun = bareEncodeSeconds(r);
        if (exportRun < 0 || anchorRun < 0) {
            state.SkipWithError("encode failed");
            return;
        }
        exports.push_back(exportRun);
        anchors.push_back(anchorRun);
        state.SetIterationTime(exportRun);
    }
    reportPairs(state, kFrames, exports, anchors);
}
BENCHMARK(BM_Mp4Export)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// A large project's export and the raw frames it pipes, kept in a file for the anchor (300 frames
// of 1280 x 720 are 830 MB). One size is held at a time.
struct LargeRig {
    QTemporaryDir dir;
    const ProjectDocument& document;
    VideoExportOptions options;
    quint64 frames = 0;
    QString rawPath;

    explicit LargeRig(std::size_t lamps) : document(bench::largeBenchProject(lamps))
    {
        options.outputPath = dir.filePath(QStringLiteral("export.mp4"));
        options.logoFile = QStringLiteral(":/orvane/OrvaneLogoWhite.png");
        rawPath = dir.filePath(QStringLiteral("frames.rgb"));
        const VideoFrameRenderer renderer(document, 0, options);
        frames = renderer.frameCount();
        QFile raw(rawPath);
        if (!raw.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the raw frames");
        for (quint64 f = 0; f < frames; ++f) {
            const QImage image = renderer.renderFrame(f);
            for (int y = 0; y < image.height(); ++y)
                raw.write(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 3);
        }
    }

    double anchorSeconds() const
    {
        return bareEncodeSeconds(options, static_cast<int>(frames), dir.filePath(QStringLiteral("anchor.mp4")),
                                 [this](int fd) {
                                     QFile raw(rawPath);
                                     if (!raw.open(QIODevice::ReadOnly))
                                         return false;
                                     QByteArray piece(1 << 20, Qt::Uninitialized);
                                     for (qint64 n; (n = raw.read(piece.data(), piece.size())) > 0;)
                                         if (!writeAll(fd, piece.constData(), static_cast<std::size_t>(n)))
                                             return false;
                                     return true;
                                 });
    }
};

LargeRig& largeRig(std::size_t lamps)
{
    static std::unique_ptr<LargeRig> held;
    static std::size_t heldLamps = 0;
    if (!held || heldLamps != lamps) {
        held.reset();
        held = std::make_unique<LargeRig>(lamps);
        heldLamps = lamps;
    }
    return *held;
}

// A large project's effect (lines of 1,000 lamps, 300 frames read from its frame store) exported
// at 1280 x 720 and 25 fps, each run followed by its anchor: ffmpeg encoding the same raw frames
// with the same arguments (the frames were rendered once beforehand, outside the timing). Figures
// as for BM_Mp4Export; the goal is a vs_anchor of at most 1.2. ORVANE_BENCH_PROJECT names a
// project file to use instead.
void BM_Mp4ExportLargeProject(benchmark::State& state)
{
    LargeRig& r = largeRig(static_cast<std::size_t>(state.range(0)));
    std::vector<double> exports;
    std::vector<double> anchors;
    for (auto _ : state) {
        const auto start = Clock::now();
        QString error;
        if (!VideoExporter::exportMp4(r.document, 0, r.options, nullptr, {}, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
        const double exportRun = std::chrono::duration<double>(Clock::now() - start).count();
        const double anchorRun = r.anchorSeconds();
        if (anchorRun < 0) {
            state.SkipWithError("anchor encode failed");
            return;
        }
        exports.push_back(exportRun);
        anchors.push_back(anchorRun);
        state.SetIterationTime(exportRun);
    }
    reportPairs(state, static_cast<int>(r.frames), exports, anchors);
    state.SetLabel(bench::largeBenchProjectSource());
}
BENCHMARK(BM_Mp4ExportLargeProject)->Apply(bench::largeProjectRuns);

} // namespace
} // namespace orvane
