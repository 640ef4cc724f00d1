/*
 * Plans how whole lamp lines are wired to controller ports, and puts a finished plan into the
 * project document. Both planners run inside buildMappingPlan, which turns an exception into a
 * message, and both check the model and the lamp ids before planning anything. They work on the
 * plan's own controller list, so the document changes only when applyControllerMappingPlan gets a
 * plan without messages. The DXF planner takes each port from the line's C/P marks. The other one
 * can first unroute the chosen lines, checks them all, then places each on the first empty port
 * that fits, adding controllers as needed.
 */
#include "model/ControllerAssignment.h"

#include "model/IdSet.h"
#include "model/PortWiring.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"
#include "model/RouteCoverage.h"

#include <QUuid>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace orvane {

namespace {

// Ports only fill while lines are placed, so a controller without an empty port is never a
// candidate again.
bool hasEmptyPort(const ControllerRecord& controller)
{
    // A negative portCount is raised to 0 before the cast, which would otherwise turn it into a
    // huge count; the smaller of count and table size keeps the search inside portRoutes.
    const auto ports = std::min<std::size_t>(static_cast<std::size_t>(std::max(controller.portCount, 0)),
                                             controller.portRoutes.size());
    return std::any_of(controller.portRoutes.begin(), controller.portRoutes.begin() + static_cast<std::ptrdiff_t>(ports),
                       [](const auto& route) { return route.empty(); });
}

} // namespace

// Cancelling is noticed only here, so a long plan has to call this between steps. A call with 0
// lamps checks for it without moving the progress.
void PlanningControl::advance(std::uint64_t lamps)
{
    if (cancelled())
        refuse("已取消");
    done_.fetch_add(lamps);
}

// A null control is allowed: the plan then runs without progress or cancelling.
void advancePlanning(PlanningControl* control, std::uint64_t lamps)
{
    if (control)
        control->advance(lamps);
}

std::string newControllerKey()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// The parts are only viewed, never kept: temporaries such as std::to_string(...) in the argument
// list live until the call's full expression ends, by which time their text has been copied.
std::string joinText(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (std::string_view part : parts)
        text.append(part);
    return text;
}

// The planner fills `result` by reference, so whatever it entered before an exception stays in the
// plan. The message added here is what stops such a half-made plan from being applied.
ControllerMappingPlan buildMappingPlan(const std::function<void(ControllerMappingPlan&)>& plan)
{
    ControllerMappingPlan result;
    try {
        plan(result);
    } catch (const std::exception& error) {
        result.messages.emplace_back(error.what());
    }
    return result;
}

std::string lineLabel(const LightGraph& line)
{
    return joinText({line.name, " / Line ", std::to_string(line.id), "："});
}

// Appends the lamps in point order. Nothing is checked here: the caller must pass a zero-based
// port inside portRoutes that is empty and has room for the line.
void routeLineToPort(ControllerRecord& controller, std::int32_t port, const LightGraph& line)
{
    auto& route = controller.portRoutes[static_cast<std::size_t>(port)];
    route.reserve(route.size() + line.points.size());
    for (const LightPoint& point : line.points)
        route.push_back(point.lampId);
}

// The entry names its controller by key rather than by address or index, so it stays valid when
// the controller is later moved into the plan.
ControllerMappingEntry lineEntry(const LightGraph& line, const ControllerRecord& controller, std::int32_t port,
                                 bool addedController)
{
    ControllerMappingEntry entry;
    entry.lineId = line.id;
    entry.lineName = line.name;
    entry.controllerKey = controller.key;
    entry.port = port;
    entry.lampCount = line.points.size();
    entry.addedController = addedController;
    return entry;
}

// A line whose layer can't be found counts as not editable.
bool isOnEditableLampLayer(const ProjectDocument& document, const LightGraph& line)
{
    const DesignLayer* layer = document.findDesignLayer(line.layerId);
    return layer && layer->isEditableLampLayer();
}

void checkTargetControllerModel(const ControllerRecord& model)
{
    // The unsigned cast lets one comparison refuse negative totals as well as too large ones: -1
    // becomes 4294967295. A total of 0 passes this comparison.
    if (model.modelId.empty() || model.portCount < 1 || model.portCount > kMaxControllerPorts || model.maxPixelsPerPort < 1
        || model.maxPixelsPerPort > kMaxLampsPerPort
        || static_cast<std::uint32_t>(model.maxPixelsTotal) > kMaxControllerLamps
        || !model.hasValidPortLampLimits())
        refuse("目标型号端口或整机容量无效。");
    for (std::int32_t code : {model.controllerCode, model.chipCode, model.timingClass})
        if (static_cast<std::uint32_t>(code) > 255)
            refuse("目标型号协议参数无效。");
}

// Returns the lowest empty port, zero-based, that can take the whole line, or -1. The total comes
// first: with a capacity of 1000 and 900 lamps wired, a line of 150 gets -1 even if a port is
// empty.
std::int32_t findFreePort(const ControllerRecord& controller, std::uint64_t lamps)
{
    const std::int64_t capacity = controller.totalCapacity();
    // The sign is tested before the cast, since a negative capacity read as unsigned would look
    // almost unlimited.
    if (capacity < 0 || static_cast<std::uint64_t>(capacity) < controller.wiredLampCount() + lamps)
        return -1;
    const auto ports = std::min<std::size_t>(static_cast<std::size_t>(std::max(controller.portCount, 0)),
                                             controller.portRoutes.size());
    for (std::size_t p = 0; p < ports; ++p) {
        const std::int64_t portCapacity = controller.portCapacity(static_cast<std::int32_t>(p));
        if (controller.portRoutes[p].empty() && portCapacity >= 0 && static_cast<std::uint64_t>(portCapacity) >= lamps)
            return static_cast<std::int32_t>(p);
    }
    return -1;
}

// Copies the model's settings but not its identity or wiring. The source number goes back to 0,
// which lets controllerNumbers hand out a free one, and every port starts with an empty route.
// `usedKeys` gains the new key, so the caller must share one set across a plan.
ControllerRecord makeControllerFromTemplate(const ControllerRecord& model, const ControllerKeyGenerator& newKey,
                                            std::unordered_set<std::string>& usedKeys)
{
    ControllerRecord controller = model;
    controller.sourceControllerNumber = 0;
    // Without a generator the key stays empty and is refused just below.
    controller.key = newKey ? newKey() : std::string();
    if (controller.key.empty() || !usedKeys.insert(controller.key).second)
        refuse("新控制器身份为空或重复。");
    controller.portRoutes.assign(static_cast<std::size_t>(std::max(controller.portCount, 0)), {});
    return controller;
}

void requireStableLampIds(const ProjectDocument& document)
{
    // Only the first problem is reported, and the whole document must be valid, not just the lines
    // about to be placed.
    const std::vector<std::string> problems = document.validate();
    if (!problems.empty())
        refuse("工程数据无效：" + problems.front());
    for (const LightGraph& line : *document.graphs)
        for (const LightPoint& point : line.points)
            if (point.lampId == 0)
                refuse("工程灯点尚未建立稳定 LampId。");
}

// Removes every lamp of the given lines from all routes, keeping the order of the other lamps.
// With a line of lamps 1, 2, 3, the route 1, 2, 3, 9 skips the run at once and keeps 9, while 2,
// 3, 9 has no start to match, so 2 and 3 are looked up and dropped.
void unrouteLines(std::vector<ControllerRecord>& controllers, const ProjectDocument& document,
                  const LineIdSet& lineIds)
{
    // Routes are mostly whole lines in order: such a run goes without a look-up per lamp, and only
    // the other lamps are looked up, in a flat set of every lamp of the lines, made when first needed.
    std::unordered_map<std::uint64_t, const LightGraph*> lineStartingWith;
    std::size_t count = 0;
    for (const LightGraph& line : *document.graphs)
        if (lineIds.contains(line.id) && !line.points.empty()) {
            count += line.points.size();
            // If two lines start with the same lamp, only the first is kept here; the lamps of the
            // other are still removed through the look-up. Leaving out empty lines also ensures
            // that a skipped run moves forward.
            lineStartingWith.emplace(line.points.begin()->lampId, &line);
        }
    if (count == 0)
        return;
    std::optional<IdSet> lamps;
    bool zero = false; // never a member of the set, but a route may hold it
    const auto onTheLines = [&](std::uint64_t id) {
        if (!lamps) {
            lamps.emplace(count);
            for (const LightGraph& line : *document.graphs)
                if (lineIds.contains(line.id))
                    for (const LightPoint& point : line.points) {
                        lamps->insert(point.lampId);
                        zero = zero || point.lampId == 0;
                    }
        }
        return id == 0 ? zero : lamps->contains(id);
    };
    for (ControllerRecord& controller : controllers)
        for (auto& route : controller.portRoutes) {
            // The route is compacted in place: `kept` never passes `at`, so no lamp is overwritten
            // before it has been read.
            std::size_t kept = 0;
            for (std::size_t at = 0; at < route.size();) {
                const auto found = lineStartingWith.find(route[at]);
                if (found != lineStartingWith.end() && lineStandsAt(route, at, found->second->points)) {
                    at += found->second->points.size();
                    continue;
                }
                if (!onTheLines(route[at]))
                    route[kept++] = route[at];
                ++at;
            }
            route.resize(kept);
        }
}

// Makes one controller for each C number and puts each line on the port its P mark names, without
// searching for another. Faults of single lines are collected as messages and the loop goes on, so
// one run reports them all.
ControllerMappingPlan assignInitialDxfControllers(const ProjectDocument& document, const ControllerRecord& model,
                                                  const ControllerKeyGenerator& newKey)
{
    return buildMappingPlan([&](ControllerMappingPlan& plan) {
        checkTargetControllerModel(model);
        requireStableLampIds(document);
        if (!document.controllers->empty())
            refuse("DXF初始分配必须使用新导入的工程。");

        std::map<std::int32_t, std::vector<const LightGraph*>> groups; // by C number, ascending
        for (const LightGraph& line : *document.graphs) {
            // Marks count from 1, so this also guarantees that `port - 1` below is never a
            // negative index.
            if (line.controllerIndex < 1 || line.portIndex < 1)
                refuse("DXF线路缺少有效的C/P端口标记。");
            groups[line.controllerIndex].push_back(&line);
        }
        if (groups.empty() || groups.size() > kMaxControllers)
            refuse("DXF控制器数量无效或超过工程上限。");

        std::unordered_set<std::string> usedKeys;
        for (const auto& [number, lines] : groups) {
            ControllerRecord controller = makeControllerFromTemplate(model, newKey, usedKeys);
            controller.sourceControllerNumber = number;
            std::unordered_set<std::int32_t> usedPorts;
            for (const LightGraph* line : lines) {
                const std::int32_t port = line->portIndex;
                const std::string label =
                    joinText({"C", std::to_string(number), "-P", std::to_string(port), "："});
                if (port > model.portCount) {
                    plan.messages.push_back(joinText({label, "所选型号 ", model.modelName, " 只有 ",
                                                      std::to_string(model.portCount),
                                                      " 个端口，请选择匹配的型号。"}));
                    continue;
                }
                // The port is claimed before the capacity check, so a second line with the same
                // mark is reported as a duplicate even when the first one turns out too large.
                if (!usedPorts.insert(port).second) {
                    plan.messages.push_back(label + "端口标记重复。");
                    continue;
                }
                // The port's own limit counts when the model carries one.
                const std::uint64_t lamps = line->points.size();
                const auto portCapacity = static_cast<std::uint64_t>(controller.portCapacity(port - 1));
                const auto capacity = static_cast<std::uint64_t>(controller.totalCapacity());
                if (lamps > portCapacity || controller.wiredLampCount() + lamps > capacity) {
                    plan.messages.push_back(label + "灯数超过所选型号的单口或整机容量。");
                    continue;
                }
                routeLineToPort(controller, port - 1, *line);
                // Marks count from 1 but entries from 0: a line marked P1 is entered with port 0.
                plan.assignments.push_back(lineEntry(*line, controller, port - 1, true));
            }
            plan.controllers.push_back(std::move(controller));
            ++plan.addedControllers;
        }
    });
}

// Plans in two passes: every selected line is checked before any is placed, so the user gets all
// complaints together. With `preferExisting` false, only controllers added by this plan are
// filled.
ControllerMappingPlan editControllerLines(const ProjectDocument& document, const std::vector<std::int32_t>& lineIds,
                                          const ControllerRecord& model, bool preferExisting,
                                          const ControllerKeyGenerator& newKey, bool unrouteFirst,
                                          PlanningControl* control)
{
    return buildMappingPlan([&](ControllerMappingPlan& plan) {
        checkTargetControllerModel(model);
        requireStableLampIds(document);
        advancePlanning(control, 0);
        const LineIdSet selected(lineIds.begin(), lineIds.end());
        if (selected.empty())
            refuse("请先选择未分配线路。");

        plan.controllers = *document.controllers;
        // This must come before the wiring check below, which would otherwise skip the selected
        // lines as already wired.
        if (unrouteFirst)
            unrouteLines(plan.controllers, document, selected);
        advancePlanning(control, 0);
        // Controllers from this index on are the plan's own additions.
        const std::size_t startCount = plan.controllers.size();
        std::unordered_set<std::string> usedKeys;
        // These point into plan.controllers, so that list must stay unchanged while the coverage
        // is built from them; controllers are added only in the placing pass.
        std::vector<const std::vector<std::uint64_t>*> routes;
        for (const ControllerRecord& controller : plan.controllers) {
            usedKeys.insert(controller.key);
            for (const auto& route : controller.portRoutes)
                routes.push_back(&route);
        }
        const RouteCoverage wired(document, routes);
        // One lamp already held by a route is enough: a partly wired line is skipped too, so its
        // lamps aren't routed twice.
        const auto isWired = [&](std::size_t index, const LightGraph& line) {
            return wired.foundWhole(index)
                   || std::any_of(line.points.begin(), line.points.end(),
                                  [&](const LightPoint& point) { return wired.holdsOther(point.lampId); });
        };

        // Check pass; it also lists the lines to place, in document order.
        LineIdSet met;
        std::vector<const LightGraph*> toPlace;
        for (std::size_t index = 0; index < document.graphs->size(); ++index) {
            const LightGraph& line = (*document.graphs)[index];
            if (!selected.contains(line.id))
                continue;
            if (!met.insert(line.id).second) {
                plan.messages.push_back("线路身份重复：" + std::to_string(line.id));
                continue;
            }
            if (isWired(index, line)) {
                ++plan.skippedWiredLines;
                continue;
            }
            // Lines with a fault are listed as well, which does no harm because any message ends
            // the plan before placing.
            toPlace.push_back(&line);
            if (line.points.empty())
                plan.messages.push_back(lineLabel(line) + "线路为空。");
            else if (!isOnEditableLampLayer(document, line))
                plan.messages.push_back(lineLabel(line) + "所在图层隐藏或锁定。");
            else if (line.points.size() > static_cast<std::uint64_t>(kMaxLampsPerPort))
                plan.messages.push_back(
                    joinText({lineLabel(line), std::to_string(line.points.size()), " 灯 > 单口设置上限 65535"}));
        }
        if (met.size() < selected.size())
            plan.messages.emplace_back("所选线路已不存在。");
        if (!plan.messages.empty())
            return;

        // Placing pass: each line whole on one empty port. The search starts at the first
        // controller that may still have an empty port.
        std::size_t firstOpen = preferExisting ? 0 : startCount;
        for (const LightGraph* placed : toPlace) {
            const LightGraph& line = *placed;
            const std::uint64_t lamps = line.points.size();
            // Only full controllers at the front are passed for good. One of another model, or
            // with too little room for this line, keeps its place and is looked at again for the
            // next line.
            while (firstOpen < plan.controllers.size() && !hasEmptyPort(plan.controllers[firstOpen]))
                ++firstOpen;
            // The default is the index a newly added controller will get, so `target` is right
            // after the push_back below without being set again.
            std::size_t target = plan.controllers.size();
            std::int32_t port = -1;
            for (std::size_t c = firstOpen; c < plan.controllers.size(); ++c) {
                if (!plan.controllers[c].sameModelAs(model))
                    continue;
                port = findFreePort(plan.controllers[c], lamps);
                if (port >= 0) {
                    target = c;
                    break;
                }
            }
            if (port < 0) {
                if (plan.controllers.size() >= kMaxControllers)
                    refuse("分配将超过工程控制器数量上限。");
                ControllerRecord added = makeControllerFromTemplate(model, newKey, usedKeys);
                // Even an untouched controller can fail here, when the line is larger than each
                // port or the total allows; adding more of them would not help.
                port = findFreePort(added, lamps);
                if (port < 0)
                    refuse("线路超过所选型号单口或整机容量；请先调整目标设备的端口上限。");
                plan.controllers.push_back(std::move(added));
                ++plan.addedControllers;
            }
            // The reference is taken only now because the push_back above may move the whole list.
            ControllerRecord& controller = plan.controllers[target];
            routeLineToPort(controller, port, line);
            // The flag is also true for later lines on a controller this plan added: with 5 at the
            // start, each line placed on index 5 is marked, while addedControllers counts it once.
            plan.assignments.push_back(lineEntry(line, controller, port, target >= startCount));
            advancePlanning(control, lamps);
        }
        // Reached without a message, this means every selected line was skipped as wired, so an
        // empty plan isn't taken for a success.
        if (plan.assignments.empty())
            plan.messages.emplace_back("所选线路均已接线；请使用转换控制器型号。");
    });
}

// Returns one number per controller, in the same order. Positive source numbers are kept as they
// are, and the rest get the lowest free ones: 2, 0, 0, 1 gives 2, 3, 4, 1.
std::vector<std::int32_t> controllerNumbers(const std::vector<ControllerRecord>& controllers)
{
    std::unordered_set<std::int64_t> taken;
    // All source numbers are gathered first, since a controller further on may hold a number that
    // would otherwise be given out: 0, 1 must give 2, 1.
    for (const ControllerRecord& controller : controllers)
        if (controller.sourceControllerNumber > 0)
            taken.insert(controller.sourceControllerNumber);
    std::vector<std::int32_t> numbers;
    numbers.reserve(controllers.size());
    std::int64_t next = 1;
    for (const ControllerRecord& controller : controllers) {
        if (controller.sourceControllerNumber > 0) {
            numbers.push_back(controller.sourceControllerNumber);
            continue;
        }
        while (taken.contains(next))
            ++next;
        numbers.push_back(static_cast<std::int32_t>(next++));
    }
    return numbers;
}

// Returns nothing on success. Any message rejects the whole plan: the document stays as it was and
// the messages come back joined, one to a line.
std::optional<std::string> applyControllerMappingPlan(ProjectDocument& document, const ControllerMappingPlan& plan)
{
    if (!plan.messages.empty()) {
        std::string text;
        for (const std::string& message : plan.messages)
            text.append(text.empty() ? "" : "\n").append(message);
        return text;
    }
    // A new list replaces the pointer instead of being written into the old one, so whoever still
    // shares the former list sees no change.
    document.controllers = std::make_shared<std::vector<ControllerRecord>>(plan.controllers);
    return std::nullopt;
}

} // namespace orvane
