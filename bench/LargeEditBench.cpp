// The main window with a large project: how long each edit keeps the window busy and its longest
// stall, beside the plain copy of the same lamps that an edit of all lamps cannot do without.
// Needs an X server with OpenGL 3.3 core:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/orvane_bench_edit
// Figures (manual time, ms): the time from the command until the window is idle again, and as
// counters the longest stall of the GUI thread and the process's resident memory.

#include "LargeProjects.h"
#include "WindowBenchMain.h"

#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/NativeLightCanvasWindow.h"
#include "support/FakePrompter.h"
#include "workbench/Workbench.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace orvane {
namespace {

// Watches the GUI thread with a fine timer: the longest gap between its ticks is the longest
// stall, and the end of the last gap over 10 ms is when the window last was busy.
class StallWatch {
public:
    StallWatch()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            const qint64 gap = now - last_;
            longest_ = std::max(longest_, gap);
            if (gap > 10'000'000)
                busyUntil_ = now;
            last_ = now;
        });
    }

    // Runs `work` (which may return at once and leave work queued) and waits until the window
    // has been idle for 400 ms with its edit committed and its canvas's scene in place: the busy
    // time (until the scene is in place and drawn) and the longest stall, in ms.
    std::pair<double, double> measure(const std::function<void()>& work)
    {
        const double cpuBefore = threadCpuMs();
        clock_.start();
        last_ = 0;
        longest_ = 0;
        busyUntil_ = 0;
        timer_.start();
        work();
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            const qint64 now = clock_.nsecsElapsed();
            if ((canvas_ && canvas_->rebuildingScene()) || (session_ && session_->backgroundEditPending()))
                busyUntil_ = std::max(busyUntil_, now);
            if ((last_ > 0 && now - busyUntil_ > 400'000'000) || now > 60'000'000'000)
                loop.quit();
        });
        check.start(50);
        loop.exec();
        timer_.stop();
        // The loop's own waiting costs next to nothing; what the thread worked is what the
        // window could not answer for, whatever else the machine does.
        lastCpuMs_ = threadCpuMs() - cpuBefore;
        return {static_cast<double>(busyUntil_) / 1e6, static_cast<double>(longest_) / 1e6};
    }

    // GUI-thread processor time of the last measure, in ms.
    double lastCpuMs() const { return lastCpuMs_; }

    static double threadCpuMs()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
               + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }

    void watchCanvas(const LightCanvasWidget* canvas) { canvas_ = canvas; }
    // A background edit may end between two checks without a stall: its commit counts as busy.
    void watchSession(const ProjectSession* session)
    {
        session_ = session;
        QObject::connect(session, &ProjectSession::documentChanged, &timer_, [this] {
            if (timer_.isActive())
                busyUntil_ = std::max(busyUntil_, clock_.nsecsElapsed());
        });
    }

private:
    const LightCanvasWidget* canvas_ = nullptr;
    const ProjectSession* session_ = nullptr;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    qint64 busyUntil_ = 0;
    double lastCpuMs_ = 0.0;
};

struct Session {
    std::unique_ptr<MainWindow> window;
    test::FakePrompter* prompter = nullptr; // boxes answered at once: an open box would hold the run
    Workbench* workbench = nullptr;
    StallWatch watch;
};

std::map<std::int64_t, std::unique_ptr<Session>> sessions;

Session& session(std::int64_t lamps)
{
    if (const auto open = sessions.find(lamps); open != sessions.end())
        return *open->second;
    sessions.clear(); // one large project open at a time
    auto& slot = sessions[lamps];
    slot = std::make_unique<Session>();
    slot->window = std::make_unique<MainWindow>();
    auto prompter = std::make_unique<test::FakePrompter>(PromptButton::No);
    slot->prompter = prompter.get();
    slot->window->setPrompter(std::move(prompter));
    slot->window->resize(1600, 1000);
    slot->window->show();
    slot->workbench = slot->window->findChild<Workbench*>();
    slot->watch.watchCanvas(slot->window->form().canvasWidget);
    slot->watch.watchSession(&slot->window->session());
    bench::LargeProjectOptions options;
    options.lamps = static_cast<std::size_t>(lamps);
    ProjectDocument made = bench::makeLargeProject(options);
    slot->watch.measure([&] {
        slot->window->session().editDocument(QStringLiteral("large"), [&made](ProjectDocument& document) {
            document = std::move(made);
            return std::optional<std::string>();
        });
    });
    slot->watch.measure([&] {
        slot->workbench->setWorkspaceMode(DesignWorkspace);
        slot->workbench->runCommand(QStringLiteral("FIT"));
    });
    return *slot;
}

void sendMouse(QWidget* target, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, at, at, button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// Drags a rubber band over the whole canvas.
void selectAll(Session& s)
{
    LightCanvasWidget* canvas = s.window->form().canvasWidget;
    const QPointF from(2, 2);
    const QPointF to(canvas->width() - 2, canvas->height() - 2);
    sendMouse(canvas, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    sendMouse(canvas, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    sendMouse(canvas, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    sendMouse(canvas, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// A box the window showed means the edit was refused: the figure would not be an edit's.
void checkNoBoxes(benchmark::State& state, Session& s)
{
    if (!s.prompter->messages.empty())
        state.SkipWithError(s.prompter->shown().join(QStringLiteral(" | ")).toStdString().c_str());
    s.prompter->messages.clear();
}

// The busy time as the iteration's time; the longest stall of all iterations and the GUI thread's
// processor time as counters.
void report(benchmark::State& state, const StallWatch& watch, std::pair<double, double> figures)
{
    state.SetIterationTime(figures.first / 1000.0);
    benchmark::Counter& cpu = state.counters["gui_cpu_ms"];
    cpu = benchmark::Counter(cpu.value + watch.lastCpuMs(), benchmark::Counter::kAvgIterations);
    const auto found = state.counters.find("stall_ms");
    const double worst = found == state.counters.end() ? 0.0 : found->second.value;
    state.counters["stall_ms"] = std::max(worst, figures.second);
}

void BM_EditSelectAll(benchmark::State& state)
{
    Session& s = session(state.range(0));
    for (auto _ : state) {
        s.window->form().canvasWidget->clearSelection();
        report(state, s.watch, s.watch.measure([&] { selectAll(s); }));
        const auto selected = static_cast<std::int64_t>(s.window->form().canvasWidget->selectedPointIds().size());
        if (selected != state.range(0))
            state.SkipWithError(("selected " + std::to_string(selected)).c_str());
    }
    checkNoBoxes(state, s);
}

void BM_EditMoveAll(benchmark::State& state)
{
    Session& s = session(state.range(0));
    for (auto _ : state) {
        s.watch.measure([&] { selectAll(s); });
        report(state, s.watch, s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("MOVE 400 0")); }));
    }
    checkNoBoxes(state, s);
}

// Undo of a move of every lamp, and its redo.
void BM_EditUndo(benchmark::State& state)
{
    Session& s = session(state.range(0));
    for (auto _ : state) {
        s.watch.measure([&] { selectAll(s); });
        s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("MOVE 400 0")); });
        report(state, s.watch, s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("UNDO")); }));
    }
    checkNoBoxes(state, s);
}

void BM_EditRedo(benchmark::State& state)
{
    Session& s = session(state.range(0));
    for (auto _ : state) {
        s.watch.measure([&] { selectAll(s); });
        s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("MOVE 400 0")); });
        s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("UNDO")); });
        report(state, s.watch, s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("REDO")); }));
    }
    checkNoBoxes(state, s);
}

void BM_EditDeleteAll(benchmark::State& state)
{
    Session& s = session(state.range(0));
    for (auto _ : state) {
        s.watch.measure([&] { selectAll(s); });
        report(state, s.watch, s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("DEL")); }));
        s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("UNDO")); });
    }
    checkNoBoxes(state, s);
}

// Reversing one port of one controller, as a user rewires a run: a small edit of the wiring of a
// project whose every lamp is wired.
void BM_EditReversePort(benchmark::State& state)
{
    Session& s = session(state.range(0));
    if (s.workbench->currentControllerIndex() < 0) {
        state.SkipWithError("no controller");
        return;
    }
    for (auto _ : state)
        report(state, s.watch, s.watch.measure([&] { s.workbench->execute(19); }));
    checkNoBoxes(state, s);
}

// Wiring the selected lamps of one line to a port (here the port that holds them, so every
// iteration has the same work): a selection checked against the whole project, the lamps taken
// off every other route and put on the port.
void BM_EditWireLine(benchmark::State& state)
{
    Session& s = session(state.range(0));
    const int index = s.workbench->currentControllerIndex();
    if (index < 0) {
        state.SkipWithError("no controller");
        return;
    }
    const ProjectDocument& document = s.window->session().document();
    const std::vector<std::uint64_t> line = (*document.controllers)[static_cast<std::size_t>(index)].portRoutes[0];
    const std::vector<PointId> selection(line.begin(), line.end()); // the bench's lamps have point id = lamp id
    for (auto _ : state) {
        s.window->form().canvasWidget->setSelectedPointIds(selection, false);
        report(state, s.watch, s.watch.measure([&] { s.workbench->execute(18); }));
    }
    checkNoBoxes(state, s);
}

// Adding a controller, undone after each time: every route of the project is copied with the list.
void BM_EditAddController(benchmark::State& state)
{
    Session& s = session(state.range(0));
    for (auto _ : state) {
        report(state, s.watch, s.watch.measure([&] { s.workbench->execute(30); }));
        s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("UNDO")); });
    }
    checkNoBoxes(state, s);
}

// Deleting the lamps of one line, undone after each time: a small delete from a large project.
void BM_EditDeleteLine(benchmark::State& state)
{
    Session& s = session(state.range(0));
    std::vector<PointId> selection;
    for (const LightPoint& lamp : s.window->session().document().graphs->front().points)
        selection.push_back(lamp.id);
    for (auto _ : state) {
        s.window->form().canvasWidget->setSelectedPointIds(selection, false);
        report(state, s.watch, s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("DEL")); }));
        s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("UNDO")); });
    }
    checkNoBoxes(state, s);
}

// Copying or arraying the lamps of one line, undone after each time: edits that add a little to a
// large project (none can be added at the lamp cap).
void addToOneLine(benchmark::State& state, const QString& command)
{
    Session& s = session(state.range(0));
    const ProjectDocument& document = s.window->session().document();
    std::vector<PointId> selection;
    for (const LightPoint& lamp : document.graphs->front().points)
        selection.push_back(lamp.id);
    for (auto _ : state) {
        s.window->form().canvasWidget->setSelectedPointIds(selection, false);
        report(state, s.watch, s.watch.measure([&] { s.workbench->runCommand(command); }));
        s.watch.measure([&] { s.workbench->runCommand(QStringLiteral("UNDO")); });
    }
    checkNoBoxes(state, s);
}

void BM_EditCopyLine(benchmark::State& state) { addToOneLine(state, QStringLiteral("COPY 0 10")); }
void BM_EditArrayLine(benchmark::State& state) { addToOneLine(state, QStringLiteral("AR 1 2 10 10")); }

// The anchor: the plain copy of every lamp of the open project, each moved 400 to the right, into
// one list sized ahead, on one thread. Moving all lamps cannot be done without it.
void BM_EditAnchorCopyLamps(benchmark::State& state)
{
    Session& s = session(state.range(0));
    const GraphList& lines = *s.window->session().document().graphs;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        std::vector<LightPoint> copy;
        std::size_t total = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            total += lines[i].points.size();
        copy.reserve(total);
        for (std::size_t i = 0; i < lines.size(); ++i)
            for (const LightPoint& lamp : lines[i].points) {
                copy.push_back(lamp);
                copy.back().x += 400.0;
            }
        benchmark::DoNotOptimize(copy.data());
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        if (copy.size() != static_cast<std::size_t>(state.range(0)))
            state.SkipWithError(("copied " + std::to_string(copy.size())).c_str());
    }
}

void BM_EditZoom(benchmark::State& state)
{
    Session& s = session(state.range(0));
    QWindow* canvas = s.window->form().canvasWidget->nativeWindow();
    int direction = 120;
    for (auto _ : state) {
        const QPointF at(canvas->width() / 2.0, canvas->height() / 2.0);
        report(state, s.watch, s.watch.measure([&] {
            QWheelEvent event(at, at, QPoint(), QPoint(0, direction), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                              false);
            QCoreApplication::sendEvent(canvas, &event);
        }));
        direction = -direction;
    }
    checkNoBoxes(state, s);
}

// Runs a gesture for 1.5 s, calling `tick` with the step's number every `intervalMs` and `end`
// after the last one: the figure is the longest time between two frames while the view moves;
// stall_ms also holds the whole picture's return once it rests.
void measureGesture(benchmark::State& state, Session& s, int intervalMs, const std::function<void(int)>& tick,
                    const std::function<void()>& end)
{
    LightCanvasWidget* canvasWidget = s.window->form().canvasWidget;
    constexpr qint64 kGestureNs = 1'500'000'000;
    for (auto _ : state) {
        std::vector<qint64> swaps;
        QElapsedTimer clock;
        clock.start();
        const QMetaObject::Connection swapped = QObject::connect(
            canvasWidget, &LightCanvasWidget::frameSwapped, [&] { swaps.push_back(clock.nsecsElapsed()); });
        int turn = 0;
        QTimer timer;
        timer.setInterval(intervalMs);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (clock.nsecsElapsed() > kGestureNs) {
                timer.stop();
                end();
                return;
            }
            tick(turn++);
        });
        const std::pair<double, double> figures = s.watch.measure([&] { timer.start(); });
        QObject::disconnect(swapped);
        qint64 worst = 0;
        int frames = 0;
        for (std::size_t i = 1; i < swaps.size() && swaps[i] <= kGestureNs; ++i, ++frames)
            worst = std::max(worst, swaps[i] - swaps[i - 1]);
        state.SetIterationTime(static_cast<double>(worst) / 1e9);
        const auto found = state.counters.find("stall_ms");
        state.counters["stall_ms"] = std::max(found == state.counters.end() ? 0.0 : found->second.value,
                                              figures.second);
        state.counters["moving_frames"] = frames;
    }
}

// A wheel turn every 40 ms, as a user zooms.
void BM_EditZoomGesture(benchmark::State& state)
{
    Session& s = session(state.range(0));
    QWindow* canvas = s.window->form().canvasWidget->nativeWindow();
    measureGesture(
        state, s, 40,
        [canvas](int turn) {
            const QPointF at(canvas->width() / 2.0, canvas->height() / 2.0);
            QWheelEvent event(at, at, QPoint(), QPoint(0, turn % 2 == 0 ? 60 : -60), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(canvas, &event);
        },
        [] {});
}

// A drag with the middle button, the mouse moving every 16 ms, back and forth, as a user pans.
void BM_EditPanGesture(benchmark::State& state)
{
    Session& s = session(state.range(0));
    QWindow* canvas = s.window->form().canvasWidget->nativeWindow();
    QPointF at;
    measureGesture(
        state, s, 16,
        [canvas, &at](int turn) {
            if (turn == 0) {
                at = QPointF(canvas->width() / 2.0, canvas->height() / 2.0);
                QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::MiddleButton, Qt::MiddleButton, Qt::NoModifier);
                QCoreApplication::sendEvent(canvas, &press);
                return;
            }
            at += QPointF((turn / 30) % 2 == 0 ? 12.0 : -12.0, 4.0 * ((turn / 15) % 2 == 0 ? 1 : -1));
            QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::MiddleButton, Qt::NoModifier);
            QCoreApplication::sendEvent(canvas, &move);
        },
        [canvas, &at] {
            QMouseEvent release(QEvent::MouseButtonRelease, at, at, Qt::MiddleButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(canvas, &release);
        });
}

void lampArguments(benchmark::internal::Benchmark* b)
{
    b->ArgName("lamps")->Arg(100'000)->Arg(1'000'000)->Arg(2'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

// Sizes below the lamp cap, for edits that add lamps.
void addingArguments(benchmark::internal::Benchmark* b)
{
    b->ArgName("lamps")->Arg(100'000)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_EditAnchorCopyLamps)->Apply(lampArguments);
BENCHMARK(BM_EditSelectAll)->Apply(lampArguments);
BENCHMARK(BM_EditMoveAll)->Apply(lampArguments);
BENCHMARK(BM_EditUndo)->Apply(lampArguments);
BENCHMARK(BM_EditRedo)->Apply(lampArguments);
BENCHMARK(BM_EditDeleteAll)->Apply(lampArguments);
BENCHMARK(BM_EditReversePort)->Apply(lampArguments);
BENCHMARK(BM_EditWireLine)->Apply(lampArguments);
BENCHMARK(BM_EditDeleteLine)->Apply(lampArguments);
BENCHMARK(BM_EditAddController)->Apply(lampArguments);
BENCHMARK(BM_EditCopyLine)->Apply(addingArguments);
BENCHMARK(BM_EditArrayLine)->Apply(addingArguments);
BENCHMARK(BM_EditZoom)->Apply(lampArguments);
BENCHMARK(BM_EditZoomGesture)->Apply(lampArguments);
BENCHMARK(BM_EditPanGesture)->Apply(lampArguments);

} // namespace

// The window goes before the application does.
void closeSessions() { sessions.clear(); }

} // namespace orvane

int main(int argc, char** argv) { return orvane::bench::runWindowBenchmarks(argc, argv, &orvane::closeSessions); }
