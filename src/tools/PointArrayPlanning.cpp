/*
 * Prepares a point array from the document without changing it. arraySourceGroup copies the
 * selected lamps; that group feeds the bounds, the choice of paths and the preview. For a path
 * array, setArrayPath must fill the nodes before previewPointArray computes the placements from
 * the same parameters. Capacity checks come before any preview point is made, and a failed one
 * leaves through refuse with the text for the user.
 */
#include "tools/PointArrayPlanning.h"

#include "model/BezierPath.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace orvane {

namespace {

// Upper bound for the dots of one preview; larger arrays are thinned out evenly, while the counts
// in the summary stay exact.
constexpr std::uint64_t kMaxPreviewPoints = 6000;

} // namespace

std::vector<LightPoint> arraySourceGroup(const ProjectDocument& document, const std::vector<std::uint64_t>& selection)
{
    // The set makes each lookup cheap, and an id listed twice in the selection still yields its
    // lamp once.
    const std::unordered_set<std::uint64_t> selected(selection.begin(), selection.end());
    std::vector<LightPoint> group;
    for (const LightGraph& line : *document.graphs)
        for (const LightPoint& point : line.points)
            if (selected.contains(point.lampId))
                group.push_back(point);
    return group;
}

LampBounds arrayGroupBounds(const std::vector<LightPoint>& group)
{
    // Without this return an empty group would keep the infinite starting values below.
    if (group.empty())
        return {};
    // The minima start at plus infinity and the maxima at minus infinity, so the first lamp
    // replaces all four.
    LampBounds bounds{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const LightPoint& point : group) {
        for (const double x : {point.x - point.radius, point.x + point.radius}) {
            bounds.minX = std::min(bounds.minX, x);
            bounds.maxX = std::max(bounds.maxX, x);
        }
        for (const double y : {point.y - point.radius, point.y + point.radius}) {
            bounds.minY = std::min(bounds.minY, y);
            bounds.maxY = std::max(bounds.maxY, y);
        }
    }
    return bounds;
}

PointArrayParameters arrayDialogDefaults(PointArrayKind kind)
{
    PointArrayParameters parameters;
    // The kind alone comes from the caller; the other starting values do not depend on it.
    parameters.kind = kind;
    parameters.originX = 0.0;
    parameters.originY = 0.0;
    parameters.centerX = 0.0;
    parameters.centerY = 0.0;
    parameters.rows = 2;
    parameters.columns = 2;
    parameters.copies = 6;
    parameters.columnSpacing = 10.0;
    parameters.rowSpacing = 10.0;
    parameters.angle = 0.0;
    parameters.fillAngle = 360.0;
    parameters.rotateCopies = true;
    parameters.pathNodes.clear();
    parameters.closedPath = false;
    parameters.pathMode = 0;
    parameters.pathSpacing = 10.0;
    return parameters;
}

std::vector<ArrayPathChoice> arrayPathChoices(const ProjectDocument& document, const std::vector<LightPoint>& group)
{
    std::unordered_set<std::uint64_t> inGroup;
    for (const LightPoint& point : group)
        inGroup.insert(point.lampId);

    std::vector<ArrayPathChoice> choices;
    for (const LightGraph& line : *document.graphs) {
        // A single lamp gives no segment to follow.
        if (line.points.size() < 2)
            continue;
        const DesignLayer* layer = document.findDesignLayer(line.layerId);
        // The null test has to come first: a line may name a layer that the document does not
        // find.
        if (!layer || !layer->visible)
            continue;
        // One shared lamp is enough to drop the line, so an array cannot be led along a line it is
        // copying from.
        if (std::any_of(line.points.begin(), line.points.end(),
                        [&](const LightPoint& point) { return inGroup.contains(point.lampId); }))
            continue;
        choices.push_back({line.id, QStringLiteral("G%1 · %2 · %3节点")
                                        .arg(line.id)
                                        .arg(QString::fromStdString(line.name))
                                        .arg(line.points.size())});
    }
    return choices;
}

void setArrayPath(PointArrayParameters& parameters, const ProjectDocument& document, std::int32_t lineId, bool closed)
{
    const GraphList& lines = *document.graphs;
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const LightGraph& g) { return g.id == lineId; });
    if (line == lines.end())
        refuse("所选路径已不存在。");

    // Cleared only once the line is found, so a missing line leaves the parameters as they were.
    parameters.pathNodes.clear();
    bool curveClosed = false;
    if (line->bezier) {
        // The flattening tolerance follows the lamp radius: radius 1 gives 0.02. The floor of 1e-5
        // keeps it above zero for a tiny or zero radius.
        parameters.pathNodes = line->bezier->flatten(std::max(0.02 * line->bezier->lampRadius, 1e-5));
        curveClosed = line->bezier->closed;
    } else {
        parameters.pathNodes.reserve(line->points.size());
        for (const LightPoint& point : line->points)
            parameters.pathNodes.emplace_back(point.x, point.y);
    }
    parameters.closedPath = curveClosed || closed;
}

ArrayPreview previewPointArray(const ProjectDocument& document, const std::vector<LightPoint>& group,
                               const PointArrayParameters& parameters)
{
    if (group.empty())
        refuse("请先选择要阵列的节点。");
    const std::vector<ArrayPlacement> placements = computeArrayPlacements(parameters);

    ArrayPreview preview;
    const std::uint64_t count = group.size();
    preview.placements = placements.size();
    // Dividing avoids a product that could overflow. With a limit of 300000 and 7 lamps, 42857
    // extra copies pass and 42858 do not. Zero placements would wrap to a huge unsigned number and
    // be refused too.
    if (kMaxArrayNewLamps / count < preview.placements - 1)
        refuse("新增节点超过300000，请减少阵列份数。");
    preview.total = count * preview.placements;
    preview.added = preview.total - count;

    const std::uint64_t lamps = document.pointCount();
    // The first test protects the unsigned subtraction in the second from wrapping when the
    // project is already over the limit.
    if (lamps > kMaxProjectLamps || kMaxProjectLamps - lamps < preview.added)
        refuse("阵列将超过工程灯数容量。");
    std::uint64_t frames = 0;
    for (const TimelineEffect& effect : document.effects)
        frames += effect.frames.size();
    // Every frame is counted against every lamp, old and new. The divisor is at least 1, so an
    // empty project cannot divide by zero.
    if (kMaxColorSamples / std::max<std::uint64_t>(preview.added + document.graphPointCount(), 1) < frames)
        refuse("阵列将超过动画颜色容量。");

    preview.path = parameters.pathNodes;
    if (parameters.closedPath && !preview.path.empty())
        preview.path.push_back(preview.path.front());
    preview.centre = QPointF(parameters.centerX, parameters.centerY);
    preview.showCentre = parameters.kind == PointArrayKind::Circular;

    const QPointF origin(parameters.originX, parameters.originY);
    // Rounded up, so the limit holds: 6000 lamps give step 1, 6001 give step 2 and 3001 dots.
    const std::uint64_t step = std::max<std::uint64_t>((preview.total + kMaxPreviewPoints - 1) / kMaxPreviewPoints, 1);
    preview.points.reserve(preview.total / step + 1);
    for (std::uint64_t k = 0; k < preview.total; k += step) {
        // Lamps are numbered copy by copy: in a group of 4, k = 9 is lamp 1 of placement 2.
        const LightPoint& lamp = group[k % count];
        preview.points.push_back(transformArrayPoint({lamp.x, lamp.y}, origin, placements[k / count]));
    }

    preview.summary = QStringLiteral("%1份 × %2节点 = %3节点；新增%4节点。预览不写入工程，生成后可整体撤销。")
                          .arg(preview.placements)
                          .arg(count)
                          .arg(preview.total)
                          .arg(preview.added);
    return preview;
}

} // namespace orvane
