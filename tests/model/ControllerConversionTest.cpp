/*
 * Exercises two planners that rewire controllers: moveLinesToDevice puts selected lines on
 * requested ports, and convertControllerModel rebuilds selected controllers on another model. Both
 * return a plan holding messages, the resulting controller list and assignments that say what went
 * where. The tests build small documents, ask for a plan and compare messages and routes exactly,
 * so an empty message list is the sign of success. One test goes further and applies its plan
 * inside a ProjectSession edit, to show that wiring changes while lines and frame colours do not.
 */
#include "model/ControllerConversion.h"

#include "model/ProjectSession.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane {
namespace {

using test::controller;
using test::documentWith;
using test::lampIds;
using test::line;
using Messages = std::vector<std::string>;
using Route = std::vector<std::uint64_t>;

// The counter sits behind a shared_ptr so that copies of the returned lambda continue one
// sequence; a counter captured by value would restart in a copy and repeat keys. Pre-increment
// makes the first key "added-1", and a new call of this function starts a new sequence.
ControllerKeyGenerator keySequence()
{
    auto next = std::make_shared<int>(0);
    return [next] { return joinText({"added-", std::to_string(++*next)}); };
}

LightGraph namedLine(std::int32_t id, std::uint64_t firstLamp, int lamps)
{
    LightGraph graph = line(id, firstLamp, lamps);
    graph.name = joinText({"L", std::to_string(id)});
    return graph;
}

// Lines 1 and 2 on ports 0 and 1 of controller "c"; line 3 unwired.
ProjectDocument twoWiredLines()
{
    // Four ports with room for 100 lamps leave ports 2 and 3 free, so tests can move lines to an
    // empty port as well as to an occupied one.
    ControllerRecord record = controller("c", 4, 100);
    record.portRoutes[0] = lampIds(1, 10);
    record.portRoutes[1] = lampIds(11, 10);
    return documentWith({namedLine(1, 1, 10), namedLine(2, 11, 10), namedLine(3, 21, 10)}, {record});
}

// Built with the same port count and capacity as controller "c", so "c" is accepted as a target
// for this model. Tests copy it and change one field to get a new device or a mismatch.
const ControllerRecord kModel = controller("model", 4, 100);

TEST(MoveLines, SelectedLinesCanSwapPorts)
{
    const ControllerMappingPlan plan =
        moveLinesToDevice(twoWiredLines(), {1, 2}, kModel, {}, {{2, "c", 0}, {1, "c", 1}});
    EXPECT_EQ(plan.messages, Messages{});
    // ASSERT stops the test here, because the indexing below would read past the end of a shorter
    // vector.
    ASSERT_EQ(plan.controllers.size(), 1u);
    EXPECT_EQ(plan.controllers[0].portRoutes[0], lampIds(11, 10));
    EXPECT_EQ(plan.controllers[0].portRoutes[1], lampIds(1, 10));
    ASSERT_EQ(plan.assignments.size(), 2u);
    EXPECT_EQ(plan.assignments[0].lineId, 1) << "lines are placed in document order";
    EXPECT_EQ(plan.assignments[0].port, 1);
    EXPECT_EQ(plan.assignments[0].lampCount, 10u);
    EXPECT_FALSE(plan.assignments[0].addedController);
}

TEST(MoveLines, NewDevicesJoinThePlan)
{
    ControllerRecord device = kModel;
    device.key = "dev";
    device.portRoutes[2] = {999}; // whatever the caller left there is cleared
    // No request names this device. It is passed in to show that an added device is kept in the
    // plan even when nothing is wired to it.
    ControllerRecord idle = kModel;
    idle.key = "idle";
    const ControllerMappingPlan plan =
        moveLinesToDevice(twoWiredLines(), {3, 1}, kModel, {device, idle}, {{1, "dev", 2}, {3, "c", 3}});
    EXPECT_EQ(plan.messages, Messages{});
    // Controller "c" comes first, followed by the added devices in the order they were passed:
    // "dev" at index 1 and "idle" at index 2.
    ASSERT_EQ(plan.controllers.size(), 3u);
    EXPECT_EQ(plan.addedControllers, 2u) << "a device without a line still counts";
    EXPECT_TRUE(plan.controllers[0].portRoutes[0].empty()) << "the moved line left its port";
    EXPECT_EQ(plan.controllers[1].portRoutes, (std::vector<Route>{{}, {}, lampIds(1, 10), {}}));
    EXPECT_EQ(plan.controllers[2].key, "idle");
    ASSERT_EQ(plan.assignments.size(), 2u);
    EXPECT_TRUE(plan.assignments[0].addedController);
    EXPECT_EQ(plan.assignments[0].controllerKey, "dev");
    EXPECT_FALSE(plan.assignments[1].addedController);
}

// Problems tied to one line are reported with that line's name and leave the line without an
// assignment. The document is widened first with a mismatching controller, a small one and a line
// on a locked layer, so that one document serves all the cases.
TEST(MoveLines, PerLineProblemsAreCollected)
{
    ProjectDocument doc = twoWiredLines();
    // This controller is put into the document and not passed as an added device, so its mismatch
    // is reported against the line that asks for it.
    ControllerRecord otherChip = kModel;
    otherChip.key = "other";
    otherChip.profileId = "model-a/other/legacy";
    ControllerRecord small = kModel;
    small.key = "small";
    small.portLampLimits = {5, 0, 0, 0};
    doc.editableControllers().push_back(otherChip);
    doc.editableControllers().push_back(small);
    doc.editableGraphs().push_back(namedLine(4, 31, 2));
    doc.editableGraph(doc.graphs->size() - 1).layerId = "locked";
    DesignLayer locked = DesignLayer::defaultLampLayer();
    locked.id = "locked";
    locked.locked = true;
    doc.editableLayerSettings().layers.push_back(locked);
    const std::string occupied = "目标端口已被另一条线路占用。";

    struct Case {
        const char* what;
        const char* key;
        std::int32_t port;
        std::string expected;
    };
    const Case cases[] = {
        {"unknown device", "nowhere", 0, "请选择目标设备。"},
        {"other chip", "other", 0, "目标设备型号或灯型不匹配。"},
        {"negative port", "c", -1, "目标端口不存在。"},
        {"port beyond", "c", 4, "目标端口不存在。"},
        {"unselected line's port", "c", 1, occupied},
        {"port limit", "small", 0, "超过目标单口或整机容量。"},
    };
    for (const Case& c : cases) {
        const ControllerMappingPlan plan = moveLinesToDevice(doc, {3}, kModel, {}, {{3, c.key, c.port}});
        EXPECT_EQ(plan.messages, Messages{"L3 / Line 3：" + c.expected}) << c.what;
        EXPECT_TRUE(plan.assignments.empty()) << c.what;
    }
    EXPECT_EQ(moveLinesToDevice(doc, {4}, kModel, {}, {{4, "c", 2}}).messages,
              Messages{"L4 / Line 4：所在图层隐藏或锁定。"});

    // Two lines asking for one port: the earlier one in document order gets it.
    const ControllerMappingPlan both = moveLinesToDevice(doc, {3, 1}, kModel, {}, {{3, "c", 2}, {1, "c", 2}});
    EXPECT_EQ(both.messages, Messages{"L3 / Line 3：" + occupied});
    EXPECT_EQ(both.controllers[0].portRoutes[2], lampIds(1, 10));

    ControllerRecord totalLimited = kModel;
    totalLimited.key = "total";
    totalLimited.maxPixelsTotal = 15;
    EXPECT_EQ(moveLinesToDevice(doc, {1, 3}, totalLimited, {totalLimited}, {{1, "total", 0}, {3, "total", 1}})
                  .messages,
              Messages{"L3 / Line 3：超过目标单口或整机容量。"});
}

// These are faults in the request as a whole. Each gives exactly one message without a line name,
// even when several lines are selected, unlike the per-line problems that are collected.
TEST(MoveLines, RequestRefusalsEndThePlan)
{
    const ProjectDocument doc = twoWiredLines();
    ControllerRecord sameKey = kModel;
    sameKey.key = "c";
    ControllerRecord otherModel = kModel;
    otherModel.key = "fresh";
    // The key is unused in the document, so the different lamp capacity per port is what makes
    // this device fail to match the model.
    otherModel.maxPixelsPerPort = 50;
    ControllerRecord noKey = kModel;
    noKey.key.clear();
    ControllerRecord badDevice = kModel;
    badDevice.key = "bad";
    badDevice.chipCode = 256;

    struct Case {
        const char* what;
        std::vector<std::int32_t> lines;
        std::vector<ControllerRecord> devices;
        std::vector<LinePortRequest> requests;
        const char* expected;
    };
    // In the last two rows the number of requests equals the number of selected lines, so a count
    // check alone would pass them. They need the check that each request names a selected line and
    // that no line is named twice.
    const Case cases[] = {
        {"no line", {}, {}, {}, "请先选择线路。"},
        {"too few requests", {1, 2, 3}, {}, {{1, "c", 0}, {2, "c", 1}}, "每条所选线路须指定一个设备和端口。"},
        {"missing line", {1, 9}, {}, {{1, "c", 0}, {9, "c", 1}}, "所选线路已不存在。"},
        {"device key in use", {1}, {sameKey}, {{1, "c", 0}}, "新增设备身份重复或型号 / 灯型不匹配。"},
        {"device without key", {1}, {noKey}, {{1, "c", 0}}, "新增设备身份重复或型号 / 灯型不匹配。"},
        {"device of another model", {1}, {otherModel}, {{1, "c", 0}}, "新增设备身份重复或型号 / 灯型不匹配。"},
        {"device with bad codes", {1}, {badDevice}, {{1, "c", 0}}, "目标型号协议参数无效。"},
        {"request for an unselected line", {1}, {}, {{2, "c", 0}}, "线路指定重复或包含未选择的线路。"},
        {"line requested twice", {1, 2}, {}, {{1, "c", 0}, {1, "c", 1}}, "线路指定重复或包含未选择的线路。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(moveLinesToDevice(doc, c.lines, kModel, c.devices, c.requests).messages, Messages{c.expected})
            << c.what;
}

// Follows a plan from creation to installation: the session is filled by one edit, the plan is
// made from a copy of its document, and a second edit applies it. The routes may change, but the
// graphs and the colour data of the effect must come through as they were.
TEST(MoveLines, AppliedMoveKeepsLineIdentitiesAndFrameColours)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("setup", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc = twoWiredLines();
        doc.effects.push_back(test::heldEffect(1, 1, 3, doc.graphPointCount()));
        return std::nullopt;
    }));
    // A copy and not a reference, because the second edit changes the session's document and the
    // old state is needed for comparison afterwards.
    const ProjectDocument before = session.document();
    // Index 2 is the last of the three frames that the setup edit created.
    const SharedColors colorsBefore = before.effects[0].frames[2].payload.colors();

    const ControllerMappingPlan plan = moveLinesToDevice(before, {1, 3}, kModel, {}, {{1, "c", 3}, {3, "c", 0}});
    ASSERT_EQ(plan.messages, Messages{});
    QString error;
    const DocumentEdit install = [&](ProjectDocument& doc) { return applyControllerMappingPlan(doc, plan); };
    ASSERT_TRUE(session.editDocument("move", install, &error))
        << error.toStdString();

    const ProjectDocument& after = session.document();
    EXPECT_EQ(after.graphs, before.graphs) << "lines, their LineIds and LampIds are untouched";
    EXPECT_EQ(after.effects[0].frames[2].payload.colors(), colorsBefore) << "the same colour buffer, not a copy";
    EXPECT_EQ((*after.controllers)[0].portRoutes,
              (std::vector<Route>{lampIds(21, 10), lampIds(11, 10), {}, lampIds(1, 10)}));
}

// One 8-port controller with `lamps` on each of its ports, between two bystanders.
ProjectDocument eightPortsWired(int lamps)
{
    std::vector<LightGraph> lines;
    ControllerRecord big = controller("big", 8, 1024);
    // A non-zero number lets tests tell the converted original, which keeps 4, from an added
    // controller, which gets 0.
    big.sourceControllerNumber = 4;
    for (int port = 0; port < 8; ++port) {
        // Lamp ids start at 1 and run on without gaps from port to port. With 1000 lamps per port,
        // port 0 holds 1 to 1000 and port 2 starts at 1 + 2 × 1000 = 2001. The casts make the
        // multiplication 64-bit.
        const std::uint64_t first = 1 + static_cast<std::uint64_t>(port) * static_cast<std::uint64_t>(lamps);
        lines.push_back(namedLine(port + 1, first, lamps));
        big.portRoutes[static_cast<std::size_t>(port)] = lampIds(first, static_cast<std::size_t>(lamps));
    }
    return documentWith(std::move(lines), {controller("before", 1, 10), big, controller("after", 1, 10)});
}

// The routes sit on ports 0 and 2 with a gap between them. As the target has enough ports, each
// route stays on its port number and the gap is kept instead of being closed up.
TEST(ConvertControllers, ControllerThatFitsKeepsItsLayout)
{
    ControllerRecord four = controller("four", 4, 100);
    four.sourceControllerNumber = 9;
    four.portRoutes[0] = lampIds(1, 10);
    four.portRoutes[2] = lampIds(11, 10);
    const ProjectDocument doc = documentWith({line(1, 1, 10), line(2, 11, 10)}, {four});
    ControllerRecord eightPorts = controller("model", 8, 1024);
    eightPorts.modelId = "model-b";

    const ControllerMappingPlan plan = convertControllerModel(doc, {"four"}, eightPorts, keySequence());
    EXPECT_EQ(plan.messages, Messages{});
    ASSERT_EQ(plan.controllers.size(), 1u);
    const ControllerRecord& converted = plan.controllers[0];
    // Key and number come from the source controller, while the model id below comes from the
    // target; the target's own key "model" must not leak into the plan.
    EXPECT_EQ(converted.key, "four");
    EXPECT_EQ(converted.sourceControllerNumber, 9);
    EXPECT_EQ(converted.modelId, "model-b");
    EXPECT_EQ(converted.portRoutes,
              (std::vector<Route>{lampIds(1, 10), {}, lampIds(11, 10), {}, {}, {}, {}, {}}));
    // One entry per source port, the empty ports 1 and 3 included. The four extra ports of the
    // target produce none.
    ASSERT_EQ(plan.assignments.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(plan.assignments[i].sourcePort, static_cast<std::int32_t>(i));
        EXPECT_EQ(plan.assignments[i].port, static_cast<std::int32_t>(i));
        // A conversion moves whole ports, so its entries carry -1 where a line move would give the
        // line id.
        EXPECT_EQ(plan.assignments[i].lineId, -1);
        EXPECT_FALSE(plan.assignments[i].addedController);
    }
    EXPECT_EQ(plan.assignments[1].lampCount, 0u);
    EXPECT_EQ(plan.addedControllers, 0u);
}

// Eight routes of 1000 lamps meet a model with four ports of 1024. A filled port has 24 lamps of
// room left, too little for another whole route, so the first four routes stay on "big" and the
// other four need a second controller.
TEST(ConvertControllers, OverflowGoesToAddedControllersWithoutSplittingRoutes)
{
    const ProjectDocument doc = eightPortsWired(1000);
    const ControllerMappingPlan plan =
        convertControllerModel(doc, {"big"}, controller("model", 4, 1024), keySequence());
    EXPECT_EQ(plan.messages, Messages{});
    EXPECT_EQ(plan.addedControllers, 1u);
    // The added controller is placed directly behind its source and ahead of "after", so the
    // bystanders keep their relative order.
    ASSERT_EQ(plan.controllers.size(), 4u);
    EXPECT_EQ(plan.controllers[0].key, "before");
    EXPECT_EQ(plan.controllers[1].key, "big");
    EXPECT_EQ(plan.controllers[1].sourceControllerNumber, 4);
    EXPECT_EQ(plan.controllers[2].key, "added-1");
    EXPECT_EQ(plan.controllers[2].sourceControllerNumber, 0);
    EXPECT_EQ(plan.controllers[3].key, "after");

    ASSERT_EQ(plan.assignments.size(), 8u);
    // Source ports map in order. Source port 5, for example, lands on "added-1" at port 5 % 4 = 1.
    for (std::size_t g = 0; g < 8; ++g) {
        const ControllerMappingEntry& entry = plan.assignments[g];
        EXPECT_EQ(entry.sourceControllerKey, "big");
        EXPECT_EQ(entry.sourcePort, static_cast<std::int32_t>(g));
        EXPECT_EQ(entry.controllerKey, g < 4 ? "big" : "added-1");
        EXPECT_EQ(entry.port, static_cast<std::int32_t>(g % 4));
        EXPECT_EQ(entry.addedController, g >= 4);
    }

    // Every line sits whole on one route of one controller.
    for (const LightGraph& graph : *doc.graphs) {
        std::vector<std::uint64_t> ids;
        for (const LightPoint& point : graph.points)
            ids.push_back(point.lampId);
        // A route counts only if it equals the line's lamp ids in full and in order. A split or
        // reordered line would give 0 holders, and one left behind on its old controller as well
        // would give 2.
        int holders = 0;
        for (const ControllerRecord& c : plan.controllers)
            for (const Route& route : c.portRoutes)
                holders += route == ids ? 1 : 0;
        EXPECT_EQ(holders, 1) << "line " << graph.id;
    }
}

TEST(ConvertControllers, ControllerCapacityAlsoStartsANewController)
{
    // Four routes of 1000 lamps against a total of 2500: two routes per controller.
    ProjectDocument doc = eightPortsWired(1000);
    // Index 1 is "big", since "before" comes first. The reference points into the document, so
    // clearing ports here changes what the planner sees.
    ControllerRecord& big = doc.editableControllers()[1];
    for (std::size_t port = 4; port < 8; ++port)
        big.portRoutes[port].clear();
    const ControllerMappingPlan plan =
        convertControllerModel(doc, {"big"}, controller("model", 8, 1024, 2500), keySequence());
    EXPECT_EQ(plan.messages, Messages{});
    EXPECT_EQ(plan.addedControllers, 1u);
    ASSERT_EQ(plan.controllers.size(), 4u);
    // Two routes make 2000; a third would reach 3000 and pass the total of 2500, even though six
    // ports are still free.
    EXPECT_EQ(plan.controllers[1].wiredLampCount(), 2000u);
    // Lamp 2001 is the first lamp of source port 2, so the added controller takes over exactly
    // where the first one stopped.
    EXPECT_EQ(plan.controllers[2].portRoutes[0], lampIds(2001, 1000));
    EXPECT_EQ(plan.controllers[2].portRoutes[1], lampIds(3001, 1000));
}

// The source allows 4000 lamps per port and the target 1024, so a route of 2000 was valid before
// but has no port it could go to. Adding controllers would not help, because a route is never
// divided.
TEST(ConvertControllers, RouteOverTheTargetCapacityIsReportedNotSplit)
{
    ControllerRecord source = controller("src", 2, 4000);
    source.portRoutes[0] = lampIds(1, 2000);
    source.portRoutes[1] = lampIds(2001, 10);
    const ProjectDocument doc = documentWith({line(1, 1, 2000), line(2, 2001, 10)}, {source});
    const ControllerMappingPlan plan =
        convertControllerModel(doc, {"src"}, controller("model", 2, 1024), keySequence());
    // Port numbers in messages count from 1, so P1 is port index 0.
    EXPECT_EQ(plan.messages, Messages{"src / P1：2000 灯超过目标容量；不拆分线路。"});
    ASSERT_EQ(plan.controllers.size(), 1u);
    // The refused route is left out and the next one takes the receiving port.
    EXPECT_EQ(plan.controllers[0].portRoutes[0], lampIds(2001, 10));
    EXPECT_TRUE(plan.controllers[0].portRoutes[1].empty());
}

TEST(ConvertControllers, PortLimitsTravelWithRoutesOrComeFromTheModel)
{
    ControllerRecord source = controller("src", 2, 100);
    // Only port 1 has a limit of its own. The 20 is lower than the 100 of the controller, so a
    // limit lost on the way would show up in the converted record.
    source.portLampLimits = {0, 20};
    source.portRoutes[1] = lampIds(1, 15);
    const ProjectDocument doc = documentWith({line(1, 1, 15)}, {source});

    // A model without limits takes the source port's limit with the route.
    const ControllerMappingPlan carried =
        convertControllerModel(doc, {"src"}, controller("model", 1, 100), keySequence());
    EXPECT_EQ(carried.messages, Messages{});
    ASSERT_EQ(carried.controllers.size(), 1u);
    // The target has a single port, so the route moves from port 1 to port 0 and its limit of 20
    // moves along with it.
    EXPECT_EQ(carried.controllers[0].portLampLimits, (std::vector<std::int32_t>{20}));
    EXPECT_EQ(carried.controllers[0].portRoutes[0], lampIds(1, 15));

    // A model with limits judges the route by its own port.
    ControllerRecord limited = controller("model", 1, 100);
    // The source's limit of 20 would admit the 15 lamps, so the refusal shows that the model's 10
    // takes precedence.
    limited.portLampLimits = {10};
    EXPECT_EQ(convertControllerModel(doc, {"src"}, limited, keySequence()).messages,
              Messages{"src / P2：15 灯超过目标容量；不拆分线路。"});

    // Without limits of the model's own, the source port's limit decides what fits.
    ControllerRecord generous = controller("src", 2, 100);
    // The source port allows 80, more than the 50 per port of the target model. The 60 lamps fit
    // only when the source's limit is the one applied.
    generous.portLampLimits = {0, 80};
    generous.portRoutes[1] = lampIds(1, 60);
    const ProjectDocument generousDoc = documentWith({line(1, 1, 60)}, {generous});
    const ControllerMappingPlan kept =
        convertControllerModel(generousDoc, {"src"}, controller("model", 2, 50), keySequence());
    EXPECT_EQ(kept.messages, Messages{});
    ASSERT_EQ(kept.controllers.size(), 1u);
    EXPECT_EQ(kept.controllers[0].portLampLimits, (std::vector<std::int32_t>{0, 80}));
    EXPECT_EQ(kept.controllers[0].portRoutes[1], lampIds(1, 60));
}

// A missing key is reported without stopping the conversion of the keys that do exist, while an
// empty selection or an invalid model is refused outright.
TEST(ConvertControllers, EmptyControllersMissingKeysAndRefusals)
{
    const ProjectDocument doc = documentWith({}, {controller("idle", 4, 100), controller("other", 1, 10)});
    const ControllerMappingPlan idle =
        convertControllerModel(doc, {"idle", "gone"}, controller("model", 2, 100), keySequence());
    EXPECT_EQ(idle.messages, Messages{"所选控制器已不存在。"});
    // A controller with no wiring at all gives a single entry with zero lamps, not one per port as
    // a partly wired controller does.
    ASSERT_EQ(idle.assignments.size(), 1u);
    EXPECT_EQ(idle.assignments[0].controllerKey, "idle");
    EXPECT_EQ(idle.assignments[0].sourceControllerKey, "idle");
    EXPECT_EQ(idle.assignments[0].lampCount, 0u);
    EXPECT_FALSE(idle.assignments[0].addedController);
    ASSERT_EQ(idle.controllers.size(), 2u);
    EXPECT_EQ(idle.controllers[0].portCount, 2);

    EXPECT_EQ(convertControllerModel(doc, {}, controller("model", 2, 100), keySequence()).messages,
              Messages{"请先选择已分配的控制器或端口。"});
    ControllerRecord badModel = controller("model", 2, 100);
    // An empty model id is refused with the same message as a bad port count or capacity.
    badModel.modelId.clear();
    EXPECT_EQ(convertControllerModel(doc, {"idle"}, badModel, keySequence()).messages,
              Messages{"目标型号端口或整机容量无效。"});
    // The generator matters only when a controller has to be added, so this case uses eight routes
    // on a four-port model. It returns "big", which the document already uses.
    const ProjectDocument wired = eightPortsWired(1000);
    EXPECT_EQ(convertControllerModel(wired, {"big"}, controller("model", 4, 1024), [] { return std::string("big"); })
                  .messages,
              Messages{"新控制器身份为空或重复。"});
}

} // namespace
} // namespace orvane
