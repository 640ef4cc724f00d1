/*
 * Exercises the functions that put lamps on the ports of controllers: manual wiring, reversing,
 * unwiring, moving a tail, automatic filling and the lamp limits of ports. A port's route is an
 * ordered list of lamp ids, and most tests build a small document, call one function and compare
 * the routes. The functions whose names start with `try` edit the document they are given and
 * return nothing on success or a message on refusal, while errorOf collects the message of the
 * others. Refusal tests copy a shared base document and compare its controllers pointer
 * afterwards, so they also show that a refused call did not detach or change the controller list.
 */
#include "model/PortWiring.h"

#include "model/ProjectSession.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::controller;
using test::documentWith;
using test::errorOf;
using test::lampIds;
using test::line;
using Route = std::vector<std::uint64_t>;

// The reference points into the document's own storage, so read it at once and do not keep it
// across an edit. Neither index is checked against the size of the route list; the test must name
// a port that exists.
const Route& routeOf(const ProjectDocument& document, std::size_t controllerIndex, std::size_t port)
{
    return (*document.controllers)[controllerIndex].portRoutes[port];
}

// Gives one length per port, with 0 for an empty one, so an expected list shows both where lamps
// went and which ports were left alone.
std::vector<std::size_t> routeLengths(const ControllerRecord& record)
{
    std::vector<std::size_t> lengths;
    for (const auto& route : record.portRoutes)
        lengths.push_back(route.size());
    return lengths;
}

// Goes through the editable accessor so that the document detaches its layer settings first. The
// shared base it was copied from therefore keeps its unlocked layer.
void lockDefaultLayer(ProjectDocument& document)
{
    document.editableLayerSettings().layers[0].locked = true;
}

TEST(PortWiring, PortAndControllerCapacityFollowLimits)
{
    ControllerRecord record = controller("c", 2, 1024);
    // A limit of 0 means the model's own 1024 per port, so the two ports hold 1024 + 10 = 1034
    // lamps together.
    record.portLampLimits = {0, 10};
    EXPECT_EQ(portCapacityAt(record, 0), 1024);
    EXPECT_EQ(portCapacityAt(record, 1), 10);
    EXPECT_EQ(portCapacityAt(record, 2), 0) << "a port the controller lacks takes nothing";
    EXPECT_EQ(record.totalCapacity(), 1034);
    // A positive total below the sum of the ports becomes the capacity, here 500 instead of 1034.
    record.maxPixelsTotal = 500;
    EXPECT_EQ(record.totalCapacity(), 500);
}

TEST(PortWiring, WiringAppendsSelectionAndMovesLampsFromOtherPorts)
{
    ControllerRecord target = controller("c", 2, 1024);
    target.portLampLimits = {0, 10};
    target.portRoutes[1] = lampIds(1, 6);
    target.portRoutes[0] = {20, 21};
    // The line has id 1 and holds 30 lamps with the ids 1 to 30, so every id used below exists.
    ProjectDocument doc = documentWith({line(1, 1, 30)}, {target});

    // Six wired lamps plus five selected ones would make 11 on a port limited to 10. The route
    // must come back whole, not filled up to the limit.
    EXPECT_EQ(tryWireLampsToPort(doc, {11, 12, 13, 14, 15}, 0, 1), "接线超过目标端口容量。");
    EXPECT_EQ(routeOf(doc, 0, 1), lampIds(1, 6));

    // Lamps from port 0 move over and follow the six in selection order.
    ASSERT_EQ(tryWireLampsToPort(doc, {21, 14, 20, 13}, 0, 1), std::nullopt);
    // Six plus four reaches the limit of 10 exactly, which is still allowed.
    EXPECT_EQ(routeOf(doc, 0, 1), (Route{1, 2, 3, 4, 5, 6, 21, 14, 20, 13}));
    // A lamp sits on one port at a time, so 20 and 21 must be gone from their old route.
    EXPECT_TRUE(routeOf(doc, 0, 0).empty());

    // Lamps already on the target port move to its end without counting twice.
    ASSERT_EQ(tryWireLampsToPort(doc, {2, 1}, 0, 1), std::nullopt);
    // The port is already full with 10 lamps. Counting 1 and 2 as additions would give 12 and a
    // refusal, so they have to be taken out before the capacity is compared.
    EXPECT_EQ(routeOf(doc, 0, 1), (Route{3, 4, 5, 6, 21, 14, 20, 13, 2, 1}));
}

TEST(PortWiring, WiringMovesLampsBetweenControllers)
{
    ControllerRecord first = controller("a", 1, 100);
    first.portRoutes[0] = {1, 2, 3};
    ProjectDocument doc = documentWith({line(1, 1, 5)}, {first, controller("b", 1, 100)});
    ASSERT_EQ(tryWireLampsToPort(doc, {2}, 1, 0), std::nullopt);
    // Taking a lamp out closes the gap and keeps the order of the lamps around it.
    EXPECT_EQ(routeOf(doc, 0, 0), (Route{1, 3}));
    EXPECT_EQ(routeOf(doc, 1, 0), (Route{2}));
}

TEST(PortWiring, WiringRefusals)
{
    // The fourth argument is the controller's total, 5 lamps for both ports together, with three
    // of them already used.
    ControllerRecord small = controller("c", 2, 1024, 5);
    small.portRoutes[0] = {1, 2, 3};
    const ProjectDocument base = documentWith({line(1, 1, 10), line(2, 11, 5)}, {small});

    struct Case {
        const char* what;
        Route selection;
        std::int32_t controllerIndex;
        std::int32_t port;
        const char* expected;
    };
    // The base holds lamps 1 to 15 on two lines and one controller with ports 0 and 1, so 99 is no
    // lamp and controller 1 does not exist. In the last row port 1 has plenty of room, but 3 wired
    // and 3 new lamps make 6, over the total of 5.
    const Case cases[] = {
        {"empty selection", {}, 0, 0, "请先选择灯点。"},
        {"repeated lamp", {4, 4}, 0, 0, "选中灯身份不存在或重复。"},
        {"unknown lamp", {99}, 0, 0, "选中灯身份不存在或重复。"},
        {"lamp id 0", {0}, 0, 0, "选中灯身份不存在或重复。"},
        {"unknown lamp among lamps of two lines", {4, 12, 99}, 0, 0, "选中灯身份不存在或重复。"},
        {"no controller", {4}, 1, 0, "请先选择目标控制器及端口。"},
        {"negative controller", {4}, -1, 0, "请先选择目标控制器及端口。"},
        {"port beyond routes", {4}, 0, 2, "目标端口无效。"},
        {"negative port", {4}, 0, -1, "目标端口无效。"},
        {"controller total", {4, 5, 6}, 0, 1, "接线超过整机总容量。"},
    };
    for (const Case& c : cases) {
        ProjectDocument doc = base;
        EXPECT_EQ(tryWireLampsToPort(doc, c.selection, c.controllerIndex, c.port), c.expected) << c.what;
        // This compares the shared pointers and not the contents, so a refusal that detached the
        // list without changing it would fail too.
        EXPECT_EQ(doc.controllers, base.controllers) << c.what << ": refusals leave the controllers shared";
    }

    // Lamps that leave another port of the same controller do not count against its total.
    ProjectDocument doc = base;
    // Lamps 1 to 3 only change ports and 4 and 5 are new, so the controller ends with 5 lamps,
    // exactly its total. Adding all five to the three already wired would give 8 and a wrong
    // refusal.
    EXPECT_EQ(tryWireLampsToPort(doc, {1, 2, 3, 4, 5}, 0, 1), std::nullopt);
    // A selection from two lines.
    ProjectDocument twoLines = base;
    EXPECT_EQ(tryWireLampsToPort(twoLines, {12, 4}, 0, 1), std::nullopt);
    // The route follows the order of the selection, not the order of the lines or ids.
    EXPECT_EQ((*twoLines.controllers)[0].portRoutes[1], (Route{12, 4}));

    ProjectDocument locked = base;
    // Lamp 4 passes every other check, as the successful call with it above shows, so the locked
    // layer alone causes this refusal.
    lockDefaultLayer(locked);
    EXPECT_EQ(tryWireLampsToPort(locked, {4}, 0, 1), "接线或编辑范围包含隐藏或锁定图层的灯。");
}

TEST(PortWiring, ReverseAndUnwire)
{
    ControllerRecord first = controller("a", 2, 100);
    first.portRoutes[0] = {7, 8, 9};
    first.portRoutes[1] = {1, 2};
    ControllerRecord second = controller("b", 1, 100);
    second.portRoutes[0] = {3, 4};
    // The wired lamps are spread over three ports of two controllers, so a single unwiring call
    // can be checked against all of them.
    const ProjectDocument base = documentWith({line(1, 1, 10)}, {first, second});

    ProjectDocument doc = base;
    ASSERT_EQ(tryReversePortRoute(doc, 0, 0), std::nullopt);
    EXPECT_EQ(routeOf(doc, 0, 0), (Route{9, 8, 7}));
    // Both ends of the range are just missed: ports are 0 and 1, and in the next check controllers
    // are 0 and 1. The two mistakes give different messages.
    EXPECT_EQ(tryReversePortRoute(doc, 0, 2), "目标端口无效。");
    EXPECT_EQ(tryReversePortRoute(doc, 2, 0), "请先选择目标控制器及端口。");

    // One call takes a lamp from each of the three routes. The selection need not share a port or
    // a controller, and the remaining lamps keep their order, which port 0 now has reversed.
    ASSERT_EQ(tryUnwireLamps(doc, {8, 2, 4}), std::nullopt);
    EXPECT_EQ(routeOf(doc, 0, 0), (Route{9, 7}));
    EXPECT_EQ(routeOf(doc, 0, 1), (Route{1}));
    EXPECT_EQ(routeOf(doc, 1, 0), (Route{3}));
    EXPECT_EQ(doc.graphs, base.graphs) << "unwiring leaves the lines alone";
    EXPECT_EQ(tryUnwireLamps(doc, {}), "请先选择灯点。");

    ProjectDocument locked = base;
    lockDefaultLayer(locked);
    // Reversing names no lamps itself, so the lamps on the route are what the layer check looks
    // at.
    EXPECT_EQ(tryReversePortRoute(locked, 0, 0), "接线或编辑范围包含隐藏或锁定图层的灯。");
    EXPECT_EQ(tryUnwireLamps(locked, {8}), "接线或编辑范围包含隐藏或锁定图层的灯。");
}

TEST(PortWiring, WireFromStartLampMovesTheTail)
{
    ControllerRecord first = controller("a", 2, 100);
    first.portRoutes[0] = {1, 2, 3, 4, 5};
    first.portRoutes[1] = {9};
    ProjectDocument doc = documentWith({line(1, 1, 10)}, {first});

    // The start lamp and everything after it on its route, here 3, 4 and 5, go to the end of the
    // target route in the same order. Lamps before it stay where they are.
    ASSERT_EQ(tryWireFromStartLamp(doc, 3, 0, 1), std::nullopt);
    EXPECT_EQ(routeOf(doc, 0, 0), (Route{1, 2}));
    EXPECT_EQ(routeOf(doc, 0, 1), (Route{9, 3, 4, 5}));

    // Lamp 7 exists but is on no route, so there is no tail to move.
    EXPECT_EQ(tryWireFromStartLamp(doc, 7, 0, 0), "起点灯尚未接线。");
    // Port 0 still has lamps 1 and 2. The tail from lamp 4 is now 4 and 5 on port 1, and 2 + 2 = 4
    // exceeds the new limit of 3.
    doc.editableControllers()[0].portLampLimits = {3, 0};
    EXPECT_EQ(tryWireFromStartLamp(doc, 4, 0, 0), "接线超过目标端口容量。");
}

TEST(PortWiring, AutoWiringFillsPortsFromTheChosenOneAndWraps)
{
    ProjectDocument doc = documentWith({line(1, 1, 3000)}, {controller("c", 8, 1024)});
    // Filling starts at port 6, takes 1024 lamps there and 1024 on port 7, then wraps to port 0
    // for the remaining 952. No controller may be added, so the factory can be null.
    ASSERT_EQ(tryWireWithAutoControllers(doc, lampIds(1, 3000), 0, 6, false, nullptr, false), std::nullopt);
    const ControllerRecord& filled = (*doc.controllers)[0];
    EXPECT_EQ(routeLengths(filled), (std::vector<std::size_t>{952, 0, 0, 0, 0, 0, 1024, 1024}));
    EXPECT_EQ(filled.portRoutes[6].front(), 1u);
    EXPECT_EQ(filled.portRoutes[7].front(), 1025u);
    EXPECT_EQ(filled.portRoutes[0].front(), 2049u);
    EXPECT_EQ(filled.portRoutes[0].back(), 3000u);
}

TEST(PortWiring, AutoWiringAddsControllersWhenFull)
{
    int made = 0;
    // The counter gives each made controller its own key, and a key such as new-1 later shows
    // which call made it. It is captured by reference and must outlive the factory.
    const ControllerFactory factory = [&made] { return controller("new-" + std::to_string(++made), 8, 1024); };

    ProjectDocument doc = documentWith({line(1, 1, 3000)}, {controller("c", 8, 1024)});
    // With expansion on and the last argument true, the lamps do not go back to the free ports 0
    // to 6. Port 7 takes 1024, and the other 1976 go to a new controller as 1024 + 952.
    ASSERT_EQ(tryWireWithAutoControllers(doc, lampIds(1, 3000), 0, 7, true, factory, true), std::nullopt);
    ASSERT_EQ(doc.controllers->size(), 2u);
    EXPECT_EQ(routeLengths((*doc.controllers)[0]), (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 0, 1024}));
    EXPECT_EQ(routeLengths((*doc.controllers)[1]), (std::vector<std::size_t>{1024, 952, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ((*doc.controllers)[1].key, "new-1");

    // Without any controller a negative index starts on a new one; a full port is skipped.
    made = 0;
    ProjectDocument empty = documentWith({line(1, 1, 10)});
    ASSERT_EQ(tryWireWithAutoControllers(empty, lampIds(1, 10), -1, 0, true, factory, false), std::nullopt);
    ASSERT_EQ(empty.controllers->size(), 1u);
    EXPECT_EQ(routeOf(empty, 0, 0), lampIds(1, 10));

    // A negative index picks the last controller; its full port 0 is passed over.
    ControllerRecord full = controller("f", 2, 4);
    // Four lamps on a port for four leave no room, so filling must go on to port 1.
    full.portRoutes[0] = {1, 2, 3, 4};
    ProjectDocument partly = documentWith({line(1, 1, 10)}, {controller("x", 1, 100), full});
    ASSERT_EQ(tryWireWithAutoControllers(partly, lampIds(5, 3), -1, 0, false, nullptr, false), std::nullopt);
    EXPECT_EQ(routeOf(partly, 1, 1), (Route{5, 6, 7}));
    // The first controller has room for 100 lamps but gets none, because the search begins at the
    // last one.
    EXPECT_TRUE(routeOf(partly, 0, 0).empty());
}

TEST(PortWiring, AutoWiringRefusalsChangeNothing)
{
    // Two ports of four lamps with one lamp wired leave room for 7. The rows below that pass 8
    // lamps therefore need another controller.
    ControllerRecord wired = controller("c", 2, 4);
    wired.portRoutes[0] = {1};
    const ProjectDocument base = documentWith({line(1, 1, 20)}, {wired});
    const ControllerFactory good = [] { return controller("n", 1, 4); };

    struct Case {
        const char* what;
        Route lamps;
        std::int32_t controllerIndex;
        std::int32_t port;
        bool expand;
        ControllerFactory factory;
        const char* expected;
    };
    // Three controllers a factory must not deliver: one without a key, one with 17 ports, and one
    // that claims two ports but has a single route. The rows below return them through lambdas
    // that capture by reference, so they have to live as long as the table.
    ControllerRecord noKey = controller("", 1, 4);
    ControllerRecord tooManyPorts = controller("k", 17, 4);
    ControllerRecord missingRoute = controller("k", 2, 4);
    missingRoute.portRoutes.pop_back();
    // The first row mixes a free lamp with the wired lamp 1, and one wired lamp is enough to
    // refuse the whole selection. The rows without expansion and without a factory share a
    // message, since neither can provide the missing room.
    const Case cases[] = {
        {"already wired", {2, 1}, 0, 0, true, good, "自动扩容仅接线尚未分配的新增灯。"},
        {"controller gone", {2}, 1, 0, true, good, "当前控制器或端口已不存在。"},
        {"negative port", {2}, 0, -1, true, good, "当前控制器或端口已不存在。"},
        {"port beyond count", {2}, 0, 2, true, good, "当前控制器端口容量无效。"},
        {"no expand", lampIds(2, 8), 0, 0, false, good, "控制器容量不足；请启用自动增加控制器或手动增加。"},
        {"no factory", lampIds(2, 8), 0, 0, true, nullptr, "控制器容量不足；请启用自动增加控制器或手动增加。"},
        {"factory without key", lampIds(2, 8), 0, 0, true, [&] { return noKey; }, "自动增加控制器的型号容量无效。"},
        {"factory 17 ports", lampIds(2, 8), 0, 0, true, [&] { return tooManyPorts; }, "自动增加控制器的型号容量无效。"},
        {"factory short of routes", lampIds(2, 8), 0, 0, true, [&] { return missingRoute; },
         "自动增加控制器的型号容量无效。"},
    };
    for (const Case& c : cases) {
        ProjectDocument doc = base;
        EXPECT_EQ(tryWireWithAutoControllers(doc, c.lamps, c.controllerIndex, c.port, c.expand, c.factory, false),
                  c.expected)
            << c.what;
        EXPECT_EQ(doc.controllers, base.controllers) << c.what;
    }

    ProjectDocument badLimits = base;
    // One limit for two ports is damaged data. It is refused even though lamp 2 would fit on port
    // 0.
    badLimits.editableControllers()[0].portLampLimits = {1};
    EXPECT_EQ(tryWireWithAutoControllers(badLimits, {2}, 0, 0, false, nullptr, false), "端口上限设置无效。");

    ProjectDocument overPort = base;
    overPort.editableControllers()[0].portLampLimits = {0, 1};
    // Two lamps already sit on a port limited to one, so the chosen port is over its limit before
    // anything is added.
    overPort.editableControllers()[0].portRoutes[1] = {3, 4};
    EXPECT_EQ(tryWireWithAutoControllers(overPort, {2}, 0, 1, false, nullptr, false), "当前端口已超过设置容量。");

    ProjectDocument overTotal = base;
    overTotal.editableControllers()[0].maxPixelsTotal = 1;
    // With lamp 1 on port 0 the controller has two lamps against a total of one, although neither
    // port is full.
    overTotal.editableControllers()[0].portRoutes[1] = {3};
    EXPECT_EQ(tryWireWithAutoControllers(overTotal, {2}, 0, 0, false, nullptr, false), "已接灯数超过整机容量。");

    ProjectDocument crowded = documentWith({line(1, 1, 5)});
    // Reaches the largest number of controllers a project may have, each with one port for one
    // lamp.
    for (std::size_t i = 0; i < kMaxControllers; ++i)
        crowded.editableControllers().push_back(controller(std::to_string(i), 1, 1, 0));
    // The negative index starts at the last controller. Its only port is now full, so a new
    // controller would be needed beyond the limit, even though the earlier ones are empty.
    crowded.editableControllers().back().portRoutes[0] = {1};
    EXPECT_EQ(tryWireWithAutoControllers(crowded, {2}, -1, 0, true, good, false), "自动增加控制器将超过工程容量。");
}

TEST(PortWiring, AutoWiringIsOneUndoStepInTheSession)
{
    ProjectSession session;
    // Adding the lamps is an edit of its own, so the undo at the end can take back the wiring and
    // leave this step in place.
    ASSERT_TRUE(session.editDocument("lamps", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraphs().push_back(line(1, 1, 30));
        return std::nullopt;
    }));
    int made = 0;
    // Each made controller holds 2 x 10 lamps, so 30 lamps need two of them: 20 on the first, and
    // 21 to 30 on port 0 of the second.
    const ControllerFactory factory = [&made] { return controller("auto-" + std::to_string(++made), 2, 10); };
    QString error;
    ASSERT_TRUE(session.editDocument("wire", [&](ProjectDocument& doc) {
        return tryWireWithAutoControllers(doc, lampIds(1, 30), -1, 0, true, factory, false);
    }, &error)) << error.toStdString();
    ASSERT_EQ(session.document().controllers->size(), 2u);
    EXPECT_EQ(routeOf(session.document(), 1, 0), lampIds(21, 10));
    ASSERT_TRUE(session.undo());
    // Both added controllers disappear with a single undo, so making them and wiring them belong
    // to the same step.
    EXPECT_TRUE(session.document().controllers->empty());
}

TEST(PortWiring, PortLimitsAreCheckedAgainstWiredLamps)
{
    ControllerRecord record = controller("c", 2, 1024);
    record.portRoutes[0] = lampIds(1, 4);
    // The list must have one entry per port, and one entry for two ports is refused. The next two
    // checks cover the values just outside 0 to 65535.
    EXPECT_EQ(errorOf([&] { setPortLampLimits(record, {5}); }),
              "每口上限须为0至65535，0表示型号默认；设置数量须与端口数一致。");
    EXPECT_EQ(errorOf([&] { setPortLampLimits(record, {0, 65536}); }),
              "每口上限须为0至65535，0表示型号默认；设置数量须与端口数一致。");
    EXPECT_EQ(errorOf([&] { setPortLampLimits(record, {0, -1}); }),
              "每口上限须为0至65535，0表示型号默认；设置数量须与端口数一致。");
    // Messages count ports from 1, so P1 is port index 0, which has four lamps against a limit of
    // three.
    EXPECT_EQ(errorOf([&] { setPortLampLimits(record, {3, 0}); }), "P1 已有 4 灯，上限不能小于已接灯数。");
    // A limit equal to the number of wired lamps is accepted, and so is the largest value, 65535.
    EXPECT_EQ(setPortLampLimits(record, {4, 65535}).portLampLimits, (std::vector<std::int32_t>{4, 65535}));
    // An empty list is the exception to the count rule: it removes all limits of single ports.
    EXPECT_TRUE(setPortLampLimits(record, {}).portLampLimits.empty());

    record.maxPixelsTotal = 3; // damaged data: already over the total
    EXPECT_EQ(errorOf([&] { setPortLampLimits(record, {}); }), "已接灯数超过整机总容量。");

    ProjectDocument doc = documentWith({line(1, 1, 4)}, {controller("c", 2, 1024)});
    // This form picks the controller by index in the document. With one controller, -1 and 1 are
    // the nearest invalid values.
    EXPECT_EQ(trySetPortLampLimits(-1, doc, {}), "请选择有效控制器。");
    EXPECT_EQ(trySetPortLampLimits(1, doc, {}), "请选择有效控制器。");
    ASSERT_EQ(trySetPortLampLimits(0, doc, {7, 0}), std::nullopt);
    EXPECT_EQ((*doc.controllers)[0].portLampLimits, (std::vector<std::int32_t>{7, 0}));
}

TEST(PortWiring, ModelLimitsGoToEveryControllerOfTheModelOrNone)
{
    ControllerRecord busy = controller("b", 2, 1024);
    busy.portRoutes[1] = lampIds(1, 8);
    ControllerRecord other = controller("o", 2, 1024);
    other.modelId = "model-b";
    // The busy controller comes last, after one that could take any limits. A function that wrote
    // while it checked would already have changed the first when it met the refusal.
    const ProjectDocument base = documentWith({line(1, 1, 10)}, {controller("a", 2, 1024), other, busy});

    ProjectDocument doc = base;
    // Port 1 of the busy controller has eight lamps, so a limit of 8 just fits, while 7 below does
    // not.
    ASSERT_EQ(tryApplySameModelPreset("model-a", doc, {0, 8}), std::nullopt);
    EXPECT_EQ((*doc.controllers)[0].portLampLimits, (std::vector<std::int32_t>{0, 8}));
    EXPECT_TRUE((*doc.controllers)[1].portLampLimits.empty());
    EXPECT_EQ((*doc.controllers)[2].portLampLimits, (std::vector<std::int32_t>{0, 8}));

    doc = base;
    EXPECT_EQ(tryApplySameModelPreset("model-a", doc, {0, 7}), "P2 已有 8 灯，上限不能小于已接灯数。");
    EXPECT_EQ(doc.controllers, base.controllers);
    EXPECT_EQ(tryApplySameModelPreset("", doc, {}), "控制器缺少型号标识，不能设置同型号预设。");
    EXPECT_EQ(tryApplySameModelPreset("model-z", doc, {}), "工程中没有该型号控制器。");
}

TEST(PortWiring, SameModelPresetCopiesTheFirstControllersLimits)
{
    ControllerRecord existing = controller("e", 8, 1024);
    existing.portLampLimits = {1, 2, 3, 4, 5, 6, 7, 8};
    ControllerRecord later = controller("l", 8, 1024);
    later.portLampLimits = {9, 9, 9, 9, 9, 9, 9, 9};
    const ProjectDocument doc = documentWith({}, {existing, later});

    // The first controller of the same model decides; the limits of 9 on the later one are not
    // used.
    EXPECT_EQ(applySameModelPreset(doc, controller("n", 8, 1024)).portLampLimits, existing.portLampLimits);

    ControllerRecord otherModel = controller("n", 8, 1024);
    otherModel.modelId = "model-b";
    EXPECT_TRUE(applySameModelPreset(doc, otherModel).portLampLimits.empty());
    ControllerRecord noModel = controller("n", 4, 1024);
    noModel.modelId.clear();
    // Without a model id nothing is copied. The different port count, 4 against 8, is no error
    // here because no preset was matched.
    EXPECT_TRUE(applySameModelPreset(doc, noModel).portLampLimits.empty());

    EXPECT_EQ(errorOf([&] { applySameModelPreset(doc, controller("n", 4, 1024)); }),
              "工程中同型号预设的端口配置与当前型号不一致，请先检查控制器设置。");
    ControllerRecord broken = existing;
    // The stored preset itself is damaged, one limit for eight ports, and is refused although both
    // controllers have eight ports.
    broken.portLampLimits = {1};
    EXPECT_EQ(errorOf([&] { applySameModelPreset(documentWith({}, {broken}), controller("n", 8, 1024)); }),
              "工程中同型号预设的端口配置与当前型号不一致，请先检查控制器设置。");
}

} // namespace
} // namespace orvane
