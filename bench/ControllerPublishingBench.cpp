#include "BenchProjects.h"
#include "BenchRates.h"

#include "model/ControllerCatalog.h"
#include "model/ProjectLimits.h"
#include "output/ControllerPublishing.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orvane {
namespace {

constexpr int kControllers = 4;
constexpr int kPorts = 8;
constexpr int kLampsPerPort = 512;
constexpr int kFrames = 3000;
constexpr int kDistinctFrames = 16; // frames share colour lists, so 3,000 frames need not all be resident
constexpr std::uint64_t kBlockBytes = 3 * kPorts * kLampsPerPort; // 12 KiB
constexpr std::uint64_t kFileBytes = kProtocolHeaderBytes + kBlockBytes * kFrames;
constexpr std::uint64_t kRunBytes = kFileBytes * kControllers;

// Four NX-C8 controllers with every port full, and one effect of 3,000 frames.
const ProjectDocument& project()
{
    static const ProjectDocument made = [] {
        constexpr std::size_t lamps = std::size_t{kControllers} * kPorts * kLampsPerPort;
        ProjectDocument document;
        document.editableGraphs() = {bench::gridLine(lamps)};
        const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
        std::uint64_t next = 1;
        for (int c = 0; c < kControllers; ++c) {
            ControllerRecord controller = catalog.createController("nx-c8", "nx-c8/ws2811/legacy");
            for (auto& route : controller.portRoutes)
                for (int s = 0; s < kLampsPerPort; ++s)
                    route.push_back(next++);
            document.editableControllers().push_back(std::move(controller));
        }
        std::vector<SharedColors> distinct;
        for (int f = 0; f < kDistinctFrames; ++f) {
            auto colors = std::make_shared<ColorList>(lamps);
            for (std::size_t i = 0; i < lamps; ++i)
                (*colors)[i] = Color{static_cast<std::uint8_t>(i + static_cast<std::size_t>(f)),
                                     static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i >> 8), 255, 0};
            distinct.push_back(std::move(colors));
        }
        TimelineEffect effect;
        effect.id = 1;
        effect.name = "bench";
        for (int f = 0; f < kFrames; ++f)
            effect.frames.push_back(AnimationFrame{static_cast<std::uint64_t>(f + 1), 40,
                                                   FramePayload::fromColors(distinct[static_cast<std::size_t>(f % kDistinctFrames)])});
        document.effects.push_back(std::move(effect));
        return document;
    }();
    return made;
}

// The whole export: payload checks, encoding, durable files in the building folder and the
// publishing rename. Figure: MB/s of protocol files.
void BM_PublishProtocolFiles(benchmark::State& state)
{
    const ProjectDocument& document = project();
    QTemporaryDir dir;
    const ControllerOutputOptions options;
    for (auto _ : state) {
        GenerationControl control;
        const ControllerOutputResult result = publishProtocolFiles(dir.path(), document, options, control);
        if (!result.error.isEmpty() || static_cast<std::uint64_t>(result.byteCount) != kRunBytes)
            state.SkipWithError("export failed");
        state.PauseTiming();
        QDir(result.outputPath).removeRecursively();
        state.ResumeTiming();
    }
    bench::reportRate(state, kRunBytes);
}
BENCHMARK(BM_PublishProtocolFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Anchor: the same bytes written to new files in the same folder, one 12 KiB write() a frame,
// with (argument 1) or without an fsync of each file. Figure: MB/s.
void BM_PublishProtocolFilesWriteAnchor(benchmark::State& state)
{
    const bool sync = state.range(0) != 0;
    QTemporaryDir dir;
    const std::vector<char> header(kProtocolHeaderBytes, '\x11');
    const std::vector<char> block(kBlockBytes, '\x5a');
    const auto writeAll = [](int fd, const std::vector<char>& bytes) {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short write");
    };
    for (auto _ : state) {
        for (int c = 0; c < kControllers; ++c) {
            const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("%1.bin").arg(c)));
            const int fd = ::open(path.constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
            writeAll(fd, header);
            for (int f = 0; f < kFrames; ++f)
                writeAll(fd, block);
            if (sync)
                ::fsync(fd);
            ::close(fd);
        }
        state.PauseTiming();
        for (int c = 0; c < kControllers; ++c)
            QFile::remove(dir.filePath(QStringLiteral("%1.bin").arg(c)));
        state.ResumeTiming();
    }
    bench::reportRate(state, kRunBytes);
}
BENCHMARK(BM_PublishProtocolFilesWriteAnchor)->ArgName("fsync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
} // namespace orvane
