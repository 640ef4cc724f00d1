#include "tools/ControllerAssignmentPreview.h"

#include <QStringList>

#include <algorithm>
#include <unordered_set>

namespace orvane {

namespace {

template <typename T>
std::size_t distinct(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

} // namespace

QString pickText(bool english, const char* englishText, const char* chineseText)
{
    return QString::fromUtf8(english ? englishText : chineseText);
}

QString formatPortLimits(const ControllerRecord& controller)
{
    QStringList limits;
    for (std::int32_t port = 0; port < controller.portCount; ++port)
        limits.append(QString::number(controller.portCapacity(port)));
    if (limits.isEmpty())
        return {};
    if (std::all_of(limits.begin(), limits.end(), [&](const QString& limit) { return limit == limits.front(); }))
        return limits.front();
    return limits.join(QLatin1Char('/'));
}

std::size_t countDistinct(std::vector<std::string> values) { return distinct(std::move(values)); }

std::size_t countDistinct(std::vector<std::int32_t> values) { return distinct(std::move(values)); }

std::unordered_map<std::string, std::int32_t> numbersByKey(const std::vector<ControllerRecord>& controllers)
{
    const std::vector<std::int32_t> numbers = controllerNumbers(controllers);
    std::unordered_map<std::string, std::int32_t> byKey;
    for (std::size_t i = 0; i < controllers.size(); ++i)
        byKey.emplace(controllers[i].key, numbers[i]);
    return byKey;
}

std::vector<LinePortRequest> requestsFromPlan(const ProjectDocument& document,
                                              const std::vector<std::int32_t>& lineIds,
                                              const ControllerMappingPlan& plan)
{
    const std::unordered_set<std::int32_t> selected(lineIds.begin(), lineIds.end());
    std::unordered_map<std::int32_t, const ControllerMappingEntry*> placed;
    for (const ControllerMappingEntry& entry : plan.assignments)
        placed.emplace(entry.lineId, &entry);
    std::vector<LinePortRequest> requests;
    for (const LightGraph& line : *document.graphs) {
        if (!selected.contains(line.id))
            continue;
        LinePortRequest request{line.id, {}, -1};
        if (const auto found = placed.find(line.id); found != placed.end()) {
            request.controllerKey = found->second->controllerKey;
            request.port = found->second->port;
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

std::vector<ControllerRecord> devicesNewTo(const ProjectDocument& document,
                                           const std::vector<ControllerRecord>& devices)
{
    std::unordered_set<std::string> existing;
    for (const ControllerRecord& controller : *document.controllers)
        existing.insert(controller.key);
    std::vector<ControllerRecord> added;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(added),
                 [&](const ControllerRecord& device) { return !existing.contains(device.key); });
    return added;
}

std::unordered_map<std::uint64_t, std::int32_t> lineOfEachLamp(const ProjectDocument& document)
{
    std::unordered_map<std::uint64_t, std::int32_t> lineOf;
    for (const LightGraph& line : *document.graphs)
        for (const LightPoint& point : line.points)
            lineOf.emplace(point.lampId, line.id);
    return lineOf;
}

QString routeLineLabels(const std::vector<std::uint64_t>& route,
                        const std::unordered_map<std::uint64_t, std::int32_t>& lineOfLamp)
{
    QStringList labels;
    std::unordered_set<std::int32_t> met;
    for (std::uint64_t lamp : route) {
        const auto found = lineOfLamp.find(lamp);
        if (found != lineOfLamp.end() && met.insert(found->second).second)
            labels.append(QStringLiteral("Line%1").arg(found->second));
    }
    return labels.join(QStringLiteral(", "));
}

bool canConfirm(const ControllerMappingPlan& plan)
{
    return plan.messages.empty() && !plan.assignments.empty();
}

QString joinMessages(const std::vector<std::string>& messages)
{
    QStringList lines;
    for (const std::string& message : messages)
        lines.append(QString::fromStdString(message));
    return lines.join(QLatin1Char('\n'));
}

QString messagesAboutLine(const ControllerMappingPlan& plan, const LightGraph& line)
{
    const std::string label = lineLabel(line);
    std::vector<std::string> about;
    std::copy_if(plan.messages.begin(), plan.messages.end(), std::back_inserter(about),
                 [&](const std::string& message) { return message.starts_with(label); });
    return joinMessages(about);
}

} // namespace orvane
