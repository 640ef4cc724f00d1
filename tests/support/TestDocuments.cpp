/*
 * Builds project documents, lines, effects and controllers with known contents, and reduces a
 * document to one hash so that two can be compared without walking them. The small builders feed
 * the large ones: lamp() goes into line(), and rampColors() into heldEffect(). richProject() then
 * covers the model in breadth, while wiredLines() covers it in size. Ids, positions and colours
 * all follow from the arguments, so the same call gives the same content again. documentDigest()
 * hashes fields in a fixed order, and an added or moved step there changes each digest.
 */
#include "support/TestDocuments.h"

#include "model/AnimationModel.h"
#include "storage/ContainerDesignTables.h"
#include "storage/FrameFileStore.h"
#include "storage/ProjectJsonText.h"

#include <QCryptographicHash>

#include <QBuffer>
#include <QImage>

namespace orvane::test {

// Both ids get the same number, so a test may look a lamp up by either.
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

// The edges are rebuilt from the points, so the points have to be complete first. line(7, 10, 3,
// 0.0, 5.0) gives lamps 10, 11 and 12 at x 0, 1 and 2, with y 5 for all three.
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

namespace {

// Hashes the bytes of the value as they lie in memory. T must therefore hold its whole value in
// itself, with no pointers or padding, and the digest depends on the machine's byte order and type
// sizes.
template <typename T>
void addValue(QCryptographicHash& hash, const T& value)
{
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(&value), sizeof value));
}

// Goes field by field because the label keeps its text through a pointer, whose value would differ
// from run to run. The label's length comes before its text, which keeps the text apart from the
// bytes of the next lamp.
void addLamp(QCryptographicHash& hash, const LightPoint& p)
{
    addValue(hash, p.id);
    addValue(hash, p.lampId);
    addValue(hash, p.x);
    addValue(hash, p.y);
    addValue(hash, p.radius);
    addValue(hash, p.row);
    addValue(hash, p.column);
    addValue(hash, p.color);
    addValue(hash, p.label.size());
    hash.addData(QByteArrayView(p.label.data(), static_cast<qsizetype>(p.label.size())));
}

} // namespace

// Hashes the design as JSON first, then lamps and edges, background lamps, routes and effects as
// raw bytes. Comparing two digests shows that documents differ, but not where.
QByteArray documentDigest(const ProjectDocument& document)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Everything but the lists that grow with the lamps, as the project's JSON.
    hash.addData(writeProjectJsonText(withoutDesignTables(document), false, JsonFormat::Compact));
    for (const LightGraph& line : *document.graphs) {
        // Counts go in ahead of their elements. Without them, a lamp moved from the end of one
        // line to the start of the next would leave the sequence of lamp bytes as it was.
        addValue(hash, line.points.size());
        for (const LightPoint& point : line.points)
            addLamp(hash, point);
        addValue(hash, line.edges.size());
        for (const GraphEdge& edge : line.edges) {
            addValue(hash, edge.from);
            addValue(hash, edge.to);
            addValue(hash, edge.color);
        }
    }
    addValue(hash, document.backgroundPoints->size());
    for (const LightPoint& point : *document.backgroundPoints)
        addLamp(hash, point);
    for (const ControllerRecord& record : *document.controllers)
        for (const std::vector<std::uint64_t>& route : record.portRoutes) {
            addValue(hash, route.size());
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(route.data()),
                                        static_cast<qsizetype>(route.size() * sizeof(std::uint64_t))));
        }
    for (const TimelineEffect& effect : document.effects) {
        addValue(hash, effect.id);
        hash.addData(QByteArrayView(effect.name.data(), static_cast<qsizetype>(effect.name.size())));
        addValue(hash, effect.frames.size());
        for (std::size_t f = 0; f < effect.frames.size(); ++f) {
            const AnimationFrame& frame = effect.frames[f];
            addValue(hash, frame.id);
            addValue(hash, frame.durationMs);
            addValue(hash, frame.payload.count());
            // Every frame counts by its packed colours' CRC, which a stored frame has without being
            // read; the first and last frames of an effect and every tenth count by their colours too.
            const auto* store = dynamic_cast<const FrameFileStore*>(frame.payload.source.get());
            SharedColors colors;
            // Frames held by a file store take their channels and CRC from the block's table, with
            // no colours read. For other sources both are worked out from the colours and added in
            // the same order.
            if (store) {
                const StoredFrameRef ref = store->frames().at(frame.payload.index);
                const StoredFrameBlock& block = store->blocks().at(ref.block);
                addValue(hash, block.channels);
                addValue(hash, block.frameCrcs.at(ref.slot));
            } else {
                colors = frame.payload.colors();
                const std::uint32_t channels = frameChannelsFor(*colors);
                addValue(hash, channels);
                addValue(hash, crc32(packFrameColors(*colors, channels)));
            }
            // An effect of 25 frames has frames 0, 10, 20 and 24 hashed in full. For a stored
            // frame colors is still null here, so this is the one place where its colours are
            // read.
            if (f % 10 == 0 || f + 1 == effect.frames.size()) {
                if (!colors)
                    colors = frame.payload.colors();
                hash.addData(QByteArrayView(reinterpret_cast<const char*>(colors->data()),
                                            static_cast<qsizetype>(colors->size() * sizeof(Color))));
            }
        }
    }
    return hash.result().toHex();
}

// Cuts the lamps into lines and gives each line the next port. The last line takes what is left:
// 10 lamps at 4 per line make lines of 4, 4 and 2. perLine must be above zero, as it is the step
// of the loop.
ProjectDocument wiredLines(std::size_t lamps, std::size_t perLine)
{
    std::vector<LightGraph> lines;
    std::vector<ControllerRecord> controllers;
    // Starts above 2^32, so an id squeezed into 32 bits anywhere would come out changed.
    std::uint64_t lampId = 5'000'000'001;
    for (std::size_t first = 0; first < lamps; first += perLine) {
        LightGraph graph;
        graph.id = static_cast<std::int32_t>(lines.size() + 1);
        graph.layerId = kDefaultLampLayerId;
        std::vector<LightPoint> points(std::min(perLine, lamps - first));
        std::vector<std::uint64_t> route;
        route.reserve(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const std::size_t at = first + i;
            // Lamps fill rows of 1000 across line boundaries: lamp 2345 stands at (345, 2).
            points[i] = lamp(lampId, static_cast<double>(at % 1000), static_cast<double>(at / 1000));
            route.push_back(lampId);
            // Lamp 0 gets 5000000001 and is followed by a gap, so lamps 1 to 7 get 5000000005 to
            // 5000000011 and lamp 8 gets 5000000015. Ids thus come in runs of seven after the
            // first.
            lampId += at % 7 == 0 ? 4 : 1;
        }
        graph.points = std::move(points);
        graph.rebuildChainEdges();
        const std::size_t port = lines.size() % 16;
        if (port == 0)
            controllers.push_back(controller("wired-" + std::to_string(controllers.size() + 1), 16,
                                             static_cast<std::int32_t>(perLine)));
        controllers.back().portRoutes[port] = std::move(route);
        lines.push_back(std::move(graph));
    }
    ProjectDocument document = documentWith(std::move(lines), std::move(controllers));
    document.width = 2000.0;
    // One unit per started row, plus one when the last row is full: 2500 lamps give 3, and 2000
    // give 3 as well.
    document.height = static_cast<double>(lamps / 1000 + 1);
    return document;
}

// The cast wraps instead of clamping: starting from 250, the seventh colour has 0 in its first
// channel.
ColorList rampColors(std::size_t count, std::uint8_t first)
{
    ColorList colors(count);
    for (std::size_t i = 0; i < count; ++i)
        colors[i] = Color{static_cast<std::uint8_t>(first + i), 0, 0, 255, 0};
    return colors;
}

// Frame i starts its ramp at i, so neighbouring frames differ: with three lamps, frame 2 counts 2,
// 3, 4. The ramp start wraps too, which makes frame 256 equal to frame 0 in colour.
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

ProjectDocument richProject(bool largeIds)
{
    // Near 2^60 a double moves in steps of 256, so ids such as idBase + 1 and idBase + 2 would
    // fall together if they passed through one.
    const std::uint64_t idBase = largeIds ? (std::uint64_t{1} << 60) : 0;
    ProjectDocument doc;
    doc.width = 320.5;
    doc.gridSpacing = 12.0;
    doc.snapToGrid = true;
    doc.samplingProfile.enabled = true;
    doc.samplingProfile.width = 100.0;

    doc.editableBackgroundPoints() = {lamp(idBase + 900, -3, 4), lamp(idBase + 901, -2, 4, 0.75)};
    (*doc.backgroundPoints)[1].label = "背景";

    LightGraph curve = line(3, idBase + 1, 4, 0.0, 0.0);
    curve.name = "曲线";
    BezierPath path;
    path.nodes = {BezierNode{0, 0, -1, 0, 1, 0, 1}, BezierNode{3, 0, 2, 0, 4, 0, 1}};
    path.lampRadius = 0.5;
    curve.bezier = path;
    curve.controllerIndex = 1;
    curve.portIndex = 2;
    curve.points.editable(2).color = Color{1, 2, 3, 4, 5};
    LightGraph straight = line(7, idBase + 10, 3, 0.0, 5.0);
    // Joins the first lamp to the last beside the chain's own edges, so this line is no longer a
    // plain chain and its edges can't be had back by rebuilding them.
    straight.edges.push_back(GraphEdge{idBase + 10, idBase + 12, Color{9, 8, 7, 6, 5}});
    doc.editableGraphs() = {curve, straight};

    ControllerRecord controller;
    controller.key = "0b0f6a1e-4a5c-4bde-9d7e-1f2a3b4c5d6e";
    controller.modelId = "nx-b2";
    controller.modelName = "NX-B2";
    controller.profileId = "nx-b2/ws2811";
    controller.chipName = "WS2811";
    controller.catalogRevision = std::string(64, 'a');
    controller.controllerCode = 2;
    controller.chipCode = 7;
    controller.portCount = 2;
    controller.maxPixelsPerPort = 512;
    controller.sourceControllerNumber = 1;
    controller.portRoutes = {{idBase + 1, idBase + 2}, {idBase + 10}};
    controller.portLampLimits = {0, 100};
    doc.editableControllers().push_back(controller);

    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    DesignLayer reference = pictureLayer(image, 1.5, 0.0, 2.0);
    // pictureLayer() sets an id and a name of its own, so these assignments have to come after it.
    reference.id = "image-ref";
    reference.name = "底图";
    reference.rotation = 15.0;
    reference.opacity = 0.25;
    reference.locked = true;
    LayerSettings& layers = doc.editableLayerSettings();
    layers.layers.insert(layers.layers.begin(), reference);
    layers.showImagesInAnimation = true;

    AnimationAuthoring& authoring = doc.editableAnimationAuthoring();
    AnimationComposition composition;
    composition.id = "comp-1";
    composition.name = "主动画";
    composition.revision = largeIds ? idBase + 5 : 5;
    AnimationLayer shape;
    shape.id = "layer-1";
    shape.name = "Box";
    shape.x.keys = {{0, 10.0, 1}, {500'000, 20.0, 2}};
    composition.layers.push_back(shape);
    authoring.compositions.push_back(composition);

    // Counted once both lines are in the document, so that each frame gets one colour per lamp: 4
    // + 3 = 7.
    const std::size_t lamps = doc.graphPointCount();
    TimelineEffect first = heldEffect(idBase + 1, idBase + 100, 3, lamps);
    first.name = "第一";
    first.frames[2].durationMs = 1234;
    TimelineEffect captured = heldEffect(idBase + 2, idBase + 200, 2, lamps);
    AnimationCaptureSource source;
    source.compositionId = "comp-1";
    source.mappingSignature = std::string(64, 'c');
    // Taken from the composition above, so the capture names the very revision the document holds,
    // with large ids or small.
    source.revision = composition.revision;
    source.firstUs = 0;
    // Matches the captured effect: two frames of 40 ms make 80,000 µs, and 40 ms a frame is 25
    // frames per second.
    source.endUs = 80'000;
    source.fps = 25;
    source.manuallyEdited = true;
    captured.animationSource = source;
    ColorList white(lamps, Color{10, 20, 30, 40, 50});
    // Only the payload is replaced; the frame keeps the id and duration heldEffect() gave it.
    captured.frames[1].payload = FramePayload::fromColors(std::move(white));
    doc.effects = {first, captured};
    return doc;
}

// The routes are sized to the port count at once, so a caller can assign portRoutes[port]
// directly, as wiredLines() does. ports must not be negative, since it is converted to an unsigned
// size.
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

CopiedWiringOptions wiringOptions(std::int32_t mode, std::int32_t controllerIndex, std::int32_t port, bool expand)
{
    CopiedWiringOptions options;
    options.mode = mode;
    options.controllerIndex = controllerIndex;
    options.portIndex = port;
    options.expand = expand;
    return options;
}

// Encodes the image in memory and copies the bytes into a vector the layer shares ownership of, so
// the layer outlives both the image and the buffer. The pixel size is that of the image itself,
// before scale is applied.
DesignLayer pictureLayer(const QImage& image, double x, double y, double scale)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    DesignLayer layer;
    layer.id = "picture";
    layer.name = "底图一";
    layer.kind = DesignLayer::ReferenceImage;
    layer.imageFormat = ".png";
    layer.image = std::make_shared<const std::vector<unsigned char>>(png.begin(), png.end());
    layer.pixelWidth = image.width();
    layer.pixelHeight = image.height();
    layer.x = x;
    layer.y = y;
    layer.scale = scale;
    return layer;
}

ProjectDocument documentWith(std::vector<LightGraph> lines, std::vector<ControllerRecord> controllers)
{
    ProjectDocument document;
    document.editableGraphs() = std::move(lines);
    document.editableControllers() = std::move(controllers);
    return document;
}

// Starts from an ordinary copy, which still points at the same lists, and then replaces each
// shared list by a new one. A further shared member in the document would need its own line here.
// All the pointers must be set, as they are followed without a test.
ProjectDocument deepCopy(const ProjectDocument& document)
{
    ProjectDocument copy = document;
    std::vector<LightGraph> lines;
    lines.reserve(document.graphs->size());
    for (const LightGraph& source : *document.graphs) {
        LightGraph line = source;
        // Passing through plain vectors builds the points and edges anew, so that they keep no
        // storage in common with the source line.
        line.points = source.points.toVector();
        line.edges = source.edges.toVector();
        lines.push_back(std::move(line));
    }
    copy.graphs = std::make_shared<GraphList>(std::move(lines));
    copy.backgroundPoints = std::make_shared<std::vector<LightPoint>>(*document.backgroundPoints);
    copy.controllers = std::make_shared<std::vector<ControllerRecord>>(*document.controllers);
    copy.layers = std::make_shared<LayerSettings>(*document.layers);
    copy.animationAuthoring = std::make_shared<AnimationAuthoring>(*document.animationAuthoring);
    return copy;
}

// Gives the same ids as line() does for an equal first id and count, which makes it handy as the
// expected route of such a line.
std::vector<std::uint64_t> lampIds(std::uint64_t first, std::size_t count)
{
    std::vector<std::uint64_t> ids(count);
    for (std::size_t i = 0; i < count; ++i)
        ids[i] = first + i;
    return ids;
}

} // namespace orvane::test
