/*
 * Writes a ProjectDocument as JSON text straight into a JsonWriter, without building a Qt object
 * tree. The functions nest as the text does: writeProject emits the top object and calls a writer
 * for each part, down to single points and colours. Each part writer emits one complete value, so
 * its caller must just have written a key or be inside an array. The same tree serves the native
 * file, with its timeline, and the container design, which leaves the timeline empty and makes
 * absolute media paths relative to the container's folder. The text functions at the end create
 * the writer with a starting size and take its buffer.
 */
#include "storage/ProjectJsonText.h"

#include "model/AnimationModel.h"
#include "model/TemplateMapping.h"
#include "storage/NativeProjectJson.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>

// Every object below writes its keys in the order a QJsonObject keeps them (ascending code
// units, so capitals first), and every value as the QJsonValue the QJsonObject writers store:
// int, qint64 and bool as they are, doubles (including integers the writers convert to double)
// through JsonWriter::number, 64-bit identities as decimal strings.

namespace orvane {

namespace {

// The keys are alphabetical and so differ from the red, green, blue, alpha, white order of the
// packed frame colours.
void writeColor(JsonWriter& w, Color color)
{
    w.beginObject();
    w.key("alpha");
    w.integer(color.a);
    w.key("blue");
    w.integer(color.b);
    w.key("green");
    w.integer(color.g);
    w.key("red");
    w.integer(color.r);
    w.key("white");
    w.integer(color.w);
    w.endObject();
}

void writeBezierPath(JsonWriter& w, const std::optional<BezierPath>& path)
{
    // A graph without a path still gets its key, with null, which the path reader takes as no
    // path.
    if (!path) {
        w.null();
        return;
    }
    w.beginObject();
    w.key("Closed");
    w.boolean(path->closed);
    w.key("EdgeGap");
    w.number(path->edgeGap);
    w.key("FixedLampCount");
    w.integer(static_cast<std::int64_t>(path->fixedLampCount));
    w.key("LampRadius");
    w.number(path->lampRadius);
    w.key("Nodes");
    w.beginArray();
    for (const BezierNode& node : path->nodes) {
        w.beginObject();
        w.key("InX");
        w.number(node.inX);
        w.key("InY");
        w.number(node.inY);
        w.key("Kind");
        w.integer(node.kind);
        w.key("OutX");
        w.number(node.outX);
        w.key("OutY");
        w.number(node.outY);
        w.key("X");
        w.number(node.x);
        w.key("Y");
        w.number(node.y);
        w.endObject();
    }
    w.endArray();
    w.key("Version");
    w.integer(1);
    w.endObject();
}

// Graph and controller numbers are plain integers, while the edge ends are 64-bit identities and
// go out as decimal strings.
void writeGraph(JsonWriter& w, const LightGraph& graph)
{
    w.beginObject();
    w.key("bezier");
    writeBezierPath(w, graph.bezier);
    w.key("controllerIndex");
    w.integer(graph.controllerIndex);
    w.key("edges");
    w.beginArray();
    for (const GraphEdge& edge : graph.edges) {
        w.beginObject();
        w.key("color");
        writeColor(w, edge.color);
        w.key("from");
        w.decimalString(edge.from);
        w.key("to");
        w.decimalString(edge.to);
        w.endObject();
    }
    w.endArray();
    w.key("id");
    w.integer(graph.id);
    w.key("layerId");
    w.string(graph.layerId);
    w.key("name");
    w.string(graph.name);
    w.key("points");
    w.beginArray();
    for (const LightPoint& point : graph.points)
        writeLightPointJson(w, point);
    w.endArray();
    w.key("portIndex");
    w.integer(graph.portIndex);
    w.endObject();
}

void writeCanvas(JsonWriter& w, const ProjectDocument& d)
{
    w.beginObject();
    w.key("gridSpacing");
    w.number(d.gridSpacing);
    w.key("height");
    w.number(d.height);
    w.key("orthogonal");
    w.boolean(d.orthogonal);
    w.key("pointDiameter");
    w.number(d.pointDiameter);
    w.key("showGrid");
    w.boolean(d.showGrid);
    w.key("snapToGrid");
    w.boolean(d.snapToGrid);
    w.key("spacing");
    w.number(d.spacing);
    w.key("width");
    w.number(d.width);
    w.endObject();
}

// Cells are written as bare arrays without keys, so position alone gives the meaning: lamp id, x,
// y, column, row. Lamp 7 at x 1.5, y 2 in column 3, row 4 becomes "7", 1.5, 2, 3, 4. Reordering
// these calls would swap values in files without any error.
void writeTemplateMapping(JsonWriter& w, const TemplateMapping& mapping)
{
    w.beginObject();
    w.key("pixelHeight");
    w.integer(mapping.rows);
    w.key("pixelWidth");
    w.integer(mapping.columns);
    w.key("positions");
    w.beginArray();
    for (const TemplateMappingCell& cell : mapping.cells) {
        w.beginArray();
        w.decimalString(cell.lampId);
        w.number(cell.x);
        w.number(cell.y);
        w.number(cell.column);
        w.number(cell.row);
        w.endArray();
    }
    w.endArray();
    w.key("version");
    // Unlike the other "version" keys here, this one carries the mapping's kind and not a
    // constant.
    w.integer(mapping.kind);
    w.endObject();
}

void writeSamplingProfile(JsonWriter& w, const SamplingProfile& p)
{
    w.beginObject();
    w.key("enabled");
    w.boolean(p.enabled);
    w.key("gridCenter");
    w.boolean(p.gridCenter);
    w.key("gridOriginX");
    w.number(p.gridOriginX);
    w.key("gridOriginY");
    w.number(p.gridOriginY);
    w.key("gridStep");
    w.number(p.gridStep);
    w.key("height");
    w.number(p.height);
    w.key("left");
    w.number(p.left);
    // Without a mapping the key is left out altogether, not written as null as a missing Bezier
    // path is.
    if (p.templateMapping) {
        w.key("templateMapping");
        writeTemplateMapping(w, *p.templateMapping);
    }
    w.key("top");
    w.number(p.top);
    w.key("width");
    w.number(p.width);
    w.endObject();
}

// The keys that only reference images have are spread among the common ones, so `reference` is
// tested several times; gathering them in one block would break the ascending key order.
void writeDesignLayer(JsonWriter& w, const DesignLayer& layer)
{
    const bool reference = layer.kind == DesignLayer::ReferenceImage;
    w.beginObject();
    w.key("Id");
    w.string(layer.id);
    if (reference) {
        w.key("ImageData");
        // A reference layer without image bytes still gets the key, with an empty string.
        if (layer.image)
            w.base64String(layer.image->data(), layer.image->size());
        else
            w.base64String(nullptr, 0);
        w.key("ImageFormat");
        w.string(layer.imageFormat);
    }
    w.key("Kind");
    // Anything that is not a reference image is written as "lamps", so a new layer kind needs its
    // own text here.
    w.string(reference ? std::string_view("reference") : std::string_view("lamps"));
    w.key("Locked");
    w.boolean(layer.locked);
    w.key("Name");
    w.string(layer.name);
    if (reference) {
        w.key("Opacity");
        w.number(layer.opacity);
        w.key("PixelHeight");
        w.integer(layer.pixelHeight);
        w.key("PixelWidth");
        w.integer(layer.pixelWidth);
        w.key("Rotation");
        w.number(layer.rotation);
        w.key("Scale");
        w.number(layer.scale);
    }
    w.key("Visible");
    w.boolean(layer.visible);
    if (reference) {
        w.key("X");
        w.number(layer.x);
        w.key("Y");
        w.number(layer.y);
    }
    w.endObject();
}

void writeLayerSettings(JsonWriter& w, const LayerSettings& settings)
{
    w.beginObject();
    w.key("ActiveLampLayerId");
    w.string(settings.activeLampLayerId);
    w.key("IncludeImagesInVideo");
    w.boolean(settings.includeImagesInVideo);
    w.key("Layers");
    w.beginArray();
    for (const DesignLayer& layer : settings.layers)
        writeDesignLayer(w, layer);
    w.endArray();
    w.key("ShowImagesInAnimation");
    w.boolean(settings.showImagesInAnimation);
    w.key("Version");
    w.integer(1);
    w.endObject();
}

void writeControllers(JsonWriter& w, const std::vector<ControllerRecord>& controllers)
{
    w.beginArray();
    for (const ControllerRecord& record : controllers) {
        w.beginObject();
        w.key("catalogRevision");
        w.string(record.catalogRevision);
        w.key("chipCode");
        w.integer(record.chipCode);
        w.key("chipName");
        w.string(record.chipName);
        w.key("controllerCode");
        w.integer(record.controllerCode);
        w.key("key");
        w.string(record.key);
        w.key("maxPixelsPerPort");
        w.integer(record.maxPixelsPerPort);
        w.key("maxPixelsTotal");
        w.integer(record.maxPixelsTotal);
        w.key("modelId");
        w.string(record.modelId);
        w.key("modelName");
        w.string(record.modelName);
        w.key("portCapacityVersion");
        w.integer(1);
        w.key("portCount");
        w.integer(record.portCount);
        w.key("portLampLimits");
        w.beginArray();
        // Clamped before the cast: a negative count such as -1 would turn into a huge unsigned
        // number and the loop below would run practically without end.
        const auto ports = static_cast<std::size_t>(std::max(record.portCount, 0));
        // Writes exactly one limit for each port, whatever the length of the stored list: four
        // ports with limits 100 and 200 give 100, 200, 0, 0, and entries beyond the port count are
        // dropped.
        for (std::size_t port = 0; port < ports; ++port)
            w.integer(port < record.portLampLimits.size() ? record.portLampLimits[port] : 0);
        w.endArray();
        w.key("portRoutes");
        w.beginArray();
        // Routes go out as they are stored, without being padded or cut to the port count as the
        // limits are. The order of lamps within a route is kept.
        for (const std::vector<std::uint64_t>& route : record.portRoutes) {
            w.beginArray();
            for (std::uint64_t lampId : route)
                w.decimalString(lampId);
            w.endArray();
        }
        w.endArray();
        w.key("profileId");
        w.string(record.profileId);
        w.key("sourceControllerNumber");
        w.integer(record.sourceControllerNumber);
        w.key("timingClass");
        w.integer(record.timingClass);
        w.endObject();
    }
    w.endArray();
}

// Embeds each frame's colours in full, which makes this by far the largest part of a project with
// long effects. The source is null for an effect that has none.
void writeEffects(JsonWriter& w, const ProjectDocument& document)
{
    w.beginArray();
    for (const TimelineEffect& effect : document.effects) {
        w.beginObject();
        w.key("animationSource");
        writeCaptureSource(w, effect.animationSource);
        w.key("frames");
        w.beginArray();
        for (const AnimationFrame& frame : effect.frames) {
            // One handle serves both the data and the size below, so the two refer to the same
            // list.
            const SharedColors colors = frame.payload.colors();
            w.beginObject();
            w.key("colorEncoding");
            w.string(std::string_view("rgbaw8-base64"));
            w.key("colors");
            // Encodes the memory of the Color array as it lies, so Color must stay five bytes
            // without padding, in the order red, green, blue, alpha, white. A frame of 100 lamps
            // is 500 bytes and 668 characters. Changing the struct would change the file format.
            w.base64String(colors->data(), colors->size() * sizeof(Color));
            w.key("durationMs");
            w.integer(frame.durationMs);
            w.key("id");
            w.decimalString(frame.id);
            w.endObject();
        }
        w.endArray();
        w.key("id");
        w.decimalString(effect.id);
        w.key("name");
        w.string(effect.name);
        w.endObject();
    }
    w.endArray();
}

// A keyframe is a bare array of time, value and interpolation, in that order. The interpolation is
// stored as its enum number, so renumbering the enum would change the meaning of saved files.
void writeAnimatedProperty(JsonWriter& w, const AnimatedProperty& property)
{
    w.beginObject();
    w.key("keys");
    w.beginArray();
    for (const AnimationKeyframe& keyframe : property.keys) {
        w.beginArray();
        w.number(static_cast<double>(keyframe.timeUs));
        w.number(keyframe.value);
        w.number(static_cast<double>(keyframe.interpolation));
        w.endArray();
    }
    w.endArray();
    w.key("value");
    w.number(property.value);
    w.endObject();
}

// `folder`, when given, turns absolute asset paths into paths relative to it, converting through
// QString exactly as the container save does.
void writeAsset(JsonWriter& w, const AnimationMediaAsset& asset, const QDir* folder)
{
    w.beginObject();
    w.key("durationUs");
    // Times are integers written as doubles, exact up to 2^53, which is about 285 years in
    // microseconds.
    w.number(static_cast<double>(asset.durationUs));
    w.key("hasAudio");
    w.boolean(asset.hasAudio);
    w.key("height");
    w.integer(asset.height);
    w.key("id");
    w.string(asset.id);
    w.key("kind");
    // Stored as the enum's number, so existing values must keep theirs.
    w.integer(static_cast<std::int32_t>(asset.kind));
    w.key("name");
    w.string(asset.name);
    w.key("path");
    // Converted only when a folder is given; otherwise the stored text goes out untouched.
    const QString path = folder ? QString::fromStdString(asset.path) : QString();
    // With the container in /show, /show/media/a.mp4 becomes media/a.mp4 and /clips/b.mp4 becomes
    // ../clips/b.mp4. A path that is already relative is kept, and on Windows one on another drive
    // stays absolute, as Qt cannot express it relatively.
    if (folder && QDir::isAbsolutePath(path))
        w.string(folder->relativeFilePath(path).toStdString());
    else
        w.string(asset.path);
    w.key("sourceBytes");
    w.number(static_cast<double>(asset.sourceBytes));
    w.key("sourceModifiedMs");
    w.number(static_cast<double>(asset.sourceModifiedMs));
    w.key("waveform");
    w.beginArray();
    for (double peak : asset.waveform)
        w.number(peak);
    w.endArray();
    w.key("width");
    w.integer(asset.width);
    w.endObject();
}

void writeAnimationLayer(JsonWriter& w, const AnimationLayer& layer)
{
    w.beginObject();
    w.key("anchorX");
    w.number(layer.anchorX);
    w.key("anchorY");
    w.number(layer.anchorY);
    w.key("assetId");
    w.string(layer.assetId);
    w.key("audioEnabled");
    w.boolean(layer.audioEnabled);
    w.key("audioVolume");
    w.number(layer.audioVolume);
    w.key("durationUs");
    w.number(static_cast<double>(layer.durationUs));
    w.key("fontFamily");
    w.string(layer.fontFamily);
    w.key("fontSize");
    w.number(layer.fontSize);
    w.key("id");
    w.string(layer.id);
    w.key("kind");
    w.integer(static_cast<std::int32_t>(layer.kind));
    // Comes before "locked" because the capital A sorts below the small e in code units.
    w.key("lockAspect");
    w.boolean(layer.lockAspect);
    w.key("locked");
    w.boolean(layer.locked);
    w.key("name");
    w.string(layer.name);
    w.key("properties");
    w.beginArray();
    // The properties have no names in the file: a property's place in the array is its index in
    // animationProperty. Inserting or reordering indices would assign saved values to the wrong
    // property.
    for (int index = 0; index < kAnimationPropertyCount; ++index)
        writeAnimatedProperty(w, animationProperty(layer, index));
    w.endArray();
    w.key("rgba");
    w.number(static_cast<double>(layer.rgba));
    w.key("solo");
    w.boolean(layer.solo);
    w.key("sourceOffsetUs");
    w.number(static_cast<double>(layer.sourceOffsetUs));
    w.key("startUs");
    w.number(static_cast<double>(layer.startUs));
    w.key("text");
    w.string(layer.text);
    w.key("visible");
    w.boolean(layer.visible);
    w.endObject();
}

void writeComposition(JsonWriter& w, const AnimationComposition& composition)
{
    w.beginObject();
    w.key("durationUs");
    w.number(static_cast<double>(composition.durationUs));
    w.key("fps");
    w.integer(composition.fps);
    w.key("id");
    w.string(composition.id);
    w.key("layers");
    w.beginArray();
    for (const AnimationLayer& layer : composition.layers)
        writeAnimationLayer(w, layer);
    w.endArray();
    w.key("name");
    w.string(composition.name);
    w.key("revision");
    // A decimal string, as for identities, so that large revisions do not lose digits in a reader
    // that holds numbers as doubles.
    w.decimalString(composition.revision);
    w.endObject();
}

// The folder matters to the assets only, since compositions refer to media by asset id and hold no
// paths. A null folder leaves the paths as stored.
void writeAuthoring(JsonWriter& w, const AnimationAuthoring& authoring, const QDir* folder)
{
    w.beginObject();
    w.key("assets");
    w.beginArray();
    for (const AnimationMediaAsset& asset : authoring.assets)
        writeAsset(w, asset, folder);
    w.endArray();
    w.key("compositions");
    w.beginArray();
    for (const AnimationComposition& composition : authoring.compositions)
        writeComposition(w, composition);
    w.endArray();
    w.key("version");
    w.integer(2);
    w.endObject();
}

// The native form; `mediaFolder`, when given, makes the authoring data's absolute media paths
// relative to it (the container's design object).
void writeProject(JsonWriter& w, const ProjectDocument& document, bool includeTimeline, const QDir* mediaFolder)
{
    // The authoring data, background points, controllers, layers and graphs are dereferenced
    // without a test, so the document must have all of them set, even if empty.
    w.beginObject();
    w.key("animationAuthoring");
    writeAuthoring(w, *document.animationAuthoring, mediaFolder);
    w.key("backgroundPoints");
    w.beginArray();
    for (const LightPoint& point : *document.backgroundPoints)
        writeLightPointJson(w, point);
    w.endArray();
    w.key("canvas");
    writeCanvas(w, document);
    w.key("controllers");
    writeControllers(w, *document.controllers);
    w.key("designLayers");
    writeLayerSettings(w, *document.layers);
    w.key("format");
    // The mark that loading looks for to recognise the native form; with another text the file
    // would not be taken as native.
    w.string(std::string_view("orvane-project"));
    w.key("generator");
    w.string(std::string_view("Orvane Qt"));
    w.key("graphs");
    w.beginArray();
    for (const LightGraph& graph : *document.graphs)
        writeGraph(w, graph);
    w.endArray();
    w.key("samplingProfile");
    writeSamplingProfile(w, document.samplingProfile);
    w.key("schemaVersion");
    w.integer(kProjectSchemaVersion);
    w.key("timeline");
    w.beginObject();
    w.key("effects");
    // Without the timeline the "effects" key stays, as an empty array, so the shape is the same in
    // both cases.
    if (includeTimeline) {
        writeEffects(w, document);
    } else {
        w.beginArray();
        w.endArray();
    }
    w.endObject();
    w.endObject();
}

// A generous starting size for the buffer, so that a large design is not copied as it grows
// (pages the text does not reach are never touched).
std::size_t expectedDesignBytes(const ProjectDocument& document, JsonFormat format)
{
    // The factors are rough byte counts for one compact point, edge and route entry. One graph of
    // 1000 points and 900 edges, with 1000 routed lamps, gives 4096 + 224,000 + 100,800 + 28,000 =
    // 356,896. Frame colours, images and authoring data are not counted.
    std::size_t bytes = 4096 + document.backgroundPoints->size() * 224;
    for (const LightGraph& graph : *document.graphs)
        bytes += graph.points.size() * 224 + graph.edges.size() * 112;
    for (const ControllerRecord& record : *document.controllers)
        for (const std::vector<std::uint64_t>& route : record.portRoutes)
            bytes += route.size() * 28;
    // Indented text is taken as three and a half times as long: 356,896 becomes 1,249,136. Halving
    // first keeps the intermediate value smaller.
    return format == JsonFormat::Compact ? bytes : bytes / 2 * 7;
}

} // namespace

// Shared by graph points and background points. Both `id` and `lampId` are written as decimal
// strings, and they are separate identities.
void writeLightPointJson(JsonWriter& w, const LightPoint& point)
{
    w.beginObject();
    w.key("color");
    writeColor(w, point.color);
    w.key("column");
    w.integer(point.column);
    w.key("id");
    w.decimalString(point.id);
    w.key("label");
    w.string(point.label);
    w.key("lampId");
    w.decimalString(point.lampId);
    w.key("radius");
    w.number(point.radius);
    w.key("row");
    w.integer(point.row);
    w.key("x");
    w.number(point.x);
    w.key("y");
    w.number(point.y);
    w.endObject();
}

// Null stands for an effect without a capture source, so the key is present either way.
void writeCaptureSource(JsonWriter& w, const std::optional<AnimationCaptureSource>& source)
{
    if (!source) {
        w.null();
        return;
    }
    w.beginObject();
    w.key("compositionId");
    w.string(source->compositionId);
    w.key("endUs");
    w.number(static_cast<double>(source->endUs));
    w.key("firstUs");
    w.number(static_cast<double>(source->firstUs));
    w.key("fps");
    w.integer(source->fps);
    w.key("manuallyEdited");
    w.boolean(source->manuallyEdited);
    w.key("mappingSignature");
    w.string(source->mappingSignature);
    w.key("revision");
    w.decimalString(source->revision);
    w.endObject();
}

// Passes no folder, so media paths are written as stored, absolute ones included.
void writeAnimationAuthoring(JsonWriter& writer, const AnimationAuthoring& authoring)
{
    writeAuthoring(writer, authoring, nullptr);
}

void writeProjectJson(JsonWriter& writer, const ProjectDocument& document, bool includeTimeline)
{
    writeProject(writer, document, includeTimeline, nullptr);
}

void writeContainerDesign(JsonWriter& writer, const ProjectDocument& document, const QString& containerPath)
{
    // A relative container path is resolved against the current directory first, so that the media
    // paths are measured from a full folder path. The local must outlive the call, which gets its
    // address.
    const QDir folder = QFileInfo(containerPath).absoluteDir();
    writeProject(writer, document, false, &folder);
}

// One entry for each graph point, graph by graph in stored order; repeated ids are repeated and
// background points are left out. Order and count therefore follow the points in the design
// object.
void writeContainerLampIds(JsonWriter& writer, const ProjectDocument& document)
{
    writer.beginArray();
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points)
            writer.decimalString(point.lampId);
    writer.endArray();
}

QByteArray writeProjectJsonText(const ProjectDocument& document, bool includeTimeline, JsonFormat format)
{
    JsonWriter writer(format, expectedDesignBytes(document, format));
    writeProjectJson(writer, document, includeTimeline);
    return writer.take();
}

QByteArray writeContainerDesignText(const ProjectDocument& document, const QString& containerPath)
{
    JsonWriter writer(JsonFormat::Compact, expectedDesignBytes(document, JsonFormat::Compact));
    writeContainerDesign(writer, document, containerPath);
    return writer.take();
}

// Gives the writer no starting size, as the estimate above needs a whole document.
QByteArray writeAnimationAuthoringText(const AnimationAuthoring& authoring, JsonFormat format)
{
    JsonWriter writer(format);
    writeAnimationAuthoring(writer, authoring);
    return writer.take();
}

// Wraps the design in the container's index. The frames are not in it: the design's own timeline
// is empty, and the caller describes effects and blocks through the two arrays.
QByteArray writeContainerIndexText(const ProjectDocument& document, const QString& containerPath,
                                   const QJsonArray& blocks, const QJsonArray& effects)
{
    // Adds 32 bytes a point for the "lampIds" list: a 64-bit number has at most 20 digits, and two
    // quotes and a comma make 23.
    JsonWriter writer(JsonFormat::Compact,
                      expectedDesignBytes(document, JsonFormat::Compact) + document.graphPointCount() * 32);
    writer.beginObject();
    writer.key("blocks");
    // Goes into the output as finished text, so it must be one complete JSON value. Qt's compact
    // form matches the writer's format and ends without a line break.
    writer.rawValue(QJsonDocument(blocks).toJson(QJsonDocument::Compact));
    writer.key("codec");
    writer.string(std::string_view("per-block"));
    writer.key("design");
    writeContainerDesign(writer, document, containerPath);
    writer.key("effects");
    writer.rawValue(QJsonDocument(effects).toJson(QJsonDocument::Compact));
    writer.key("format");
    writer.string(std::string_view("Orvane.VDX"));
    writer.key("lampIds");
    writeContainerLampIds(writer, document);
    writer.key("version");
    writer.integer(2);
    writer.endObject();
    return writer.take();
}

} // namespace orvane
