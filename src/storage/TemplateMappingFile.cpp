/*
 * Turns a mapping file into a SamplingProfile that fits the document's line lamps, or into one
 * refusal text. loadMapping reads and parses the whole file, then branches on its "format" text. A
 * template configuration already holds finished cells, so they are compared with the lamps and the
 * picture beside the file is compared by CRC. A legacy layout holds nodes instead: they are paired
 * with lamps by key, an axis fit proves the same geometry, and the cells are computed from the
 * canvas placement. Failed checks leave through refuse, and templateResult at the entry point
 * turns that into the caller's error.
 */
#include "storage/TemplateMappingFile.h"

#include "model/ProjectLimits.h"
#include "model/Refusal.h"
#include "model/TemplateMapping.h"
#include "model/UserFiles.h"
#include "storage/DurableFile.h"
#include "storage/JsonView.h"
#include "storage/TemplateBitmap.h"
#include "storage/TemplateMappingJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

namespace orvane {

namespace {

constexpr TemplateText kUnreadable{"无法读取映射配置，文件缺失、过大或无访问权限。",
                                   "Cannot read the mapping file. Check its size, location and permissions."};
constexpr TemplateText kInvalidFile{"映射配置无效，请重新导出底图。", "Invalid mapping file. Export the template again."};
constexpr TemplateText kLayoutChanged{
    "配置与当前灯点的位置或灯序不匹配，请重新导出底图。",
    "The mapping does not match the light positions or order. Export the template again."};
constexpr TemplateText kBadBitmapName{"底图文件名无效，请重新导出底图。",
                                      "Invalid template filename. Export the template again."};
constexpr TemplateText kOtherBitmap{"底图与配置不是同一次导出的文件，请重新导出。",
                                    "The template and mapping do not match. Export them again."};
constexpr TemplateText kNoCanvas{"配置缺少有效的底图边框，请重新导出底图。",
                                 "The mapping has no valid template bounds. Export the template again."};
// Shared by three faults in readLegacyNodes: a bad number, too many nodes, and two nodes with one
// key.
constexpr TemplateText kBadNodes{"配置中的灯点标记或坐标无效，请检查配置文件。",
                                 "Invalid light identities or coordinates in the mapping file."};
constexpr TemplateText kCountMismatch{"配置与当前灯点数量不匹配。", "The mapping light count does not match the layout."};
constexpr TemplateText kPortMismatch{"配置与当前端口或灯序不匹配。", "The mapping does not match the ports or light order."};
constexpr TemplateText kGeometryMismatch{"配置中的灯点布局与当前图形不一致。",
                                         "The mapping geometry does not match the light layout."};
constexpr TemplateText kBorderMismatch{"配置中的边框与灯点范围不一致，请重新导出底图。",
                                       "The saved border does not match the light bounds. Export the template again."};
constexpr TemplateText kTooManyPixels{"底图总像素不能超过 16,777,216。", "The template must not exceed 16,777,216 pixels."};
constexpr TemplateText kLampOutside{
    "配置中的灯点超出底图，无法准确取色；请重新导出底图。",
    "A mapped light is outside the template. Export the template again for accurate sampling."};

constexpr double kSameCoordinate = 1e-9;        // lamps closer than this give no axis scale
// A legacy node coordinate of 1000 may miss its fitted place by 1000 × 0.000001 + 0.0001 = 0.0011;
// the absolute part keeps coordinates near zero from needing an exact match.
constexpr double kFitRelativeTolerance = 0.000001;
constexpr double kFitAbsoluteTolerance = 0.0001;
// Looser than the lamp fit: a canvas side of 1000 may differ by 1000 × 0.00001 + 0.001 = 0.011.
constexpr double kBorderRelativeTolerance = 0.00001;
constexpr double kBorderAbsoluteTolerance = 0.001;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Tests the size before reading, so that the reserve stays bounded, and again afterwards, because
// the file may have grown in between. A file of 0 or 1 bytes is refused at once: the shortest JSON
// object, {}, takes two.
QByteArray readMappingFile(const QString& path, bool english)
{
    QFile file;
    if (!openUserFile(file, path) || file.size() <= 1 || file.size() > kMaxTemplateMappingFileBytes)
        refuse(kUnreadable.pick(english));
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(file.size()));
    if (!readAtMost(file, kMaxTemplateMappingFileBytes, bytes) || bytes.size() > kMaxTemplateMappingFileBytes)
        refuse(kInvalidFile.pick(english));
    return bytes;
}

// A missing key or a value of another type becomes NaN instead of an error. Callers rely on NaN
// failing isfinite and every ordered comparison, so one range check also catches absent numbers.
double numberAt(const JsonView& object, std::string_view key)
{
    const JsonView value = object.value(key);
    return value.isDouble() ? value.toDouble() : kNaN;
}

// --- template configurations

// No folder part: the picture must sit beside its configuration.
bool isPlainFileName(const QString& name)
{
    // Both separators are refused on every platform. "." and ".." hold no separator but name
    // folders, so they are listed on their own.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(u'\\')
           && !name.contains(QChar(0));
}

// Reads hexadecimal text of either case without a prefix: "ff" and "00FF" both give 255.
// "100000000" needs 33 bits, so from_chars reports it out of range and the result is empty.
std::optional<std::uint32_t> parseCrc(const JsonView& value)
{
    const std::string_view text = value.utf8();
    std::uint32_t crc = 0;
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!digits)
        return std::nullopt;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), crc, 16);
    if (fault != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return crc;
}

// Accepts a configuration when its cells repeat the document's line lamps one for one, in the same
// order, and a picture found beside it has the recorded CRC. The profile is built before the
// picture is looked at, but a refusal there still discards it.
SamplingProfile readTemplateConfig(const ProjectDocument& document, const JsonView& root, const QString& configPath,
                                   bool english)
{
    const std::shared_ptr<const TemplateMapping> mapping = readTemplateMappingJson(root.value("mapping"));
    const double version = numberAt(root, "version");
    // The null test comes first because the later terms read the mapping. A missing version is
    // NaN, which differs from both 1 and 2 and is refused. Equal counts are what let the loop
    // below advance the cell iterator without an end test.
    if (!mapping || (version != 1.0 && version != 2.0) || mapping->kind != version
        || mapping->cells.size() != document.graphPointCount())
        refuse(kLayoutChanged.pick(english));
    auto cell = mapping->cells.begin();
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            // Lamps are compared by position in the walk, so the same lamps in another order are
            // refused. The distances are tested as not (difference <= tolerance) so that a NaN is
            // refused too.
            if (cell->lampId != point.lampId || !(std::fabs(cell->x - point.x) <= kTemplatePositionTolerance)
                || !(std::fabs(cell->y - point.y) <= kTemplatePositionTolerance))
                refuse(kLayoutChanged.pick(english));
            ++cell;
        }
    }

    // A missing bound arrives here as NaN; these four numbers get no check of their own before
    // isValid.
    SamplingProfile profile = templateSamplingProfile(numberAt(root, "left"), numberAt(root, "top"),
                                                      numberAt(root, "width"), numberAt(root, "height"), mapping);
    if (!profile.isValid())
        refuse(kInvalidFile.pick(english));

    const JsonView bitmap = root.value("bitmap");
    const QString name = bitmap.isString() ? QString::fromUtf8(bitmap.utf8()) : QString();
    // Checked before the picture is looked for, so a bad name is refused even when no picture
    // exists.
    if (!isPlainFileName(name))
        refuse(kBadBitmapName.pick(english));
    // A missing picture is no refusal: the mapping alone is enough to sample.
    const QString bitmapPath = QFileInfo(configPath).dir().filePath(name);
    if (QFileInfo::exists(bitmapPath)) {
        const std::optional<std::uint32_t> expected = parseCrc(root.value("bitmapCrc32"));
        const std::optional<std::uint32_t> actual = fileCrc32(bitmapPath);
        // Once the picture exists, a missing or malformed recorded CRC counts as a mismatch, and
        // so does a picture whose CRC cannot be computed.
        if (!expected || !actual || *expected != *actual)
            refuse(kOtherBitmap.pick(english));
    }
    return profile;
}

// --- legacy layout files

struct LegacyNode {
    double x = 0.0;
    double y = 0.0;
    // Widens the node bounds, and stands in for the axis scale when the lamps share one coordinate
    // (see fitAxis).
    double radius = 0.0;
};

// (NID, P, C): a lamp's point identity within its line and the line's port and controller.
using NodeKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// A whole number that a double holds exactly, else -1 (also for a missing key).
std::int64_t indexAt(const JsonView& object, std::string_view key)
{
    constexpr double kExact = 9007199254740992.0; // 2^53
    const double value = numberAt(object, key);
    // NaN fails the first test, so it returns before the cast, which would be undefined for it.
    // 3.0 gives 3 and 2.5 gives -1, but -4.0 gives -4: callers must refuse every negative result,
    // not just -1.
    if (!(std::fabs(value) <= kExact) || value != std::floor(value))
        return -1;
    return static_cast<std::int64_t>(value);
}

struct LegacyNodes {
    std::vector<LegacyNode> nodes;
    // The second member is a position in nodes, which stays in file order.
    std::vector<std::pair<NodeKey, std::size_t>> index; // sorted by key
    // Covers the nodes' squares, radius included; holds nothing of use while nodes is empty.
    LampBounds bounds;
};

// Collects the nodes of all graphs, their joint bounds and the sorted key index that pairLamps
// searches. One bad node refuses the whole file.
LegacyNodes readLegacyNodes(const JsonView& root, bool english)
{
    LegacyNodes result;
    for (const JsonView graph : root.value("Graphs")) {
        const std::int64_t controller = indexAt(graph, "C");
        const std::int64_t port = indexAt(graph, "P");
        for (const JsonView node : graph.value("Nodes")) {
            const std::int64_t nid = indexAt(node, "NID");
            const LegacyNode read{numberAt(node, "X"), numberAt(node, "Y"), numberAt(node, "Radius")};
            // Controller and port may be 0, but a point identity starts at 1. The count is tested
            // before the node is added, so the list cannot outgrow the limit.
            if (controller < 0 || port < 0 || nid <= 0 || !std::isfinite(read.x) || !std::isfinite(read.y)
                || !isPositiveFinite(read.radius) || result.nodes.size() >= kMaxTemplateMappingCells)
                refuse(kBadNodes.pick(english));
            // A node at x 10 with radius 2 covers 8 to 12.
            const LampBounds square{read.x - read.radius, read.y - read.radius, read.x + read.radius,
                                    read.y + read.radius};
            // The first node sets the bounds outright; merging it with the default bounds could
            // stretch them to a place where no node is.
            if (result.nodes.empty()) {
                result.bounds = square;
            } else {
                result.bounds.minX = std::min(result.bounds.minX, square.minX);
                result.bounds.minY = std::min(result.bounds.minY, square.minY);
                result.bounds.maxX = std::max(result.bounds.maxX, square.maxX);
                result.bounds.maxY = std::max(result.bounds.maxY, square.maxY);
            }
            result.index.emplace_back(NodeKey{nid, port, controller}, result.nodes.size());
            result.nodes.push_back(read);
        }
    }
    // Sorting serves the binary search in pairLamps and also brings equal keys side by side, where
    // the duplicate test finds them.
    std::sort(result.index.begin(), result.index.end());
    const auto sameKey = [](const auto& a, const auto& b) { return a.first == b.first; };
    if (std::adjacent_find(result.index.begin(), result.index.end(), sameKey) != result.index.end())
        refuse(kBadNodes.pick(english));
    return result;
}

// Points into the document's graphs and into LegacyNodes::nodes, so both must stay alive and
// unchanged while pairs are in use.
struct LegacyPair {
    const LightPoint* lamp;
    const LegacyNode* node;
};

// Every line lamp with the node of its (point identity, port, controller), in lamp order.
std::vector<LegacyPair> pairLamps(const ProjectDocument& document, const LegacyNodes& legacy, bool english)
{
    // With equal counts and no node taken twice, the pairing is one to one: no node of the file is
    // left over.
    if (legacy.nodes.size() != document.graphPointCount())
        refuse(kCountMismatch.pick(english));
    std::vector<LegacyPair> pairs;
    pairs.reserve(legacy.nodes.size());
    std::vector<bool> taken(legacy.nodes.size(), false);
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            // Point identities above 2^63 match no node: nodes carry at most 2^53.
            const NodeKey key{static_cast<std::int64_t>(std::min<std::uint64_t>(point.id, std::numeric_limits<std::int64_t>::max())), graph.portIndex,
                              graph.controllerIndex};
            // lower_bound gives the first entry not below the key, which may belong to another
            // lamp, so equality is tested separately.
            const auto found = std::lower_bound(legacy.index.begin(), legacy.index.end(), key,
                                                [](const auto& entry, const NodeKey& k) { return entry.first < k; });
            // Two lines of one port may number their lamps alike; one node cannot stand for both.
            if (found == legacy.index.end() || found->first != key || taken[found->second])
                refuse(kPortMismatch.pick(english));
            taken[found->second] = true;
            pairs.push_back(LegacyPair{&point, &legacy.nodes[found->second]});
        }
    }
    return pairs;
}

struct AxisFit {
    double scale = 0.0; // legacy units per design unit
    double offset = 0.0;
};

// The legacy coordinate as scale × design coordinate + offset, from the extreme lamps of an axis.
AxisFit fitAxis(const std::vector<LegacyPair>& pairs, double LightPoint::*lampAxis, double LegacyNode::*nodeAxis,
                bool english)
{
    // Needs at least one pair. On ties the first lowest and the last highest lamp are taken. Lamps
    // at 0, 10 and 20 with nodes at 5, 25 and 45 give scale (45 - 5) / 20 = 2 and offset 5, and
    // the middle lamp confirms it: 10 × 2 + 5 = 25.
    std::size_t low = 0;
    std::size_t high = 0;
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        if (pairs[i].lamp->*lampAxis < pairs[low].lamp->*lampAxis)
            low = i;
        if (pairs[i].lamp->*lampAxis >= pairs[high].lamp->*lampAxis)
            high = i;
    }
    const LegacyPair& first = pairs[low];
    const LegacyPair& last = pairs[high];
    const double spread = last.lamp->*lampAxis - first.lamp->*lampAxis;
    AxisFit fit;
    // Lamps in one straight column have no spread in x, and dividing by it would give no scale.
    // The ratio of radii replaces it: node radius 6 over lamp radius 3 gives 2.
    fit.scale = spread > kSameCoordinate ? (last.node->*nodeAxis - first.node->*nodeAxis) / spread
                                         : first.node->radius / first.lamp->radius;
    fit.offset = first.node->*nodeAxis - first.lamp->*lampAxis * fit.scale;
    // A mirrored axis gives a negative scale and is refused here, as is the infinite scale that a
    // lamp radius of 0 leads to.
    if (!isPositiveFinite(fit.scale) || !std::isfinite(fit.offset))
        refuse(kGeometryMismatch.pick(english));
    // Two lamps fix the line, so the others must be checked against it; a single moved lamp
    // refuses the file.
    for (const LegacyPair& pair : pairs) {
        const double node = pair.node->*nodeAxis;
        if (!(std::fabs(node - (pair.lamp->*lampAxis * fit.scale + fit.offset))
              <= std::fabs(node) * kFitRelativeTolerance + kFitAbsoluteTolerance))
            refuse(kGeometryMismatch.pick(english));
    }
    return fit;
}

// Where a legacy coordinate lands in the picture: (coordinate − origin) × scale + shift.
struct AxisPlacement {
    double origin = 0.0;
    double shift = 0.0;

    // With origin 100, shift 20 and scale 2, coordinate 110 lands on pixel 40.
    double pixel(double coordinate, double scale) const { return (coordinate - origin) * scale + shift; }
};

// Chains three coordinate systems: design units to legacy units by the axis fits, then legacy
// units to picture pixels by the placement. The resulting profile holds the picture's rectangle in
// design units and each lamp's pixel position.
SamplingProfile readLegacyLayout(const ProjectDocument& document, const JsonView& root, bool english)
{
    const JsonView canvas = root.value("Canvas");
    const double scale = numberAt(canvas, "GlobalScale");
    const double minX = numberAt(canvas, "GlobalMinX");
    const double minY = numberAt(canvas, "GlobalMinY");
    const double canvasWidth = numberAt(canvas, "GlobalMaxX") - minX;
    const double canvasHeight = numberAt(canvas, "GlobalMaxY") - minY;
    // A JSON object of some other kind, without canvas numbers, ends here too, since its sides
    // come out as NaN. The side limit must come before the sides are cast to 32-bit columns and
    // rows.
    if (!isPositiveFinite(scale) || !isPositiveFinite(canvasWidth) || !isPositiveFinite(canvasHeight)
        || canvasWidth > kMaxTemplateMappingSide || canvasHeight > kMaxTemplateMappingSide)
        refuse(kNoCanvas.pick(english));
    const bool hasCentre = canvas.contains("GlobalScaleCenterX") && canvas.contains("GlobalScaleCenterY");
    const double centreX = canvas.contains("GlobalScaleCenterX") ? numberAt(canvas, "GlobalScaleCenterX") : 0.0;
    const double centreY = canvas.contains("GlobalScaleCenterY") ? numberAt(canvas, "GlobalScaleCenterY") : 0.0;
    const double offsetX = numberAt(canvas, "GlobalOffsetX");
    const double offsetY = numberAt(canvas, "GlobalOffsetY");
    // The centre may be missing at scale 1 because it cancels out: (c - centre) × 1 + centre +
    // offset - min is c + offset - min. At another scale it moves the picture, so both centre keys
    // are required.
    const bool placed = (scale == 1.0 || hasCentre) && std::isfinite(centreX) && std::isfinite(centreY)
                        && std::isfinite(offsetX) && std::isfinite(offsetY);

    const LegacyNodes legacy = readLegacyNodes(root, english);
    const std::vector<LegacyPair> pairs = pairLamps(document, legacy, english);
    const AxisFit fitX = fitAxis(pairs, &LightPoint::x, &LegacyNode::x, english);
    const AxisFit fitY = fitAxis(pairs, &LightPoint::y, &LegacyNode::y, english);

    // Scales about the centre, then moves the canvas corner to pixel 0. With centre 50, scale 2,
    // offset 5 and minimum 10, coordinate 60 lands on 20 + 50 + 5 - 10 = 65. Unusable values may
    // make these NaN; the branch below then replaces both.
    AxisPlacement placeX{centreX, centreX + offsetX - minX};
    AxisPlacement placeY{centreY, centreY + offsetY - minY};
    if (!placed) {
        // Without a usable placement the picture is the node bounds with the saved border around.
        const double border = numberAt(canvas, "cir_size");
        const LampBounds& b = legacy.bounds;
        // The border is in pixels and is not scaled. Bounds 100 wide at scale 2 with border 10
        // need a canvas 220 wide, and the lowest bound then lands on pixel 10. A canvas that does
        // not add up would shift every lamp, so it is refused.
        if (!(std::isfinite(border) && border >= 0.0)
            || !(std::fabs(canvasWidth - ((b.maxX - b.minX) * scale + 2.0 * border))
                 <= canvasWidth * kBorderRelativeTolerance + kBorderAbsoluteTolerance)
            || !(std::fabs(canvasHeight - ((b.maxY - b.minY) * scale + 2.0 * border))
                 <= canvasHeight * kBorderRelativeTolerance + kBorderAbsoluteTolerance))
            refuse(kBorderMismatch.pick(english));
        placeX = AxisPlacement{b.minX, border};
        placeY = AxisPlacement{b.minY, border};
    }

    auto mapping = std::make_shared<TemplateMapping>();
    mapping->kind = TemplateMapping::Continuous;
    // Rounded up so that a partial last pixel keeps its column: a width of 219.5 gives 220.
    mapping->columns = static_cast<std::int32_t>(std::ceil(canvasWidth));
    mapping->rows = static_cast<std::int32_t>(std::ceil(canvasHeight));
    // The product is taken in 64 bits, so it cannot overflow before it is compared.
    if (std::int64_t{mapping->columns} * mapping->rows > kMaxTemplateMappingPixels)
        refuse(kTooManyPixels.pick(english));

    // Design coordinate d lands on pixel d × fit.scale × scale + (fit.offset × scale + pixel(0)).
    const double unitsX = fitX.scale * scale;
    const double unitsY = fitY.scale * scale;
    // Solves the line above for pixel 0. With fit scale 2, fit offset 5, canvas scale 3 and
    // pixel(0) = 7, design d lands on 6d + 22, so left is -22 / 6, about -3.67.
    const double left = -(fitX.offset * scale + placeX.pixel(0.0, scale)) / unitsX;
    const double top = -(fitY.offset * scale + placeY.pixel(0.0, scale)) / unitsY;

    mapping->cells.reserve(pairs.size());
    for (const LegacyPair& pair : pairs) {
        // Taken from the node's own coordinate, not from the fit, so the small deviation the fit
        // allows is not added to the pixel.
        const double px = placeX.pixel(pair.node->x, scale);
        const double py = placeY.pixel(pair.node->y, scale);
        // Less than one pixel before the first edge is tolerated and clamped to 0 below, so -0.4
        // becomes 0; -1 is refused, and so is a position equal to the column count.
        if (!(std::isfinite(px) && px > -1.0 && px < mapping->columns && std::isfinite(py) && py > -1.0
              && py < mapping->rows))
            refuse(kLampOutside.pick(english));
        mapping->cells.push_back(TemplateMappingCell{pair.lamp->lampId, pair.lamp->x, pair.lamp->y,
                                                     std::max(px, 0.0), std::max(py, 0.0)});
    }

    // Uses the rounded column count, not the canvas width, so that one pixel keeps its exact size
    // in design units. Both sides must be computed before the mapping is moved into the profile.
    const double width = mapping->columns / unitsX;
    const double height = mapping->rows / unitsY;
    SamplingProfile profile = templateSamplingProfile(left, top, width, height, std::move(mapping));
    if (!profile.isValid())
        refuse(kInvalidFile.pick(english));
    return profile;
}

SamplingProfile loadMapping(const ProjectDocument& document, const QString& path, bool english)
{
    // Comes first, so a document that cannot take a mapping is refused before the file is opened.
    requireTemplateLayout(document, english);
    const JsonDocument json(readMappingFile(path, english));
    const JsonView root = json.root();
    if (!root.isObject())
        refuse(kInvalidFile.pick(english));
    const JsonView format = root.value("format");
    // A missing or different format text is no fault by itself: the file is then tried as a legacy
    // layout, whose own checks decide.
    if (format.isString() && format.utf8() == kTemplateConfigFormat)
        return readTemplateConfig(document, root, path, english);
    return readLegacyLayout(document, root, english);
}

} // namespace

std::optional<SamplingProfile> loadTemplateMappingFile(const ProjectDocument& document, const QString& path,
                                                       QString* error, bool english)
{
    // Running out of memory means the file was too large to read.
    return templateResult([&] { return loadMapping(document, path, english); }, error, kUnreadable.pick(english));
}

} // namespace orvane
