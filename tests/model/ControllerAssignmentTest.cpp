/*
 * Checks how lines of lamps are planned onto controller ports, on small hand-built documents. A
 * planner takes a document and a controller model and returns a plan holding the resulting
 * controllers, one assignment per placed line and messages; the document itself changes when a
 * plan is applied through a session edit. Expected failures show up as text in the plan's
 * messages, so most tests compare that list, where empty means success. Plans number ports from 0,
 * while DXF labels and the messages about them count from 1. Generated keys come from a counter,
 * which lets a test tell new controllers (k1, k2) from existing ones by key.
 */
#include "model/ControllerAssignment.h"

#include "model/ControllerConversion.h"
#include "model/PortWiring.h"
#include "model/ProjectSession.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace orvane {
namespace {

using test::controller;
using test::documentWith;
using test::errorOf;
using test::lampIds;
using test::line;
using Messages = std::vector<std::string>;

// Hands out k1, k2 and so on, counting afresh for each generator made. The counter sits behind a
// shared pointer, so copies of one generator go on with the same count; a counter held by value
// would let two copies both return k1, and the planner refuses repeated keys.
ControllerKeyGenerator keySequence(std::string prefix = "k")
{
    auto next = std::make_shared<int>(0);
    return [next, prefix] { return joinText({prefix, std::to_string(++*next)}); };
}

// Builds a line that carries a DXF label for controller c and port p, both counted from 1: p = 1
// ends up on port 0 of the plan. The name L plus the id is there so that a test can see it copied
// into an assignment.
LightGraph labelledLine(std::int32_t id, std::uint64_t firstLamp, int lamps, std::int32_t c, std::int32_t p)
{
    LightGraph graph = line(id, firstLamp, lamps);
    graph.name = "L" + std::to_string(id);
    graph.controllerIndex = c;
    graph.portIndex = p;
    return graph;
}

// Each controller gets its list position as key, so keys differ even where the source numbers
// repeat. A source number of 0 means that none was given and a display number has to be found.
std::vector<std::int32_t> numbersOf(std::initializer_list<std::int32_t> sourceNumbers)
{
    std::vector<ControllerRecord> controllers;
    for (std::int32_t number : sourceNumbers) {
        controllers.push_back(controller(std::to_string(controllers.size()), 1, 1));
        controllers.back().sourceControllerNumber = number;
    }
    return controllerNumbers(controllers);
}

// Given source numbers are kept, and each 0 takes the smallest number that neither a source number
// nor an earlier 0 uses. For {2, 5, 0, 0, 0} the zeros skip 2 and become 1, 3 and 4. In {0, 1, 0,
// 3} the first 0 must avoid the 1 that comes later in the list, so source numbers have to be
// gathered before any gap is filled.
TEST(ControllerAssignment, DisplayNumbersFillGapsInListOrder)
{
    using Numbers = std::vector<std::int32_t>;
    EXPECT_EQ(numbersOf({}), Numbers{});
    EXPECT_EQ(numbersOf({0, 0, 0}), (Numbers{1, 2, 3}));
    EXPECT_EQ(numbersOf({2, 5, 0, 0, 0}), (Numbers{2, 5, 1, 3, 4}));
    EXPECT_EQ(numbersOf({0, 1, 0, 3}), (Numbers{2, 1, 4, 3}));
}

TEST(ControllerAssignment, TargetModelChecks)
{
    const ControllerRecord good = controller("m", 8, 1024);
    EXPECT_EQ(errorOf([&] { checkTargetControllerModel(good); }), "");

    // One fault per row: the change is applied to a fresh copy of the good model, so a row cannot
    // pass because of what an earlier row broke. The lambdas must stay without captures, since
    // they are stored as plain function pointers.
    struct Case {
        const char* what;
        void (*change)(ControllerRecord&);
        const char* expected;
    };
    const char* capacity = "目标型号端口或整机容量无效。";
    const char* codes = "目标型号协议参数无效。";
    // The numeric rows mostly sit one step outside a limit: 17 ports, 65536 lamps on a port, code
    // 256. The total of 1,048,561 is one more than 16 ports of 65535 lamps each (1,048,560). A
    // list of port limits needs one entry per port, so a single entry fails for this model of 8
    // ports.
    const Case cases[] = {
        {"no model id", [](ControllerRecord& m) { m.modelId.clear(); }, capacity},
        {"17 ports", [](ControllerRecord& m) { m.portCount = 17; }, capacity},
        {"0 per port", [](ControllerRecord& m) { m.maxPixelsPerPort = 0; }, capacity},
        {"65536 per port", [](ControllerRecord& m) { m.maxPixelsPerPort = 65536; }, capacity},
        {"negative total", [](ControllerRecord& m) { m.maxPixelsTotal = -1; }, capacity},
        {"total over limit", [](ControllerRecord& m) { m.maxPixelsTotal = 1'048'561; }, capacity},
        {"limits of wrong size", [](ControllerRecord& m) { m.portLampLimits = {1}; }, capacity},
        {"controller code", [](ControllerRecord& m) { m.controllerCode = 256; }, codes},
        {"negative chip code", [](ControllerRecord& m) { m.chipCode = -1; }, codes},
        {"timing class", [](ControllerRecord& m) { m.timingClass = 300; }, codes},
    };
    for (const Case& c : cases) {
        ControllerRecord model = good;
        c.change(model);
        EXPECT_EQ(errorOf([&] { checkTargetControllerModel(model); }), c.expected) << c.what;
    }
}

// A free port is the first empty one whose limit takes the whole count. A port limit of 0 sets no
// limit of its own, leaving the 100 per port of the controller. Port 0 is in use, so 30 lamps go
// to port 1, 41 pass its limit of 40 and go to port 2, and 101 fit nowhere. A count of 0 still
// gets an empty port.
TEST(ControllerAssignment, FreePortAndNewControllers)
{
    ControllerRecord record = controller("c", 3, 100);
    record.portRoutes[0] = lampIds(1, 50);
    record.portLampLimits = {0, 40, 0};
    EXPECT_EQ(findFreePort(record, 30), 1);
    EXPECT_EQ(findFreePort(record, 41), 2) << "port 1 is limited to 40";
    EXPECT_EQ(findFreePort(record, 101), -1) << "over every port";
    EXPECT_EQ(findFreePort(record, 0), 1);
    // The lamps already routed count towards the total: 50 on port 0 plus 31 make 81, over 80,
    // although ports 1 and 2 are both empty and large enough for 31.
    record.maxPixelsTotal = 80;
    EXPECT_EQ(findFreePort(record, 31), -1) << "over the controller's total";

    // A controller made from a template keeps the port limits but starts with empty routes, one
    // for each port. Its key is added to the used set by the call itself, so later calls with the
    // same set refuse it. A taken key, an empty key and a generator that is null all end in the
    // same error.
    std::unordered_set<std::string> used{"taken"};
    const ControllerRecord made = makeControllerFromTemplate(record, [] { return std::string("fresh"); }, used);
    EXPECT_EQ(made.key, "fresh");
    EXPECT_EQ(made.portRoutes, std::vector<std::vector<std::uint64_t>>(3));
    EXPECT_EQ(made.portLampLimits, record.portLampLimits);
    EXPECT_TRUE(used.contains("fresh"));
    for (const ControllerKeyGenerator& bad : std::initializer_list<ControllerKeyGenerator>{
             [] { return std::string("taken"); }, [] { return std::string(); }, nullptr})
        EXPECT_EQ(errorOf([&] { makeControllerFromTemplate(record, bad, used); }), "新控制器身份为空或重复。");
}

TEST(ControllerAssignment, StableLampIdsAreRequired)
{
    ProjectDocument doc = documentWith({line(1, 1, 3)});
    EXPECT_EQ(errorOf([&] { requireStableLampIds(doc); }), "");
    doc.editableGraph(0).points.editable(1).lampId = 0;
    EXPECT_EQ(errorOf([&] { requireStableLampIds(doc); }), "工程灯点尚未建立稳定 LampId。");
    // The lamp id is still 0 at this point, yet the error is now about the canvas: the document's
    // general validity is checked before the lamp ids are.
    doc.width = 0;
    EXPECT_EQ(errorOf([&] { requireStableLampIds(doc); }),
              "工程数据无效：Canvas width and height must be finite and positive.");
}

// Labels choose both controller and port here, so there is no search for free space. Numbers 1 and
// 3 give two controllers in rising order, whatever the order of the lines, and no controller is
// made for the unused 2. Label C1-P2 becomes port 1 of k1.
TEST(ControllerAssignment, DxfLabelsMakeOneControllerPerNumber)
{
    const ProjectDocument doc = documentWith(
        {labelledLine(1, 1, 10, 3, 1), labelledLine(2, 11, 20, 1, 2), labelledLine(3, 31, 5, 1, 1)});
    const ControllerRecord model = controller("ignored", 8, 1024);
    const ControllerMappingPlan plan = assignInitialDxfControllers(doc, model, keySequence());
    EXPECT_EQ(plan.messages, Messages{});
    ASSERT_EQ(plan.controllers.size(), 2u);
    EXPECT_EQ(plan.addedControllers, 2u);
    EXPECT_EQ(controllerNumbers(plan.controllers), (std::vector<std::int32_t>{1, 3})) << "the gap stays";
    EXPECT_EQ(plan.controllers[0].key, "k1");
    EXPECT_EQ(plan.controllers[0].portRoutes[0], lampIds(31, 5));
    EXPECT_EQ(plan.controllers[0].portRoutes[1], lampIds(11, 20));
    EXPECT_EQ(plan.controllers[1].portRoutes[0], lampIds(1, 10));

    ASSERT_EQ(plan.assignments.size(), 3u);
    const ControllerMappingEntry& first = plan.assignments[0];
    EXPECT_EQ(first.lineId, 2);
    EXPECT_EQ(first.lineName, "L2");
    EXPECT_EQ(first.controllerKey, "k1");
    EXPECT_EQ(first.port, 1);
    EXPECT_EQ(first.lampCount, 20u);
    EXPECT_TRUE(first.addedController);
    EXPECT_EQ(first.sourcePort, -1);
    EXPECT_TRUE(first.sourceControllerKey.empty());
}

TEST(ControllerAssignment, DxfLabelProblemsAreCollected)
{
    ControllerRecord model = controller("ignored", 8, 100);
    model.modelName = "Eight";
    const ProjectDocument doc = documentWith({labelledLine(1, 1, 10, 1, 9), labelledLine(2, 11, 10, 2, 1),
                                              labelledLine(3, 21, 10, 2, 1), labelledLine(4, 31, 101, 2, 2)});
    const ControllerMappingPlan plan = assignInitialDxfControllers(doc, model, keySequence());
    EXPECT_EQ(plan.messages, (Messages{"C1-P9：所选型号 Eight 只有 8 个端口，请选择匹配的型号。",
                                       "C2-P1：端口标记重复。", "C2-P2：灯数超过所选型号的单口或整机容量。"}));
    ASSERT_EQ(plan.controllers.size(), 2u) << "controllers stay in the plan whatever their lines did";
    ASSERT_EQ(plan.assignments.size(), 1u);
    EXPECT_EQ(plan.assignments[0].lineId, 2);

    // A port limit of the model counts, and so does the controller's total.
    model.portLampLimits = {5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(assignInitialDxfControllers(documentWith({labelledLine(1, 1, 6, 1, 1)}), model, keySequence()).messages,
              Messages{"C1-P1：灯数超过所选型号的单口或整机容量。"});
    // The list of port limits is cleared so that the total alone decides: the first 10 lamps fit
    // within 15, the next 10 would make 20, so P2 is the port reported.
    model.portLampLimits.clear();
    model.maxPixelsTotal = 15;
    EXPECT_EQ(assignInitialDxfControllers(documentWith({labelledLine(1, 1, 10, 1, 1), labelledLine(2, 11, 10, 1, 2)}),
                                          model, keySequence())
                  .messages,
              Messages{"C1-P2：灯数超过所选型号的单口或整机容量。"});
}

// Unlike the problems of single lines, these end the whole plan with exactly one message. One
// unlabelled line is enough, even beside a properly labelled one; a port label of 0 counts as no
// label.
TEST(ControllerAssignment, DxfRefusalsEndThePlan)
{
    const ControllerRecord model = controller("ignored", 8, 1024);
    struct Case {
        const char* what;
        ProjectDocument document;
        ControllerRecord model;
        ControllerKeyGenerator keys;
        const char* expected;
    };
    ControllerRecord badModel = model;
    badModel.portCount = 0;
    const Case cases[] = {
        {"unlabelled line", documentWith({labelledLine(1, 1, 3, 1, 1), labelledLine(2, 4, 3, 1, 0)}), model,
         keySequence(), "DXF线路缺少有效的C/P端口标记。"},
        {"no line", documentWith({}), model, keySequence(), "DXF控制器数量无效或超过工程上限。"},
        {"controllers present", documentWith({labelledLine(1, 1, 3, 1, 1)}, {controller("x", 1, 10)}), model,
         keySequence(), "DXF初始分配必须使用新导入的工程。"},
        {"bad model", documentWith({labelledLine(1, 1, 3, 1, 1)}), badModel, keySequence(),
         "目标型号端口或整机容量无效。"},
        {"repeated key", documentWith({labelledLine(1, 1, 3, 1, 1), labelledLine(2, 4, 3, 2, 1)}), model,
         [] { return std::string("same"); }, "新控制器身份为空或重复。"},
    };
    for (const Case& c : cases) {
        const ControllerMappingPlan plan = assignInitialDxfControllers(c.document, c.model, c.keys);
        ASSERT_FALSE(plan.messages.empty()) << c.what;
        EXPECT_EQ(plan.messages.back(), c.expected) << c.what;
        EXPECT_EQ(plan.messages.size(), 1u) << c.what;
    }
    // Uses the repeated key row by its index, so rows added ahead of it in the table would change
    // what is tested here. The first controller takes the key, the second is refused for repeating
    // it, and the first stays in the returned plan.
    const ControllerMappingPlan partial = assignInitialDxfControllers(
        cases[4].document, model, [] { return std::string("same"); });
    EXPECT_EQ(partial.controllers.size(), 1u) << "the plan is returned as far as it was built";
}

// Counts the ports in use on each controller. That equals the number of lines because the planner
// puts a line whole on an empty port, so no port holds two.
std::vector<std::size_t> linesPerController(const ControllerMappingPlan& plan)
{
    std::vector<std::size_t> counts;
    for (const ControllerRecord& c : plan.controllers)
        counts.push_back(static_cast<std::size_t>(
            std::count_if(c.portRoutes.begin(), c.portRoutes.end(), [](const auto& r) { return !r.empty(); })));
    return counts;
}

// The three lines of 600 lamps show which limit decides. With one port, each line needs its own
// controller. With two ports and a total of 1024, a second line would make 1200, so again one
// each. With two ports and no such total, k1 takes two lines and k2 the third. The flag after the
// model lets existing controllers be used; the one after the key generator unroutes the chosen
// lines first.
TEST(ControllerAssignment, LinesGoWholeOntoEmptyPorts)
{
    const ProjectDocument doc = documentWith({line(1, 1, 600), line(2, 601, 600), line(3, 1201, 600)});
    const std::vector<std::int32_t> all{1, 2, 3};

    const ControllerMappingPlan onePort = editControllerLines(doc, all, controller("m", 1, 1024), false,
                                                              keySequence(), false);
    EXPECT_EQ(onePort.messages, Messages{});
    EXPECT_EQ(linesPerController(onePort), (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_EQ(onePort.addedControllers, 3u);

    const ControllerMappingPlan smallTotal = editControllerLines(doc, all, controller("m", 2, 1024, 1024), false,
                                                                 keySequence(), false);
    EXPECT_EQ(linesPerController(smallTotal), (std::vector<std::size_t>{1, 1, 1}));

    const ControllerMappingPlan shared = editControllerLines(doc, all, controller("m", 2, 1024), false,
                                                             keySequence(), false);
    EXPECT_EQ(linesPerController(shared), (std::vector<std::size_t>{2, 1}));
    ASSERT_EQ(shared.assignments.size(), 3u);
    EXPECT_EQ(shared.assignments[1].controllerKey, "k1");
    EXPECT_EQ(shared.assignments[1].port, 1);
    EXPECT_EQ(shared.assignments[2].controllerKey, "k2");
    EXPECT_EQ(shared.controllers[0].portRoutes[1], lampIds(601, 600));
}

// The controller listed first is completely empty but has another profile, so it is passed over in
// favour of the matching one, whose port 1 is free. With the preference off, that free port is
// ignored too: both existing controllers stay in the plan and k1 is added as the third.
TEST(ControllerAssignment, ExistingControllersOnlyWhenPreferred)
{
    ControllerRecord existing = controller("old", 2, 1024);
    existing.portRoutes[0] = lampIds(1, 10);
    ControllerRecord otherModel = controller("other", 2, 1024);
    otherModel.profileId = "model-a/other-chip/legacy";
    const ProjectDocument doc = documentWith({line(1, 1, 10), line(2, 11, 10)}, {otherModel, existing});
    const ControllerRecord model = controller("m", 2, 1024);

    const ControllerMappingPlan preferred = editControllerLines(doc, {2}, model, true, keySequence(), false);
    EXPECT_EQ(preferred.messages, Messages{});
    EXPECT_EQ(preferred.addedControllers, 0u);
    ASSERT_EQ(preferred.assignments.size(), 1u);
    EXPECT_EQ(preferred.assignments[0].controllerKey, "old");
    EXPECT_EQ(preferred.assignments[0].port, 1);
    EXPECT_FALSE(preferred.assignments[0].addedController);

    const ControllerMappingPlan fresh = editControllerLines(doc, {2}, model, false, keySequence(), false);
    EXPECT_EQ(fresh.addedControllers, 1u);
    ASSERT_EQ(fresh.controllers.size(), 3u);
    EXPECT_EQ(fresh.assignments[0].controllerKey, "k1");
    EXPECT_TRUE(fresh.assignments[0].addedController);
}

TEST(ControllerAssignment, WiredLinesAreSkippedUnlessUnroutedFirst)
{
    ControllerRecord existing = controller("old", 2, 1024);
    existing.portRoutes[0] = {1};
    existing.portRoutes[1] = {15};
    const ProjectDocument doc = documentWith({line(1, 1, 10), line(2, 11, 10)}, {existing});
    const ControllerRecord model = controller("m", 2, 1024);

    const ControllerMappingPlan skipped = editControllerLines(doc, {1, 2}, model, true, keySequence(), false);
    EXPECT_EQ(skipped.skippedWiredLines, 2u);
    EXPECT_EQ(skipped.messages, Messages{"所选线路均已接线；请使用转换控制器型号。"});

    const ControllerMappingPlan again = editControllerLines(doc, {1, 2}, model, true, keySequence(), true);
    EXPECT_EQ(again.messages, Messages{});
    EXPECT_EQ(again.skippedWiredLines, 0u);
    ASSERT_EQ(again.controllers.size(), 1u);
    EXPECT_EQ(again.controllers[0].portRoutes[0], lampIds(1, 10));
    EXPECT_EQ(again.controllers[0].portRoutes[1], lampIds(11, 10));
}

TEST(ControllerAssignment, LineChecksAndRefusals)
{
    const ControllerRecord model = controller("m", 1, 65535);
    LightGraph empty = line(2, 0, 0);
    empty.name = "Empty";
    LightGraph hidden = line(3, 20, 2);
    hidden.name = "Hidden";
    hidden.layerId = "hidden";
    LightGraph huge = line(4, 100, 65536);
    huge.name = "Huge";
    ProjectDocument doc = documentWith({line(1, 1, 5), empty, hidden, huge});
    DesignLayer hiddenLayer = DesignLayer::defaultLampLayer();
    hiddenLayer.id = "hidden";
    hiddenLayer.visible = false;
    doc.editableLayerSettings().layers.push_back(hiddenLayer);

    const ControllerMappingPlan checked = editControllerLines(doc, {1, 2, 3, 4, 99}, model, false, keySequence(),
                                                              false);
    EXPECT_EQ(checked.messages, (Messages{"Empty / Line 2：线路为空。", "Hidden / Line 3：所在图层隐藏或锁定。",
                                          "Huge / Line 4：65536 灯 > 单口设置上限 65535", "所选线路已不存在。"}));
    EXPECT_TRUE(checked.assignments.empty()) << "nothing is placed while a check failed";

    EXPECT_EQ(editControllerLines(doc, {}, model, false, keySequence(), false).messages,
              Messages{"请先选择未分配线路。"});
    EXPECT_EQ(editControllerLines(doc, {1}, controller("m", 1, 4), false, keySequence(), false).messages,
              Messages{"线路超过所选型号单口或整机容量；请先调整目标设备的端口上限。"});
    EXPECT_EQ(editControllerLines(doc, {1}, model, false, [] { return std::string(); }, false).messages,
              Messages{"新控制器身份为空或重复。"});

    // The document is already at the controller limit, and each of its controllers takes one lamp.
    // The line of 5 fits none of them even though existing ones are preferred, so a new controller
    // would be needed and is refused.
    ProjectDocument crowded = documentWith({line(1, 1, 5)});
    for (std::size_t i = 0; i < kMaxControllers; ++i)
        crowded.editableControllers().push_back(controller(std::to_string(i), 1, 1));
    EXPECT_EQ(editControllerLines(crowded, {1}, model, true, keySequence(), false).messages,
              Messages{"分配将超过工程控制器数量上限。"});
}

TEST(ControllerAssignment, AnEarlierControllerWithAFittingEmptyPortIsStillFirst)
{
    // The first controller's one empty port holds 2 lamps: line 1 passes it by, line 2 fits it.
    ControllerRecord small = controller("small", 2, 1024);
    small.portLampLimits = {0, 2};
    small.portRoutes[0] = lampIds(100, 3);
    ControllerRecord full = controller("full", 1, 1024);
    full.portRoutes[0] = lampIds(200, 3);
    const ProjectDocument doc =
        documentWith({line(1, 1, 5), line(2, 11, 2), line(3, 21, 1), line(9, 100, 3), line(10, 200, 3)},
                     {full, small});
    const ControllerMappingPlan plan = editControllerLines(doc, {1, 2, 3}, controller("m", 2, 1024), true,
                                                           keySequence(), false);
    EXPECT_EQ(plan.messages, Messages{});
    ASSERT_EQ(plan.assignments.size(), 3u);
    EXPECT_EQ(plan.assignments[0].controllerKey, "k1");
    EXPECT_EQ(plan.assignments[1].controllerKey, "small");
    EXPECT_EQ(plan.assignments[1].port, 1);
    EXPECT_EQ(plan.assignments[2].controllerKey, "k1") << "the full controllers are passed by";
    EXPECT_EQ(plan.assignments[2].port, 1);
}

TEST(ControllerAssignment, PlannersCountPlacedLampsAndStopWhenCancelled)
{
    ControllerRecord wired = controller("c", 4, 100);
    wired.portRoutes[0] = lampIds(1, 10);
    const ProjectDocument doc = documentWith({line(1, 1, 10), line(2, 11, 20), line(3, 31, 5)}, {wired});
    const ControllerRecord model = controller("c", 4, 100);
    using Planner = std::function<ControllerMappingPlan(PlanningControl*)>;
    const std::vector<std::pair<const char*, Planner>> planners = {
        {"proposal",
         [&](PlanningControl* control) {
             return editControllerLines(doc, {1, 2, 3}, model, true, keySequence(), true, control);
         }},
        {"requested ports",
         [&](PlanningControl* control) {
             return moveLinesToDevice(doc, {1, 2, 3}, model, {},
                                      {{1, "c", 2}, {2, "c", 1}, {3, "c", 0}}, control);
         }},
    };
    for (const auto& [what, planner] : planners) {
        SCOPED_TRACE(what);
        const ControllerMappingPlan plain = planner(nullptr);
        PlanningControl counted;
        const ControllerMappingPlan plan = planner(&counted);
        EXPECT_EQ(plan.messages, Messages{});
        EXPECT_EQ(plan.assignments.size(), 3u);
        EXPECT_EQ(plan.controllers[0].portRoutes, plain.controllers[0].portRoutes);
        EXPECT_EQ(counted.done(), 35u);

        // Cancelling before the call makes the result certain, with no dependence on timing: the
        // plan carries the cancelled message, no assignments, and a count still at 0.
        PlanningControl cancelled;
        cancelled.cancel();
        const ControllerMappingPlan stopped = planner(&cancelled);
        EXPECT_EQ(stopped.messages, Messages{"已取消"});
        EXPECT_TRUE(stopped.assignments.empty());
        EXPECT_EQ(cancelled.done(), 0u);
    }
}

// The plan is worked out from the session's document before the edit and installed inside it, so
// the whole assignment is one undo step on top of the one that added the lines. Undoing it takes
// both controllers away again.
TEST(ControllerAssignment, ApplyingAPlanIsOneUndoableEdit)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("lines", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraphs() = {line(1, 1, 600), line(2, 601, 600)};
        return std::nullopt;
    }));
    const auto graphs = session.document().graphs;
    const ControllerMappingPlan plan =
        editControllerLines(session.document(), {1, 2}, controller("m", 1, 1024), false, newControllerKey, false);
    ASSERT_EQ(plan.messages, Messages{});

    QString error;
    const DocumentEdit install = [&](ProjectDocument& doc) { return applyControllerMappingPlan(doc, plan); };
    ASSERT_TRUE(session.editDocument("assign", install, &error))
        << error.toStdString();
    ASSERT_EQ(session.document().controllers->size(), 2u);
    EXPECT_EQ((*session.document().controllers)[1].portRoutes[0], lampIds(601, 600));
    EXPECT_EQ((*session.document().controllers)[0].key.size(), 36u) << "keys are UUID texts without braces";
    EXPECT_EQ(session.document().graphs, graphs) << "the lines are not touched";
    EXPECT_EQ(session.undoStack().size(), 2u);
    ASSERT_TRUE(session.undo());
    EXPECT_TRUE(session.document().controllers->empty());

    // The copy still holds the controllers of a plan that could be applied, so the messages alone
    // cause the refusal. They are joined by line breaks into the edit's error, and the document
    // keeps its empty controller list.
    ControllerMappingPlan refused = plan;
    refused.messages = {"first", "second"};
    EXPECT_FALSE(session.editDocument("assign", [&](ProjectDocument& doc) {
        return applyControllerMappingPlan(doc, refused);
    }, &error));
    EXPECT_EQ(error, "first\nsecond");
    EXPECT_TRUE(session.document().controllers->empty());
}

} // namespace
} // namespace orvane
