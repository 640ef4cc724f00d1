#include "support/TestDocuments.h"

namespace orvane::test {

LightPoint lamp(std::uint64_t lampId, double x, double y, double radius)
{
    LightPoint point;
    point.id = lampId;
    point.lampId = lampId;
    point.x = x;
    point.y = y;
    point.radius = radius;
    return point;
}

LightGraph line(std::int32_t lineId, std::uint64_t firstLampId, int count, double x0, double y)
{
    LightGraph graph;
    graph.id = lineId;
    graph.layerId = kDefaultLampLayerId;
    for (int i = 0; i < count; ++i)
        graph.points.push_back(lamp(firstLampId + static_cast<std::uint64_t>(i), x0 + i, y));
    graph.rebuildChainEdges();
    return graph;
}

ColorList rampColors(std::size_t count, std::uint8_t first)
{
    ColorList colors(count);
    for (std::size_t i = 0; i < count; ++i)
        colors[i] = Color{static_cast<std::uint8_t>(first + i), 0, 0, 255, 0};
    return colors;
}

TimelineEffect heldEffect(std::uint64_t effectId, std::uint64_t firstFrameId, int frameCount,
                          std::size_t lampCount)
{
    TimelineEffect effect;
    effect.id = effectId;
    effect.name = "effect";
    for (int i = 0; i < frameCount; ++i) {
        AnimationFrame frame;
        frame.id = firstFrameId + static_cast<std::uint64_t>(i);
        frame.durationMs = 40;
        frame.payload = FramePayload::fromColors(rampColors(lampCount, static_cast<std::uint8_t>(i)));
        effect.frames.push_back(std::move(frame));
    }
    return effect;
}

ControllerRecord controller(std::string key, std::int32_t ports, std::int32_t perPort, std::int32_t total)
{
    ControllerRecord record;
    record.key = std::move(key);
    record.modelId = "model-a";
    record.modelName = "Model A";
    record.profileId = "model-a/chip/legacy";
    record.chipName = "chip";
    record.portCount = ports;
    record.maxPixelsPerPort = perPort;
    record.maxPixelsTotal = total;
    record.portRoutes.assign(static_cast<std::size_t>(ports), {});
    return record;
}

ProjectDocument documentWith(std::vector<LightGraph> lines, std::vector<ControllerRecord> controllers)
{
    ProjectDocument document;
    document.editableGraphs() = std::move(lines);
    document.editableControllers() = std::move(controllers);
    return document;
}

std::vector<std::uint64_t> lampIds(std::uint64_t first, std::size_t count)
{
    std::vector<std::uint64_t> ids(count);
    for (std::size_t i = 0; i < count; ++i)
        ids[i] = first + i;
    return ids;
}

} // namespace orvane::test
