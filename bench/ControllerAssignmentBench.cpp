// Automatic assignment of lines to controller ports ("自动分配" of the line assignment page) on a
// large wired project: lines of 1,000 lamps, each on a port of the catalogue model whose port
// holds a line, reassigned whole to the program's default model. Under the offscreen platform
// unless another is asked for; the page benchmark runs the real window.
#include "LargeProjects.h"

#include "model/ControllerCatalog.h"
#include "tools/ControllerAssignmentPreview.h"
#include "tools/ControllerLineAssignmentJob.h"
#include "tools/ControllerLineAssignmentPage.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <numeric>

namespace orvane {
namespace {

// The model the workbench offers first.
constexpr const char* kModelId = "nx-c8s";

struct Fixture {
    ProjectDocument document;
    std::vector<std::int32_t> lines;
    ControllerCatalog catalog;
    ControllerRecord model;

    static Fixture& get(std::size_t lamps)
    {
        static std::map<std::size_t, std::unique_ptr<Fixture>> made;
        std::unique_ptr<Fixture>& fixture = made[lamps];
        if (!fixture) {
            fixture = std::make_unique<Fixture>();
            bench::LargeProjectOptions options;
            options.lamps = lamps;
            options.frames = 0;
            fixture->document = bench::makeLargeProject(options);
            fixture->lines.resize(fixture->document.graphs->size());
            std::iota(fixture->lines.begin(), fixture->lines.end(), 1);
            fixture->catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
            fixture->model =
                fixture->catalog.createController(kModelId, fixture->catalog.profilesForModel(kModelId).front().id);
        }
        return *fixture;
    }
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Runs `work` once and says how far the resident set rose above where it started; freed heap is
// handed back first, so what the work takes anew shows.
template <typename Work>
double peakAddedMiB(Work&& work)
{
    malloc_trim(0);
    bench::resetPeakResident();
    const std::uint64_t before = bench::residentBytes();
    work();
    return mib(bench::peakResidentBytes()) - mib(before);
}

// The bare work any assignment does: every lamp id of every line copied into a port's route.
std::vector<std::vector<std::uint64_t>> copyIntoRoutes(const ProjectDocument& document)
{
    std::vector<std::vector<std::uint64_t>> routes(document.graphs->size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const LampList& points = (*document.graphs)[i].points;
        routes[i].reserve(points.size());
        for (const LightPoint& point : points)
            routes[i].push_back(point.lampId);
    }
    return routes;
}

LineAssignmentInput proposalInput(const Fixture& fixture)
{
    LineAssignmentInput input;
    input.document = fixture.document;
    input.lines = fixture.lines;
    input.model = fixture.model;
    input.propose = true;
    input.preferExisting = true;
    input.newKey = newControllerKey;
    return input;
}

// What the page's worker does for one "自动分配": the proposal, the plan of its requests and the
// device overview. Figures: ms, "x_anchor" (its ratio to copying every lamp id into a route,
// measured alternately in the same loop), "peak_added_MiB" beside "anchor_peak_MiB". Goal at
// 2,000,000 lamps: at most 10 s and 500 MiB.
void BM_AutoAssignLines(benchmark::State& state)
{
    const Fixture& fixture = Fixture::get(static_cast<std::size_t>(state.range(0)));
    double assignSeconds = 0.0;
    double anchorSeconds = 0.0;
    double peakAdded = 0.0;
    double anchorPeak = 0.0;
    bool first = true;
    for (auto _ : state) {
        const auto anchorStart = std::chrono::steady_clock::now();
        {
            const auto routes = copyIntoRoutes(fixture.document);
            benchmark::DoNotOptimize(routes.data());
        }
        anchorSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - anchorStart).count();

        const LineAssignmentInput input = proposalInput(fixture);
        const auto start = std::chrono::steady_clock::now();
        PlanningControl control;
        LineAssignmentOutcome outcome = runLineAssignment(input, control);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outcome.failure.isEmpty() || !canConfirm(outcome.plan)) {
            state.SkipWithError("the assignment did not give a plan to confirm");
            return;
        }
        assignSeconds += seconds;
        state.SetIterationTime(seconds);
        outcome = {};
        if (first) {
            // Measured apart from the timing: handing freed memory back costs time of its own.
            anchorPeak = peakAddedMiB([&] { benchmark::DoNotOptimize(copyIntoRoutes(fixture.document).data()); });
            peakAdded = peakAddedMiB([&] {
                PlanningControl again;
                benchmark::DoNotOptimize(runLineAssignment(input, again).plan.controllers.data());
            });
            first = false;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["lines"] = static_cast<double>(fixture.lines.size());
    state.counters["anchor_ms"] = 1e3 * anchorSeconds / iterations;
    state.counters["x_anchor"] = assignSeconds / anchorSeconds;
    state.counters["peak_added_MiB"] = peakAdded;
    state.counters["anchor_peak_MiB"] = anchorPeak;
}
BENCHMARK(BM_AutoAssignLines)->ArgName("lamps")->Arg(100'000)->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The page itself, as the user drives it: opened on every line, then "自动分配" clicked, each time
// until the plan is shown. Figures: ms per auto assignment; "longest_stall_ms", the longest time
// the GUI thread went without answering a 5 ms timer from the click to the shown plan (goal: at
// most 100 ms); and "peak_added_MiB", how far the resident set rose from before the page was
// opened, workers included (goal: at most 500 MiB). The page's boxes and trees are part of it; the
// canvas is not.
void BM_AutoAssignPage(benchmark::State& state)
{
    const Fixture& fixture = Fixture::get(static_cast<std::size_t>(state.range(0)));
    malloc_trim(0);
    bench::resetPeakResident();
    const std::uint64_t before = bench::residentBytes();
    ControllerLineAssignmentPage page(nullptr, fixture.document, fixture.catalog, fixture.lines, kModelId, false);
    page.show();
    const auto settle = [&page] {
        while (page.isPlanning()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QThread::usleep(500);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    };
    settle();
    auto* autoAssign = page.findChild<QPushButton*>(QStringLiteral("AssignmentAuto"));

    qint64 longest = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sinceTick.start();
        ticker.start(5);
        autoAssign->click();
        longest = std::max(longest, sinceTick.restart());
        settle();
        longest = std::max(longest, sinceTick.elapsed());
        ticker.stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!canConfirm(page.plan())) {
            state.SkipWithError("the page shows no plan to confirm");
            return;
        }
    }
    state.counters["longest_stall_ms"] = static_cast<double>(longest);
    state.counters["peak_added_MiB"] = mib(bench::peakResidentBytes()) - mib(before);
}
BENCHMARK(BM_AutoAssignPage)->ArgName("lamps")->Arg(100'000)->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
} // namespace orvane
