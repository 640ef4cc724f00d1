/*
 * Times two ways of turning the same large design into JSON text: writers that go straight from
 * the model to bytes, and the route through a QJsonObject tree and QJsonDocument. They run in two
 * pairs, compact container text and indented native text, and within a pair both must get the same
 * document, flags and path for the ratio to mean anything. The benchmarks share one design, built
 * on first use, and hand their text size to a common reporting helper.
 */
#include "storage/NativeProjectJson.h"
#include "storage/ProjectJsonText.h"
#include "storage/VdxRepository.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <string>

namespace orvane {
namespace {

// A wired design of 500,000 lamps: 500 lines of 1,000 lamps with chain edges, labels and
// fractional coordinates, each line routed to one port of 63 eight-port controllers.
constexpr std::size_t kLines = 500;
constexpr std::size_t kLampsPerLine = 1000;
const QString kContainerPath = QStringLiteral("/work/projects/stage/design.vdx");

ProjectDocument wiredDesign()
{
    ProjectDocument document;
    std::vector<LightGraph> lines;
    // Rounds up so that a partly filled controller still exists: (500 + 7) / 8 = 63, the last one
    // taking only four lines.
    std::vector<ControllerRecord> controllers((kLines + 7) / 8);
    for (std::size_t c = 0; c < controllers.size(); ++c) {
        ControllerRecord& record = controllers[c];
        record.key = "6f1c2a9e-0b7d-4e11-9c3a-" + std::to_string(100000000000 + c);
        record.modelId = record.modelName = "nx-b8";
        record.profileId = "nx-b8/ws2811";
        record.chipName = "WS2811";
        record.catalogRevision = std::string(64, 'e');
        record.portCount = 8;
        record.maxPixelsPerPort = 1024;
        // All eight routes must exist before the lamp loop, which indexes them and holds a
        // reference while appending.
        record.portRoutes.assign(8, {});
    }
    // Counts on across lines, so ids run from 1 to 500,000 without repeating.
    std::uint64_t nextId = 1;
    for (std::size_t l = 0; l < kLines; ++l) {
        LightGraph line;
        line.id = static_cast<std::int32_t>(l + 1);
        // The stored indices are one-based while the vectors are zero-based: l = 499 gives
        // controller 63, port 4, and its lamps go to controllers[62].portRoutes[3].
        line.controllerIndex = static_cast<std::int32_t>(l / 8 + 1);
        line.portIndex = static_cast<std::int32_t>(l % 8 + 1);
        line.name = "灯带 " + std::to_string(l + 1);
        line.layerId = kDefaultLampLayerId;
        std::vector<LightPoint> points(kLampsPerLine);
        std::vector<std::uint64_t>& route = controllers[l / 8].portRoutes[l % 8];
        for (std::size_t i = 0; i < kLampsPerLine; ++i) {
            LightPoint& p = points[i];
            p.id = p.lampId = nextId++;
            p.x = 12.5 + static_cast<double>(i) * 7.3;
            p.y = 40.25 + static_cast<double>(l) * 18.6 + static_cast<double>(i % 7) * 0.1;
            p.radius = 2.5;
            p.row = static_cast<std::int32_t>(l);
            p.column = static_cast<std::int32_t>(i);
            p.color = Color{255, 200, 40, 255, 0};
            // For l = 9 and i = 0 this gives "C2-P2 #1".
            p.label = std::string("C").append(std::to_string(l / 8 + 1)).append("-P").append(std::to_string(l % 8 + 1))
                          .append(" #").append(std::to_string(i + 1));
            route.push_back(p.lampId);
        }
        // The points go in first, because the edges are rebuilt on the line itself.
        line.points = std::move(points);
        line.rebuildChainEdges();
        lines.push_back(std::move(line));
    }
    document.editableGraphs() = std::move(lines);
    document.editableControllers() = std::move(controllers);
    return document;
}

const ProjectDocument& design()
{
    // Built once, on the first call; the benchmarks call this before their timed loop, so
    // construction stays out of the figures.
    static const ProjectDocument document = wiredDesign();
    return document;
}

void report(benchmark::State& state, qsizetype bytes)
{
    // `bytes` is the size of one iteration's text; the flag multiplies it by the iteration count
    // and divides by the time. A 100 MB text written 10 times in 2 s reports 500 MB/s, with MB
    // meaning 10^6 bytes.
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// Figure: MB/s of the container's design text written straight from the model (what a save of a
// 500,000-lamp design spends on its design); anchor: BM_ContainerDesignText_QtObject.
void BM_ContainerDesignText_Direct(benchmark::State& state)
{
    const ProjectDocument& document = design();
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray text = writeContainerDesignText(document, kContainerPath);
        bytes = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    report(state, bytes);
}
BENCHMARK(BM_ContainerDesignText_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: the same text through the QJsonObject writers and QJsonDocument::toJson.
void BM_ContainerDesignText_QtObject(benchmark::State& state)
{
    const ProjectDocument& document = design();
    qsizetype bytes = 0;
    for (auto _ : state) {
        // Building the tree is timed too, since the direct writer does without that step.
        QJsonObject object = writeProjectJson(document, false);
        object.insert(QStringLiteral("animationAuthoring"),
                      makeAuthoringPathsRelative(*document.animationAuthoring, kContainerPath));
        const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
        bytes = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    report(state, bytes);
}
BENCHMARK(BM_ContainerDesignText_QtObject)->Unit(benchmark::kMillisecond)->UseRealTime();

// Figure: MB/s of the indented native JSON file text (the JSON file save); anchor:
// BM_NativeIndentedText_QtObject.
void BM_NativeIndentedText_Direct(benchmark::State& state)
{
    const ProjectDocument& document = design();
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray text = writeProjectJsonText(document, true, JsonFormat::Indented);
        bytes = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    report(state, bytes);
}
BENCHMARK(BM_NativeIndentedText_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor passes the same `true` as the direct benchmark, and times both the tree and its
// indented output.
void BM_NativeIndentedText_QtObject(benchmark::State& state)
{
    const ProjectDocument& document = design();
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray text = QJsonDocument(writeProjectJson(document, true)).toJson(QJsonDocument::Indented);
        bytes = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    report(state, bytes);
}
BENCHMARK(BM_NativeIndentedText_QtObject)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvane
