/*
 * Exercises the wiring of copied lamps: planCopiedWiring spreads a lamp count over port segments,
 * applyCopiedWiring turns such a plan into routes in the document, and suggestCopiedWiring picks a
 * starting port from the selected lamps. The options give a mode, a controller index, a port index
 * and whether controllers may be added. Mode 0 continues at the chosen port, mode 1 looks for the
 * next free port and mode 2 starts on a new controller. Refusals of the planner are read through
 * errorOf, while applying returns the refusal text, or nullopt on success.
 */
#include "model/CopiedWiring.h"

#include "model/PortWiring.h"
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
using test::wiringOptions;
using Route = std::vector<std::uint64_t>;

// Holds the three compared values of a plan segment, with a defaulted equality so that whole
// vectors can be compared at once. The controller value counts the document's controllers first
// and the added ones after them: with one controller present, 1 is the first added one.
struct Segment {
    std::uint64_t controller;
    std::uint64_t port;
    std::uint64_t count;
    bool operator==(const Segment&) const = default;
};

std::vector<Segment> segmentsOf(const CopiedWiringPlan& plan)
{
    std::vector<Segment> result;
    for (const CopiedWiringSegment& s : plan.segments)
        result.push_back({s.controller, s.port, s.count});
    return result;
}

// Four ports of 100 lamps; port 1 holds 60 lamps and port 2 holds 10.
ProjectDocument partlyWiredDocument()
{
    ControllerRecord record = controller("c", 4, 100);
    record.portRoutes[1] = lampIds(1001, 60);
    record.portRoutes[2] = lampIds(2001, 10);
    // Zero means that a port has no limit of its own, so the 100 of the controller applies. Ports
    // 0 to 3 therefore have 100, 40, 90 and 100 lamps of room.
    record.portLampLimits = {0, 0, 0, 0};
    record.sourceControllerNumber = 7;
    return documentWith({line(1, 1001, 60), line(2, 2001, 10), line(3, 1, 150)}, {record});
}

// The shared counter keeps keys unique even after the factory has been copied, for instance into a
// table of cases.
ControllerKeyFactory countingKeys()
{
    auto next = std::make_shared<int>(0);
    return [next] { return "new-" + std::to_string(++*next); };
}

// Zero lamps give an empty plan. So does mode 3, and the controller and port index of 9 used with
// it do not exist, so that mode must return before the indexes are checked.
TEST(CopiedWiring, NothingToWire)
{
    const ProjectDocument doc = partlyWiredDocument();
    EXPECT_TRUE(planCopiedWiring(doc, 0, wiringOptions(0, 0, 1, true), controller("t", 1, 10)).empty());
    EXPECT_TRUE(planCopiedWiring(doc, 150, wiringOptions(3, 9, 9, true), controller("t", 1, 10)).empty());

    ProjectDocument applied = doc;
    // Passing no key factory is accepted here, since an empty plan adds no controller that would
    // need a key.
    EXPECT_EQ(applyCopiedWiring(applied, lampIds(1, 150), wiringOptions(3, 0, 1, true), controller("t", 1, 10), nullptr),
              std::nullopt);
    EXPECT_EQ(applied.controllers, doc.controllers);
}

// Starts at port 1, which is partly filled, and moves on. The chosen port is topped up, but later
// ports already in use are passed over even if they have room, as port 2 does with 90.
TEST(CopiedWiring, ContinueAfterTheChosenPortSkipsPortsInUse)
{
    const ProjectDocument doc = partlyWiredDocument();
    const ControllerRecord unused = controller("t", 1, 10);
    // Port 1 has 40 left and port 3 has 100, together 140 for 150 lamps. Without permission to add
    // a controller the plan is refused as a whole.
    EXPECT_EQ(errorOf([&] { planCopiedWiring(doc, 150, wiringOptions(0, 0, 1, false), unused); }),
              "后续端口容量不足；请勾选容量不足时增加同型号控制器，或减少新增灯数。");

    const CopiedWiringPlan plan = planCopiedWiring(doc, 150, wiringOptions(0, 0, 1, true), unused);
    // 40 + 100 + 10 = 150, with the last 10 on port 0 of the first added controller.
    EXPECT_EQ(segmentsOf(plan), (std::vector<Segment>{{0, 1, 40}, {0, 3, 100}, {1, 0, 10}}));
    EXPECT_EQ(plan.newControllers, 1u);
    // New controllers copy the chosen one, limits included, without its identity or routes.
    EXPECT_TRUE(plan.controllerTemplate.key.empty());
    EXPECT_EQ(plan.controllerTemplate.sourceControllerNumber, 0);
    EXPECT_EQ(plan.controllerTemplate.portLampLimits, (std::vector<std::int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(plan.controllerTemplate.portRoutes, std::vector<Route>(4));

    // The next-free-port mode starts after the chosen port's neighbours in use.
    EXPECT_EQ(segmentsOf(planCopiedWiring(doc, 50, wiringOptions(1, 0, 0, false), unused)),
              (std::vector<Segment>{{0, 3, 50}}));
}

TEST(CopiedWiring, NewControllersFromTheTemplate)
{
    const ProjectDocument doc = documentWith({line(1, 1, 1500)});
    const ControllerRecord onePort = controller("t", 1, 1024);
    // Mode 2 creates one controller even without permission to expand, but that one holds 1024
    // lamps and 1500 are asked for.
    EXPECT_EQ(errorOf([&] { planCopiedWiring(doc, 1500, wiringOptions(2, -1, 0, false), onePort); }),
              "后续端口容量不足；请勾选容量不足时增加同型号控制器，或减少新增灯数。");
    const CopiedWiringPlan plan = planCopiedWiring(doc, 1500, wiringOptions(2, -1, 0, true), onePort);
    // The document has no controllers, so the added ones are numbered from 0. The first is filled
    // to 1024 and the second takes the remaining 476.
    EXPECT_EQ(segmentsOf(plan), (std::vector<Segment>{{0, 0, 1024}, {1, 0, 476}}));
    EXPECT_EQ(plan.newControllers, 2u);

    // Continuing without a chosen controller can only place lamps on added controllers.
    EXPECT_EQ(segmentsOf(planCopiedWiring(doc, 10, wiringOptions(0, -1, 0, true), onePort)),
              (std::vector<Segment>{{0, 0, 10}}));
    // Mode 2 with a chosen controller copies that controller, not the template.
    const ProjectDocument withController = partlyWiredDocument();
    const CopiedWiringPlan copied = planCopiedWiring(withController, 10, wiringOptions(2, 0, 3, false), onePort);
    // The chosen port 3 plays no part in this mode; filling begins at port 0 of the new
    // controller. One controller is enough for 10 lamps, so expansion may stay off.
    EXPECT_EQ(segmentsOf(copied), (std::vector<Segment>{{1, 0, 10}}));
    EXPECT_EQ(copied.controllerTemplate.portCount, 4);
}

// The cases cover faults in the options, in the template and in the chosen controller's own
// record. That is why each case carries its own document.
TEST(CopiedWiring, PlanRefusals)
{
    const ProjectDocument doc = partlyWiredDocument();
    const ControllerRecord tmpl = controller("t", 1, 1024);
    ControllerRecord badTemplate = controller("t", 17, 1024);
    // Six lamps against a total of 5: the controller is already over its capacity before anything
    // is added.
    ControllerRecord overTotal = controller("o", 2, 100, 5);
    overTotal.portRoutes[0] = lampIds(1001, 6);
    ControllerRecord overPort = controller("o", 2, 100);
    // Here the six lamps exceed the limit of 5 on port 0, with the per-port capacity of 100 out of
    // play.
    overPort.portLampLimits = {5, 0};
    overPort.portRoutes[0] = lampIds(1001, 6);
    ControllerRecord shortRoutes = controller("o", 2, 100);
    // The record still claims two ports but has one route left. Port 0 would exist, yet the
    // mismatch alone is enough to refuse.
    shortRoutes.portRoutes.pop_back();

    struct Case {
        const char* what;
        ProjectDocument document;
        CopiedWiringOptions options;
        ControllerRecord controllerTemplate;
        const char* expected;
    };
    // Index -1 stands for no controller, so -2 is the first invalid value below and 1 the first
    // above. In the case with no following empty port, port 0 is free, but mode 1 searches only
    // behind the chosen port 1 and finds port 2 in use.
    const Case cases[] = {
        {"controller below -1", doc, wiringOptions(0, -2, 0, true), tmpl, "目标控制器已不存在，请重新选择。"},
        {"controller gone", doc, wiringOptions(0, 1, 0, true), tmpl, "目标控制器已不存在，请重新选择。"},
        {"port beyond", doc, wiringOptions(0, 0, 4, true), tmpl, "原端口已不存在，请重新选择。"},
        {"negative port", doc, wiringOptions(1, 0, -1, true), tmpl, "原端口已不存在，请重新选择。"},
        {"next port after the last", doc, wiringOptions(1, 0, 3, true), tmpl,
         "当前控制器没有后续空闲端口，请选择“新建控制器”。"},
        {"no following empty port", documentWith({}, {[] {
             ControllerRecord c = controller("c", 3, 10);
             c.portRoutes[2] = {5};
             return c;
         }()}),
         wiringOptions(1, 0, 1, true), tmpl, "当前控制器没有后续空闲端口，请选择“新建控制器”。"},
        {"next port without controller", doc, wiringOptions(1, -1, 0, true), tmpl, "工程尚无控制器，请选择“新建控制器”。"},
        {"template capacity", doc, wiringOptions(2, -1, 0, true), badTemplate, "控制器型号容量无效。"},
        {"controller over total", documentWith({}, {overTotal}), wiringOptions(0, 0, 1, true), tmpl,
         "控制器已超过整机容量。"},
        {"port over its limit", documentWith({}, {overPort}), wiringOptions(0, 0, 0, true), tmpl, "端口已超过型号容量。"},
        {"routes short of ports", documentWith({}, {shortRoutes}), wiringOptions(0, 0, 0, true), tmpl,
         "目标端口已不存在或容量无效。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { planCopiedWiring(c.document, 5, c.options, c.controllerTemplate); }), c.expected)
            << c.what;

    ProjectDocument crowded;
    // The loop stops one short of the limit, which leaves room for a single further controller.
    for (std::size_t i = 0; i + 1 < kMaxControllers; ++i)
        crowded.editableControllers().push_back(controller(std::to_string(i), 1, 1));
    EXPECT_EQ(planCopiedWiring(crowded, 1, wiringOptions(2, -1, 0, false), tmpl).newControllers, 1u);
    // 2000 lamps need two controllers of 1024, one more than the project can still take.
    EXPECT_EQ(errorOf([&] { planCopiedWiring(crowded, 2000, wiringOptions(2, -1, 0, true), tmpl); }),
              "新增控制器将超过工程数量上限。");
}

// Lamps are dealt in the order given, following the plan's segments: 1 to 40 complete port 1, 41
// to 140 fill port 3, and 141 to 150 go to the new controller.
TEST(CopiedWiring, ApplyDealsLampsToThePlannedPorts)
{
    ProjectDocument doc = partlyWiredDocument();
    const std::vector<std::uint64_t> lamps = lampIds(1, 150);
    ASSERT_EQ(applyCopiedWiring(doc, lamps, wiringOptions(0, 0, 1, true), controller("t", 1, 10), countingKeys()),
              std::nullopt);
    ASSERT_EQ(doc.controllers->size(), 2u);
    const ControllerRecord& existing = (*doc.controllers)[0];
    // The expected route keeps the 60 old lamps in front, because new lamps are appended and must
    // not disturb the order already wired.
    Route port1 = lampIds(1001, 60);
    const Route first40 = lampIds(1, 40);
    port1.insert(port1.end(), first40.begin(), first40.end());
    EXPECT_EQ(existing.portRoutes[1], port1);
    EXPECT_EQ(existing.portRoutes[3], lampIds(41, 100));
    const ControllerRecord& added = (*doc.controllers)[1];
    EXPECT_EQ(added.key, "new-1");
    EXPECT_EQ(added.sourceControllerNumber, 0);
    // The added controller has four ports although the template passed in has one, since it is
    // modelled on the chosen controller.
    EXPECT_EQ(added.portRoutes, (std::vector<Route>{lampIds(141, 10), {}, {}, {}}));
}

TEST(CopiedWiring, ApplyRefusalsLeaveControllersAlone)
{
    ControllerRecord wired = controller("c", 2, 100);
    wired.portRoutes[0] = {5};
    const ProjectDocument base = documentWith({line(1, 1, 10)}, {wired});
    const ControllerRecord tmpl = controller("t", 1, 100);
    const CopiedWiringOptions newController = wiringOptions(2, -1, 0, false);

    struct Case {
        const char* what;
        std::vector<std::uint64_t> lamps;
        CopiedWiringOptions options;
        ControllerKeyFactory keys;
        const char* expected;
    };
    // The lamps are checked for being zero, repeated, missing or already wired. The key cases use
    // two valid lamps and mode 2, so a new controller is needed and the key factory is really
    // consulted.
    const Case cases[] = {
        {"repeated lamp", {1, 1}, newController, countingKeys(), "新增灯身份为空或重复。"},
        {"lamp 0", {0, 1}, newController, countingKeys(), "新增灯身份为空或重复。"},
        {"missing lamp", {1, 99}, newController, countingKeys(), "新增灯已不存在。"},
        {"wired lamp", {1, 5}, newController, countingKeys(), "新增灯已经接线。"},
        {"no key factory", {1, 2}, newController, nullptr, "无法建立新控制器身份。"},
        {"existing key", {1, 2}, newController, [] { return std::string("c"); }, "新控制器身份为空或重复。"},
        {"empty key", {1, 2}, newController, [] { return std::string(); }, "新控制器身份为空或重复。"},
        {"plan refusal", {1, 2}, wiringOptions(1, -1, 0, false), countingKeys(), "工程尚无控制器，请选择“新建控制器”。"},
    };
    for (const Case& c : cases) {
        // Each case works on a fresh copy, which can then be compared with the base to show that
        // the refusal left the controllers unchanged.
        ProjectDocument doc = base;
        EXPECT_EQ(applyCopiedWiring(doc, c.lamps, c.options, tmpl, c.keys), c.expected) << c.what;
        EXPECT_EQ(doc.controllers, base.controllers) << c.what;
    }

    // The same key twice across two new controllers is refused too.
    ProjectDocument doc = base;
    // One lamp per controller means three new controllers. The first "same" is not in the document
    // and passes; the second clashes with the first, so keys must also be compared within the
    // batch.
    EXPECT_EQ(applyCopiedWiring(doc, {1, 2, 3}, wiringOptions(2, -1, 0, true), controller("t", 1, 1),
                                [] { return std::string("same"); }),
              "新控制器身份为空或重复。");
}

TEST(CopiedWiring, SuggestionPointsAtTheOnePortOfTheWiredSelection)
{
    ControllerRecord first = controller("a", 4, 100);
    first.portRoutes[3] = {1, 2, 3};
    first.portRoutes[1] = {7};
    const ProjectDocument doc = documentWith({line(1, 1, 10)}, {first});
    const CopiedWiringOptions initial = wiringOptions(2, -1, 0, true);

    // Lamps 2 and 3 are both on port 3, while 9 and 8 are not wired and are ignored. All wired
    // lamps agree, so that port is suggested.
    const CopiedWiringOptions suggested = suggestCopiedWiring(doc, {9, 2, 3, 8}, initial);
    EXPECT_EQ(suggested.controllerIndex, 0);
    EXPECT_EQ(suggested.portIndex, 3);
    EXPECT_EQ(suggested.mode, 2) << "the mode is never changed";
    EXPECT_TRUE(suggested.expand);

    // Lamps 1 and 7 sit on different ports, 8 and 9 on none, and the last list is empty. Without
    // one clear port, the initial choice comes back unchanged.
    for (const std::vector<std::uint64_t>& lamps : {std::vector<std::uint64_t>{1, 7}, {8, 9}, {}}) {
        const CopiedWiringOptions unchanged = suggestCopiedWiring(doc, lamps, initial);
        EXPECT_EQ(unchanged.controllerIndex, -1);
        EXPECT_EQ(unchanged.portIndex, 0);
    }
}

} // namespace
} // namespace orvane
