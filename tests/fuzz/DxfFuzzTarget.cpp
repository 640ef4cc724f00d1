// One libFuzzer entry per import mode (ORVANE_FUZZ_MODE_geometry or ORVANE_FUZZ_MODE_lamps).
// Besides the sanitizers, it checks the result's own promises and traps when one is broken.

#include "tools/DxfImport.h"
#include "tools/DxfTokenizer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkResult(const orvane::DxfImportResult& result, const orvane::DxfImportOptions& options)
{
    if (!result.error.empty()) {
        require(result.lines.empty());
        return;
    }
    require(!result.lines.empty());
    std::uint64_t lamps = 0;
    for (std::size_t i = 0; i < result.lines.size(); ++i) {
        const orvane::LightGraph& line = result.lines[i];
        require(line.id == static_cast<std::int32_t>(i));
        for (std::size_t p = 0; p < line.points.size(); ++p)
            require(line.points[p].id == p + 1);
        for (const orvane::GraphEdge& edge : line.edges)
            require(edge.from >= 1 && edge.from <= line.points.size() && edge.to >= 1 && edge.to <= line.points.size());
        lamps += line.points.size();
    }
    require(lamps == result.pointCount);
    require(lamps <= options.maxPoints);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    orvane::DxfImportOptions options;
#if defined(ORVANE_FUZZ_MODE_geometry)
    options.mode = orvane::DxfImportMode::GeometrySampling;
    options.spacing = 0.5;
    options.pointRadius = 0.25;
    options.maxPoints = 50'000; // keeps single runs short; the budget logic is the same
#else
    options.mode = orvane::DxfImportMode::Lamps;
#endif
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orvane::DxfImportResult result = orvane::importDxfEntities(text, options);
    checkResult(result, options);
#if defined(ORVANE_FUZZ_MODE_geometry)
    // Sampling walks the pairs as it reads them, yet a malformed pair anywhere must still be the
    // error, as if the whole text had been split into pairs first. Only a binary file is refused
    // as such before its pairs are read.
    std::string pairError;
    orvane::tokenizeDxf(text, &pairError);
    require(pairError.empty() || result.error == pairError || orvane::isBinaryDxf(text));
#endif
    return 0;
}
