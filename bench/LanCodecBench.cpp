// The LAN channel's patch path at the live-sync bound (13,000 lamps, about 2 MB of project text)
// and far beyond it. Publishing: from the acknowledged document and a project with one lamp moved
// to the patch frame's text, in ms, against writing the project's text alone. Receiving: from the
// frame's text and the held document through parse, envelope, digest, patch and full validation
// with the native read, in ms, against Qt's parse of the resulting document.
//
// ORVANE_BENCH_LAMPS=<n> replaces the large size; the parse takes texts below 256 MiB, about
// 1,700,000 lamps of this design.

#include "interconnect/CompactJson.h"
#include "interconnect/LanProjectCodec.h"
#include "interconnect/Sha256.h"
#include "storage/JsonWriter.h"
#include "storage/ProjectJsonText.h"
#include "support/interconnect/LanTestSupport.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

namespace orvane {
namespace {

const QByteArray kConnection = "0f8fad5b-d9cb-469f-a165-70867728950e";
const QByteArray kTransport = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const QByteArray kWorkspace = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const QByteArray kCommand = "9b2e4cfa-0b1c-4a53-8f8e-1d0f1b7a6c11";

// {"project": the native form}, as the live-sync document is sent.
QByteArray snapshotText(const ProjectDocument& document)
{
    JsonWriter writer(JsonFormat::Compact, 160 * document.graphPointCount() + 4096);
    writer.beginObject();
    writer.key("project");
    writeProjectJson(writer, document, true);
    writer.endObject();
    return writer.take();
}

QByteArray patchFrame(const QByteArray& operations, std::int64_t streamSeq)
{
    JsonWriter writer(JsonFormat::Compact, static_cast<std::size_t>(operations.size()) + 512);
    writer.beginObject();
    writer.key("base_stream_seq");
    writer.integer(streamSeq - 1);
    writer.key("command_id");
    writer.string(std::string_view(kCommand.constData(), static_cast<std::size_t>(kCommand.size())));
    writer.key("connection_id");
    writer.string(std::string_view(kConnection.constData(), static_cast<std::size_t>(kConnection.size())));
    writer.key("epoch");
    writer.integer(3);
    writer.key("ops");
    writer.rawValue(operations);
    writer.key("stream_seq");
    writer.integer(streamSeq);
    writer.key("transport_id");
    writer.string(std::string_view(kTransport.constData(), static_cast<std::size_t>(kTransport.size())));
    writer.key("type");
    writer.string(std::string_view("patch"));
    writer.key("workspace_id");
    writer.string(std::string_view(kWorkspace.constData(), static_cast<std::size_t>(kWorkspace.size())));
    writer.endObject();
    return writer.take();
}

bool envelopeMatches(const JsonView& frame)
{
    const auto is = [&](const char* name, const QByteArray& expected) {
        return frame.value(name).utf8() == std::string_view(expected.constData(), static_cast<std::size_t>(expected.size()));
    };
    return is("connection_id", kConnection) && is("transport_id", kTransport) && is("workspace_id", kWorkspace)
           && frame.value("epoch").toDouble() == 3 && frame.value("type").utf8() == "patch"
           && frame.value("stream_seq").toDouble() == 5 && frame.value("base_stream_seq").toDouble() == 4;
}

// The acknowledged document and the project with its middle lamp moved, made once per size.
struct Pair {
    LanProjectDocument previous;
    ProjectDocument moved;
    QByteArray frame;            // the patch frame between them
    QByteArray resultText;       // the document after the patch
};

const Pair& pair(std::size_t lamps)
{
    static std::map<std::size_t, Pair> pairs;
    auto found = pairs.find(lamps);
    if (found != pairs.end())
        return found->second;
    Pair& made = pairs[lamps];
    const ProjectDocument original = test::lanDesign(lamps);
    made.previous = LanProjectDocument::fromCompactJson(snapshotText(original));
    made.moved = original;
    LightGraph& line = made.moved.editableGraphs().editable(made.moved.graphs->size() / 2);
    line.points.editable(line.points.size() / 2).x += 3.5;
    const QByteArray operations =
        diffProjectDocuments(made.previous, LanProjectDocument::fromCompactJson(snapshotText(made.moved)));
    made.frame = patchFrame(operations, 5);
    made.resultText = snapshotText(made.moved);
    return made;
}

void lampSizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("lamps")->Arg(13'000);
    const char* large = std::getenv("ORVANE_BENCH_LAMPS");
    benchmark->Arg(large ? std::atoll(large) : 200'000);
}

void reportDocument(benchmark::State& state, const Pair& made)
{
    state.counters["MB"] = static_cast<double>(made.resultText.size()) / 1e6;
}

void BM_LanPublishPatch(benchmark::State& state)
{
    const Pair& made = pair(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const LanProjectDocument next = LanProjectDocument::fromCompactJson(snapshotText(made.moved));
        const QByteArray operations = diffProjectDocuments(made.previous, next);
        if (operations.isEmpty())
            state.SkipWithError(next.isNull() ? "past the parser's 256 MiB" : "no patch");
        benchmark::DoNotOptimize(patchFrame(operations, 5));
    }
    reportDocument(state, made);
}
BENCHMARK(BM_LanPublishPatch)->Apply(lampSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LanAnchorWriteText(benchmark::State& state)
{
    const Pair& made = pair(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(writeProjectJsonText(made.moved, true, JsonFormat::Compact));
    reportDocument(state, made);
}
BENCHMARK(BM_LanAnchorWriteText)->Apply(lampSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The editor validates every snapshot it sends; measured apart, since a document past 2 MiB is
// refused at once.
void BM_LanValidateSnapshot(benchmark::State& state)
{
    const Pair& made = pair(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        QString error;
        if (!validateLanProjectSnapshot(made.previous, {}, &error))
            state.SkipWithError(error.toStdString().c_str());
    }
    reportDocument(state, made);
}
BENCHMARK(BM_LanValidateSnapshot)->ArgName("lamps")->Arg(13'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LanReceivePatch(benchmark::State& state)
{
    const Pair& made = pair(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const JsonDocument frame(made.frame);
        if (!frame.root().isObject() || !envelopeMatches(frame.root()))
            state.SkipWithError("envelope");
        benchmark::DoNotOptimize(sha256(compactJson(frame.root())));
        LanProjectDocument result;
        QString error;
        if (!applyProjectPatch(made.previous, frame.root().value("ops"), {}, result, &error))
            state.SkipWithError(error.toStdString().c_str());
    }
    reportDocument(state, made);
}
BENCHMARK(BM_LanReceivePatch)->ArgName("lamps")->Arg(13'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LanAnchorQtParse(benchmark::State& state)
{
    const Pair& made = pair(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(made.resultText));
    reportDocument(state, made);
}
BENCHMARK(BM_LanAnchorQtParse)->ArgName("lamps")->Arg(13'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LanJsonDocumentParse(benchmark::State& state)
{
    const Pair& made = pair(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(JsonDocument(made.resultText).isValid());
    reportDocument(state, made);
}
BENCHMARK(BM_LanJsonDocumentParse)->ArgName("lamps")->Arg(13'000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace orvane
