/*
 * Carries out the edits that copy, move, delete and paste lamps inside a ProjectDocument. Copying,
 * moving and deleting start from the locator, which turns the selected identities into places (a
 * line and an index within it); the rest of the code needs these ordered by line. Requests are
 * checked against layers and limits before lines are changed, and LampTransform does the geometry
 * for both copying and moving. The edits that change the number of lamps end with a colour
 * capacity check that needs the lamp order, or the lamp count and removed slots, from before the
 * edit. Failures are thrown; the try functions pass them through editErrorOf.
 */
#include "model/LampCopy.h"

#include "model/LampIdentity.h"
#include "model/LampLocator.h"
#include "model/ParallelWork.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <unordered_set>

namespace orvane {

namespace {

// Mirror, rotation and offset about a fixed centre, with the sine and cosine worked out once. It
// is not altered after construction, so several threads can share one instance.
class LampTransform {
public:
    // Worked example: centre (10, 10), no offset, 90 degrees, mirrored. The point (12, 10) gives u
    // = -2 and v = 0, so it lands on (10, 8).
    LampTransform(double cx, double cy, double dx, double dy, double angleDegrees, bool mirror)
        : cx_(cx), cy_(cy), dx_(dx), dy_(dy), sign_(mirror ? -1.0 : 1.0),
          cos_(std::cos(angleDegrees * std::numbers::pi / 180.0)),
          sin_(std::sin(angleDegrees * std::numbers::pi / 180.0))
    {
    }

    // Transforms in place; both coordinates must stay finite and within 1e9.
    void apply(double& x, double& y) const
    {
        const double u = sign_ * (x - cx_);
        const double v = y - cy_;
        const double nx = cx_ + u * cos_ - v * sin_ + dx_;
        const double ny = cy_ + u * sin_ + v * cos_ + dy_;
        // Both results are checked before either is stored, so a refused point keeps its old
        // coordinates.
        requireFiniteCoordinate(nx);
        requireFiniteCoordinate(ny);
        x = nx;
        y = ny;
    }

    // Handles are stored as positions, not as offsets from their anchor, so they take the full
    // transform, offset included.
    void apply(BezierPath& path) const
    {
        for (BezierNode& node : path.nodes) {
            apply(node.x, node.y);
            apply(node.inX, node.inY);
            apply(node.outX, node.outY);
        }
    }

private:
    double cx_, cy_, dx_, dy_, sign_, cos_, sin_;
};

// Tells whether the selection is exactly this one curve line. The size test rules out a selection
// that also reaches into other lines, the identity test one that has the right number of lamps but
// from elsewhere.
bool isCurveLineSelected(const LightGraph& graph, const std::unordered_set<std::uint64_t>& selected,
                         std::size_t collected)
{
    return graph.bezier && graph.points.size() == collected
           && std::all_of(graph.points.begin(), graph.points.end(),
                          [&](const LightPoint& p) { return selected.contains(p.lampId); });
}

// Whether a line holding one of the lamps sits on a layer that is not an editable lamp layer.
bool selectionOnLockedLayer(const ProjectDocument& document, const std::vector<LampPlace>& places)
{
    // SIZE_MAX matches no line index, so the first place is looked up. Places of one line are
    // adjacent, which keeps this to one layer lookup per line.
    std::size_t checked = SIZE_MAX;
    for (const LampPlace& place : places) {
        if (place.line == checked)
            continue;
        checked = place.line;
        const DesignLayer* layer = document.findDesignLayer((*document.graphs)[place.line].layerId);
        if (!layer || !layer->isEditableLampLayer())
            return true;
    }
    return false;
}

// ProjectDocument::nextLampId, with the line lamps' part taken from the locator's summary.
std::uint64_t nextLampIdAfter(const ProjectDocument& document, const LampLocator::Summary& lines)
{
    // Background points count too, because a new lamp must not take an identity one of them
    // already has.
    std::uint64_t largest = lines.largestIdentity;
    for (const LightPoint& point : *document.backgroundPoints)
        largest = std::max(largest, point.id);
    if (largest > kLastAssignableLampBase)
        throw std::overflow_error("灯身份编号已耗尽。");
    return largest + 1;
}

// The previous lamp order: the first `count` slots of the document's current order.
std::vector<std::uint64_t> previousOrder(const ProjectDocument& document, std::uint64_t count)
{
    // Called after the new line was appended. New lamps then fill the last slots, so cutting the
    // order back to the old count restores the order from before the edit.
    std::vector<std::uint64_t> order = graphLampOrder(document);
    order.resize(count);
    return order;
}

std::uint64_t frameCount(const ProjectDocument& document)
{
    std::uint64_t frames = 0;
    for (const TimelineEffect& effect : document.effects)
        frames += effect.frames.size();
    return frames;
}

} // namespace

// With copy set, the changed lamps go into one new line and the originals stay as they are. With
// copy clear, the lines are edited in place and lamp identities do not change.
void copyLamps(const std::vector<std::uint64_t>& selection, ProjectDocument& document, bool copy, double dx,
               double dy, double angleDegrees, bool mirror)
{
    if (selection.empty())
        throw std::invalid_argument("请先选择灯点。");

    // The locator finds the selected lamps without reading every lamp; the checks below still
    // fail in their own order.
    LampLocator::Summary lamps;
    const std::vector<LampPlace> places = document.lampLocator->locate(document, selection, &lamps);
    // Selected lamps per line; compared with the line's size further down to tell whole lines from
    // partly selected ones.
    std::vector<std::size_t> selectedInLine(document.graphs->size(), 0);
    double sumX = 0.0;
    double sumY = 0.0;
    for (const LampPlace& place : places) {
        const LightPoint& point = (*document.graphs)[place.line].points[place.index];
        sumX += point.x;
        sumY += point.y;
        ++selectedInLine[place.line];
    }
    const bool onLockedLayer = selectionOnLockedLayer(document, places);
    if (onLockedLayer)
        throw std::invalid_argument(kLockedLayerSelectionMessage);
    // Only a copy needs a target layer. The pointer stays null for a move, so it must not be used
    // outside the copy branch.
    const DesignLayer* activeLayer = copy ? &requireActiveLampLayer(document, "当前布灯图层已隐藏或锁定。") : nullptr;
    requireFiniteCoordinate(dx);
    requireFiniteCoordinate(dy);
    requireFiniteCoordinate(angleDegrees);
    // Must come before the division by n, which would otherwise be 0 / 0 and give a centre that is
    // not a number.
    if (places.empty())
        throw std::invalid_argument("选中的灯点已不存在。");
    // The inner min stops the unsigned subtraction from wrapping: a document already over the
    // limit leaves room for 0 lamps, and the copy is refused.
    if (copy && places.size() > kMaxProjectLamps - std::min(kMaxProjectLamps, document.pointCount()))
        throw std::invalid_argument("复制将超过工程容量。");

    const auto n = static_cast<double>(places.size());
    // The centre is the mean of the lamp positions, not the middle of their bounds: lamps at x =
    // 0, 0 and 9 turn about x = 3, not 4.5.
    const LampTransform transform(sumX / n, sumY / n, dx, dy, angleDegrees, mirror);

    if (copy) {
        // Whole lamps are taken over, so whatever is not overwritten below, such as radius and
        // colour, comes from the original.
        std::vector<LightPoint> collected;
        collected.reserve(places.size());
        for (const LampPlace& place : places)
            collected.push_back((*document.graphs)[place.line].points[place.index]);
        // Count and first identity are read before the new line is added, since the line would
        // change both.
        const std::uint64_t previousCount = document.graphPointCount();
        const std::uint64_t base = nextLampIdAfter(document, lamps);
        LightGraph line;
        line.id = nextLineId(document);
        line.controllerIndex = 0;
        line.portIndex = 0;
        line.name = "副本";
        line.layerId = activeLayer->id;
        const std::unordered_set<std::uint64_t> selected(selection.begin(), selection.end());
        // The new line keeps a curve only if the selection is exactly one curve line; lamps
        // gathered from several lines, or from part of one, follow no single curve.
        for (const LightGraph& graph : *document.graphs) {
            if (isCurveLineSelected(graph, selected, collected.size())) {
                line.bezier = graph.bezier;
                transform.apply(*line.bezier);
                break;
            }
        }
        for (std::size_t k = 0; k < collected.size(); ++k) {
            LightPoint& point = collected[k];
            transform.apply(point.x, point.y);
            // Identities run on from base: with base 101, three lamps get 101, 102 and 103. A
            // coordinate refused in this loop leaves the document without the new line.
            point.id = point.lampId = base + k;
        }
        line.points = std::move(collected);
        // Needs the points in place, as the chain is built over them.
        line.rebuildChainEdges();
        document.editableGraphs().push_back(std::move(line));
        // With unassigned lamps the check gets the full earlier order. Otherwise the old count is
        // enough, and the empty list says that no slot was removed.
        if (lamps.unassigned)
            checkColorCapacity(document, previousOrder(document, previousCount));
        else
            checkColorCapacityInOrder(document, previousCount, {});
        return;
    }

    // The lines that change are detached here, one after the other; their lamps then move on
    // several threads, each line on one. Lines wholly selected move leaf by leaf.
    struct Moving {
        // One line to change: firstPlace is where its lamps begin in places, and all is set if no
        // lamp of the line is left out.
        LightGraph* graph = nullptr;
        std::size_t firstPlace = 0;
        bool all = false;
    };
    std::vector<Moving> moving;
    std::size_t firstPlace = 0;
    for (std::size_t i = 0; i < document.graphs->size(); ++i) {
        const LightGraph& line = (*document.graphs)[i];
        // A line without lamps also counts as wholly selected (0 == 0), so if it holds a curve,
        // the test below lets that curve move along.
        const bool all = selectedInLine[i] == line.points.size();
        const bool some = selectedInLine[i] > 0;
        // Only lines that change are detached; the others stay shared with the previous version.
        if (some || (all && line.bezier))
            moving.push_back(Moving{&document.editableGraph(i), firstPlace, all});
        // Relies on places being ordered by line. With 2, 0 and 3 selected lamps, the lines start
        // at places 0, 2 and 2.
        firstPlace += selectedInLine[i];
    }
    constexpr std::size_t kLampsWorthThreads = 50'000;
    // Below 50,000 selected lamps one thread does all the work. Each task writes to its own line
    // and only reads places and transform, so the tasks need no lock.
    forEachIndexOnThreads(moving.size(), places.size() >= kLampsWorthThreads ? projectWorkThreads() : 1u,
                          [&](std::size_t k) {
                              LightGraph& graph = *moving[k].graph;
                              if (graph.bezier) {
                                  if (moving[k].all)
                                      transform.apply(*graph.bezier);
                                  else
                                      graph.bezier.reset(); // the lamps no longer follow the curve
                              }
                              if (moving[k].all) {
                                  graph.points.editAll([&](LightPoint& point) { transform.apply(point.x, point.y); });
                                  return;
                              }
                              // A line that is not wholly selected got into moving because it has
                              // a selected lamp, so firstPlace is a valid index here.
                              const std::size_t line = places[moving[k].firstPlace].line;
                              for (std::size_t p = moving[k].firstPlace; p < places.size() && places[p].line == line; ++p) {
                                  LightPoint& point = graph.points.editable(places[p].index);
                                  transform.apply(point.x, point.y);
                              }
                          });
}

// Identities that no longer belong to a lamp are not an error here; they are still taken out of
// the port routes.
void deleteLamps(const std::vector<std::uint64_t>& selection, ProjectDocument& document)
{
    if (selection.empty())
        throw std::invalid_argument("请先选择灯点。");
    LampLocator::Summary lamps;
    const std::vector<LampPlace> places = document.lampLocator->locate(document, selection, &lamps);
    if (selectionOnLockedLayer(document, places))
        throw std::invalid_argument(kLockedLayerSelectionMessage);
    const std::uint64_t previousCount = document.graphPointCount();
    const bool unassigned = lamps.unassigned;
    // Lamps without a LampId all share one; only the general remapping treats them as before.
    const std::vector<std::uint64_t> previousOrder = unassigned ? graphLampOrder(document) : std::vector<std::uint64_t>{};
    const std::unordered_set<std::uint64_t> selected(selection.begin(), selection.end());

    // The slots of the removed lamps in the previous lamp order, ascending.
    std::vector<std::uint64_t> removedSlots;
    // Worked out before lamps are erased, because it uses the old line sizes. With lines of 3 and
    // 4 lamps, removing index 1 of the first and index 2 of the second gives slots 1 and 5.
    removedSlots.reserve(places.size());
    {
        std::uint64_t lineStart = 0;
        std::size_t line = 0;
        for (const LampPlace& place : places) {
            for (; line < place.line; ++line)
                lineStart += (*document.graphs)[line].points.size();
            removedSlots.push_back(lineStart + place.index);
        }
    }
    // Walks through places in step with the lines, which again needs them ordered by line.
    auto place = places.begin();
    for (std::size_t i = 0; i < document.graphs->size(); ++i) {
        std::vector<std::size_t> positions;
        for (; place != places.end() && place->line == i; ++place)
            positions.push_back(place->index);
        // Every line ends with the default chain; lines that already have it and lose no lamp stay shared.
        if (positions.empty() && (*document.graphs)[i].hasChainEdges())
            continue;
        LightGraph& graph = document.editableGraph(i);
        // A line that loses a lamp no longer matches its curve. A line that is here just for its
        // chain has no positions and keeps the curve.
        if (graph.eraseLampsAt(positions) > 0)
            graph.bezier.reset();
    }
    const auto routesSelected = [&](const ControllerRecord& controller) {
        return std::any_of(controller.portRoutes.begin(), controller.portRoutes.end(), [&](const auto& route) {
            return std::any_of(route.begin(), route.end(), [&](std::uint64_t id) { return selected.contains(id); });
        });
    };
    // Editable access to the controllers is asked for only when some route names a selected lamp.
    if (std::any_of(document.controllers->begin(), document.controllers->end(), routesSelected))
        for (ControllerRecord& controller : document.editableControllers())
            for (std::vector<std::uint64_t>& route : controller.portRoutes)
                std::erase_if(route, [&](std::uint64_t lampId) { return selected.contains(lampId); });
    const auto empty = [](const LightGraph& graph) { return graph.points.empty(); };
    // Lines are removed last, because until here line indices must agree with those in places.
    // Lines that were empty before the edit go as well.
    if (std::any_of(document.graphs->begin(), document.graphs->end(), empty))
        document.editableGraphs().eraseIf(empty);
    if (unassigned)
        checkColorCapacity(document, previousOrder);
    else
        checkColorCapacityInOrder(document, previousCount, removedSlots);
}

// Works on its own copy of the clipboard, and appends it in one step after every line has been
// given a usable layer.
void pasteLines(const std::vector<LightGraph>& clipboard, ProjectDocument& document)
{
    if (clipboard.empty())
        throw std::invalid_argument("线路剪贴板为空。");
    std::uint64_t pasted = 0;
    for (const LightGraph& graph : clipboard) {
        if (graph.points.empty())
            throw std::invalid_argument("剪贴板包含空线路。");
        // pasted never exceeds the limit, so this subtraction cannot wrap, and the sum cannot
        // overflow.
        if (graph.points.size() > kMaxProjectLamps - pasted)
            throw std::invalid_argument("粘贴将超过工程灯数上限。");
        pasted += graph.points.size();
    }
    const std::uint64_t linePoints = document.graphPointCount();
    if (linePoints + pasted > kMaxProjectLamps)
        throw std::invalid_argument("粘贴将超过工程灯数上限。");
    // Dividing avoids overflow in frames times lamps. Were the limit 1000 with 30 lamps, 1000 / 30
    // gives 33, so 34 frames (1020 samples) are refused. The divisor is at least 1, since empty
    // lines were turned away above.
    if (frameCount(document) > kMaxColorSamples / (pasted + linePoints))
        throw std::invalid_argument("粘贴将超过动画颜色容量。");
    const std::int32_t firstLineId = firstPastedLineId(document, clipboard.size());
    const std::uint64_t firstLampId = document.nextLampId();
    if (pasted > std::numeric_limits<std::uint64_t>::max() - firstLampId)
        throw std::overflow_error("灯身份已耗尽。");

    std::vector<LightGraph> copies = clipboard;
    std::int32_t lineId = firstLineId;
    std::uint64_t lampId = firstLampId;
    for (LightGraph& graph : copies) {
        // A line whose layer is not in this document goes to the active lamp layer, which must
        // then pass the same check.
        if (!document.findDesignLayer(graph.layerId))
            graph.layerId = document.layers->activeLampLayerId;
        const DesignLayer* layer = document.findDesignLayer(graph.layerId);
        if (!layer || !layer->isEditableLampLayer())
            throw std::invalid_argument("粘贴目标图层隐藏或锁定。");
        graph.id = lineId++;
        graph.controllerIndex = -1;
        graph.portIndex = -1;
        graph.name += " · 副本";
        // Numbering continues across lines: starting at 50, lines of 2 and 3 lamps get 50 to 51
        // and 52 to 54.
        graph.points.editAll([&](LightPoint& point) { point.lampId = lampId++; });
    }
    // Must be read before the append, as the capacity check needs the order without the pasted
    // lamps.
    const std::vector<std::uint64_t> previousOrder = graphLampOrder(document);
    document.editableGraphs().append(std::move(copies));
    checkColorCapacity(document, previousOrder);
}

std::optional<std::string> tryCopyLamps(const std::vector<std::uint64_t>& selection, ProjectDocument& document,
                                        bool copy, double dx, double dy, double angleDegrees, bool mirror)
{
    return editErrorOf([&] { copyLamps(selection, document, copy, dx, dy, angleDegrees, mirror); });
}

std::optional<std::string> tryDeleteLamps(const std::vector<std::uint64_t>& selection, ProjectDocument& document)
{
    return editErrorOf([&] { deleteLamps(selection, document); });
}

std::optional<std::string> tryPasteLines(const std::vector<LightGraph>& clipboard, ProjectDocument& document)
{
    return editErrorOf([&] { pasteLines(clipboard, document); });
}

} // namespace orvane
