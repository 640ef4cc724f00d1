// The program's resident memory with a 2,000,000-lamp project open in the main window: opened
// first, in a window that has held nothing else (the anchor), and opened again after earlier work
// in the same window (edits of every lamp, a deletion and its undo, a copy saved, another project
// opened and edited). What a replaced project held must have gone back to the system, so the
// second figure is the first one's, within the noise. Needs an X server with OpenGL 3.3 core:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/orvane_bench_memory
// Counters: rss_mib after the window has settled (the figure), peak_mib during the open, and
// rss_vs_first, the ratio of the second figure to the first. Run in this order, in one process.

#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "support/FakePrompter.h"
#include "workbench/Workbench.h"

#include "LargeProjects.h"
#include "WindowBenchMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

namespace orvane {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Files {
    QTemporaryDir dir;
    QString large;
    QString other;
    bool made = false;
};

// The projects are made by the project tool in a process of their own, so that this one holds
// nothing of them before it opens them.
Files& files()
{
    static Files f;
    if (!f.made) {
        f.large = f.dir.filePath(QStringLiteral("large.vdx"));
        f.other = f.dir.filePath(QStringLiteral("other.vdx"));
        const QString tool = QCoreApplication::applicationDirPath() + QStringLiteral("/orvane_large_project");
        f.made = QProcess::execute(tool, {QStringLiteral("make"), QStringLiteral("2000000"), f.large}) == 0
                 && QProcess::execute(tool, {QStringLiteral("make"), QStringLiteral("1000000"), f.other}) == 0;
    }
    return f;
}

struct Window {
    std::unique_ptr<MainWindow> window;
    Workbench* workbench = nullptr;
    std::optional<double> firstRss;
};

std::unique_ptr<Window> shown;

Window& window()
{
    if (!shown) {
        shown = std::make_unique<Window>();
        shown->window = std::make_unique<MainWindow>();
        shown->window->setPrompter(std::make_unique<test::FakePrompter>(PromptButton::No));
        shown->window->resize(1600, 1000);
        shown->window->show();
        shown->workbench = shown->window->findChild<Workbench*>();
    }
    return *shown;
}

// Runs the event loop until the window has had nothing pending for 3 s (scene built, edits
// committed, memory given back on the workers).
void settle(Window& w)
{
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer limit;
    limit.start();
    while (quiet.elapsed() < 3000 && limit.elapsed() < 120'000) {
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        if (w.window->form().canvasWidget->rebuildingScene() || w.window->session().backgroundEditPending()
            || QThreadPool::globalInstance()->activeThreadCount() > 0)
            quiet.restart();
    }
}

// Opens `path` as the program's open command does; the open's time, or nothing on a failure.
std::optional<double> open(Window& w, const QString& path)
{
    bench::resetPeakResident();
    QElapsedTimer clock;
    clock.start();
    if (!w.window->openProjectFile(path, false))
        return std::nullopt;
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    settle(w);
    return seconds;
}

void runCommand(Window& w, const char* command)
{
    w.workbench->runCommand(QString::fromLatin1(command));
    settle(w);
}

void selectLamps(Window& w, std::size_t lines)
{
    std::vector<PointId> ids;
    const GraphList& graphs = *w.window->session().document().graphs;
    for (std::size_t i = 0; i < graphs.size() && i < lines; ++i)
        for (const LightPoint& lamp : graphs[i].points)
            ids.push_back(lamp.id);
    w.window->form().canvasWidget->setSelectedPointIds(ids, false);
}

// The earlier work: what a user does in a session before opening the large project again.
bool earlierWork(Window& w, const Files& f)
{
    if (!open(w, f.large))
        return false;
    selectLamps(w, ~std::size_t{0});
    runCommand(w, "MOVE 400 0");
    selectLamps(w, 20);
    runCommand(w, "DEL");
    runCommand(w, "UNDO");
    if (!w.window->session().saveCopyTo(f.dir.filePath(QStringLiteral("copy.vdx"))))
        return false;
    if (!open(w, f.other))
        return false;
    selectLamps(w, ~std::size_t{0});
    runCommand(w, "MOVE 400 0");
    return true;
}

void report(benchmark::State& state, double seconds)
{
    state.SetIterationTime(seconds);
    state.counters["rss_mib"] = static_cast<double>(bench::residentBytes()) / kMiB;
    state.counters["peak_mib"] = static_cast<double>(bench::peakResidentBytes()) / kMiB;
}

// Anchor: the large project opened first.
void BM_MemoryOpenFirst(benchmark::State& state)
{
    Files& f = files();
    if (!f.made) {
        state.SkipWithError("the projects could not be made");
        return;
    }
    Window& w = window();
    for (auto _ : state) {
        const std::optional<double> seconds = open(w, f.large);
        if (!seconds) {
            state.SkipWithError("the open failed");
            return;
        }
        report(state, *seconds);
        w.firstRss = static_cast<double>(bench::residentBytes()) / kMiB;
    }
}

void BM_MemoryOpenAfterWork(benchmark::State& state)
{
    Files& f = files();
    Window& w = window();
    if (!f.made || !w.firstRss) {
        state.SkipWithError("needs the anchor's run first");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool worked = earlierWork(w, f);
        state.ResumeTiming();
        const std::optional<double> seconds = worked ? open(w, f.large) : std::nullopt;
        if (!seconds) {
            state.SkipWithError("the earlier work or the open failed");
            return;
        }
        report(state, *seconds);
        state.counters["rss_vs_first"] = state.counters["rss_mib"].value / *w.firstRss;
    }
}

BENCHMARK(BM_MemoryOpenFirst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MemoryOpenAfterWork)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

void closeWindow() { shown.reset(); }

} // namespace orvane

int main(int argc, char** argv) { return orvane::bench::runWindowBenchmarks(argc, argv, &orvane::closeWindow); }
