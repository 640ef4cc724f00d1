// Screen recording of a moving 1280×720 region at 25 fps for 10 s, and its anchors: the bare
// ffmpeg run encoding the same frames from a pipe, and the bare screen grab. Needs an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/orvane_bench_gui --benchmark_filter=Record
// Figures: "skipped %" (repeated frames of all frames; the goal is at most 2 %), "frames";
// the anchors report seconds for 250 frames and ms per grab.

#include "generation/FfmpegTools.h"
#include "output/QtRecordingScreen.h"
#include "output/RecordingEncoder.h"
#include "output/ScreenRecordingService.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <memory>

namespace orvane {
namespace {

constexpr QRect kRegion(0, 0, 1280, 720);
constexpr int kFps = 25;
constexpr qint64 kRecordingMs = 10'000;

// Bars and a block that move every frame, so every frame differs.
void paintScene(QPainter& painter, const QSize& size, int step)
{
    painter.fillRect(QRect(QPoint(0, 0), size), QColor(20, 30, 40));
    for (int bar = 0; bar < 16; ++bar) {
        const int x = (bar * 97 + step * 7) % size.width();
        painter.fillRect(x, 0, 40, size.height(), QColor::fromHsv((bar * 22 + step) % 360, 200, 220));
    }
    painter.fillRect((step * 13) % size.width(), (step * 5) % size.height(), 160, 120, Qt::white);
    painter.setPen(Qt::black);
    painter.drawText(20, 40, QStringLiteral("frame %1").arg(step));
}

class MovingScene : public QWidget {
public:
    MovingScene() : QWidget(nullptr, Qt::FramelessWindowHint)
    {
        setGeometry(kRegion);
        connect(&timer_, &QTimer::timeout, this, [this] {
            ++step_;
            update();
        });
        timer_.start(1000 / kFps);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        paintScene(painter, size(), step_);
    }

private:
    QTimer timer_;
    int step_ = 0;
};

// Runs the event loop until `done` or the time-out.
bool runUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

void BM_ScreenRecording1280x720(benchmark::State& state)
{
    MovingScene scene;
    scene.show();
    runUntil([] { return false; }, 300);
    QTemporaryDir folder;
    for (auto _ : state) {
        ScreenRecordingService service;
        qint64 skipped = 0;
        QString savedPath;
        QString failure;
        QObject::connect(&service, &ScreenRecordingService::progress, &service,
                         [&service, &skipped](qint64 durationMs, qint64 skippedFrames) {
                             skipped = skippedFrames;
                             if (durationMs >= kRecordingMs)
                                 QMetaObject::invokeMethod(&service, [&service] { service.stop(); },
                                                           Qt::QueuedConnection);
                         });
        QObject::connect(&service, &ScreenRecordingService::saved, [&savedPath](const QString& path) { savedPath = path; });
        QObject::connect(&service, &ScreenRecordingService::failed, [&failure](const QString& text) { failure = text; });
        ScreenRecordingOptions options;
        options.screen = QGuiApplication::primaryScreen();
        options.region = kRegion;
        options.fps = kFps;
        options.systemAudio = false;
        options.outputDirectory = folder.path();
        service.start(options);
        runUntil([&] { return !savedPath.isEmpty() || !failure.isEmpty(); }, 120'000);
        if (savedPath.isEmpty()) {
            state.SkipWithError(failure.isEmpty() ? "the recording did not end" : failure.toStdString().c_str());
            return;
        }
        QProcess probe;
        probe.start(ffprobeToolPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                        QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                        QStringLiteral("stream=nb_frames"), QStringLiteral("-of"),
                                        QStringLiteral("default=nw=1:nk=1"), savedPath});
        probe.waitForFinished(30'000);
        const double frames = probe.readAllStandardOutput().trimmed().toDouble();
        state.counters["frames"] = frames;
        state.counters["skipped"] = static_cast<double>(skipped);
        state.counters["skipped %"] = frames > 0 ? 100.0 * static_cast<double>(skipped) / frames : 100.0;
    }
}
BENCHMARK(BM_ScreenRecording1280x720)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Anchor: the bare ffmpeg run with the recording's own arguments, fed 250 frames of the same
// scene as fast as it takes them. Figure: seconds for 10 s of video.
void BM_BareFfmpegEncode1280x720(benchmark::State& state)
{
    std::vector<QByteArray> frames;
    for (int step = 0; step < 250; ++step) {
        QImage image(kRegion.size(), QImage::Format_RGB888);
        QPainter painter(&image);
        paintScene(painter, image.size(), step);
        painter.end();
        QByteArray packed;
        for (int y = 0; y < image.height(); ++y)
            packed.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 3);
        frames.push_back(std::move(packed));
    }
    QTemporaryDir folder;
    int run = 0;
    for (auto _ : state) {
        QProcess ffmpeg;
        ffmpeg.start(ffmpegToolPath(), recordingVideoArguments(QStringLiteral("libx264"), kRegion.size(), kFps,
                                                               folder.filePath(QStringLiteral("%1.mp4").arg(run++))));
        ffmpeg.waitForStarted();
        for (const QByteArray& frame : frames) {
            ffmpeg.write(frame);
            while (ffmpeg.bytesToWrite() > 2 * frame.size())
                ffmpeg.waitForBytesWritten(100);
        }
        ffmpeg.closeWriteChannel();
        ffmpeg.waitForFinished(120'000);
    }
}
BENCHMARK(BM_BareFfmpegEncode1280x720)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Anchor: one grab of the region and its even crop, as the recorder does it at each frame.
// Figure: ms per grab; at 25 fps a frame lasts 40 ms.
void BM_BareScreenGrab1280x720(benchmark::State& state)
{
    MovingScene scene;
    scene.show();
    runUntil([] { return false; }, 300);
    QScreen* screen = QGuiApplication::primaryScreen();
    for (auto _ : state) {
        const QImage image = screen->grabWindow(0, kRegion.x(), kRegion.y(), kRegion.width(), kRegion.height()).toImage();
        benchmark::DoNotOptimize(image.copy(recordingCropRect(image.size(), kRegion.size(), QRect(QPoint(0, 0), kRegion.size()))));
    }
}
BENCHMARK(BM_BareScreenGrab1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvane
