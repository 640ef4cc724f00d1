#pragma once

#include "model/CopiedWiring.h"
#include "model/FramePayload.h"
#include "model/ProjectDocument.h"

#include <QImage>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

LightPoint lamp(std::uint64_t lampId, double x, double y, double radius = 0.5);

// A line of `count` lamps along x from (x0, y) at pitch 1, with ids firstLampId, +1, ...
LightGraph line(std::int32_t lineId, std::uint64_t firstLampId, int count, double x0 = 0.0, double y = 0.0);

// Colours whose red channel counts 0, 1, 2, ... (mod 256) from `first`.
ColorList rampColors(std::size_t count, std::uint8_t first = 0);

// An effect whose frames hold `frameCount` colour lists of `lampCount` colours each.
TimelineEffect heldEffect(std::uint64_t effectId, std::uint64_t firstFrameId, int frameCount,
                          std::size_t lampCount);

// A project that exercises every part of the model: background lamps, lines with a curve and
// edges, a wired controller, a reference layer with a real embedded PNG, animation material, and
// two effects (one captured) whose frame colours differ. `largeIds` puts lamp, frame and effect
// identities above 2^53, where JSON numbers stop being exact.
ProjectDocument richProject(bool largeIds = false);

// A visible reference-image layer holding `image` as PNG bytes, at (x, y) with the given scale.
DesignLayer pictureLayer(const QImage& image, double x = 0.0, double y = 0.0, double scale = 1.0);

// A controller of model "model-a" with one empty route per port.
ControllerRecord controller(std::string key, std::int32_t ports, std::int32_t perPort, std::int32_t total = 0);

// Copied-wiring options with every field given.
CopiedWiringOptions wiringOptions(std::int32_t mode, std::int32_t controllerIndex = -1, std::int32_t port = 0,
                                  bool expand = false);

// A document holding the given lines on the default lamp layer and the given controllers.
ProjectDocument documentWith(std::vector<LightGraph> lines, std::vector<ControllerRecord> controllers = {});

// A copy that shares no part with `document` (frame payloads, which are immutable, excepted).
ProjectDocument deepCopy(const ProjectDocument& document);

// SHA-256 of everything the document holds: the design, every lamp, edge and route, and the
// colours of every frame. Streams, so it serves projects of millions of lamps.
QByteArray documentDigest(const ProjectDocument& document);

// `lamps` lamps in lines of `perLine` with chained edges and LampIds that skip now and then, every
// line on a port of a controller of 16 ports of `perLine` lamps.
ProjectDocument wiredLines(std::size_t lamps, std::size_t perLine);

// LampIds first, first + 1, ... (`count` of them).
std::vector<std::uint64_t> lampIds(std::uint64_t first, std::size_t count);

// A source that serves fixed colours for every index and counts its reads.
class FixedSource final : public FrameSource {
public:
    explicit FixedSource(ColorList colors) : colors_(std::make_shared<const ColorList>(std::move(colors))) {}
    SharedColors read(std::uint64_t) const override
    {
        ++reads;
        return colors_;
    }
    void visitStorage(const StorageVisitor& visitor) const override { visitor(this, colors_->size() * 5); }
    void visitResident(const StorageVisitor&) const override {}

    mutable std::atomic<int> reads{0};

private:
    SharedColors colors_;
};

} // namespace orvane::test
