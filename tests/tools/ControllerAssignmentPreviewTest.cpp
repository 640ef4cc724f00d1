/*
 * Checks the helpers that turn documents and mapping plans into port requests, device lists and
 * display text. Each test builds its own small document or record, calls the helpers directly and
 * compares exact results, so ordering, repeated ids and unknown ids all matter. No state passes
 * between tests.
 */
#include "tools/ControllerAssignmentPreview.h"

#include "support/TestDocuments.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::controller;
using test::documentWith;
using test::lampIds;
using test::line;

LightGraph namedLine(std::int32_t id, std::uint64_t firstLamp, std::string name)
{
    LightGraph graph = line(id, firstLamp, 2);
    graph.name = std::move(name);
    return graph;
}

TEST(ControllerAssignmentPreview, PortLimitsReadAsOneNumberOrOnePerPort)
{
    struct Case {
        std::int32_t ports;
        std::vector<std::int32_t> limits;
        const char* expected;
    };
    // A limit of 0 falls back to the controller's own 1024, and equal limits collapse into one
    // number, so 512 and 512 read "512". A controller with no ports gives empty text.
    const Case cases[] = {
        {4, {}, "1024"},
        {3, {0, 2048, 0}, "1024/2048/1024"},
        {2, {512, 512}, "512"},
        {0, {}, ""},
    };
    for (const Case& c : cases) {
        ControllerRecord record = controller("c", c.ports, 1024);
        record.portLampLimits = c.limits;
        EXPECT_EQ(formatPortLimits(record), QString::fromUtf8(c.expected)) << c.ports;
    }
}

TEST(ControllerAssignmentPreview, RequestsFollowTheDocumentAndLeaveUnplacedLinesOpen)
{
    const ProjectDocument document = documentWith({line(5, 1, 2), line(3, 3, 2), line(9, 5, 2)});
    ControllerMappingPlan plan;
    ControllerMappingEntry placed;
    placed.lineId = 3;
    placed.controllerKey = "dev";
    placed.port = 2;
    plan.assignments.push_back(placed);

    const std::vector<LinePortRequest> requests = requestsFromPlan(document, {3, 5, 3, 42}, plan);
    ASSERT_EQ(requests.size(), 2u) << "one per selected line that exists, once";
    EXPECT_EQ(requests[0].lineId, 5);
    EXPECT_EQ(requests[0].controllerKey, "");
    EXPECT_EQ(requests[0].port, -1);
    EXPECT_EQ(requests[1].lineId, 3);
    EXPECT_EQ(requests[1].controllerKey, "dev");
    EXPECT_EQ(requests[1].port, 2);
}

TEST(ControllerAssignmentPreview, RouteLabelsNameEachLineOnceInRouteOrder)
{
    const ProjectDocument document = documentWith({line(7, 1, 3), line(2, 10, 3)});
    const auto lineOf = lineOfEachLamp(document);
    // Lamp 10 puts Line2 first and lamp 1 adds Line7. Lamps 11 and 2 repeat those lines, and 99
    // belongs to none, so it adds nothing.
    EXPECT_EQ(routeLineLabels({10, 1, 11, 2, 99}, lineOf), QStringLiteral("Line2, Line7"));
    EXPECT_EQ(routeLineLabels({}, lineOf), QString());
}

TEST(ControllerAssignmentPreview, NewDevicesAreThoseTheDocumentLacks)
{
    const ProjectDocument document = documentWith({}, {controller("old", 2, 10)});
    const std::vector<ControllerRecord> added =
        devicesNewTo(document, {controller("a", 2, 10), controller("old", 2, 10), controller("b", 2, 10)});
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].key, "a");
    EXPECT_EQ(added[1].key, "b");
}

TEST(ControllerAssignmentPreview, LineMessagesAreMatchedByTheWholeLabel)
{
    const LightGraph one = namedLine(1, 1, "A");
    const LightGraph twelve = namedLine(12, 3, "A");
    ControllerMappingPlan plan;
    plan.messages = {"A / Line 12：目标端口不存在。", "A / Line 1：请选择目标设备。", "所选线路已不存在。"};
    EXPECT_EQ(messagesAboutLine(plan, one), QStringLiteral("A / Line 1：请选择目标设备。"));
    EXPECT_EQ(messagesAboutLine(plan, twelve), QStringLiteral("A / Line 12：目标端口不存在。"));
    // Three messages are joined by two line breaks, with none at the end.
    EXPECT_EQ(joinMessages(plan.messages).count(QLatin1Char('\n')), 2);
}

} // namespace
} // namespace orvane
