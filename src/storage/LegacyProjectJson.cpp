/*
 * Converts between the older JSON project form and ProjectDocument, and packs or unpacks a
 * compressed native document carried inside that form. Reading runs in dependent steps: layers and
 * canvas come first, then background lamps, lines, missing lamp identities, the timeline and
 * finally the controllers, with validation before and after that last step. Writing starts from a
 * base object and overwrites the keys the model holds, so other keys of the base stay in the
 * result. The native block stores a digest of the surrounding object, and reading ignores the
 * block once the two no longer agree.
 */
#include "storage/LegacyProjectJson.h"

#include "model/LampIdentity.h"
#include "model/ProjectLimits.h"
#include "storage/ProjectFieldCodecs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace orvane {

namespace {

// Every imported frame gets this duration. The warning text in readLegacyDocument spells out 40 ms
// and 25 FPS by hand, so a change here has to be made there too.
constexpr std::int32_t kLegacyFrameDurationMs = 40;
// The largest signed 32-bit value, 2^31 - 1. It limits lamp point ids and the edge endpoints that
// refer to them.
constexpr std::uint64_t kMaxLegacyPointId = 2'147'483'647;
// One below the signed 64-bit maximum, so that NextLampId, which is the largest identity plus one,
// still fits a signed 64-bit number when it is read back with toLongLong.
constexpr std::uint64_t kMaxLegacyLampId = 9'223'372'036'854'775'806ull; // 2^63 - 2
// A controller gets at least the keys graphid0 to graphid7, even when it has fewer ports.
constexpr int kMinPortIdentityKeys = 8;
// Background entries are read and written without a colour, so each imported background lamp gets
// this one.
constexpr Color kBackgroundLampColor{75, 86, 102, 255, 0};

// The writer removes this key from the base, and the reader removes it before hashing, so the
// digest does not cover the block that contains it.
const char* const kNativeBlockKey = "QtNative";
const char* const kNativeBlockFormat = "qcompress-json";

QString key(const char* text) { return QString::fromLatin1(text); }

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

// ---------------------------------------------------------------------------------------------
// Reading

double positiveOr(const QJsonObject& object, const char* name, double fallback)
{
    // The comparison is false for NaN as well as for zero and negative numbers, so each of these
    // gives the fallback.
    const double value = readJsonDouble(object, key(name), fallback);
    return value > 0.0 ? value : fallback;
}

// False when the file's sampling profile cannot be used.
bool readCanvas(const QJsonObject& canvas, ProjectDocument& document)
{
    // These sizes must be set before readBackgroundLamps runs, because it derives its fallback
    // radius from pointDiameter.
    document.width = positiveOr(canvas, "can_w", 600.0);
    document.height = positiveOr(canvas, "can_h", 500.0);
    document.pointDiameter = positiveOr(canvas, "cir_size", 1.0);
    document.spacing = positiveOr(canvas, "Spacing", 1.0);
    document.gridSpacing = document.spacing;

    // A missing, empty or non-object profile counts as no profile: the document keeps the one it
    // has and the canvas is accepted.
    const QJsonObject object = canvas.value(key("SamplingProfile")).toObject();
    if (object.isEmpty())
        return true;
    SamplingProfile profile;
    profile.enabled = true;
    // The default of -1 is neither of the two accepted modes, so a profile without a mode is
    // refused below instead of passing as mode 0.
    const std::int32_t mode = readJsonInt(object, key("Mode"), -1);
    profile.gridCenter = mode == 1;
    profile.left = readJsonDouble(object, key("Left"), 0.0);
    profile.top = readJsonDouble(object, key("Top"), 0.0);
    profile.width = readJsonDouble(object, key("Width"), 0.0);
    profile.height = readJsonDouble(object, key("Height"), 0.0);
    profile.gridOriginX = readJsonDouble(object, key("GridOriginX"), 0.0);
    profile.gridOriginY = readJsonDouble(object, key("GridOriginY"), 0.0);
    profile.gridStep = readJsonDouble(object, key("GridStep"), 0.0);
    // The values are gathered in a local profile and reach the document after this check, so a
    // refused profile leaves document.samplingProfile unchanged.
    if (readJsonInt(object, key("Version"), -1) != 1 || (mode != 0 && mode != 1) || !profile.isValid())
        return false;
    document.samplingProfile = profile;
    return true;
}

void readBackgroundLamps(const QJsonValue& array, ProjectDocument& document)
{
    // Half the lamp diameter, but no less than 0.05: a diameter of 1.0 gives 0.5, while 0.06 gives
    // 0.03 and is raised to 0.05.
    const double fallbackRadius = std::max(document.pointDiameter * 0.5, 0.05);
    std::vector<LightPoint>& points = document.editableBackgroundPoints();
    points.reserve(static_cast<std::size_t>(array.toArray().size()));
    forEachJsonObject(array, [&](const QJsonObject& object) {
        LightPoint point;
        // Ids are positions counted from 1, so the first lamp put into an empty list gets id 1.
        point.id = points.size() + 1;
        point.x = readJsonDouble(object, key("x"), 0.0);
        point.y = readJsonDouble(object, key("y"), 0.0);
        point.radius = readJsonDouble(object, key("Dia"), fallbackRadius) * 0.5;
        // A diameter of 0.08 gives a radius of 0.04, which is below the limit, so the lamp takes
        // the fallback radius.
        if (!std::isfinite(point.radius) || point.radius < 0.05)
            point.radius = fallbackRadius;
        point.row = readJsonInt(object, key("row"), 0);
        point.column = readJsonInt(object, key("col"), 0);
        point.color = kBackgroundLampColor;
        points.push_back(std::move(point));
    });
}

// Whether "grophid" holds a usable line identity rather than falling back to the default.
bool holdsLineIdentity(const QJsonValue& value)
{
    if (!value.isDouble())
        return false;
    // The range is tested on the double itself, so 2147483648 is refused although it is a valid
    // JSON number. A fraction such as 3.5 passes, since nothing here asks for a whole number.
    const double number = value.toDouble();
    return std::isfinite(number) && number >= std::numeric_limits<std::int32_t>::min()
           && number <= std::numeric_limits<std::int32_t>::max();
}

// Reads the lines with their lamps and edges. The design layers must already be in the document,
// because each line's layer reference is checked against them.
std::vector<LightGraph> readLines(const QJsonValue& array, const ProjectDocument& document, QStringList& warnings)
{
    std::vector<LightGraph> graphs;
    // Runs parallel to graphs: each callback adds one entry to both, so index i describes
    // graphs[i] when repairLineIdentities receives them.
    std::vector<bool> idPresent;
    graphs.reserve(static_cast<std::size_t>(array.toArray().size()));
    forEachJsonObject(array, [&](const QJsonObject& object) {
        LightGraph graph;
        idPresent.push_back(holdsLineIdentity(object.value(key("grophid"))));
        // The fallback is the index this line is about to take, so a first line without an
        // identity provisionally gets 0. It may clash with a stored identity, which the repair
        // after the loop deals with.
        graph.id = readJsonInt(object, key("grophid"), static_cast<std::int32_t>(graphs.size()));
        graph.controllerIndex = readJsonInt(object, key("C"), 0);
        graph.portIndex = readJsonInt(object, key("P"), 0);
        graph.name = readJsonText(object, key("TXT"));
        graph.layerId = object.value(key("LayerId")).isString() ? readJsonText(object, key("LayerId"))
                                                                  : std::string(kDefaultLampLayerId);
        const DesignLayer* layer = document.findDesignLayer(graph.layerId);
        // A reference to an unknown layer or to a layer of another kind does not drop the line. It
        // moves to the default lamp layer, with one warning for each such line.
        if (!layer || layer->kind != DesignLayer::Lamps) {
            graph.layerId = kDefaultLampLayerId;
            warnings.append(QStringLiteral("已将无效的旧版图层引用改为默认布灯层。"));
        }
        graph.bezier = readBezierPathJson(object.value(key("BezierPath")));
        graph.points.reserve(static_cast<std::size_t>(object.value(key("Nodes")).toArray().size()));
        forEachJsonObject(object.value(key("Nodes")),
                      [&](const QJsonObject& node) { graph.points.push_back(readLegacyLightPointJson(node)); });
        forEachJsonObject(object.value(key("Edges")), [&](const QJsonObject& edge) {
            graph.edges.push_back(GraphEdge{readJsonUInt64(edge.value(key("Node1ID"))),
                                            readJsonUInt64(edge.value(key("Node2ID"))),
                                            readColorJson(edge.value(key("Color")), defaultChainEdgeColor())});
        });
        graphs.push_back(std::move(graph));
    });
    // Controllers find their lines by identity, so repeated or missing ones are settled first.
    repairLineIdentities(graphs, idPresent);
    return graphs;
}

// A refusal that the legacy reader returns as its result; other errors go on to the file
// reader's boundary.
class LegacyRefusal : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Totals for the import messages. The skipped count is in frames: an element of IndexMap that is
// not an object is passed over without being counted.
struct TimelineCounts {
    std::uint64_t effects = 0;
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
};

// The slot of every line lamp in the effect's frames (kUnmappedSlot for none), from its
// "LampIdsBySlot"; empty when the effect has no slot list. Throws for a bad list.
std::vector<std::uint64_t> readLampSlots(const QJsonValue& value, const ProjectDocument& document,
                                         std::uint64_t& slotCount)
{
    // Without a list slotCount keeps the value the caller gave it, and the empty result tells the
    // caller to take the colours in document lamp order.
    const QJsonArray ids = value.toArray();
    if (ids.isEmpty())
        return {};
    if (ids.size() > static_cast<qsizetype>(kMaxProjectLamps))
        throw LegacyRefusal("旧版帧布局超过灯数容量。");
    std::unordered_map<std::uint64_t, std::uint64_t> slotOf;
    slotOf.reserve(static_cast<std::size_t>(ids.size()));
    for (qsizetype slot = 0; slot < ids.size(); ++slot) {
        const std::uint64_t lampId = readJsonUInt64(ids.at(slot));
        // emplace reports false for an identity that is already present, so zero and repeated
        // identities are both refused here.
        if (lampId == 0 || !slotOf.emplace(lampId, static_cast<std::uint64_t>(slot)).second)
            throw LegacyRefusal("旧版帧布局包含无效或重复LampId。");
    }
    slotCount = static_cast<std::uint64_t>(ids.size());
    std::vector<std::uint64_t> lampSlots;
    // The result has one entry per lamp, in the order of lines and of the points within them. With
    // slots holding lamps 7 and 5, the document lamps 5, 6 and 7 give 1, kUnmappedSlot and 0. The
    // match is by lampId, so missing identities must have been assigned before.
    lampSlots.reserve(document.graphPointCount());
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points) {
            const auto found = slotOf.find(point.lampId);
            lampSlots.push_back(found == slotOf.end() ? kUnmappedSlot : found->second);
        }
    return lampSlots;
}

ColorList colorsBySlot(const ColorList& decoded, const std::vector<std::uint64_t>& lampSlots)
{
    // Reorders one decoded frame from slot order to document lamp order. A lamp whose slot lies
    // outside the decoded list keeps the opaque black set here.
    ColorList colors(lampSlots.size(), opaqueBlack());
    for (std::size_t lamp = 0; lamp < lampSlots.size(); ++lamp)
        if (lampSlots[lamp] < decoded.size())
            colors[lamp] = decoded[static_cast<std::size_t>(lampSlots[lamp])];
    return colors;
}

// Imports the effects of "IndexMap"; throws for a frame layout that cannot be read.
void readTimeline(const QJsonArray& indexMap, ProjectDocument& document, QStringList& warnings,
                     TimelineCounts& counts)
{
    const std::uint64_t lampCount = document.graphPointCount();
    // Colour samples imported so far, summed over the effects, because kMaxJsonColorSamples limits
    // the whole timeline and not a single effect.
    std::uint64_t samples = 0;
    // Frame ids continue from one effect to the next, so no two imported frames share one.
    std::uint64_t nextFrameId = 1;
    const qsizetype effectCount = std::min(indexMap.size(), static_cast<qsizetype>(kMaxEffects));
    for (qsizetype i = 0; i < effectCount; ++i) {
        const QJsonValue element = indexMap.at(i);
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        TimelineEffect effect;
        // The id follows the position in IndexMap and not the number of effects imported: if the
        // second of three elements is not an object, the effects get ids 1 and 3.
        effect.id = static_cast<std::uint64_t>(i) + 1;
        effect.name = QStringLiteral("Effect %1").arg(i + 1).toStdString();

        // Starts as the document's lamp count, and readLampSlots replaces it when the effect
        // brings its own slot list.
        std::uint64_t slotCount = lampCount;
        const std::vector<std::uint64_t> lampSlots =
            readLampSlots(object.value(key("LampIdsBySlot")), document, slotCount);

        const QJsonArray frames = object.value(key("Frames")).toArray();
        const qsizetype considered = std::min(frames.size(), static_cast<qsizetype>(kMaxFramesPerEffect));
        // Frames beyond the limit are not looked at, but they count as skipped so that the final
        // warning includes them.
        counts.skipped += static_cast<std::uint64_t>(frames.size() - considered);
        // Legacy files often repeat a frame; repeated text shares one colour list.
        QString previousText;
        // Stays null until a frame of this effect has been decoded, which keeps an empty first
        // text from matching the empty previousText. The pair is declared inside the loop, so
        // colour lists are not shared between effects.
        SharedColors previousColors;
        for (qsizetype k = 0; k < considered; ++k) {
            const QJsonValue frame = frames.at(k);
            const QJsonValue buffer = frame.toObject().value(key("FrameBuffer"));
            // A frame needs at least one lamp, a text buffer and room in the sample budget. Each
            // frame costs the same lampCount, so once the budget refuses one frame the later ones
            // are skipped as well.
            if (!frame.isObject() || lampCount == 0 || !buffer.isString()
                || samples + lampCount > kMaxJsonColorSamples) {
                ++counts.skipped;
                continue;
            }
            QString frameText = buffer.toString();
            SharedColors colors;
            if (previousColors && frameText == previousText) {
                colors = previousColors;
            } else {
                QString error;
                std::optional<ColorList> decoded = decodeLegacyFrameColors(frameText, slotCount, &error);
                // A frame that fails to decode leaves previousText and previousColors alone, so a
                // later repeat of the last good text can still share its list.
                if (!decoded) {
                    warnings.append(
                        QStringLiteral("Skipped legacy effect %1 frame %2: %3").arg(i + 1).arg(k + 1).arg(error));
                    ++counts.skipped;
                    continue;
                }
                // lampCount is above zero here, so an empty lampSlots means the effect has no slot
                // list and the decoded colours are taken over without reordering.
                colors = std::make_shared<const ColorList>(lampSlots.empty() ? std::move(*decoded)
                                                                             : colorsBySlot(*decoded, lampSlots));
                previousText = std::move(frameText);
                previousColors = colors;
            }
            effect.frames.push_back(
                AnimationFrame{nextFrameId++, kLegacyFrameDurationMs, FramePayload::fromColors(std::move(colors))});
            // A frame that shares its colour list is charged in full too, so the budget counts
            // what the frames stand for and not the memory they take.
            samples += lampCount;
            ++counts.imported;
        }
        // The effect is kept even if none of its frames could be imported.
        document.effects.push_back(std::move(effect));
        ++counts.effects;
    }
}

QString validationText(const std::vector<std::string>& messages)
{
    return QString::fromStdString(formatValidationErrors(messages));
}

// Marks the failure as coming from the legacy form, as a successful legacy result is marked too.
ProjectLoadResult legacyFailure(const QString& error)
{
    ProjectLoadResult result = ProjectLoadResult::failure(error);
    result.fromLegacyForm = true;
    return result;
}

// Throws the collected messages as a LegacyRefusal, which readLegacyProjectJson turns into a
// failed result.
void requireValid(const ProjectDocument& document, const QString& heading)
{
    const std::vector<std::string> messages = document.validate();
    if (!messages.empty())
        throw LegacyRefusal((heading + validationText(messages)).toStdString());
}

// ---------------------------------------------------------------------------------------------
// Writing

QString doubleBits(double value)
{
    // Copies the bit pattern and writes it as 16 upper-case hex digits with leading zeros, so the
    // exact value survives whatever decimal text stands beside it. For example, 1.0 becomes
    // 3FF0000000000000.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return QStringLiteral("%1").arg(bits, 16, 16, QLatin1Char('0')).toUpper();
}

// The form has no white channel: white is folded into red, green and blue.
QJsonValue legacyColorNumber(Color color)
{
    // The sum stops at 255 so that it cannot spill into the neighbouring channel: 10 with white 20
    // gives 30, and 200 with white 100 gives 255.
    const auto fold = [&](std::uint8_t channel) { return std::min<std::uint32_t>(255, std::uint32_t{channel} + color.w); };
    // Alpha is widened to unsigned before the shift, because a plain int shifted by 24 would reach
    // the sign bit for values of 128 and above.
    const std::uint32_t argb = std::uint32_t{color.a} << 24 | fold(color.r) << 16 | fold(color.g) << 8 | fold(color.b);
    // The wider signed type keeps the number positive: opaque black is written as 4278190080 and
    // not as a negative 32-bit value.
    return static_cast<qint64>(argb);
}

// The first object of `array` for each key that `keyOf` gives; `keyOf` returns nothing to skip one.
template <typename Key, typename KeyOf>
std::unordered_map<Key, QJsonObject> indexObjects(const QJsonValue& array, KeyOf&& keyOf)
{
    std::unordered_map<Key, QJsonObject> index;
    forEachJsonObject(array, [&](const QJsonObject& object) {
        // emplace does not replace an existing entry, which is what makes the first of several
        // objects with the same key win.
        if (const std::optional<Key> k = keyOf(object))
            index.emplace(*k, object);
    });
    return index;
}

template <typename Key>
QJsonObject indexedOrEmpty(const std::unordered_map<Key, QJsonObject>& index, const Key& k)
{
    // An empty object stands for no match, and the write functions then build the entry from
    // nothing.
    const auto found = index.find(k);
    return found == index.end() ? QJsonObject() : found->second;
}

// Collected by writeLine over all lines and needed afterwards for NextLampId and the canvas keys h
// and w, so those have to be written after the lines. The fields start at 0, so negative rows and
// columns do not show in the result.
struct LineExtent {
    std::uint64_t largestLampId = 0;
    std::int32_t largestRow = 0;
    std::int32_t largestColumn = 0;
};

QJsonObject writeLamp(QJsonObject object, const LightPoint& point)
{
    // Thrown as a plain invalid_argument, so it leaves writeLegacyProjectJson and reaches the
    // caller: a lamp that does not fit stops the whole write.
    if (point.id > kMaxLegacyPointId || point.lampId > kMaxLegacyLampId)
        throw std::invalid_argument("Legacy VD cannot store this lamp identity.");
    object.insert(key("LampId"), writeJsonUInt64(point.lampId));
    object.insert(key("NID"), static_cast<qint64>(point.id));
    object.insert(key("X"), point.x);
    object.insert(key("Y"), point.y);
    // The hex forms keep the exact coordinates beside the JSON numbers and must be written from
    // the same values.
    object.insert(key("XBits"), doubleBits(point.x));
    object.insert(key("YBits"), doubleBits(point.y));
    object.insert(key("Radius"), point.radius);
    object.insert(key("FRow"), point.row);
    object.insert(key("FCol"), point.column);
    object.insert(key("Color"), legacyColorNumber(point.color));
    object.insert(key("Text"), text(point.label));
    return object;
}

QJsonObject writeLine(QJsonObject object, const LightGraph& graph, LineExtent& extent)
{
    object.insert(key("grophid"), graph.id);
    object.insert(key("C"), graph.controllerIndex);
    object.insert(key("P"), graph.portIndex);
    object.insert(key("TXT"), text(graph.name));
    object.insert(key("LayerId"), text(graph.layerId));
    // A base line keeps its ShapeId. A line without one gets a new random identifier on each
    // write, so two writes of the same document can differ in this key and therefore in their
    // digest.
    const QJsonValue shapeId = object.value(key("ShapeId"));
    if (!shapeId.isString() || shapeId.toString().isEmpty())
        object.insert(key("ShapeId"), QUuid::createUuid().toString(QUuid::WithBraces));
    // The key is removed when the line has no path, because the base object may still hold an
    // earlier one.
    if (graph.bezier)
        object.insert(key("BezierPath"), writeBezierPathJson(graph.bezier));
    else
        object.remove(key("BezierPath"));

    // Lamps keep the keys of the base lamp with the same LampId.
    const auto baseLamps = indexObjects<std::uint64_t>(object.value(key("Nodes")),
                                                       [](const QJsonObject& lamp) -> std::optional<std::uint64_t> {
                                                           const std::uint64_t id = readJsonUInt64(lamp.value(key("LampId")));
                                                           // Identity 0 counts as none, so base lamps that have
                                                           // it are left out of the index and their keys are
                                                           // not carried over.
                                                           return id == 0 ? std::nullopt : std::optional(id);
                                                       });
    QJsonArray nodes;
    for (const LightPoint& point : graph.points) {
        nodes.append(writeLamp(indexedOrEmpty(baseLamps, point.lampId), point));
        extent.largestLampId = std::max(extent.largestLampId, point.lampId);
        extent.largestRow = std::max(extent.largestRow, point.row);
        extent.largestColumn = std::max(extent.largestColumn, point.column);
    }
    // Replaces the base lamps, so the index above has to be built before this line.
    object.insert(key("Nodes"), nodes);

    QJsonArray edges;
    for (const GraphEdge& edge : graph.edges) {
        // Endpoints are point ids, the numbers written as NID, and not lamp identities, so the
        // smaller limit applies.
        if (edge.from > kMaxLegacyPointId || edge.to > kMaxLegacyPointId)
            throw std::invalid_argument("Legacy VD cannot store this edge endpoint.");
        edges.append(QJsonObject{{key("Node1ID"), static_cast<qint64>(edge.from)},
                                 {key("Node2ID"), static_cast<qint64>(edge.to)},
                                 {key("Color"), legacyColorNumber(edge.color)}});
    }
    object.insert(key("Edges"), edges);
    return object;
}

QJsonObject writeController(QJsonObject object, const ControllerRecord& record)
{
    object.insert(key("ControllerKey"), text(record.key));
    object.insert(key("ModelId"), text(record.modelId));
    object.insert(key("ProfileId"), text(record.profileId));
    object.insert(key("CatalogRevision"), text(record.catalogRevision));
    object.insert(key("LegacyTimingClass"), record.timingClass);
    object.insert(key("port_n"), record.portCount);
    // The model has no field for this key: the base value is kept as an integer, or 0 is written
    // when there is none. port_nmax_t below is handled alike.
    object.insert(key("port_t"), readJsonInt(object, key("port_t"), 0));
    object.insert(key("port_nmax"), record.maxPixelsPerPort);
    object.insert(key("port_nmax_t"), readJsonInt(object, key("port_nmax_t"), 0));
    object.insert(key("t_name"), text(record.modelName));
    object.insert(key("controllerID"), record.controllerCode);
    object.insert(key("cchip"), record.chipCode);
    object.insert(key("ic"), text(record.chipName));
    QJsonArray routes;
    for (const std::vector<std::uint64_t>& route : record.portRoutes) {
        QJsonArray lamps;
        for (std::uint64_t lampId : route)
            lamps.append(writeJsonUInt64(lampId));
        routes.append(lamps);
    }
    object.insert(key("PortRoutes"), routes);
    object.insert(key("portCapacityVersion"), 1);
    QJsonArray limits;
    // The list gets exactly one entry per port: four ports with the limits 100 and 200 give 100,
    // 200, 0, 0, and limits beyond the port count are dropped.
    for (std::int32_t port = 0; port < record.portCount; ++port) {
        const auto index = static_cast<std::size_t>(port);
        limits.append(index < record.portLampLimits.size() ? record.portLampLimits[index] : 0);
    }
    object.insert(key("portLampLimits"), limits);
    // Two ports still give graphid0 to graphid7, while twelve give graphid0 to graphid11. Values
    // already in the base are kept and new keys start at -1.
    for (int port = 0; port < std::max(kMinPortIdentityKeys, record.portCount); ++port) {
        const QString name = QStringLiteral("graphid%1").arg(port);
        if (!object.contains(name))
            object.insert(name, -1);
    }
    return object;
}

// Writes every effect with the same slot list, which is the document's own lamp order, so the
// colour lists can be encoded without reordering. Effect names, ids and frame durations are not
// written, and the reader makes up new ones.
QJsonArray writeIndexMap(const ProjectDocument& document)
{
    QJsonArray lampIdsBySlot;
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points)
            lampIdsBySlot.append(writeJsonUInt64(point.lampId));
    // Four bytes per lamp: 100 lamps give a Size of 400, and the frame at index 3 gets an Offset
    // of 1200.
    const qint64 frameBytes = static_cast<qint64>(document.graphPointCount() * 4);

    QJsonArray effects;
    for (const TimelineEffect& effect : document.effects) {
        QJsonArray frames;
        const FramePayload* previous = nullptr;
        QString previousText;
        for (std::size_t i = 0; i < effect.frames.size(); ++i) {
            const FramePayload& payload = effect.frames[i].payload;
            // The text is encoded again when the content differs from the frame just before. The
            // pointer refers into the document, which does not change during the loop.
            if (!previous || !payload.sameContent(*previous))
                previousText = encodeLegacyFrameColors(*payload.colors());
            previous = &payload;
            frames.append(QJsonObject{{key("FrameNumber"), static_cast<qint64>(i)},
                                      {key("Offset"), static_cast<double>(frameBytes) * static_cast<double>(i)},
                                      {key("Size"), static_cast<double>(frameBytes)},
                                      {key("FrameBuffer"), previousText}});
        }
        effects.append(QJsonObject{{key("Frames"), frames}, {key("LampIdsBySlot"), lampIdsBySlot}});
    }
    return effects;
}

QJsonObject writeSamplingProfile(const SamplingProfile& profile)
{
    // Version 1 and the modes 0 and 1 are the values that readCanvas accepts, so the two functions
    // have to change together.
    return QJsonObject{{key("Version"), 1},
                       {key("Revision"), 1},
                       {key("Mode"), profile.gridCenter ? 1 : 0},
                       {key("Left"), profile.left},
                       {key("Top"), profile.top},
                       {key("Width"), profile.width},
                       {key("Height"), profile.height},
                       {key("GridOriginX"), profile.gridOriginX},
                       {key("GridOriginY"), profile.gridOriginY},
                       {key("GridStep"), profile.gridStep}};
}

QJsonObject writeCanvas(QJsonObject canvas, const ProjectDocument& document, const QString& path,
                        const LineExtent& extent)
{
    canvas.insert(key("can_w"), document.width);
    canvas.insert(key("can_h"), document.height);
    canvas.insert(key("cir_size"), document.pointDiameter);
    canvas.insert(key("Spacing"), document.spacing);
    canvas.insert(key("h"), extent.largestRow);
    canvas.insert(key("w"), extent.largestColumn);
    const QFileInfo file(path);
    // The path becomes part of the object, so the same document written for another path has a
    // different digest.
    canvas.insert(key("p_file"), path);
    // The path without its last suffix: shows/main.vd gives shows/main, and shows/a.b.vd gives
    // shows/a.b.
    canvas.insert(key("p_path"), QDir(file.path()).filePath(file.completeBaseName()));
    // A document for which lampBounds gives nothing gets the bounds of a default LampBounds.
    const LampBounds bounds = document.lampBounds().value_or(LampBounds{});
    canvas.insert(key("GlobalMinX"), bounds.minX);
    canvas.insert(key("GlobalMinY"), bounds.minY);
    canvas.insert(key("GlobalMaxX"), bounds.maxX);
    canvas.insert(key("GlobalMaxY"), bounds.maxY);
    // Values of the original file that the model does not hold, normalised to their types.
    for (const char* name : {"device_s", "controllerID", "cchip", "pinlvclassnum", "portn", "portmax"})
        canvas.insert(key(name), readJsonInt(canvas, key(name), 0));
    canvas.insert(key("lock"), readJsonFlag(canvas, key("lock"), false));
    for (const char* name : {"FScale", "GlobalScale"})
        canvas.insert(key(name), readJsonDouble(canvas, key(name), 1.0));
    for (const char* name : {"GlobalOffsetX", "GlobalOffsetY", "stepX", "stepY", "FMinX", "FMaxX", "FMinY", "FMaxY"})
        canvas.insert(key(name), readJsonDouble(canvas, key(name), 0.0));
    for (const char* name : {"year", "t_name", "txt"})
        canvas.insert(key(name), text(readJsonText(canvas, key(name))));
    // A disabled profile is removed, since a profile left over from the base would be enabled
    // again by the next read.
    if (document.samplingProfile.enabled)
        canvas.insert(key("SamplingProfile"), writeSamplingProfile(document.samplingProfile));
    else
        canvas.remove(key("SamplingProfile"));
    return canvas;
}

// Expands a zlib stream to exactly `expected` bytes, growing the buffer only as data arrives.
std::optional<QByteArray> inflateExactly(QByteArrayView compressed, qsizetype expected)
{
    // Zeroing the structure leaves the allocator pointers null, which makes zlib use its own
    // defaults.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    QByteArray out;
    // Starts at four times the input but at least 64 KiB, and never above the expected size. An
    // input of 1,000 bytes that announces 100 MB therefore begins with 65,536 bytes.
    out.resize(std::min(expected, std::max<qsizetype>(compressed.size() * 4, 65'536)));
    // zlib declares its input pointer without const but does not write through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    for (;;) {
        // Both output fields are set anew on each pass, because a resize can move the buffer.
        // total_out is the number of bytes already written and so the place to continue.
        stream.next_out = reinterpret_cast<Bytef*>(out.data()) + stream.total_out;
        stream.avail_out = static_cast<uInt>(out.size() - static_cast<qsizetype>(stream.total_out));
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR))
            break;
        if (stream.avail_out == 0) {
            if (out.size() >= expected)
                break; // more data than the length says
            // Doubles the buffer up to the expected size. The check above has made sure there is
            // still room to grow, so each pass makes progress.
            out.resize(std::min(expected, out.size() * 2));
            continue;
        }
        if (stream.avail_in == 0 || status == Z_BUF_ERROR)
            break; // truncated
    }
    const auto produced = static_cast<qsizetype>(stream.total_out);
    // Every way out of the loop leads here, so the zlib state is released for failed streams too.
    inflateEnd(&stream);
    // Both conditions are needed: a stream can end properly with fewer bytes than announced, or
    // fill the announced size without reaching its end.
    if (status != Z_STREAM_END || produced != expected)
        return std::nullopt;
    out.truncate(produced);
    return out;
}

} // namespace

namespace {

// Builds the document in dependent steps and throws LegacyRefusal where the form cannot be used.
// Lesser problems become warnings in the result.
ProjectLoadResult readLegacyDocument(const QJsonObject& object)
{
    ProjectDocument document;
    *document.layers = readLayerSettingsJson(object.value(key("DesignLayers")));
    if (!readCanvas(object.value(key("Canvas")).toObject(), document))
        throw LegacyRefusal("旧版采样配置无效或版本不支持。");
    readBackgroundLamps(object.value(key("BgPoints")), document);

    QStringList warnings;
    document.editableGraphs() = readLines(object.value(key("Graphs")), document, warnings);
    // Has to come before the timeline, which matches frame slots to lamps by lampId.
    document.assignMissingLampIds();

    const QJsonArray indexMap = object.value(key("IndexMap")).toArray();
    TimelineCounts counts;
    readTimeline(indexMap, document, warnings, counts);
    if (indexMap.size() > static_cast<qsizetype>(kMaxEffects))
        warnings.append(QStringLiteral("Legacy effects beyond the 128-effect safety limit were skipped."));
    if (!indexMap.isEmpty())
        warnings.append(QStringLiteral("Imported %1 legacy effect track(s) and %2 frame(s).")
                            .arg(counts.effects)
                            .arg(counts.imported));
    if (counts.imported > 0)
        warnings.append(
            QStringLiteral("Legacy frame durations are not stored; imported frames use 40 ms (25 FPS) until edited."));
    if (counts.skipped > 0)
        warnings.append(QStringLiteral("Skipped %1 invalid or incompatible legacy timeline frame(s).").arg(counts.skipped));

    // Checks layers, canvas, lines and timeline before the controllers are read on top of them.
    // The second check below covers the document with its controllers.
    requireValid(document, QStringLiteral("Legacy project validation failed:\n"));
    const QString controllerError = readControllersJson(object.value(key("Contros")).toArray(), document, true, &warnings);
    if (!controllerError.isEmpty())
        throw LegacyRefusal(controllerError.toStdString());
    requireValid(document, QString());

    warnings.append(QStringLiteral("已导入旧版工程；请另存为新的 .vd 文件，原文件不会自动覆盖。"));
    ProjectLoadResult result;
    result.document = std::move(document);
    result.warnings = std::move(warnings);
    result.fromLegacyForm = true;
    return result;
}

} // namespace

ProjectLoadResult readLegacyProjectJson(const QJsonObject& object)
{
    try {
        return readLegacyDocument(object);
    } catch (const LegacyRefusal& refusal) {
        // The messages were stored through toStdString, which gives UTF-8, so they are read back
        // as UTF-8.
        return legacyFailure(QString::fromUtf8(refusal.what()));
    }
}

// Returns the base object updated from the document, without a native block. Lines, lamps and
// controllers are matched to their base entries by identity, and base entries whose identity has
// gone from the document are dropped.
QJsonObject writeLegacyProjectJson(const ProjectDocument& document, const QString& path, const QJsonObject& base)
{
    QJsonObject object = base;
    // The old block describes an earlier state of the project. A new one can be made from the
    // object returned here.
    object.remove(key(kNativeBlockKey));
    object.insert(key("SchemaVersion"), 4);
    object.insert(key("DesignLayers"), writeLayerSettingsJson(*document.layers));
    if (!object.value(key("VideoExport")).isObject())
        object.insert(key("VideoExport"), legacyVideoExportDefaults());

    QJsonArray background;
    // The form stores diameters and the model radii, hence the factor of 2.
    for (const LightPoint& point : *document.backgroundPoints)
        background.append(QJsonObject{{key("x"), point.x},
                                      {key("y"), point.y},
                                      {key("Dia"), point.radius * 2.0},
                                      {key("row"), point.row},
                                      {key("col"), point.column}});
    object.insert(key("BgPoints"), background);

    // The base lines must be indexed before Graphs is replaced below. The same order applies to
    // the controllers further down.
    const auto baseLines = indexObjects<std::int32_t>(object.value(key("Graphs")), [](const QJsonObject& line) {
        return std::optional(readJsonInt(line, key("grophid"), -1));
    });
    LineExtent extent;
    QJsonArray lines;
    for (const LightGraph& graph : *document.graphs)
        lines.append(writeLine(indexedOrEmpty(baseLines, graph.id), graph, extent));
    object.insert(key("Graphs"), lines);

    bool baseNextOk = false;
    const qlonglong baseNext = object.value(key("NextLampId")).toString().toLongLong(&baseNextOk, 10);
    // The next identity lies above every lamp in use, and a larger number from the base is kept so
    // that identities given out earlier are not used again. With a largest identity of 12, a base
    // value of 40 gives 40 and a base value of 5 gives 13.
    std::uint64_t nextLampId = extent.largestLampId + 1;
    // The sign is tested before the cast, because a negative number would turn into a huge
    // unsigned one and win the comparison.
    if (baseNextOk && baseNext > 0 && static_cast<std::uint64_t>(baseNext) > nextLampId)
        nextLampId = static_cast<std::uint64_t>(baseNext);
    object.insert(key("NextLampId"), writeJsonUInt64(nextLampId));

    const auto baseControllers = indexObjects<QString>(object.value(key("Contros")), [](const QJsonObject& c) {
        return std::optional(c.value(key("ControllerKey")).toString());
    });
    QJsonArray controllers;
    for (const ControllerRecord& record : *document.controllers)
        controllers.append(writeController(indexedOrEmpty(baseControllers, text(record.key)), record));
    object.insert(key("Contros"), controllers);

    object.insert(key("IndexMap"), writeIndexMap(document));
    // Runs after the lines, since extent is complete only then.
    object.insert(key("Canvas"), writeCanvas(object.value(key("Canvas")).toObject(), document, path, extent));
    return object;
}

QString legacyJsonSha256(const QJsonObject& object)
{
    // QJsonObject keeps its keys sorted and the compact form has no optional white space, so
    // neither the key order nor the layout of a file affects the digest.
    const QByteArray compact = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(compact, QCryptographicHash::Sha256).toHex());
}

QJsonObject makeQtNativeBlock(const QJsonObject& nativeDocument, const QJsonObject& legacyObject)
{
    return makeQtNativeBlock(QJsonDocument(nativeDocument).toJson(QJsonDocument::Compact), legacyObject);
}

// Expects legacyObject in its final state and without a native block, because the reader removes
// that block before it compares digests. Any later change to the object makes the block unusable.
QJsonObject makeQtNativeBlock(const QByteArray& nativeDocumentText, const QJsonObject& legacyObject)
{
    // qCompress puts the uncompressed length in front of the zlib stream as four big-endian bytes,
    // and readQtNativeDocument relies on that prefix.
    const QByteArray compressed = qCompress(nativeDocumentText, 6);
    return QJsonObject{{key("Version"), 1},
                       {key("Format"), key(kNativeBlockFormat)},
                       {key("LegacySha256"), legacyJsonSha256(legacyObject)},
                       {key("Document"), QString::fromLatin1(compressed.toBase64())}};
}

// Returns the embedded native document, or nothing if the block is absent or fails any check. The
// caller cannot tell these cases apart from the result.
std::optional<QJsonObject> readQtNativeDocument(const QJsonObject& object)
{
    const QJsonObject block = object.value(key(kNativeBlockKey)).toObject();
    if (block.isEmpty())
        return std::nullopt;

    const QJsonValue versionValue = block.value(key("Version"));
    // A version that is not a finite number becomes 0 and fails the test below. The fraction is
    // cut off there, so 1.5 still counts as version 1.
    const double version = versionValue.isDouble() && std::isfinite(versionValue.toDouble()) ? versionValue.toDouble() : 0.0;
    if (version < std::numeric_limits<std::int32_t>::min() || version > std::numeric_limits<std::int32_t>::max()
        || std::trunc(version) != 1.0)
        return std::nullopt;
    if (block.value(key("Format")) != QJsonValue(key(kNativeBlockFormat)))
        return std::nullopt;
    QJsonObject legacy = object;
    legacy.remove(key(kNativeBlockKey));
    // The digest is computed over the object without its block, as it was on writing. If any
    // legacy value has changed since, the native document no longer matches its surroundings and
    // is ignored.
    if (block.value(key("LegacySha256")) != QJsonValue(legacyJsonSha256(legacy)))
        return std::nullopt;

    const auto decoded = QByteArray::fromBase64Encoding(block.value(key("Document")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // The length prefix alone takes four bytes, so anything shorter cannot be read.
    if (!decoded || decoded.decoded.size() < 4 || decoded.decoded.size() > static_cast<qsizetype>(kMaxJsonFileBytes))
        return std::nullopt;
    const QByteArray& bytes = decoded.decoded;
    // The step through unsigned char keeps bytes of 128 and above from being sign-extended and
    // filling the upper bits of the length.
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    // The bytes 0, 1, 0, 0 give a length of 65,536. It is checked against the size limit before
    // anything is expanded.
    const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (length > static_cast<std::uint32_t>(static_cast<qsizetype>(kMaxJsonFileBytes)))
        return std::nullopt;
    // The zlib stream begins after the four length bytes, and it has to expand to exactly the
    // announced size.
    const std::optional<QByteArray> expanded =
        inflateExactly(QByteArrayView(bytes).sliced(4), static_cast<qsizetype>(length));
    if (!expanded)
        return std::nullopt;

    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(*expanded, &error);
    // Valid JSON is not enough: the root must be an object that names the native format, or the
    // block is ignored.
    if (error.error != QJsonParseError::NoError || !parsed.isObject()
        || parsed.object().value(key("format")) != QJsonValue(key("orvane-project")))
        return std::nullopt;
    return parsed.object();
}

} // namespace orvane
