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

// Anchor: the same ffmpeg arguments, the same raw frames written to its standard input with plain
// blocking writes, nothing rendered.
double bareEncodeSeconds(Rig& r)
{
    const QString target = r.dir.filePath(QStringLiteral("anchor.mp4"));
    const QStringList arguments = buildEncoderArguments(r.options, kFrames, QStringLiteral("libx264"), target);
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
    for (int f = 0; f < kFrames; ++f) {
        const QByteArray& frame = r.rawFrames[static_cast<std::size_t>(f % kDistinctFrames)];
        const char* data = frame.constData();
        qsizetype left = frame.size();
        while (left > 0) {
            const ssize_t written = write(pipeEnds[1], data, static_cast<std::size_t>(left));
            if (written <= 0)
                break;
            data += written;
            left -= written;
        }
    }
    close(pipeEnds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

// Exporting a 300-frame effect of 2,000 lamps at 1280 × 720 (rendered, piped to ffmpeg, committed
// over the target), each run followed by the anchor, a bare ffmpeg encode of the same raw frames
// from a pipe, so both see the same machine load. Figures: frames/s of the export and "vs_anchor",
// export time over anchor time (rendering overlaps encoding when it stays near 1).
void BM_Mp4Export(benchmark::State& state)
{
    Rig& r = rig();
    double exported = 0.0;
    double anchor = 0.0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double exportRun = exportSeconds(r);
        const double anchorRun = bareEncodeSeconds(r);
        if (exportRun < 0 || anchorRun < 0) {
            state.SkipWithError("encode failed");
            return;
        }
        exported += exportRun;
        anchor += anchorRun;
        ratios.push_back(exportRun / anchorRun);
        state.SetIterationTime(exportRun);
    }
    std::sort(ratios.begin(), ratios.end());
    const auto runs = static_cast<double>(state.iterations());
    state.counters["frames/s"] = kFrames * runs / exported;
    state.counters["anchor_frames/s"] = kFrames * runs / anchor;
    // The median of the paired runs: a load spike on a shared machine hits one pair, not the figure.
    state.counters["vs_anchor"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_Mp4Export)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
} // namespace orvane
