// Playback of a 300-frame effect at 25 FPS in the real main window, for 100k, 1M and 2M lamps, beside
// its anchor: a bare OpenGL window of the same size drawing the same lamps from colours decoded
// beforehand, at the same rate. Needs an X server with OpenGL 3.3 core, for example:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/orvane_bench_gui --benchmark_filter=Playback
// Figures: "fps", frames shown per second (set rate 25); "anchor_fps", the bare window's; "vs_set"
// and "vs_anchor", the ratios; "stall_ms" and "anchor_stall_ms", the longest the GUI thread did
// not turn its event loop while playing (a 5 ms timer's longest gap) and "stalls_100ms" how many gaps
// were longer than 100 ms; "play_MiB", the resident
// memory the process gained while playing, and "cache_MiB" the part of it in the project's frame
// cache (which holds up to its budget of decoded blocks whoever reads them). The main window is
// handed the project built in memory, its frames in a temporary frame store; with
// ORVANE_BENCH_PLAYBACK_DIR set it opens it from a .vdx in that folder (written on first use).

#include "BareLampDraw.h"
#include "LargeProjects.h"

#include "model/FramePayload.h"
#include "model/FrameReadCache.h"
#include "shell/CanvasScene.h"
#include "shell/CanvasView.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/NativeLightCanvasWindow.h"
#include "storage/ProjectFile.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QListWidget>
#include <QOpenGLWindow>
#include <QTimer>
#include <QToolButton>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace orvane {
namespace {

constexpr int kSetFps = 25;
constexpr int kFrameMs = 1000 / kSetFps;
constexpr int kWarmUpMs = 1000;
constexpr int kMeasureMs = 6000;
constexpr std::uint64_t kAnchorColorBytes = 256ull << 20; // the anchor's frames decoded beforehand

// One project at a time: two million lamps with their frames are large.
const ProjectDocument& project(std::int64_t lamps)
{
    static std::int64_t made = 0;
    static std::unique_ptr<ProjectDocument> document;
    if (made != lamps) {
        document.reset();
        bench::LargeProjectOptions options;
        options.lamps = static_cast<std::size_t>(lamps);
        options.frames = 300;
        document = std::make_unique<ProjectDocument>(bench::makeLargeProject(options));
        made = lamps;
    }
    return *document;
}

// Runs the event loop for `ms`.
void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    test::waitFor([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// The longest gap between turns of the GUI thread's event loop, by a 5 ms timer.
class StallWatch {
public:
    StallWatch()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 gap = clock_.restart();
            worst_ = std::max(worst_, gap);
            over100_ += gap > 100 ? 1 : 0;
        });
    }
    void start()
    {
        worst_ = 0;
        over100_ = 0;
        clock_.start();
        timer_.start();
    }
    double worstMs()
    {
        timer_.stop();
        return static_cast<double>(std::max(worst_, clock_.elapsed()));
    }
    int stallsOver100Ms() const { return over100_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 worst_ = 0; // ms
    int over100_ = 0;
};

struct Measured {
    double fps = 0.0;
    double stallMs = 0.0;
    double addedMiB = 0.0; // resident memory gained from the start of playing to its end
    double cacheMiB = 0.0; // of which the project's frame cache holds, at most its budget
    int longStalls = 0;    // gaps over 100 ms
};

// Frames shown from kWarmUpMs to kWarmUpMs + kMeasureMs after the start; stalls over the whole time.
template <typename Shown, typename Start, typename Stop>
Measured measure(Shown shown, Start start, Stop stop)
{
    StallWatch stalls;
    const std::uint64_t residentBefore = bench::residentBytes();
    stalls.start();
    start();
    spin(kWarmUpMs);
    const std::uint64_t before = shown();
    QElapsedTimer clock;
    clock.start();
    spin(kMeasureMs);
    const std::uint64_t after = shown();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double addedMiB =
        (static_cast<double>(bench::residentBytes()) - static_cast<double>(residentBefore)) / 1048576.0;
    stop();
    Measured measured{static_cast<double>(after - before) / seconds, stalls.worstMs(), addedMiB};
    measured.longStalls = stalls.stallsOver100Ms();
    return measured;
}

// The anchor: a plain OpenGL window of the canvas's surface format and size, fitted to the same lamps,
// drawing them from colours decoded before the run, one frame each tick.
class BareWindow : public QOpenGLWindow {
public:
    BareWindow(const ProjectDocument& document, QSize size) : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate)
    {
        for (const LightGraph& graph : *document.graphs)
            for (const LightPoint& point : graph.points)
                positions_.push_back(LampPosition{static_cast<float>(point.x), static_cast<float>(point.y),
                                                  static_cast<float>(point.radius)});
        const TimelineEffect& effect = document.effects.front();
        const std::uint64_t frameBytes = positions_.size() * sizeof(LampColor);
        const std::size_t frames =
            std::min<std::size_t>(effect.frames.size(), std::max<std::uint64_t>(2, kAnchorColorBytes / frameBytes));
        for (std::size_t f = 0; f < frames; ++f) {
            const DisplayColors colors = effect.frames[f].payload.displayColors();
            auto& out = frames_.emplace_back(colors.count());
            std::memcpy(out.data(), colors.bytes.data(), colors.bytes.size());
        }
        CanvasView view;
        view.fit(canvasContentBounds(document, true), QSizeF(size));
        zoom_ = static_cast<float>(view.zoom);
        worldToClip_ = view.worldToClip(QSizeF(size));
        resize(size);
        connect(this, &QOpenGLWindow::frameSwapped, this, [this] { ++swaps; });
    }

    ~BareWindow() override
    {
        makeCurrent();
        draw_.reset();
        doneCurrent();
    }

    std::uint64_t swaps = 0;
    std::size_t next = 0;

protected:
    void initializeGL() override { draw_ = std::make_unique<bench::BareLampDraw>(positions_); }
    void paintGL() override { draw_->draw(frames_[next % frames_.size()], worldToClip_, zoom_); }

private:
    std::vector<LampPosition> positions_;
    std::vector<std::vector<LampColor>> frames_;
    std::unique_ptr<bench::BareLampDraw> draw_;
    QMatrix4x4 worldToClip_;
    float zoom_ = 1.0f;
};

Measured playBare(const ProjectDocument& document, QSize size)
{
    BareWindow window(document, size);
    window.show();
    if (!test::waitFor([&] { return window.swaps > 0; })) {
        std::fprintf(stderr, "the bare window never showed a frame\n");
        std::exit(1);
    }
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kFrameMs);
    QObject::connect(&tick, &QTimer::timeout, &window, [&window] {
        ++window.next;
        window.update();
    });
    return measure([&] { return window.swaps; }, [&] { tick.start(); }, [&] { tick.stop(); });
}

// The user's path: the project in the main window's timeline workspace, the play button pressed.
Measured playMainWindow(const ProjectDocument& document, QSize& canvasSize)
{
    MainWindow window;
    window.resize(1600, 900);
    window.show();
    window.workbench()->setWorkspaceMode(CompositeWorkspace);
    const QString folder = qEnvironmentVariable("ORVANE_BENCH_PLAYBACK_DIR");
    if (!folder.isEmpty()) {
        // As a user has it: the project opened from its file, its frames read from the container.
        const QString path = QDir(folder).filePath(QStringLiteral("playback-%1.vdx").arg(document.pointCount()));
        if (!QFileInfo::exists(path) && !saveProjectFile(path, document, {}).ok) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            std::exit(1);
        }
        window.setOpenProgressDelay(0);
        if (!window.openProjectFile(path, false)) {
            std::fprintf(stderr, "could not open %s\n", qPrintable(path));
            std::exit(1);
        }
    } else {
        window.session().editDocument(QStringLiteral("load"), [&](ProjectDocument& open) -> std::optional<std::string> {
            open = document;
            return std::nullopt;
        });
    }
    LightCanvasWidget* canvas = window.form().canvasWidget;
    if (!test::waitFor([&] { return canvas->frameColorUploads() > 0; }, 600'000)) {
        std::fprintf(stderr, "the main window never showed a frame\n");
        std::exit(1);
    }
    spin(500);
    canvasSize = canvas->nativeWindow()->size();
    QToolButton* play = window.form().playPauseButton;
    const std::shared_ptr<FrameReadCache> cache = window.session().document().frameCache;
    const std::uint64_t cachedBefore = cache->usedBytes();
    Measured measured = measure([&] { return canvas->frameColorUploads(); }, [&] { play->setChecked(true); },
                                [&] { play->setChecked(false); });
    measured.cacheMiB = (static_cast<double>(cache->usedBytes()) - static_cast<double>(cachedBefore)) / 1048576.0;
    return measured;
}

void BM_Playback(benchmark::State& state)
{
    const ProjectDocument& document = project(state.range(0));
    Measured program;
    Measured anchor;
    for (auto _ : state) {
        QSize size(1280, 720);
        program = playMainWindow(document, size);
        spin(200);
        anchor = playBare(document, size);
        state.SetIterationTime(kMeasureMs / 1000.0);
    }
    state.counters["fps"] = program.fps;
    state.counters["stall_ms"] = program.stallMs;
    state.counters["stalls_100ms"] = program.longStalls;
    state.counters["anchor_fps"] = anchor.fps;
    state.counters["anchor_stall_ms"] = anchor.stallMs;
    state.counters["anchor_stalls_100ms"] = anchor.longStalls;
    state.counters["vs_set"] = program.fps / kSetFps;
    state.counters["vs_anchor"] = program.fps / anchor.fps;
    state.counters["play_MiB"] = program.addedMiB;
    state.counters["cache_MiB"] = program.cacheMiB;
}
BENCHMARK(BM_Playback)->ArgName("lamps")->Arg(100'000)->Arg(1'000'000)->Arg(2'000'000)->Iterations(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace orvane
