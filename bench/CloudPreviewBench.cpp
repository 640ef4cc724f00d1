// The cloud preview player on the largest document it accepts, offscreen:
// - BM_LoadAndPaintPreview: loadProjectPreview of a generated schema-1 document of 2,000,000 lamps
//   (under 128 MiB; one pattern of two frames over 1,000 slots) plus one paintCanvas at
//   1920 × 1080. Anchor: QJsonDocument::fromJson of the same bytes, already in memory. The runs
//   alternate which side goes first; figures: ms of both, "vs_anchor" (median ratio of the pairs)
//   and the peak resident memory of each side in MiB (the kernel's peak counter is reset before
//   each side, after freed heap went back to the system, where the kernel allows that).

#include "cloud/workspace/CloudPreviewDialog.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <vector>

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLamps = 2'000'000;
constexpr int kSlots = 1'000;

// The document as compact JSON bytes: lamps on a 2000-wide grid, colours varying.
QByteArray previewDocument()
{
    QByteArray out;
    out.reserve(130'000'000);
    out += R"({"preview_schema":1,"lamps":[)";
    char buffer[160];
    for (int i = 0; i < kLamps; ++i) {
        const int length = std::snprintf(buffer, sizeof buffer, R"(%s{"id":"%d","x":%d,"y":%d,"radius":0.4,"rgb":[%d,%d,%d]})",
                                          i == 0 ? "" : ",", i, i % 2000, i / 2000, i % 256, (i / 7) % 256, (i / 13) % 256);
        out.append(buffer, length);
    }
    out += R"(],"patterns":[{"name":"p","fps":30,"lamp_ids_by_slot":[)";
    for (int i = 0; i < kSlots; ++i)
        out += (i == 0 ? "\"" : ",\"") + QByteArray::number(i * 7) + '"';
    const QByteArray frame = QByteArray(3 * kSlots, '\x40').toBase64();
    out += R"(],"frames_rgb_base64":[")" + frame + R"(",")" + frame + R"("]}]})";
    return out;
}

// Returns freed heap to the system, then resets the peak resident size to the current one; false
// where the kernel does not allow that.
bool resetPeakMemory()
{
    malloc_trim(0);
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

double peakMemoryMiB()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

void BM_LoadAndPaintPreview(benchmark::State& state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("preview.json"));
    {
        const QByteArray bytes = previewDocument();
        if (bytes.size() >= 134'217'728) {
            state.SkipWithError("document too large");
            return;
        }
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        state.counters["MiB"] = static_cast<double>(bytes.size()) / 1048576.0;
    }

    const auto ours = [&]() -> bool {
        CloudPreviewDialog dialog;
        QString error;
        if (!dialog.loadProjectPreview(path, &error))
            return false;
        QImage canvas(1920, 1080, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&canvas);
        dialog.paintCanvas(painter, canvas.rect());
        return true;
    };
    QByteArray bytes;
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        bytes = file.readAll();
    }
    const auto anchor = [&]() -> bool {
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        return document.isObject();
    };

    bool resettable = true;
    std::vector<double> ratios;
    double oursTotal = 0;
    double anchorTotal = 0;
    double oursPeak = 0;
    double anchorPeak = 0;
    int runs = 0;
    for (auto _ : state) {
        double seconds[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (turn == 0) == (runs % 2 == 0);
            resettable = resetPeakMemory() && resettable;
            const auto start = Clock::now();
            const bool ok = oursNow ? ours() : anchor();
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (!ok) {
                state.SkipWithError("the document was refused");
                return;
            }
            seconds[oursNow ? 0 : 1] = elapsed;
            (oursNow ? oursPeak : anchorPeak) = std::max(oursNow ? oursPeak : anchorPeak, peakMemoryMiB());
        }
        state.SetIterationTime(seconds[0]);
        oursTotal += seconds[0];
        anchorTotal += seconds[1];
        ratios.push_back(seconds[0] / seconds[1]);
        ++runs;
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ms"] = oursTotal * 1000.0 / runs;
    state.counters["anchor_ms"] = anchorTotal * 1000.0 / runs;
    state.counters["vs_anchor"] = ratios[ratios.size() / 2];
    state.counters["peak_MiB"] = oursPeak;
    state.counters["anchor_peak_MiB"] = anchorPeak;
    state.counters["peak_reset"] = resettable ? 1 : 0;
}
BENCHMARK(BM_LoadAndPaintPreview)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
} // namespace orvane
