#include "storage/NativeProjectJson.h"

#include "model/LampIdentity.h"
#include "storage/AnimationAuthoringJson.h"
#include "storage/ProjectFieldCodecs.h"
#include "tools/TemplateMapping.h"

#include <QJsonArray>

#include <limits>

namespace orvane {

namespace {

constexpr std::uint64_t kMaxResidentSamples = 50'000'000;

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

QJsonArray writeEffects(const ProjectDocument& document)
{
    QJsonArray effects;
    for (const TimelineEffect& effect : document.effects) {
        QJsonArray frames;
        for (const AnimationFrame& frame : effect.frames) {
            QJsonObject object{{key("id"), writeJsonUInt64(frame.id)}, {key("durationMs"), frame.durationMs}};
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

// Elements of a JSON array that are objects; others are skipped.
int readSchemaVersion(const QJsonObject& object)
{
    const QJsonValue value = object.value(key("schemaVersion"));
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    if (number != std::floor(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(number);
}

void readCanvas(const QJsonObject& canvas, ProjectDocument& d)
{
    d.width = readJsonDouble(canvas, key("width"), 600.0);
    d.height = readJsonDouble(canvas, key("height"), 500.0);
    d.pointDiameter = readJsonDouble(canvas, key("pointDiameter"), 1.0);
    d.spacing = readJsonDouble(canvas, key("spacing"), 1.0);
    d.gridSpacing = readJsonDouble(canvas, key("gridSpacing"), 20.0);
    d.showGrid = readJsonFlag(canvas, key("showGrid"), true);
    d.snapToGrid = readJsonFlag(canvas, key("snapToGrid"), false);
    d.orthogonal = readJsonFlag(canvas, key("orthogonal"), false);
}

// Returns an error text when the profile's mapping cannot be read.
QString readSamplingProfile(const QJsonObject& object, SamplingProfile& p)
{
    if (object.isEmpty())
        return {};
    p = SamplingProfile{};
    p.enabled = readJsonFlag(object, key("enabled"), false);
    p.gridCenter = readJsonFlag(object, key("gridCenter"), false);
    p.left = readJsonDouble(object, key("left"), 0.0);
    p.top = readJsonDouble(object, key("top"), 0.0);
    p.width = readJsonDouble(object, key("width"), 640.0);
    p.height = readJsonDouble(object, key("height"), 480.0);
    p.gridOriginX = readJsonDouble(object, key("gridOriginX"), 0.0);
    p.gridOriginY = readJsonDouble(object, key("gridOriginY"), 0.0);
    p.gridStep = readJsonDouble(object, key("gridStep"), 20.0);
    if (object.contains(key("templateMapping"))) {
        QString error;
        p.templateMapping = readTemplateMappingJson(object.value(key("templateMapping")).toObject(), &error);
        if (!p.templateMapping)
            return error;
    }
    return {};
}

std::vector<LightGraph> readGraphs(const QJsonValue& array)
{
    std::vector<LightGraph> graphs;
    std::vector<bool> idPresent;
    graphs.reserve(static_cast<std::size_t>(array.toArray().size()));
    forEachJsonObject(array, [&](const QJsonObject& object) {
        LightGraph graph;
        graph.layerId = kDefaultLampLayerId;
        const QJsonValue id = object.value(key("id"));
        idPresent.push_back(id.isDouble());
        graph.id = readJsonInt(object, key("id"), static_cast<std::int32_t>(graphs.size()));
        graph.controllerIndex = readJsonInt(object, key("controllerIndex"), 0);
        graph.portIndex = readJsonInt(object, key("portIndex"), 0);
        graph.name = readJsonText(object, key("name"));
        if (object.value(key("layerId")).isString())
            graph.layerId = readJsonText(object, key("layerId"));
        graph.bezier = readBezierPathJson(object.value(key("bezier")));
        forEachJsonObject(object.value(key("points")),
                      [&](const QJsonObject& point) { graph.points.push_back(readLightPointJson(point)); });
        forEachJsonObject(object.value(key("edges")), [&](const QJsonObject& edge) {
            graph.edges.push_back(GraphEdge{readJsonUInt64(edge.value(key("from"))),
                                            readJsonUInt64(edge.value(key("to"))),
                                            readColorJson(edge.value(key("color")), defaultChainEdgeColor())});
        });
        graphs.push_back(std::move(graph));
    });
    repairLineIdentities(graphs, idPresent);
    return graphs;
}

} // namespace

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

ProjectLoadResult readProjectJson(const QJsonObject& object)
{
    const int schema = readSchemaVersion(object);
    if (schema < 1 || schema > kProjectSchemaVersion)
        return ProjectLoadResult::failure(QStringLiteral("Unsupported Orvane schema version: %1").arg(schema));

    ProjectLoadResult result;
    ProjectDocument document;
    if (schema >= 8) {
        const QJsonValue authoring = object.value(key("animationAuthoring"));
        if (!authoring.isObject())
            return ProjectLoadResult::failure(QStringLiteral("动画作者工程数据缺失。"));
        *document.animationAuthoring = readAnimationAuthoring(authoring.toObject());
    }
    if (schema == 1)
        result.warnings.append(QStringLiteral(
            "Orvane schema 1 was migrated in memory to schema 2; save the project to persist the upgrade."));
    if (schema >= 4) {
        const QJsonValue layers = object.value(key("designLayers"));
        if (!layers.isObject())
            return ProjectLoadResult::failure(QStringLiteral("Orvane schema 4 缺少设计图层数据。"));
        *document.layers = readLayerSettingsJson(layers);
    }

    readCanvas(object.value(key("canvas")).toObject(), document);
    const QString mappingError = readSamplingProfile(object.value(key("samplingProfile")).toObject(),
                                                     document.samplingProfile);
    if (!mappingError.isEmpty())
        return ProjectLoadResult::failure(mappingError);
    if (document.samplingProfile.enabled && !document.samplingProfile.isValid())
        return ProjectLoadResult::failure(QStringLiteral("Invalid sampling profile."));

    std::vector<LightPoint>& background = *document.backgroundPoints;
    background.reserve(static_cast<std::size_t>(object.value(key("backgroundPoints")).toArray().size()));
    forEachJsonObject(object.value(key("backgroundPoints")),
                  [&](const QJsonObject& point) { background.push_back(readLightPointJson(point)); });
    *document.graphs = readGraphs(object.value(key("graphs")));

    if (schema >= 2) {
        const std::uint64_t lamps = document.graphPointCount();
        std::uint64_t samples = 0;
        QString failure;
        forEachJsonObject(object.value(key("timeline")).toObject().value(key("effects")), [&](const QJsonObject& e) {
            if (!failure.isEmpty())
                return;
            TimelineEffect effect;
            effect.id = readJsonUInt64(e.value(key("id")));
            effect.name = readJsonText(e, key("name"));
            effect.animationSource = readCaptureSource(e.value(key("animationSource")));
            forEachJsonObject(e.value(key("frames")), [&](const QJsonObject& f) {
                if (!failure.isEmpty())
                    return;
                if (samples + lamps > kMaxResidentSamples) {
                    failure = QStringLiteral("旧版工程的内存帧数据超过 5,000 万颜色样本限制。");
                    return;
                }
                QString payloadError;
                std::optional<ColorList> colors = decodeTimelineColors(f, lamps, &payloadError);
                if (!colors) {
                    failure = QStringLiteral("Invalid native timeline frame: %1").arg(payloadError);
                    return;
                }
                effect.frames.push_back(AnimationFrame{readJsonUInt64(f.value(key("id"))),
                                                       readJsonInt(f, key("durationMs"), 40),
                                                       FramePayload::fromColors(std::move(*colors))});
                samples += lamps;
            });
            document.effects.push_back(std::move(effect));
        });
        if (!failure.isEmpty())
            return ProjectLoadResult::failure(failure);
    }

    document.assignMissingLampIds();
    const QString controllerError = readControllersJson(object.value(key("controllers")).toArray(), document, false);
    if (!controllerError.isEmpty())
        return ProjectLoadResult::failure(controllerError);

    const std::vector<std::string> messages = document.validate();
    if (!messages.empty())
        return ProjectLoadResult::failure(
            QStringLiteral("Project validation failed:\n%1").arg(QString::fromStdString(formatValidationErrors(messages))));
    result.document = std::move(document);
    return result;
}

ProjectLoadResult readProjectJsonSafely(const QJsonObject& object)
{
    try {
        return readProjectJson(object);
    } catch (const std::exception& error) {
        return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
    }
}

} // namespace orvane
