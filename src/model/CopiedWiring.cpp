/*
 * Places new lamps on controller ports in two stages. Planning turns a lamp count and the options
 * into port segments without touching the document; applying checks the lamps, fills a copy of the
 * controller list and swaps it in as the last step. Segments name controllers by their index in
 * the grown list, so a plan fits only the controller list it was made from. Refusals leave
 * planning as exceptions, and applyCopiedWiring hands them back as text.
 */
#include "model/CopiedWiring.h"

#include "model/IdSet.h"
#include "model/LampIdentity.h"
#include "model/PortWiring.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace orvane {

namespace {

constexpr const char* kNoFollowingFreePort = "当前控制器没有后续空闲端口，请选择“新建控制器”。";

} // namespace

CopiedWiringOptions suggestCopiedWiring(const ProjectDocument& document, const std::vector<std::uint64_t>& lamps,
                                        CopiedWiringOptions options)
{
    const IdSet wanted = IdSet::of(lamps);
    std::optional<std::pair<std::size_t, std::size_t>> found;
    const std::vector<ControllerRecord>& controllers = *document.controllers;
    for (std::size_t c = 0; c < controllers.size(); ++c) {
        for (std::size_t p = 0; p < controllers[c].portRoutes.size(); ++p) {
            for (std::uint64_t id : controllers[c].portRoutes[p]) {
                if (!wanted.contains(id))
                    continue;
                // The first wired lamp fixes the port and a later one elsewhere ends the search.
                // Unwired lamps do not count: ten lamps of which three lie on controller 0, port 2
                // still give 0 and 2.
                if (!found)
                    found.emplace(c, p);
                else if (*found != std::make_pair(c, p))
                    return options; // spread over several ports: no suggestion
            }
        }
    }
    if (found) {
        options.controllerIndex = static_cast<std::int32_t>(found->first);
        options.portIndex = static_cast<std::int32_t>(found->second);
    }
    return options;
}

void requireValidModelCapacity(const ControllerRecord& record)
{
    // The test for a negative total comes before the cast to unsigned. A total of 0 passes,
    // because the port capacities then decide.
    if (record.portCount < 1 || record.portCount > kMaxControllerPorts || record.maxPixelsPerPort < 1
        || record.maxPixelsPerPort > kMaxLampsPerPort || record.maxPixelsTotal < 0
        || static_cast<std::uint32_t>(record.maxPixelsTotal) > kMaxControllerLamps
        || !record.hasValidPortLampLimits())
        refuse("控制器型号容量无效。");
}

void planControllerPorts(CopiedWiringPlan& plan, std::uint64_t& remaining, const ControllerRecord& controller,
                         std::uint64_t slot, std::int32_t start, bool continueStart)
{
    requireValidModelCapacity(controller);
    // The loop below indexes portRoutes by port, so there must be exactly one route per port.
    if (controller.portRoutes.size() != static_cast<std::size_t>(controller.portCount) || start < 0
        || start >= controller.portCount)
        refuse("目标端口已不存在或容量无效。");
    const auto capacity = static_cast<std::uint64_t>(controller.totalCapacity());
    const std::uint64_t wired = controller.wiredLampCount();
    // Checked before the unsigned subtraction: 900 wired lamps on a capacity of 800 would
    // otherwise wrap round to a huge free count.
    if (wired > capacity)
        refuse("控制器已超过整机容量。");
    std::uint64_t free = capacity - wired;

    for (std::int32_t p = start; p < controller.portCount && remaining > 0; ++p) {
        const std::uint64_t length = controller.portRoutes[static_cast<std::size_t>(p)].size();
        const auto portCapacity = static_cast<std::uint64_t>(controller.portCapacity(p));
        if (length > portCapacity)
            refuse("端口已超过型号容量。");
        if (length != 0 && !(continueStart && p == start))
            continue; // ports in use are skipped
        // The smallest of three limits decides. With 100 lamps remaining, 250 free on the
        // controller and a continued port holding 1000 of 1024, 24 go here and the next empty port
        // gets 76. A full port or controller gives 0 and adds no segment.
        const std::uint64_t take = std::min({remaining, free, portCapacity - length});
        if (take > 0)
            plan.segments.push_back({slot, static_cast<std::uint64_t>(p), take});
        // This is the caller's counter: what is left after the last port tells planCopiedWiring
        // that another controller is needed.
        remaining -= take;
        free -= take;
    }
}

CopiedWiringPlan planCopiedWiring(const ProjectDocument& document, std::uint64_t lampCount,
                                  const CopiedWiringOptions& options, const ControllerRecord& controllerTemplate)
{
    CopiedWiringPlan plan;
    if (lampCount == 0 || options.mode == CopiedWiringOptions::NoWiring)
        return plan;
    const std::vector<ControllerRecord>& controllers = *document.controllers;
    const std::int32_t chosen = options.controllerIndex;
    if (chosen < -1 || (chosen >= 0 && static_cast<std::size_t>(chosen) >= controllers.size()))
        refuse("目标控制器已不存在，请重新选择。");

    // A chosen controller is also the pattern for new ones, its port limits included; the passed
    // template counts only when none is chosen.
    plan.controllerTemplate = chosen >= 0 ? controllers[static_cast<std::size_t>(chosen)] : controllerTemplate;
    requireValidModelCapacity(plan.controllerTemplate);
    plan.controllerTemplate.key.clear();
    plan.controllerTemplate.sourceControllerNumber = 0;
    plan.controllerTemplate.portRoutes.assign(static_cast<std::size_t>(plan.controllerTemplate.portCount), {});

    std::uint64_t remaining = lampCount;
    if (options.mode != CopiedWiringOptions::NewControllers && chosen >= 0) {
        const ControllerRecord& existing = controllers[static_cast<std::size_t>(chosen)];
        std::int32_t start = options.portIndex;
        if (start < 0 || start >= existing.portCount)
            refuse("原端口已不存在，请重新选择。");
        if (options.mode == CopiedWiringOptions::NextFreePort) {
            // The search starts behind the chosen port: with port 2 chosen and ports 3 and 4
            // wired, the start becomes 5.
            std::int32_t next = start + 1;
            while (next < existing.portCount && static_cast<std::size_t>(next) < existing.portRoutes.size()
                   && !existing.portRoutes[static_cast<std::size_t>(next)].empty())
                ++next;
            if (next >= existing.portCount || static_cast<std::size_t>(next) >= existing.portRoutes.size())
                refuse(kNoFollowingFreePort);
            start = next;
        }
        planControllerPorts(plan, remaining, existing, static_cast<std::uint64_t>(chosen), start,
                            options.mode == CopiedWiringOptions::ContinuePort);
    } else if (options.mode == CopiedWiringOptions::NextFreePort) {
        refuse("工程尚无控制器，请选择“新建控制器”。");
    }
    if (remaining == 0)
        return plan;

    // NewControllers gets its first controller without expand; any further one, in either case,
    // needs expand. With 3000 lamps and a model of 2048, the second controller is added only if
    // expand is set. The loop ends because a valid model has at least one port of capacity 1 or
    // more, so each round places lamps.
    while ((options.mode == CopiedWiringOptions::NewControllers && plan.newControllers == 0) || options.expand) {
        // Two existing controllers and one already planned give slot 3, the index the next one
        // will have once appended.
        const std::uint64_t slot = controllers.size() + plan.newControllers;
        if (slot >= kMaxControllers)
            refuse("新增控制器将超过工程数量上限。");
        ++plan.newControllers;
        planControllerPorts(plan, remaining, plan.controllerTemplate, slot, 0, false);
        if (remaining == 0)
            return plan;
    }
    refuse("后续端口容量不足；请勾选容量不足时增加同型号控制器，或减少新增灯数。");
}

std::optional<std::string> applyCopiedWiring(ProjectDocument& document, const std::vector<std::uint64_t>& lamps,
                                             const CopiedWiringOptions& options,
                                             const ControllerRecord& controllerTemplate,
                                             const ControllerKeyFactory& keyFactory)
{
    return editErrorOf([&] {
        const CopiedWiringPlan plan = planCopiedWiring(document, lamps.size(), options, controllerTemplate);
        if (plan.empty())
            return;
        // Every lamp and route of the project is looked up in it: an open-addressed set.
        IdSet newLamps(lamps.size());
        for (const std::uint64_t lampId : lamps)
            if (!newLamps.insert(lampId))
                refuse("新增灯身份为空或重复。");
        std::size_t present = 0;
        for (const LightGraph& graph : *document.graphs)
            for (const LightPoint& point : graph.points)
                present += newLamps.contains(point.lampId) ? 1u : 0u;
        // Repeated ids were refused above, so the count must match exactly: 5 lamps of which 4 are
        // found in the graphs are refused.
        if (present != lamps.size())
            refuse("新增灯已不存在。");

        // All changes go into this copy, so a refusal further down leaves the document as it was.
        std::vector<ControllerRecord> working = *document.controllers;
        std::unordered_set<std::string> keys;
        for (const ControllerRecord& controller : working) {
            keys.insert(controller.key);
            for (const auto& route : controller.portRoutes)
                if (std::any_of(route.begin(), route.end(), [&](std::uint64_t id) { return newLamps.contains(id); }))
                    refuse("新增灯已经接线。");
        }
        for (std::uint64_t i = 0; i < plan.newControllers; ++i) {
            if (!keyFactory)
                refuse("无法建立新控制器身份。");
            ControllerRecord added = plan.controllerTemplate;
            added.key = keyFactory();
            // The set holds the existing keys and those added in earlier rounds, so two new
            // controllers cannot share a key either.
            if (added.key.empty() || !keys.insert(added.key).second)
                refuse("新控制器身份为空或重复。");
            working.push_back(std::move(added));
        }
        // Planning returns a non-empty plan only when no lamp remains, so the segment counts add
        // up to lamps.size() and the iterator stops exactly at the end.
        auto next = lamps.begin();
        for (const CopiedWiringSegment& segment : plan.segments) {
            auto& route = working[segment.controller].portRoutes[segment.port];
            route.insert(route.end(), next, next + static_cast<std::ptrdiff_t>(segment.count));
            next += static_cast<std::ptrdiff_t>(segment.count);
        }
        // The pointer is replaced and the old list is not edited, so another holder of the old
        // pointer keeps the list it had.
        document.controllers = std::make_shared<std::vector<ControllerRecord>>(std::move(working));
    });
}

} // namespace orvane
