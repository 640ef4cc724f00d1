/*
 * Formats a wiring plan as one line of text. The planner picks the ports; the code here turns its
 * zero-based indices into display numbers, shortens a long list and adds where a continued port
 * picks up. The document is only read, and whatever the planner throws passes through to the
 * caller.
 */
#include "tools/CopiedWiringSummary.h"

#include "model/ControllerAssignment.h"

#include <QStringList>

#include <cstddef>
#include <vector>

namespace orvane {

namespace {

// Five segments show as four and an ellipsis; the number of new controllers still covers the whole
// plan.
constexpr std::size_t kShownSegments = 4;

// Display numbers of the project's controllers followed by `added` new ones.
std::vector<std::int32_t> numbersWithAdded(const std::vector<ControllerRecord>& controllers, std::uint64_t added)
{
    // Only the numbers matter: light records keep routes and names out of the copy.
    std::vector<ControllerRecord> numbered(controllers.size() + added);
    for (std::size_t i = 0; i < controllers.size(); ++i)
        numbered[i].sourceControllerNumber = controllers[i].sourceControllerNumber;
    return controllerNumbers(numbered);
}

// "从末灯 #<LampId> 接续 → " when the lamps continue a port that already holds some.
QString continuationPrefix(const ProjectDocument& document, const CopiedWiringOptions& options)
{
    // The sign checks must precede the casts below: -1 as std::size_t would become a huge index.
    if (options.mode != CopiedWiringOptions::ContinuePort || options.controllerIndex < 0 || options.portIndex < 0)
        return {};
    const std::vector<ControllerRecord>& controllers = *document.controllers;
    const auto controller = static_cast<std::size_t>(options.controllerIndex);
    if (controller >= controllers.size())
        return {};
    const auto& routes = controllers[controller].portRoutes;
    const auto port = static_cast<std::size_t>(options.portIndex);
    // portRoutes can be shorter than the controller's port count, and back() needs a non-empty
    // route.
    if (port >= routes.size() || routes[port].empty())
        return {};
    return QStringLiteral("从末灯 #%1 接续 → ").arg(routes[port].back());
}

} // namespace

QString copiedWiringSummary(const ProjectDocument& document, std::uint64_t lampCount,
                            const CopiedWiringOptions& options, const ControllerRecord& drawingTemplate)
{
    // Returns before planning, so this mode cannot fail on a planner error.
    if (options.mode == CopiedWiringOptions::NoWiring)
        return QStringLiteral("只生成新增灯，不分配控制器端口；原灯接线保持。");

    const CopiedWiringPlan plan = planCopiedWiring(document, lampCount, options, drawingTemplate);
    const std::vector<std::int32_t> numbers = numbersWithAdded(*document.controllers, plan.newControllers);

    QStringList items;
    for (std::size_t i = 0; i < plan.segments.size() && i < kShownSegments; ++i) {
        const CopiedWiringSegment& segment = plan.segments[i];
        // Added controllers come after the existing ones: with two existing and one added, index 2
        // is the new one. Port 0 reads P1.
        items << QStringLiteral("C%1/P%2 +%3灯")
                     .arg(numbers.at(segment.controller))
                     .arg(segment.port + 1)
                     .arg(segment.count);
    }
    if (plan.segments.size() > kShownSegments)
        items << QStringLiteral("…");
    const QString segments = items.isEmpty() ? QStringLiteral("尚无新增灯。") : items.join(QStringLiteral(" → "));

    return continuationPrefix(document, options) + segments
           + QStringLiteral("；新增%1台控制器。原灯接线保持，跳过已占用的后续端口。").arg(plan.newControllers);
}

} // namespace orvane
