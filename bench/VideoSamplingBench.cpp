#include "generation/FfmpegFrameDecoder.h"
#include "generation/FfmpegTools.h"
#include "generation/VideoProbe.h"

#include "BenchProjects.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program; it hands the child the same
// environment as this process.
extern char** environ;

namespace orvane {
namespace {

// 8 s at 30 frames a second makes 240 frames, far below the limit of 100'000 frames given to the
// decoder and the listing.
constexpr int kBenchSeconds = 8; // at 30 frames a second
constexpr std::size_t kBenchLamps = 100'000;

// An ordinary H.264 video of the given height (16:9), made once per run.
const QString& benchVideo(int height)
{
    static QTemporaryDir dir;
    static std::map<int, QString> paths;
    // The first lookup of a height inserts an empty string, which marks the video as not made yet.
    // A std::map keeps its elements in place, so the returned reference stays valid when other
    // heights are added.
    QString& path = paths[height];
    if (path.isEmpty()) {
        path = dir.filePath(QStringLiteral("bench-%1p30.mp4").arg(height));
        QProcess ffmpeg;
        ffmpeg.start(ffmpegToolPath(),
                     {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                      QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                      QStringLiteral("-i"),
                      QStringLiteral("testsrc2=s=%1x%2:r=30:d=%3").arg(height * 16 / 9).arg(height).arg(kBenchSeconds),
                      QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                      QStringLiteral("veryfast"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), path});
        if (!ffmpeg.waitForFinished(600'000) || ffmpeg.exitCode() != 0)
            throw std::runtime_error("could not make the benchmark video");
    }
    return path;
}

// An ffprobe that answers the frame listing from a file made beforehand by the real one, so that a
// job run with it costs only its probe, decode and sampling.
QString preListedProbe(const QString& video)
{
    static QTemporaryDir dir;
    static std::map<QString, QString> probes;
    QString& probe = probes[video];
    if (probe.isEmpty()) {
        const QString listing = dir.filePath(QFileInfo(video).completeBaseName() + QStringLiteral(".frames"));
        GenerationControl control;
        // Capital V picks the first real video stream, passing over attached pictures such as
        // cover art.
        const QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                    QStringLiteral("V:0"), QStringLiteral("-show_frames"), QStringLiteral("-show_entries"),
                                    QStringLiteral("frame=width,height,best_effort_timestamp_time,duration_time:frame_side_data="),
                                    QStringLiteral("-of"), QStringLiteral("compact=p=1:nk=0"), QStringLiteral("-i"), video};
        QByteArray text;
        runToolProcess(ffprobeToolPath(), arguments, control, [&text](const QByteArray& chunk) { text += chunk; });
        QFile file(listing);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            throw std::runtime_error("could not keep the frame listing");
        // Closing flushes the listing, so that the script's cat finds it whole.
        file.close();
        probe = dir.filePath(QFileInfo(video).completeBaseName() + QStringLiteral("-ffprobe"));
        QFile script(probe);
        if (!script.open(QIODevice::WriteOnly))
            throw std::runtime_error("could not write the probe");
        // A call with -show_frames among its arguments prints the stored listing; any other call
        // goes on to the real ffprobe with its arguments unchanged. Through exec the shell is
        // replaced instead of staying on as a parent process.
        script.write("#!/bin/sh\ncase \"$*\" in *-show_frames*) exec cat '" + listing.toUtf8() + "';; esac\nexec '"
                     + ffprobeToolPath().toUtf8() + "' \"$@\"\n");
        script.close();
        // A newly created file is not executable, and without this bit the script could not be
        // started as a program.
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return probe;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The anchor: ffmpeg alone decoding the same video to raw RGBA, read from a pipe and dropped.
double bareDecodeSeconds(const QString& video)
{
    std::vector<std::string> texts{ffmpegToolPath().toStdString()};
    for (const QString& argument : rawRgbaDecodeArguments(video))
        texts.push_back(argument.toStdString());
    // These pointers lead into the strings of texts, so texts must not grow or change from here
    // until the spawn. The list ends with a null pointer, as posix_spawn expects.
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // The clock starts before the pipe and the spawn, so process start counts towards the anchor.
    const auto start = std::chrono::steady_clock::now();
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end: read reports the end of the data only once no
    // write end is open, and the loop below would otherwise wait forever.
    close(pipeEnds[1]);
    std::vector<char> buffer(1 << 20);
    std::size_t total = 0;
    for (ssize_t got; (got = read(pipeEnds[0], buffer.data(), buffer.size())) != 0;) {
        if (got < 0)
            throw std::runtime_error("read");
        total += static_cast<std::size_t>(got);
    }
    close(pipeEnds[0]);
    int status = 0;
    // Reaps the child, so that no zombie is left behind, and brings its exit into the measured
    // time.
    waitpid(child, &status, 0);
    benchmark::DoNotOptimize(total);
    return secondsSince(start);
}

// Sampling a whole video onto 100,000 lamps, beside the bare decode of the same video in the same
// iteration. Reported as ratios to the bare decode: the whole job (job_x, the manual time), its
// frame listing alone (listing_x: ffprobe decodes the video a second time), and the job with the
// listing answered from a file (decode_sample_x: probe, decode, sampling and frame storage).
void BM_VideoSampling(benchmark::State& state)
{
    const QString video = benchVideo(static_cast<int>(state.range(0)));
    ProjectDocument document;
    document.editableGraphs() = {bench::gridLine(kBenchLamps)};
    MediaDecodeOptions options;
    options.sourcePath = video;
    options.maxFrames = 100'000;

    MediaDecodeOptions preListed = options;
    // Made before the loop, so the real listing behind it is not part of any measured time.
    preListed.ffprobePath = preListedProbe(video);

    double bare = 0.0, listing = 0.0, job = 0.0, decodeSample = 0.0;
    std::size_t frames = 0;
    for (auto _ : state) {
        bare += bareDecodeSeconds(video);

        GenerationControl listingControl;
        auto start = std::chrono::steady_clock::now();
        const VideoInfo info = readInfo(ffprobeToolPath(), video, listingControl);
        // The listing needs the VideoInfo from readInfo, so that probe is counted in this figure
        // too.
        benchmark::DoNotOptimize(readFrameTimings(ffprobeToolPath(), video, info, 100'000, listingControl));
        listing += secondsSince(start);

        GenerationControl preListedControl;
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(FfmpegFrameDecoder().decode(preListed, document, preListedControl));
        decodeSample += secondsSince(start);

        GenerationControl control;
        start = std::chrono::steady_clock::now();
        const GeneratedFrames result = FfmpegFrameDecoder().decode(options, document, control);
        const double seconds = secondsSince(start);
        job += seconds;
        if (!result.error.isEmpty())
            state.SkipWithError(result.error.toStdString().c_str());
        frames = result.frames.size();
        // Only the whole job becomes the benchmark's reported time; the other three measurements
        // show up in the counters alone.
        state.SetIterationTime(seconds);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["bare_ms"] = 1000.0 * bare / iterations;
    state.counters["job_ms"] = 1000.0 * job / iterations;
    state.counters["listing_ms"] = 1000.0 * listing / iterations;
    // The ratios divide sums over all iterations, so longer iterations weigh more than in a mean
    // of ratios. With 3 s of bare decoding and 6 s of jobs in total, job_x is 2.
    state.counters["job_x"] = job / bare;
    state.counters["listing_x"] = listing / bare;
    state.counters["decode_sample_x"] = decodeSample / bare;
}
// The argument is the video height. With six iterations fixed, the library does not choose a count
// of its own.
BENCHMARK(BM_VideoSampling)->Arg(720)->Arg(1080)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orvane
