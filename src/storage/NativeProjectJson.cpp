/*
 * Converts between the project document in memory and its native JSON object. Writing builds Qt
 * JSON values from the document; reading is templated over two JSON views, Qt's own and the
 * container's, so both go through the same steps and defaults. The reader lets the schema version
 * decide which blocks are required, and then fills the document in a fixed order: graphs come
 * before timeline frames, because frames are decoded against the lamp count, and controllers come
 * after missing lamp ids are assigned. The public entry points differ in whether exceptions become
 * failed results and whether the final validation runs.
 */
#include "storage/NativeProjectJson.h"

#include "model/LampIdentity.h"
#include "model/ParallelWork.h"
#include "model/ProjectLimits.h"
#include "storage/AnimationAuthoringJson.h"
#include "storage/ProjectFieldCodecs.h"
#include "storage/TemplateMappingJson.h"

#include <QJsonArray>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>
#include <type_traits>

namespace orvane {

namespace {


QString key(const char* text) { return QString::fromLatin1(text); }

QJsonObject writeCanvas(const ProjectDocument& d)
{
    return QJsonObject{{key("width"), d.width},           {key("height"), d.height},
                       {key("pointDiameter"), d.pointDiameter}, {key("spacing"), d.spacing},
                       {key("gridSpacing"), d.gridSpacing}, {key("showGrid"), d.showGrid},
                       {key("snapToGrid"), d.snapToGrid}, {key("orthogonal"), d.orthogonal}};
}

QJsonObject writeSamplingProfile(const SamplingProfile& p)
{
    QJsonObject object{{key("enabled"), p.enabled},         {key("gridCenter"), p.gridCenter},
                       {key("left"), p.left},               {key("top"), p.top},
                       {key("width"), p.width},             {key("height"), p.height},
                       {key("gridOriginX"), p.gridOriginX}, {key("gridOriginY"), p.gridOriginY},
                       {key("gridStep"), p.gridStep}};
    // The reader takes a missing key as "no mapping" and tries to parse whatever value is there,
    // so the key is left out rather than written as null.
    if (p.templateMapping)
        object.insert(key("templateMapping"), writeTemplateMappingJson(*p.templateMapping));
    return object;
}

QJsonObject writeGraph(const LightGraph& graph)
{
    QJsonArray points;
    for (const LightPoint& point : graph.points)
        points.append(writeLightPointJson(point));
    QJsonArray edges;
    // A double holds whole numbers exactly only up to 2^53, so the 64-bit ends go through the
    // identifier helper instead of in as plain numbers.
    for (const GraphEdge& edge : graph.edges)
        edges.append(QJsonObject{{key("from"), writeJsonUInt64(edge.from)},
                                 {key("to"), writeJsonUInt64(edge.to)},
                                 {key("color"), writeColorJson(edge.color)}});
    return QJsonObject{{key("id"), graph.id},
                       {key("controllerIndex"), graph.controllerIndex},
                       {key("portIndex"), graph.portIndex},
                       {key("name"), QString::fromStdString(graph.name)},
                       {key("layerId"), QString::fromStdString(graph.layerId)},
                       {key("points"), points},
                       {key("bezier"), writeBezierPathJson(graph.bezier)},
                       {key("edges"), edges}};
}

// Needs frames whose payload can give its colors, because the result of colors() is dereferenced
// directly. writeProjectJson calls this only when the timeline is wanted.
QJsonArray writeEffects(const ProjectDocument& document)
{
    QJsonArray effects;
    for (const TimelineEffect& effect : document.effects) {
        QJsonArray frames;
        for (const AnimationFrame& frame : effect.frames) {
            QJsonObject object{{key("id"), writeJsonUInt64(frame.id)}, {key("durationMs"), frame.durationMs}};
            // The colors become keys of the frame object itself, beside id and durationMs;
            // decodeTimelineColors is handed that same object when reading.
            writeTimelineColors(object, *frame.payload.colors());
            frames.append(object);
        }
        effects.append(QJsonObject{{key("id"), writeJsonUInt64(effect.id)},
                                   {key("name"), QString::fromStdString(effect.name)},
                                   {key("animationSource"), writeCaptureSource(effect.animationSource)},
                                   {key("frames"), frames}});
    }
    return effects;
}

// Gives -1 for a version that is missing, not a number, fractional or outside the int range, and
// readProject refuses -1 like other unsupported versions. So 8 and 8.0 read as 8, while 8.5 and
// the string "8" give -1.
template <typename Json>
int readSchemaVersion(const Json& object)
{
    const Json value = object.value("schemaVersion");
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined behavior.
    if (number != std::floor(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(number);
}

// A missing or non-object value reads as an empty object: all defaults.
template <typename Json>
void readCanvas(const Json& canvas, ProjectDocument& d)
{
    // These fallbacks decide how a project with missing canvas fields opens: an empty canvas
    // object gives 600 by 500 with the grid shown and snapping off. Changing one changes how such
    // projects look.
    d.width = jsonNumber(canvas.value("width"), 600.0);
    d.height = jsonNumber(canvas.value("height"), 500.0);
    d.pointDiameter = jsonNumber(canvas.value("pointDiameter"), 1.0);
    d.spacing = jsonNumber(canvas.value("spacing"), 1.0);
    d.gridSpacing = jsonNumber(canvas.value("gridSpacing"), 20.0);
    d.showGrid = jsonFlag(canvas.value("showGrid"), true);
    d.snapToGrid = jsonFlag(canvas.value("snapToGrid"), false);
    d.orthogonal = jsonFlag(canvas.value("orthogonal"), false);
}

// Returns an error text when the profile's mapping cannot be read.
template <typename Json>
QString readSamplingProfile(const Json& object, SamplingProfile& p)
{
    // A missing or empty profile is no error and leaves `p` as it came in. Otherwise `p` is reset
    // first, so nothing of its earlier state mixes with the values read.
    if (!object.isObject() || object.isEmpty())
        return {};
    p = SamplingProfile{};
    p.enabled = jsonFlag(object.value("enabled"), false);
    p.gridCenter = jsonFlag(object.value("gridCenter"), false);
    p.left = jsonNumber(object.value("left"), 0.0);
    p.top = jsonNumber(object.value("top"), 0.0);
    p.width = jsonNumber(object.value("width"), 640.0);
    p.height = jsonNumber(object.value("height"), 480.0);
    p.gridOriginX = jsonNumber(object.value("gridOriginX"), 0.0);
    p.gridOriginY = jsonNumber(object.value("gridOriginY"), 0.0);
    p.gridStep = jsonNumber(object.value("gridStep"), 20.0);
    const Json mapping = object.value("templateMapping");
    // An absent key leaves the mapping unset. A mapping that is present has to parse, and its
    // error text makes readProject fail the whole project.
    if (!mapping.isUndefined()) {
        QString error;
        p.templateMapping = readTemplateMappingJson(mapping, &error);
        if (!p.templateMapping)
            return error;
    }
    return {};
}

// `defaultId` is the line's position among the objects of the list and stands in when the line has
// no id of its own.
template <typename Json>
LightGraph readGraph(const Json& object, std::int32_t defaultId)
{
    LightGraph graph;
    graph.layerId = kDefaultLampLayerId;
    graph.id = jsonInt(object.value("id"), defaultId);
    graph.controllerIndex = jsonInt(object.value("controllerIndex"), 0);
    graph.portIndex = jsonInt(object.value("portIndex"), 0);
    graph.name = jsonText(object.value("name"));
    const Json layerId = object.value("layerId");
    // A missing or non-string layerId leaves the line on the default lamp layer set above.
    if (layerId.isString())
        graph.layerId = layerId.toStdString();
    graph.bezier = readBezierPathJson(object.value("bezier"));
    // Lamp and edge lists are chunked: each is built whole and handed over once.
    const Json pointArray = object.value("points");
    std::vector<LightPoint> points;
    points.reserve(pointArray.size());
    forEachJsonObject(pointArray, [&](const Json& point) { points.push_back(readLightPointJson(point)); });
    graph.points = std::move(points);
    const Json edgeArray = object.value("edges");
    std::vector<GraphEdge> edges;
    edges.reserve(edgeArray.size());
    forEachJsonObject(edgeArray, [&](const Json& edge) {
        // The binding on the next line takes its values in the order of these keys, so the two
        // must change together.
        static constexpr std::array<std::string_view, 3> kKeys{"color", "from", "to"};
        const auto [color, from, to] = edge.values(kKeys);
        edges.push_back(GraphEdge{jsonIdentifier(from), jsonIdentifier(to), readColorJson(color, defaultChainEdgeColor())});
    });
    graph.edges = std::move(edges);
    return graph;
}

// Calls read(i) for every i below `count`; with `parallel`, on several threads.
template <typename Read>
void readEach(std::size_t count, bool parallel, Read read)
{
    // With more than one thread, read runs at the same time for different indexes, so it may write
    // only to what belongs to its own index.
    forEachIndexOnThreads(count, parallel ? projectWorkThreads() : 1u, read);
}

// Works in two passes: the first collects the line objects and counts their lamps, the second
// reads each line into the slot of its index. The result therefore keeps the file's order however
// the work is shared between threads.
template <typename Json>
std::vector<LightGraph> readGraphs(const Json& array)
{
    std::vector<Json> objects;
    objects.reserve(array.size());
    std::size_t lamps = 0;
    forEachJsonObject(array, [&](const Json& object) {
        objects.push_back(object);
        lamps += object.value("points").size();
    });
    std::vector<LightGraph> graphs(objects.size());
    std::vector<bool> idPresent(objects.size());
    // Recorded here because readGraph fills in a position for a missing id, after which the two
    // look alike. With the ids 2, none, none, the lines read as 2, 1 and 2, and these flags tell
    // repairLineIdentities which of them were really in the file. Neighboring elements of a
    // vector<bool> share storage, so this must not move into the parallel step.
    for (std::size_t i = 0; i < objects.size(); ++i)
        idPresent[i] = objects[i].value("id").isDouble();
    // Lines of the container's view are read on several threads once there is enough to share;
    // Qt's values are read on the calling thread.
    constexpr std::size_t kLampsWorthThreads = 20'000;
    // The vector already has its full size, so each call assigns its own element and nothing is
    // reallocated under another thread. 20,000 lamps are enough to share the work; 19,999 stay on
    // one thread.
    readEach(objects.size(), std::is_same_v<Json, JsonView> && lamps >= kLampsWorthThreads,
             [&](std::size_t i) { graphs[i] = readGraph(objects[i], static_cast<std::int32_t>(i)); });
    repairLineIdentities(graphs, idPresent);
    return graphs;
}

// Fills a local document and moves it into the result only at the end, so a failure on the way
// never hands out a half-read project. Exceptions from the helpers pass through; readProjectSafely
// is the form that catches them.
template <typename Json>
ProjectLoadResult readProject(const Json& object, bool validate = true)
{
    const int schema = readSchemaVersion(object);
    if (schema < 1 || schema > kProjectSchemaVersion)
        return ProjectLoadResult::failure(QStringLiteral("不支持的 Orvane 工程版本：%1").arg(schema));

    ProjectLoadResult result;
    ProjectDocument document;
    // From version 8 on the authoring block is required, and from version 4 on so are the design
    // layers. Older projects keep the document's defaults: a version 5 file must have
    // designLayers, but an animationAuthoring block in it is not looked at.
    if (schema >= 8) {
        const Json authoring = object.value("animationAuthoring");
        if (!authoring.isObject())
            return ProjectLoadResult::failure(QStringLiteral("动画作者工程数据缺失。"));
        *document.animationAuthoring = readAnimationAuthoring(authoring);
    }
    if (schema == 1)
        result.warnings.append(QStringLiteral("工程版本 1 已在内存中升级为版本 2；保存工程后升级才会保留。"));
    if (schema >= 4) {
        const Json layers = object.value("designLayers");
        if (!layers.isObject())
            return ProjectLoadResult::failure(QStringLiteral("Orvane schema 4 缺少设计图层数据。"));
        *document.layers = readLayerSettingsJson(layers);
    }

    readCanvas(object.value("canvas"), document);
    const QString mappingError = readSamplingProfile(object.value("samplingProfile"), document.samplingProfile);
    if (!mappingError.isEmpty())
        return ProjectLoadResult::failure(mappingError);
    // Only an enabled profile has to be valid at this point; a disabled one with odd values gets
    // past this check.
    if (document.samplingProfile.enabled && !document.samplingProfile.isValid())
        return ProjectLoadResult::failure(QStringLiteral("采样配置无效。"));

    std::vector<LightPoint>& background = *document.backgroundPoints;
    const Json backgroundArray = object.value("backgroundPoints");
    background.reserve(backgroundArray.size());
    forEachJsonObject(backgroundArray, [&](const Json& point) { background.push_back(readLightPointJson(point)); });
    *document.graphs = readGraphs(object.value("graphs"));

    if (schema >= 2) {
        // Needs the graphs read above. Each frame is counted as one color per lamp, and the
        // running sum covers the frames of all effects together.
        const std::uint64_t lamps = document.graphPointCount();
        std::uint64_t samples = 0;
        QString failure;
        forEachJsonObject(object.value("timeline").value("effects"), [&](const Json& e) {
            // The callback cannot stop the iteration, so after the first failure the remaining
            // calls return at once and that first message is the one reported.
            if (!failure.isEmpty())
                return;
            TimelineEffect effect;
            effect.id = jsonIdentifier(e.value("id"));
            effect.name = jsonText(e.value("name"));
            effect.animationSource = readCaptureSource(e.value("animationSource"));
            forEachJsonObject(e.value("frames"), [&](const Json& f) {
                if (!failure.isEmpty())
                    return;
                // Tested before decoding, so memory is not spent on a frame that would go over the
                // limit. With 1,000 lamps and the 50 million samples named in the message, frame
                // 50,000 still fits and frame 50,001 fails.
                if (samples + lamps > kMaxJsonColorSamples) {
                    failure = QStringLiteral("旧版工程的内存帧数据超过 5,000 万颜色样本限制。");
                    return;
                }
                QString payloadError;
                std::optional<ColorList> colors = decodeTimelineColors(f, lamps, &payloadError);
                if (!colors) {
                    failure = QStringLiteral("时间轴帧数据无效：%1").arg(payloadError);
                    return;
                }
                effect.frames.push_back(AnimationFrame{jsonIdentifier(f.value("id")), jsonInt(f.value("durationMs"), 40),
                                                       FramePayload::fromColors(std::move(*colors))});
                samples += lamps;
            });
            document.effects.push_back(std::move(effect));
        });
        if (!failure.isEmpty())
            return ProjectLoadResult::failure(failure);
    }

    // Lamps stored without an id get one here, before the controllers are read against the
    // document.
    document.assignMissingLampIds();
    const QString controllerError = readControllersJson(object.value("controllers"), document, false);
    if (!controllerError.isEmpty())
        return ProjectLoadResult::failure(controllerError);

    // Only this last check depends on `validate`; the failures above are reported either way.
    if (validate)
        if (std::optional<QString> failure = projectValidationFailure(document))
            return ProjectLoadResult::failure(*failure);
    result.document = std::move(document);
    return result;
}

// Turns an exception from a malformed part into a failed result carrying its message, so callers
// have one kind of failure to handle. Only types derived from std::exception are caught.
template <typename Json>
ProjectLoadResult readProjectSafely(const Json& object, bool validate = true)
{
    try {
        return readProject(object, validate);
    } catch (const std::exception& error) {
        return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
    }
}

} // namespace

// Writes the current schema version whatever version the project was read from, which is how an
// upgrade made in memory becomes lasting. Without the timeline the effects list is written empty
// rather than left out, so the object then does not hold the complete document.
QJsonObject writeProjectJson(const ProjectDocument& document, bool includeTimeline)
{
    QJsonArray backgroundPoints;
    for (const LightPoint& point : *document.backgroundPoints)
        backgroundPoints.append(writeLightPointJson(point));
    QJsonArray graphs;
    for (const LightGraph& graph : *document.graphs)
        graphs.append(writeGraph(graph));
    return QJsonObject{{key("format"), QStringLiteral("orvane-project")},
                       {key("schemaVersion"), kProjectSchemaVersion},
                       {key("generator"), QStringLiteral("Orvane Qt")},
                       {key("animationAuthoring"), writeAnimationAuthoring(*document.animationAuthoring)},
                       {key("canvas"), writeCanvas(document)},
                       {key("samplingProfile"), writeSamplingProfile(document.samplingProfile)},
                       {key("backgroundPoints"), backgroundPoints},
                       {key("graphs"), graphs},
                       {key("designLayers"), writeLayerSettingsJson(*document.layers)},
                       {key("controllers"), writeControllersJson(document)},
                       {key("timeline"),
                        QJsonObject{{key("effects"), includeTimeline ? writeEffects(document) : QJsonArray()}}}};
}

// Exceptions from malformed parts reach the caller here, in addition to the failures returned in
// the result.
ProjectLoadResult readProjectJson(const QtJsonView& object)
{
    return readProject(object);
}

ProjectLoadResult readProjectJson(const JsonView& object)
{
    return readProject(object);
}

ProjectLoadResult readProjectJsonSafely(const QtJsonView& object)
{
    return readProjectSafely(object);
}

ProjectLoadResult readProjectJsonSafely(const JsonView& object)
{
    return readProjectSafely(object);
}

// Catches exceptions but skips the final document check. A caller can make up for that by passing
// the loaded document to projectValidationFailure.
ProjectLoadResult readProjectJsonUnvalidated(const JsonView& object)
{
    return readProjectSafely(object, false);
}

// An empty optional means the document is valid. Otherwise the messages are joined into one text,
// the same one that a validating read returns as its failure.
std::optional<QString> projectValidationFailure(const ProjectDocument& document)
{
    const std::vector<std::string> messages = document.validate();
    if (messages.empty())
        return std::nullopt;
    return QStringLiteral("Project validation failed:\n%1").arg(QString::fromStdString(formatValidationErrors(messages)));
}

} // namespace orvane
