/*
 * Supplies fixtures for LAN tests: cached TLS identities, a loopback network policy and generated
 * designs. A design takes one path: lanDesign builds the graphs, lanProject writes them as compact
 * JSON under "project", and lanProjectTree turns that document into a JSON tree, so all three
 * describe the same lamps for one size and variant. Between calls nothing is kept but the identity
 * map, which a mutex guards.
 */
#include "support/interconnect/LanTestSupport.h"

#include "model/ProjectDocument.h"
#include "storage/JsonWriter.h"
#include "storage/ProjectJsonText.h"

#include <QMutex>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace orvane::test {

namespace {

constexpr std::size_t kLampsPerLine = 1000;

} // namespace

const LanTlsIdentity& premadeLanIdentity(int index)
{
    static QMutex mutex;
    static std::map<int, LanTlsIdentity> made;
    // The lock is held through generation, so two threads asking for one index cannot both make a
    // key. The returned reference outlives the lock because std::map never moves its nodes on
    // insertion.
    const QMutexLocker lock(&mutex);
    auto found = made.find(index);
    if (found == made.end())
        found = made.emplace(index, LanTlsIdentity::generate()).first;
    return found->second;
}

LanNetworkPolicy loopbackLanPolicy(const LanTlsIdentity& identity, LanIntervals intervals, std::function<qint64()> clock)
{
    // Starting from the production policy leaves whatever is not overridden below at its
    // production value.
    LanNetworkPolicy policy = LanNetworkPolicy::production();
    const QHostAddress loopback(QHostAddress::LocalHost);
    policy.listenAddress = loopback;
    policy.candidateAddresses = [loopback] { return QList<QHostAddress>{loopback}; };
    policy.acceptsAddress = [loopback](const QHostAddress& address) {
        return address == loopback || isPrivateLanAddress(address);
    };
    policy.identitySource = [identity] { return identity; };
    if (clock)
        policy.clock = std::move(clock);
    policy.intervals = intervals;
    return policy;
}

ProjectDocument lanDesign(std::size_t lamps, int variant)
{
    ProjectDocument document;
    std::vector<LightGraph> lines;
    std::uint64_t nextId = 1;
    for (std::size_t first = 0; first < lamps; first += kLampsPerLine) {
        LightGraph line;
        line.id = static_cast<std::int32_t>(lines.size() + 1);
        line.name = std::string("灯带 ").append(std::to_string(line.id));
        line.layerId = kDefaultLampLayerId;
        // The last line takes the remainder: 2,500 lamps give lines of 1,000, 1,000 and 500. Zero
        // lamps give no lines at all.
        std::vector<LightPoint> points(std::min(kLampsPerLine, lamps - first));
        for (std::size_t i = 0; i < points.size(); ++i) {
            LightPoint& p = points[i];
            // Ids run on across lines, so the second line starts at lamp 1001.
            p.id = p.lampId = nextId++;
            p.x = static_cast<double>(125 + 73 * i) / 10.0;
            // The current line is not in lines yet, so the first row starts at y 40 and the next
            // at 58; i % 7 adds a ripple of 0 to 6.
            p.y = static_cast<double>(40 + 18 * lines.size() + i % 7);
            p.radius = 2.5;
        }
        if (first == 0 && !points.empty())
            points.front().x += variant;
        line.points = std::move(points);
        lines.push_back(std::move(line));
    }
    document.editableGraphs() = std::move(lines);
    document.effects.push_back(TimelineEffect{1, "Effect", {}, std::nullopt});
    return document;
}

LanProjectDocument lanProject(std::size_t lamps, int variant)
{
    JsonWriter writer(JsonFormat::Compact, 160 * lamps + 4096);
    writer.beginObject();
    writer.key("project");
    writeProjectJson(writer, lanDesign(lamps, variant), true);
    writer.endObject();
    return LanProjectDocument::fromCompactJson(writer.take());
}

QJsonObject lanProjectTree(std::size_t lamps, int variant)
{
    return lanProject(lamps, variant).toJsonObject();
}

} // namespace orvane::test
