/*
 * Plans two kinds of controller change: moving selected lines to requested ports, and replacing
 * controllers with ones of another model while carrying their routes over. Both work on controller
 * lists inside the plan, under buildMappingPlan, and leave the document as it is. A broken
 * precondition ends planning at once through refuse, whereas a problem with a single line or route
 * adds a message and planning goes on, so one run can report several. Later placements see the
 * routes set by earlier ones.
 */
#include "model/ControllerConversion.h"

#include "model/PortWiring.h"
#include "model/Refusal.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace orvane {

namespace {

// Keeps lamp counts signed, so comparisons with the signed capacities do not mix signedness.
std::int64_t asCount(std::uint64_t value)
{
    return static_cast<std::int64_t>(value);
}

// The first check the line fails on its requested port, or nothing when it can go there.
const char* movedLineProblem(const ProjectDocument& document, const LightGraph& line, const LinePortRequest& request,
                             const ControllerRecord* target, const ControllerRecord& model)
{
    if (line.points.empty())
        return "线路为空。";
    if (!isOnEditableLampLayer(document, line))
        return "所在图层隐藏或锁定。";
    // Must come before the checks below, which dereference the target.
    if (!target)
        return "请选择目标设备。";
    if (!target->sameModelAs(model))
        return "目标设备型号或灯型不匹配。";
    // The route list is checked as well as portCount because it may be shorter, and the next check
    // indexes it.
    if (request.port < 0 || request.port >= target->portCount
        || static_cast<std::size_t>(request.port) >= target->portRoutes.size())
        return "目标端口不存在。";
    // Selected lines have already left their ports here, so an occupied port belongs to a line
    // that stays or to one placed earlier in this plan.
    if (!target->portRoutes[static_cast<std::size_t>(request.port)].empty())
        return "目标端口已被另一条线路占用。";
    // Both limits count the line whole. With a total capacity of 1000 and 900 lamps wired, a line
    // of 100 fits and one of 101 does not.
    const auto lamps = asCount(line.points.size());
    if (lamps > target->portCapacity(request.port)
        || asCount(target->wiredLampCount()) + lamps > target->totalCapacity())
        return "超过目标单口或整机容量。";
    return nullptr;
}

} // namespace

// Places every selected line on the exact port its request names, either on an existing controller
// or on one of `newDevices`; it never searches for another port.
ControllerMappingPlan moveLinesToDevice(const ProjectDocument& document, const std::vector<std::int32_t>& lineIds,
                                        const ControllerRecord& model, const std::vector<ControllerRecord>& newDevices,
                                        const std::vector<LinePortRequest>& requests, PlanningControl* control)
{
    return buildMappingPlan([&](ControllerMappingPlan& plan) {
        checkTargetControllerModel(model);
        requireStableLampIds(document);
        // Counts no lamps; it only gives a cancelled run a place to stop.
        advancePlanning(control, 0);
        // Repeated ids collapse here, so the number of requests is compared with the number of
        // distinct lines.
        const LineIdSet selected(lineIds.begin(), lineIds.end());
        if (selected.empty())
            refuse("请先选择线路。");
        if (requests.size() != selected.size())
            refuse("每条所选线路须指定一个设备和端口。");
        // Keeps the first graph with each id; the placing loop compares addresses so that another
        // graph with the same id is not placed too.
        std::unordered_map<std::int32_t, const LightGraph*> lines;
        for (const LightGraph& line : *document.graphs)
            if (selected.contains(line.id))
                lines.emplace(line.id, &line);
        if (lines.size() < selected.size())
            refuse("所选线路已不存在。");

        // Every line that moves leaves its old port first.
        plan.controllers = *document.controllers;
        // Because all selected lines leave before the first is placed, two of them can swap ports,
        // and a line can return to its own.
        unrouteLines(plan.controllers, document, selected);
        advancePlanning(control, 0);
        // Stores positions, not pointers, because appending new devices may reallocate the list.
        std::unordered_map<std::string, std::size_t> indexOfKey;
        for (std::size_t i = 0; i < plan.controllers.size(); ++i)
            indexOfKey.emplace(plan.controllers[i].key, i);

        std::unordered_set<std::string> newKeys;
        for (const ControllerRecord& device : newDevices) {
            checkTargetControllerModel(device);
            // Each accepted device is indexed below, so this also catches a key repeated within
            // `newDevices`.
            if (device.key.empty() || indexOfKey.contains(device.key) || !device.sameModelAs(model))
                refuse("新增设备身份重复或型号 / 灯型不匹配。");
            ControllerRecord added = device;
            // Any routes the caller left in the device are discarded; it starts with one empty
            // route per port.
            added.portRoutes.assign(static_cast<std::size_t>(added.portCount), {});
            // The size before push_back is the position the device will get, so this must come
            // first.
            indexOfKey.emplace(added.key, plan.controllers.size());
            newKeys.insert(added.key);
            plan.controllers.push_back(std::move(added));
        }

        std::unordered_map<std::int32_t, const LinePortRequest*> requestOf;
        for (const LinePortRequest& request : requests)
            if (!selected.contains(request.lineId) || !requestOf.emplace(request.lineId, &request).second)
                refuse("线路指定重复或包含未选择的线路。");

        // Document order, so a line may take the port another selected line has just left.
        for (const LightGraph& line : *document.graphs) {
            const auto found = lines.find(line.id);
            if (found == lines.end() || found->second != &line)
                continue;
            const LinePortRequest& request = *requestOf.at(line.id);
            const auto target = indexOfKey.find(request.controllerKey);
            // An unknown key becomes null and is reported as a message. The pointer stays valid
            // because the list no longer grows.
            ControllerRecord* controller = target == indexOfKey.end() ? nullptr : &plan.controllers[target->second];
            // Counted before the check, so refused lines also move the progress forward.
            advancePlanning(control, line.points.size());
            if (const char* problem = movedLineProblem(document, line, request, controller, model)) {
                plan.messages.push_back(lineLabel(line) + problem);
                continue;
            }
            routeLineToPort(*controller, request.port, line);
            plan.assignments.push_back(lineEntry(line, *controller, request.port, newKeys.contains(controller->key)));
        }
        // Counts every new device, including one that received no line.
        plan.addedControllers = newDevices.size();
        if (plan.controllers.size() > kMaxControllers)
            plan.messages.emplace_back("分配将超过工程控制器数量上限。");
    });
}

// Converts each selected controller into a group: the first keeps the source's key and number,
// further ones are added when routes do not fit. Unselected controllers are copied unchanged, and
// each group takes its source's place, so converting B in A, B, C into two gives A, B, new, C.
ControllerMappingPlan convertControllerModel(const ProjectDocument& document,
                                             const std::vector<std::string>& controllerKeys,
                                             const ControllerRecord& model, const ControllerKeyGenerator& newKey)
{
    return buildMappingPlan([&](ControllerMappingPlan& plan) {
        checkTargetControllerModel(model);
        requireStableLampIds(document);
        const std::unordered_set<std::string> selected(controllerKeys.begin(), controllerKeys.end());
        if (selected.empty())
            refuse("请先选择已分配的控制器或端口。");
        // Includes the keys of the controllers being converted, since the first controller of each
        // group keeps its key.
        std::unordered_set<std::string> usedKeys;
        for (const ControllerRecord& controller : *document.controllers)
            usedKeys.insert(controller.key);

        const std::int64_t modelCapacity = model.totalCapacity();
        const bool modelHasLimits = !model.portLampLimits.empty();
        const auto modelPorts = static_cast<std::size_t>(model.portCount);
        std::unordered_set<std::string> found;
        for (const ControllerRecord& source : *document.controllers) {
            if (!selected.contains(source.key)) {
                plan.controllers.push_back(source);
                continue;
            }
            found.insert(source.key);
            std::vector<ControllerRecord> group(1, model);
            group[0].key = source.key;
            group[0].sourceControllerNumber = source.sourceControllerNumber;
            // Clears any routes the model record itself carries.
            group[0].portRoutes.assign(modelPorts, {});

            // Decides between keeping port positions, empty ones included, and packing. An 8-port
            // source with routes on ports 0, 2 and 5 going to a 4-port model is packed onto ports
            // 0, 1 and 2.
            const bool fitsWhole =
                model.portCount >= source.portCount && modelCapacity >= asCount(source.wiredLampCount());
            const bool sourceHasLimits = !source.portLampLimits.empty();
            // 0 stands for no limit of its own, also for ports beyond the end of the list.
            const auto sourceLimit = [&](std::size_t port) {
                return port < source.portLampLimits.size() ? source.portLampLimits[port] : 0;
            };
            bool carried = false;
            std::size_t next = 0; // next port of the group's last controller
            for (std::size_t port = 0; port < source.portRoutes.size(); ++port) {
                const std::vector<std::uint64_t>& route = source.portRoutes[port];
                const auto lamps = asCount(route.size());
                // Looks only at the group's last controller, which keeps the routes in source
                // order. With capacity 1000 and 700 lamps on it, a route of 400 needs a new one.
                const bool needNew =
                    next >= modelPorts || modelCapacity < lamps + asCount(group.back().wiredLampCount());
                // The model's own port limits take precedence, then the source port's limit, then
                // the model's general maximum. A source limit of 300 thus refuses 400 lamps even
                // if the general maximum is 512.
                std::int64_t limit = model.maxPixelsPerPort;
                if (modelHasLimits)
                    limit = model.portCapacity(needNew ? 0 : static_cast<std::int32_t>(next));
                else if (sourceLimit(port) >= 1)
                    limit = sourceLimit(port);
                if (lamps > limit || lamps > modelCapacity) {
                    plan.messages.push_back(joinText({source.key, " / P", std::to_string(port + 1), "：",
                                                      std::to_string(lamps), " 灯超过目标容量；不拆分线路。"}));
                    continue; // a route is never split
                }
                if (route.empty() && !fitsWhole)
                    continue; // packing drops empty ports
                // Comes after the refusal and the empty-port test, so neither case leaves an
                // unused controller behind.
                if (needNew) {
                    group.push_back(makeControllerFromTemplate(model, newKey, usedKeys));
                    ++plan.addedControllers;
                    next = 0;
                }
                ControllerRecord& receiver = group.back();
                // The source's limits travel with their routes only if the model has none. Slots
                // not yet filled hold 0, meaning no limit of their own.
                if (sourceHasLimits && !modelHasLimits) {
                    if (receiver.portLampLimits.size() < modelPorts)
                        receiver.portLampLimits.resize(modelPorts, 0);
                    receiver.portLampLimits[next] = sourceLimit(port);
                }
                receiver.portRoutes[next] = route;

                ControllerMappingEntry entry;
                entry.sourceControllerKey = source.key;
                entry.sourcePort = static_cast<std::int32_t>(port);
                entry.controllerKey = receiver.key;
                entry.port = static_cast<std::int32_t>(next);
                entry.lampCount = route.size();
                // Routes go only to the last controller, so a group larger than one means the
                // receiver is an added one.
                entry.addedController = group.size() > 1;
                plan.assignments.push_back(std::move(entry));
                carried = true;
                ++next;
            }
            // Skipped once the plan has messages, because such a plan is not applied anyway.
            if (!carried && plan.messages.empty()) {
                // Records the conversion of a controller without routes.
                ControllerMappingEntry entry;
                entry.sourceControllerKey = source.key;
                entry.sourcePort = 0;
                entry.controllerKey = source.key;
                plan.assignments.push_back(std::move(entry));
            }
            for (ControllerRecord& converted : group)
                plan.controllers.push_back(std::move(converted));
        }
        // Selected keys that matched no controller in the document make the whole plan unusable.
        if (found.size() < selected.size())
            plan.messages.emplace_back("所选控制器已不存在。");
        if (plan.controllers.size() > kMaxControllers)
            plan.messages.emplace_back("转换将超过工程控制器数量上限。");
    });
}

} // namespace orvane
