/*
 * Turns documents and mapping plans into the texts, counts and port requests that the assignment
 * windows work with, and finds which line a lamp belongs to. LampLineIndex answers in two ways: a
 * map made at construction finds a line by its first lamp, and a hash table filled at the first
 * lamp lookup finds the line of any single lamp. The route labels try the whole-line match first
 * and fall back to single lamps, so a route made of complete lines never needs the table.
 */
#include "tools/ControllerAssignmentPreview.h"

#include "model/RouteCoverage.h"

#include <QStringList>

#include <algorithm>
#include <bit>
#include <unordered_set>

namespace orvane {

namespace {

// Takes a copy because it sorts. For {3, 1, 3} the sorted 1, 3, 3 keeps two values in front of the
// end that unique() returns, so the result is 2; an empty list gives 0.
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

// Equal limits collapse into one number: ports of 512, 512 and 512 give "512", while 512, 512 and
// 256 give "512/512/256". A controller without ports gives an empty text.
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

// Relies on controllerNumbers() returning one number per controller in the same order. Should a
// key occur twice, the first number stays.
std::unordered_map<std::string, std::int32_t> numbersByKey(const std::vector<ControllerRecord>& controllers)
{
    const std::vector<std::int32_t> numbers = controllerNumbers(controllers);
    std::unordered_map<std::string, std::int32_t> byKey;
    for (std::size_t i = 0; i < controllers.size(); ++i)
        byKey.emplace(controllers[i].key, numbers[i]);
    return byKey;
}

// Requests come out in the document's line order, not in that of lineIds, and ids that the
// document lacks are dropped. A selected line that the plan did not place keeps an empty key and
// port -1.
std::vector<LinePortRequest> requestsFromPlan(const ProjectDocument& document,
                                              const std::vector<std::int32_t>& lineIds,
                                              const ControllerMappingPlan& plan)
{
    const std::unordered_set<std::int32_t> selected(lineIds.begin(), lineIds.end());
    // Points into plan.assignments, which outlives this map; the first entry of a line wins.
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

// Keeps pointers to the document's lines, so those must stay alive and in place while the index is
// used. Lines without points have no first lamp and are left out.
LampLineIndex::LampLineIndex(const ProjectDocument& document) : document_(document)
{
    for (const LightGraph& line : *document.graphs)
        if (!line.points.empty())
            lineStartingWith_.emplace(line.points.begin()->lampId, &line);
}

// The capacity is a power of two, so that mask_ can wrap a slot number, and at least twice the
// point count, so that free slots remain to end every probe. For 100 points it is 256, with mask
// 255 and shift 56.
void LampLineIndex::fill() const
{
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(document_.graphPointCount() * 2, 16));
    lamps_.assign(capacity, 0);
    lines_.assign(capacity, 0);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (const LightGraph& line : *document_.graphs)
        for (const LightPoint& point : line.points)
            insert(point.lampId, line.id);
}

// The product wraps at 64 bits and its top bits become the slot. With 256 slots the shift of 56
// leaves 8 bits, a value from 0 to 255.
std::size_t LampLineIndex::home(std::uint64_t lampId) const
{
    return static_cast<std::size_t>((lampId * 0x9E3779B97F4A7C15ull) >> shift_);
}

// A zero in lamps_ marks a free slot, so lamp id 0 cannot be stored there and has its line kept
// separately.
void LampLineIndex::insert(std::uint64_t lampId, std::int32_t line) const
{
    if (lampId == 0) {
        if (!lineOfZero_)
            lineOfZero_ = line;
        return;
    }
    std::size_t slot = home(lampId);
    while (lamps_[slot] != 0 && lamps_[slot] != lampId)
        slot = (slot + 1) & mask_;
    if (lamps_[slot] == 0) { // the first line that holds the lamp keeps it
        lamps_[slot] = lampId;
        lines_[slot] = line;
    }
}

std::optional<std::int32_t> LampLineIndex::lineOf(std::uint64_t lampId) const
{
    // Comes before the test for lamp 0 because fill() also sets lineOfZero_. The table has at
    // least 16 slots once filled, so even a document without points is filled only once.
    if (lamps_.empty())
        fill();
    if (lampId == 0)
        return lineOfZero_;
    for (std::size_t slot = home(lampId);; slot = (slot + 1) & mask_) {
        if (lamps_[slot] == lampId)
            return lines_[slot];
        // Nothing is ever removed, so a free slot on the probe path proves that the lamp was not
        // inserted.
        if (lamps_[slot] == 0)
            return std::nullopt;
    }
}

// Returns null past the end of the route, and also when the line found by its first lamp does not
// match the route from there on.
const LightGraph* LampLineIndex::lineStartingAt(const std::vector<std::uint64_t>& route, std::size_t at) const
{
    const auto found = at < route.size() ? lineStartingWith_.find(route[at]) : lineStartingWith_.end();
    if (found == lineStartingWith_.end() || !lineStandsAt(route, at, found->second->points))
        return nullptr;
    return found->second;
}

LampLineIndex lineOfEachLamp(const ProjectDocument& document) { return LampLineIndex(document); }

QString routeLineLabels(const std::vector<std::uint64_t>& route, const LampLineIndex& lineOfLamp)
{
    QStringList labels;
    std::unordered_set<std::int32_t> met;
    std::optional<std::int32_t> last;
    for (std::size_t at = 0; at < route.size();) {
        std::optional<std::int32_t> line;
        if (const LightGraph* whole = lineOfLamp.lineStartingAt(route, at)) {
            line = whole->id;
            at += whole->points.size();
        } else {
            line = lineOfLamp.lineOf(route[at]);
            ++at;
        }
        // Comparing with the last line spares a set lookup for runs of lamps on one line; the set
        // catches lines that return later.
        if (line && line != last && met.insert(*line).second)
            labels.append(QStringLiteral("Line%1").arg(*line));
        if (line)
            last = line;
    }
    return labels.join(QStringLiteral(", "));
}

// A plan without messages can still be empty, which leaves nothing to confirm.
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
