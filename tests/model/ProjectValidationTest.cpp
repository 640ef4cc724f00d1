/*
 * Checks ProjectDocument::validate by comparing its complete message list, so the order and number
 * of messages are tested along with their text. The table cases start from a small project that
 * passes, plant faults in it and expect exactly the messages those faults cause. The same
 * documents also go through the individual ValidationSteps with a chosen number of threads for the
 * lines, and the result has to equal the expected list. Later tests build their own documents to
 * reach limits that the small project is far from: port capacity, frame counts, resident bytes and
 * colour samples.
 */
#include "model/AnimationModel.h"
#include "model/ProjectDocument.h"
#include "model/ValidationSteps.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace orvane {
namespace {

using test::heldEffect;
using test::lamp;
using test::line;
using Messages = std::vector<std::string>;

// Gives the controller one empty route per port, because validation compares the number of routes
// with portCount. ports must not be negative: the cast to size_t would turn it into a huge size.
ControllerRecord controller(const std::string& key, std::int32_t ports, std::int32_t perPort)
{
    ControllerRecord record;
    record.key = key;
    record.portCount = ports;
    record.maxPixelsPerPort = perPort;
    record.portRoutes.resize(static_cast<std::size_t>(ports));
    return record;
}

DesignLayer referenceLayer(const std::string& id, std::int32_t width, std::int32_t height)
{
    DesignLayer layer;
    layer.id = id;
    layer.name = id;
    layer.kind = DesignLayer::ReferenceImage;
    layer.imageFormat = ".png";
    // Sixteen zero bytes are not a PNG, yet validProject carries this layer and passes. Validation
    // therefore does not decode the payload, and a test can claim any pixel size without building
    // a real picture.
    layer.image = std::make_shared<const std::vector<unsigned char>>(16, 0);
    layer.pixelWidth = width;
    layer.pixelHeight = height;
    return layer;
}

// Two lines of three lamps wired to one controller, one effect of two frames.
ProjectDocument validProject()
{
    ProjectDocument doc;
    // The lines hold lamps 1 to 3 and 4 to 6. The routes below name those same LampIds, and the
    // frames carry six colours, one per lamp. Changing the lamp count here means changing the
    // routes and the effect too, or the other cases gain extra messages.
    doc.editableGraphs() = {line(1, 1, 3), line(2, 4, 3, 0.0, 5.0)};
    ControllerRecord c = controller("c1", 2, 1024);
    c.portRoutes[0] = {1, 2, 3};
    c.portRoutes[1] = {4, 5, 6};
    doc.editableControllers().push_back(c);
    doc.effects.push_back(heldEffect(1, 1, 2, 6));
    doc.editableLayerSettings().layers.push_back(referenceLayer("image", 100, 50));
    return doc;
}

TEST(ProjectValidation, ValidProjectHasNoMessages)
{
    // Messages{} is an empty list, so a single unexpected message fails the test. A
    // default-constructed document has to pass as well, which means it already comes with its
    // default lamp layer.
    EXPECT_EQ(validProject().validate(), Messages{});
    EXPECT_EQ(ProjectDocument().validate(), Messages{});
}

// The steps of ProjectDocument::validate with the lines checked on `threads` threads.
Messages validateWithLinesOnThreads(const ProjectDocument& d, unsigned threads)
{
    // Messages come out in the order the steps are called, so this sequence has to stay in line
    // with validate. Controllers follow the lines because their routes are checked against the
    // lamps found there. Colour counts are compared with graphPointCount, which leaves background
    // points out.
    ValidationSteps steps(d);
    steps.checkAuthoring();
    steps.checkCanvas(d.pointCount());
    steps.checkLayers();
    steps.checkBackground();
    steps.reserveLamps(d.graphPointCount());
    steps.checkLines(*d.graphs, threads);
    steps.checkControllers();
    steps.checkEffects(d.graphPointCount());
    return steps.takeMessages();
}

TEST(ProjectValidation, ReportsEveryViolationInCheckOrder)
{
    struct Case {
        const char* what;
        std::function<void(ProjectDocument&)> change;
        Messages expected;
    };
    // Each change gets its own fresh project, so cases cannot affect one another. Faults that
    // belong to a line are reported per line: with no design layers, both lines lose their layer
    // and the last message appears twice.
    const Case cases[] = {
        {"several faults in step order",
         [](ProjectDocument& d) {
             // Plants one fault in each of four checks. The NaN spacing matters because NaN
             // compares false with every number, so a plain test for "zero or less" would let it
             // through.
             d.width = 0.0;
             d.spacing = std::nan("");
             d.editableGraph(0).points.editable(1).radius = 0.0;
             d.effects[0].frames[1].durationMs = 0;
         },
         {"Canvas width and height must be finite and positive.",
          "Point diameter and spacing must be finite and positive.",
          "Graph 1 contains a point with invalid geometry.",
          "Timeline contains a frame with an invalid duration."}},
        {"no design layers",
         [](ProjectDocument& d) { d.editableLayerSettings().layers.clear(); },
         {"Design layer count must be between 1 and 256.", "Default lamp layer is missing.",
          "Active design layer must be a lamp layer.", "Graph refers to a missing or non-lamp design layer.",
          "Graph refers to a missing or non-lamp design layer."}},
        {"default layer as a reference image",
         [](ProjectDocument& d) {
             // The layer count stays at two, so no count message appears. Lines, controllers and
             // effects are cleared because the lines would otherwise report a non-lamp layer, and
             // the routes and frames would no longer match the missing lamps.
             auto& layers = d.editableLayerSettings().layers;
             layers[0] = referenceLayer("lamps-default", 10, 10);
             d.editableGraphs().clear();
             d.editableControllers().clear();
             d.effects.clear();
         },
         {"Default layer must contain lamps.", "Default lamp layer is missing.",
          "Active design layer must be a lamp layer."}},
        {"three point ids of 0 and a repeated id in another line",
         [](ProjectDocument& d) {
             // Three zero ids give three messages and no separate complaint about repetition. The
             // edges are cleared because they still name the old point ids and would be reported
             // as orphans. For the same reason the second line rebuilds its edges after its first
             // point is renumbered. LampIds are untouched, so the routes still resolve.
             auto& g = d.editableGraphs();
             g.editable(0).points.editAll([](LightPoint& p) { p.id = 0; });
             g.editable(0).edges.clear();
             g.editable(1).points.editable(0).id = 1; // the same id in another line is fine
             g.editable(1).rebuildChainEdges();
         },
         {"Graph 1 contains point id 0.", "Graph 1 contains point id 0.", "Graph 1 contains point id 0."}},
        {"id 0 and radius 0 on one point",
         [](ProjectDocument& d) {
             // One point can yield two messages, the id before the geometry. The extra background
             // point does not upset the six-colour frames, since they are measured against the
             // points of the lines.
             auto& p = d.editableBackgroundPoints();
             p.push_back(lamp(0, 0, 0, 0.0));
         },
         {"Background grid contains point id 0.", "Background grid contains a point with invalid geometry."}},
        {"orphan edge across lines",
         [](ProjectDocument& d) {
             // Point 4 is in this line but point 1 is in the other, and an edge may not reach
             // across. The id is changed to 7 to show that the message names the line's id, not
             // its position in the list.
             d.editableGraph(1).id = 7;
             d.editableGraph(1).edges.push_back(GraphEdge{4, 1, Color{}});
         },
         {"Graph 7 contains an orphan edge."}},
        {"repeated line identity",
         [](ProjectDocument& d) { d.editableGraph(1).id = 1; }, {"工程包含重复的线路编号。"}},
        {"repeated LampId",
         [](ProjectDocument& d) { d.editableGraph(1).points.editable(0).lampId = 2; },
         {"Project contains duplicate persistent lamp identities.",
          "Controller route contains an unknown lamp identity."}},
        {"reference image edges",
         [](ProjectDocument& d) {
             // A rotation of 360 is already out of range, while opacity 0 and a scale of 0.000001
             // are accepted. The third layer fails for its format: ".jpeg" is refused in a
             // document.
             auto& layers = d.editableLayerSettings().layers;
             layers[1].rotation = 360.0;
             layers.push_back(referenceLayer("big", 8000, 4000)); // exactly 32,000,000 pixels
             layers.back().opacity = 0.0;
             layers.back().scale = 0.000001;
             layers.push_back(referenceLayer("jpeg", 10, 10));
             layers.back().imageFormat = ".jpeg";
         },
         {"Reference image transform or opacity is invalid.", "Reference image payload or dimensions are invalid."}},
        {"reference pixels beyond the project budget",
         [](ProjectDocument& d) {
             // Each new layer is within the limit for a single image, so only the sum fails: 5,000
             // + 32,000,000 + 32,000,000 = 64,005,000 pixels, just past 64 million.
             auto& layers = d.editableLayerSettings().layers;
             layers.push_back(referenceLayer("a", 8000, 4000));
             layers.push_back(referenceLayer("b", 8000, 4000));
         },
         {"Project reference images exceed 64 million pixels."}},
        {"grid spacing at its minimum is valid", [](ProjectDocument& d) { d.gridSpacing = 0.000001; }, {}},
        {"route count differs from port count",
         [](ProjectDocument& d) {
             // Two ports now have three routes. Lamp 6 is moved, not copied, so it is not reported
             // as assigned twice. The third route has no port behind it, so even its single lamp
             // counts as over capacity.
             auto& c = d.editableControllers()[0];
             c.portRoutes.push_back({});
             c.portRoutes[1].pop_back();
             c.portRoutes[2] = {6};
         },
         {"Controller port capacity or route count is invalid.", "Controller route exceeds port capacity."}},
        {"two zero LampIds in routes",
         [](ProjectDocument& d) {
             // A zero is reported as unknown each time it occurs, and the second one also counts
             // as a repeated assignment. Being unknown does not exempt an id from the duplicate
             // check.
             auto& c = d.editableControllers()[0];
             c.portRoutes[0].push_back(0);
             c.portRoutes[1].push_back(0);
         },
         {"Controller route contains an unknown lamp identity.", "Controller route contains an unknown lamp identity.",
          "Lamp assigned to more than one physical port."}},
        {"a background LampId is unknown to routes",
         [](ProjectDocument& d) {
             LightPoint p = lamp(99, 0, 0);
             d.editableBackgroundPoints().push_back(p);
             d.editableControllers()[0].portRoutes[0].push_back(99);
         },
         {"Controller route contains an unknown lamp identity."}},
        {"controller identity and bytes",
         [](ProjectDocument& d) {
             // The key "c1" is already taken by the first controller. chipCode 256 is one above
             // the range of a byte and timingClass -1 is one below it, and each field gives its
             // own message.
             ControllerRecord c = controller("c1", 1, 10);
             c.sourceControllerNumber = -1;
             c.chipCode = 256;
             c.timingClass = -1;
             d.editableControllers().push_back(c);
         },
         {"Source controller number is invalid or duplicated.", "Controller key is missing or duplicated.",
          "Controller protocol snapshot byte is invalid.", "Controller protocol snapshot byte is invalid."}},
        {"frame faults",
         [](ProjectDocument& d) {
             // Effect id 1 is taken, and frame id 2 belongs to the second frame of the first
             // effect, so frame ids have to be unique across effects. Five colours do not match
             // the six lamps.
             d.effects.push_back(heldEffect(1, 2, 1, 5));
         },
         {"Timeline contains a zero or duplicate effect id.", "Timeline contains a zero or duplicate frame id.",
          "Timeline frame color count does not match graph point count."}},
        {"capture source metadata",
         [](ProjectDocument& d) {
             AnimationCaptureSource source;
             source.compositionId = "comp";
             source.revision = 1;
             source.mappingSignature = std::string(63, 'a');
             source.firstUs = 0;
             source.endUs = 10;
             source.fps = 25;
             d.effects[0].animationSource = source;
         },
         {"Invalid animation capture source metadata."}},
        {"animation authoring comes first",
         [](ProjectDocument& d) {
             // The width is spoiled as well, to show that the authoring check reports before the
             // canvas check. resize(1) adds one default-constructed composition, which is not
             // valid as it stands.
             d.width = -1.0;
             d.editableAnimationAuthoring().compositions.resize(1);
         },
         {"Invalid animation composition duration, FPS, identity or layer count.",
          "Canvas width and height must be finite and positive."}},
        {"a curve that breaks the path rules",
         [](ProjectDocument& d) { d.editableGraph(0).bezier = BezierPath{}; },
         {"连续贝塞尔须包含2到2048个节点。"}},
        {"enabled sampling profile",
         [](ProjectDocument& d) {
             d.samplingProfile.width = 0.0;
             d.samplingProfile.enabled = true;
         },
         {"Sampling profile is invalid."}},
    };
    for (const Case& c : cases) {
        ProjectDocument doc = validProject();
        c.change(doc);
        EXPECT_EQ(doc.validate(), c.expected) << c.what;
        // The project has two lines, so three threads also covers having more threads than lines.
        for (unsigned threads : {2u, 3u})
            EXPECT_EQ(validateWithLinesOnThreads(doc, threads), c.expected) << c.what << ", " << threads << " threads";
    }
}

// Lines checked on several threads report what one thread reports, in the same order, also when
// faults of later lines depend on earlier ones (LampIds and line identities repeated across lines).
TEST(ProjectValidation, LinesCheckedOnThreadsReportInLineOrder)
{
    ProjectDocument doc;
    std::vector<LightGraph> lines;
    // Line l gets the id l + 1 and fifty lamps numbered from l * 50 + 1, so ids are unique across
    // all lines until the faults below are planted. For example, lines[17] holds 851 to 900.
    for (int l = 0; l < 60; ++l)
        lines.push_back(line(l + 1, static_cast<std::uint64_t>(l) * 50 + 1, 50, 0.0, l * 2.0));
    lines[3].points.editable(7).lampId = 2;               // LampId of line 1
    lines[9].id = 4;                                      // identity of an earlier line
    lines[9].points.editable(0).radius = -1.0;            // and bad geometry after it
    lines[17].edges.push_back(GraphEdge{1, 900, Color{}}); // orphan edge after a repeated LampId
    // The shared LampId is 40 * 50 + 1 + 5 = 2006. lines[17] comes first and keeps it, so the
    // repetition is reported at lines[40], even if a thread reaches that line earlier.
    lines[17].points.editable(2).lampId = lines[40].points[5].lampId;
    // The point had id 2010 and the chain edges on both sides still name it, hence two orphan
    // edges. The zero id is reported before the repeated LampId although that sits on an earlier
    // point, so point ids are checked ahead of LampIds within a line.
    lines[40].points.editable(9).id = 0;
    lines[41].layerId = "missing";
    lines[59].points.editable(49).lampId = lines[59].points[48].lampId;
    doc.editableGraphs() = std::move(lines);

    const Messages expected = doc.validate();
    ASSERT_EQ(expected, (Messages{"Project contains duplicate persistent lamp identities.",
                                  "工程包含重复的线路编号。", "Graph 4 contains a point with invalid geometry.",
                                  "Graph 18 contains an orphan edge.",
                                  "Graph 41 contains point id 0.",
                                  "Project contains duplicate persistent lamp identities.",
                                  "Graph 41 contains an orphan edge.", "Graph 41 contains an orphan edge.",
                                  "Graph refers to a missing or non-lamp design layer.",
                                  "Project contains duplicate persistent lamp identities."}));
    // 64 threads is more than the 60 lines. One thread is included to check the hand-written step
    // sequence itself against validate.
    for (unsigned threads : {1u, 2u, 8u, 64u})
        EXPECT_EQ(validateWithLinesOnThreads(doc, threads), expected) << threads << " threads";
}

TEST(ProjectValidation, PortLimitsAndCapacity)
{
    ProjectDocument doc;
    LightGraph big;
    big.id = 1;
    big.layerId = kDefaultLampLayerId;
    for (std::uint64_t i = 1; i <= 1600; ++i)
        big.points.push_back(lamp(i, static_cast<double>(i), 0));
    doc.editableGraphs().push_back(big);

    ControllerRecord c = controller("c", 2, 1024);
    // A limit of 0 falls back to maxPixelsPerPort, so the ports take 1024 and 500 lamps. The
    // routes fill both exactly: 1 to 1024, then 1025 to 1524.
    c.portLampLimits = {0, 500};
    for (std::uint64_t i = 1; i <= 1024; ++i)
        c.portRoutes[0].push_back(i);
    for (std::uint64_t i = 1025; i <= 1524; ++i)
        c.portRoutes[1].push_back(i);
    doc.editableControllers().push_back(c);
    EXPECT_EQ(doc.validate(), Messages{});

    // Lamp 1525 makes 501 on a port limited to 500. The total fails too, because the controller's
    // capacity is the sum of its port limits, 1524, and not 2 * 1024.
    doc.editableControllers()[0].portRoutes[1].push_back(1525);
    EXPECT_EQ(doc.validate(), (Messages{"Controller route exceeds port capacity.",
                                        "Controller routes exceed total lamp capacity."}));

    // Back at 1524 lamps both ports fit again, so the explicit total of 1500 is the one limit
    // exceeded.
    doc.editableControllers()[0].portRoutes[1].pop_back();
    doc.editableControllers()[0].maxPixelsTotal = 1500;
    EXPECT_EQ(doc.validate(), (Messages{"Controller routes exceed total lamp capacity."}));
}

TEST(ControllerRecord, HasValidPortLampLimits)
{
    ControllerRecord c;
    c.portCount = 2;
    struct Case {
        std::vector<std::int32_t> limits;
        bool valid;
    };
    // An empty list means no limits are set and is valid. Otherwise there must be one entry per
    // port, here two, each from 0 to 65535.
    const Case cases[] = {{{}, true}, {{0, 65535}, true}, {{0}, false}, {{1, 2, 3}, false},
                          {{-1, 5}, false}, {{65536, 0}, false}};
    for (const Case& k : cases) {
        c.portLampLimits = k.limits;
        EXPECT_EQ(c.hasValidPortLampLimits(), k.valid) << k.limits.size();
    }
}

TEST(ProjectValidation, ResidentBytesCountSharedBuffersOnce)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(line(1, 1, 1));
    const std::size_t colors = 26'000'000; // 130 MB a frame
    TimelineEffect effect;
    effect.id = 1;
    // Both frames hold the same payload, so its 130 MB count once and stay below the limit. The
    // single lamp does not match the colour count, which gives one mismatch message per frame in
    // both checks.
    const FramePayload shared = FramePayload::fromColors(ColorList(colors));
    for (std::uint64_t id = 1; id <= 2; ++id)
        effect.frames.push_back(AnimationFrame{id, 40, shared});
    doc.effects.push_back(effect);
    const std::string mismatch = "Timeline frame color count does not match graph point count.";
    EXPECT_EQ(doc.validate(), (Messages{mismatch, mismatch}));

    // An equal but separately built payload has its own buffer, so the total becomes 260 MB and
    // passes the limit. Equal contents are not enough to be counted once.
    doc.effects[0].frames[1].payload = FramePayload::fromColors(ColorList(colors));
    EXPECT_EQ(doc.validate(),
              (Messages{mismatch, mismatch, "Resident frame colors exceed 250 MB; use disk frame storage."}));
}

TEST(ProjectValidation, FrameAndSampleBudgets)
{
    // Frames that claim many colours through a source hold nothing resident.
    auto source = std::make_shared<test::FixedSource>(ColorList{});
    ProjectDocument doc;
    doc.editableGraphs().push_back(line(1, 1, 1));
    // Effect and frame ids both start at firstId, so callers must space the runs by at least count
    // to keep frame ids unique.
    auto frameRun = [&](std::uint64_t firstId, std::uint64_t count, std::uint64_t colors) {
        TimelineEffect effect;
        effect.id = firstId;
        effect.frames.resize(count);
        for (std::uint64_t i = 0; i < count; ++i)
            effect.frames[i] = AnimationFrame{firstId + i, 40, FramePayload::fromSource(source, i, colors)};
        return effect;
    };
    doc.effects.push_back(frameRun(1, 100'001, 1));
    EXPECT_EQ(doc.validate(), Messages{"An effect exceeds the supported frame-count safety limit."});

    doc.effects.clear();
    // Each effect has exactly 100,000 frames, the most one effect may hold, so only the sum of
    // 1,100,000 is refused. The ids run from 1, 100,001, 200,001 and so on without overlap.
    for (std::uint64_t e = 0; e < 11; ++e)
        doc.effects.push_back(frameRun(1 + e * 100'000, 100'000, 1));
    EXPECT_EQ(doc.validate(), Messages{"Timeline exceeds 1,000,000 logical frames."});

    doc.effects.clear();
    // Three frames of 9,000,000,000 colours claim 27,000,000,000 samples, a number that needs 64
    // bits. Each frame also mismatches the single lamp, so the budget message comes fourth.
    doc.effects.push_back(frameRun(1, 3, 9'000'000'000ull));
    const Messages messages = doc.validate();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages.back(), "Timeline exceeds the supported color-sample safety limit.");
}

} // namespace
} // namespace orvane
