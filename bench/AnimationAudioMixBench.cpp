/*
 * Times mixing eight overlapping MP3 clips into one WAV file, and as a yardstick times ffmpeg
 * decoding and resampling the same clips. Both benchmarks take their input from one shared set of
 * clips, which the first caller makes with ffmpeg before its timed loop starts. Both report clips
 * per second by the same formula, so the two figures compare directly.
 */
#include "animation/AnimationAudio.h"
#include "generation/FfmpegTools.h"

#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace orvane {
namespace {

constexpr int kClips = 8;
constexpr int kClipSeconds = 60;
constexpr int kMixRate = 48000;

// Blocks until ffmpeg exits. The caller's arguments follow the common options, and -y lets a run
// overwrite an existing output file.
void runFfmpeg(const QStringList& arguments)
{
    QProcess ffmpeg;
    ffmpeg.setStandardInputFile(QProcess::nullDevice());
    ffmpeg.start(ffmpegToolPath(), QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                               QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-y")}
                                       + arguments);
    // The wait also returns false when the process could not start or is still running after
    // 600,000 ms, ten minutes. The exit code means something only after a normal exit, so that is
    // checked first.
    if (!ffmpeg.waitForFinished(600'000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        throw std::runtime_error("ffmpeg failed in the benchmark");
}

// Eight one-minute MP3 songs at 44.1 kHz, made once per run: the mix resamples every one of them.
const std::vector<QString>& benchClips()
{
    // Static, so the directory and its files last until the process exits and the returned paths
    // stay valid for both benchmarks.
    static QTemporaryDir dir;
    static std::vector<QString> clips;
    if (clips.empty()) {
        for (int i = 0; i < kClips; ++i) {
            const QString path = dir.filePath(QStringLiteral("clip-%1.mp3").arg(i));
            // Each clip gets its own pitch: clip 0 is 220 Hz, clip 7 is 220 + 55 * 7 = 605 Hz.
            runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("sine=frequency=%1:duration=%2:sample_rate=44100").arg(220 + 55 * i).arg(kClipSeconds),
                       QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                       QStringLiteral("-b:a"), QStringLiteral("192k"), path});
            clips.push_back(path);
        }
    }
    return clips;
}

// A high-water mark that does not fall when memory is freed. RUSAGE_SELF leaves out the ffmpeg
// child processes; Linux reports KiB, hence the division.
double peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Eight overlapping one-minute clips into a one-minute mix. The counter "peak_growth_MiB" is how
// far the process's peak memory rose during the runs: about one decoded buffer, not the sound.
void BM_MixEightMinuteClips(benchmark::State& state)
{
    const std::vector<QString>& clips = benchClips();
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("mixed.wav"));
    std::vector<VideoAudioClip> mix;
    for (int i = 0; i < kClips; ++i)
        mix.push_back({clips[static_cast<std::size_t>(i)], 0.0, 0.0, double(kClipSeconds), 0.125});
    const std::atomic<bool> cancel{false};
    // Read after the clips exist, so making them is not counted. If the process had already peaked
    // at 300 MiB and the mix reaches 250, the growth reads 0.
    const double before = peakResidentMiB();
    for (auto _ : state)
        mixAnimationAudio(mix, kClipSeconds, out, cancel, kMixRate);
    state.counters["peak_growth_MiB"] = peakResidentMiB() - before;
    // Eight clips over 10 iterations in 4 s give 20 per second.
    state.counters["clips_per_s"] = benchmark::Counter(double(kClips) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixEightMinuteClips)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the bare tool decoding and resampling the same clips to the same format, one after
// another, into nothing.
void BM_FfmpegDecodeEightMinuteClips(benchmark::State& state)
{
    const std::vector<QString>& clips = benchClips();
    for (auto _ : state) {
        for (const QString& clip : clips)
            runFfmpeg({QStringLiteral("-i"), clip, QStringLiteral("-map"), QStringLiteral("0:a:0"),
                       QStringLiteral("-af"), QStringLiteral("aresample=resampler=soxr"), QStringLiteral("-ac"),
                       QStringLiteral("2"), QStringLiteral("-ar"), QString::number(kMixRate), QStringLiteral("-c:a"),
                       QStringLiteral("pcm_f32le"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    }
    state.counters["clips_per_s"] = benchmark::Counter(double(kClips) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
// Real time matters here because the work happens in child processes, whose CPU time the
// benchmark's own thread does not show.
BENCHMARK(BM_FfmpegDecodeEightMinuteClips)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvane
