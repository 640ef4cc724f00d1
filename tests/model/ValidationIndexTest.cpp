/*
 * Checks that ValidationIndex, which keeps what it learned about lines between calls, answers word
 * for word like a full validation that keeps nothing. startDocument() gives a valid design,
 * mutate() changes it at random, and after each change the index's messages are compared with
 * those of a deep copy's validate(). A single index lives through a whole test, because stale
 * knowledge from earlier documents is the thing that could go wrong. Seeds are fixed, so a failing
 * step can be repeated.
 */
#include "model/LampIdentity.h"
#include "model/ValidationIndex.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane {
namespace {

using test::deepCopy;
using test::lamp;
using test::line;

// Used by startDocument() and by the layer changes in mutate(), which take this layer away and
// bring it back while lines still name it.
constexpr const char* kSecondLayer = "lamps-2";

// Lines of 1 to 17,000 lamps (the longest crosses a chunk-group boundary), background lamps, a
// second lamp layer and two controllers that route some lamps.
ProjectDocument startDocument()
{
    ProjectDocument doc;
    DesignLayer second = DesignLayer::defaultLampLayer();
    second.id = kSecondLayer;
    second.name = "second";
    doc.editableLayerSettings().layers.push_back(second);
    const int sizes[] = {1, 5, 300, 1000, 17'000, 40};
    // Lamp ids run on from line to line: 1, then 2 to 6, 7 to 306, 307 to 1306, 1307 to 18306 and
    // 18307 to 18346. No id occurs twice, and the routes below rely on these places.
    std::uint64_t next = 1;
    std::vector<LightGraph> lines;
    for (int i = 0; i < 6; ++i) {
        lines.push_back(line(i + 1, next, sizes[i], 0.0, i * 2.0));
        next += static_cast<std::uint64_t>(sizes[i]);
    }
    // Makes the design depend on the second layer: once that layer is removed, this line names one
    // that does not exist.
    lines[2].layerId = kSecondLayer;
    doc.editableGraphs() = std::move(lines);
    // These ids lie above all line lamps and below the 1,000,000 at which the tests start handing
    // out fresh ones, so the three ranges cannot meet.
    for (std::uint64_t i = 0; i < 10; ++i)
        doc.editableBackgroundPoints().push_back(lamp(900'000 + i, -1.0, static_cast<double>(i)));
    // The routes share no lamp, which keeps the start valid: lamps 1 to 3, then 7 to 306, the
    // whole third line, and on the other controller 400 to 899, a part of the fourth.
    ControllerRecord controller = test::controller("c1", 4, 2000);
    controller.portRoutes[0] = {1, 2, 3};
    controller.portRoutes[1] = test::lampIds(7, 300);
    doc.editableControllers().push_back(controller);
    ControllerRecord another = test::controller("c2", 2, 2000);
    another.portRoutes[1] = test::lampIds(400, 500);
    doc.editableControllers().push_back(another);
    return doc;
}

// One random change, valid or not; returns what it did, for failure messages.
std::string mutate(ProjectDocument& doc, std::mt19937_64& random, std::uint64_t& fresh)
{
    // Index in 0 to n - 1, and 0 for n = 0; that is why the cases test count before they touch a
    // lamp.
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % std::max<std::size_t>(n, 1)); };
    const std::size_t lines = doc.graphs->size();
    // The cases below all start from a chosen line, and "remove line" can take the last one, so an
    // empty design first gets a line again.
    if (lines == 0) {
        doc.editableGraphs().push_back(line(1, fresh, 3));
        fresh += 3;
        return "new first line";
    }
    const std::size_t li = below(lines);
    const LightGraph& target = (*doc.graphs)[li];
    const std::size_t count = target.points.size();
    const std::size_t pi = below(count);
    // 27 outcomes. Moving a lamp has three of them, so plain valid edits are more frequent than
    // any other single change.
    switch (random() % 27) {
    case 0:
    case 1:
    case 2:
        if (count == 0)
            return "nothing";
        doc.editableGraph(li).points.editable(pi).x += 0.25;
        return "move lamp";
    case 3:
        if (count == 0)
            return "nothing";
        // Radius 0 breaks a rule and 0.5 does not, so a later draw can also repair a lamp that was
        // broken before.
        doc.editableGraph(li).points.editable(pi).radius = random() % 2 ? 0.0 : 0.5;
        return "radius";
    case 4:
        if (count == 0)
            return "nothing";
        doc.editableGraph(li).points.editable(pi).x = random() % 2 ? std::numeric_limits<double>::quiet_NaN() : 1.0;
        return "x";
    case 5: {
        if (count == 0)
            return "nothing";
        // Zero, an id already in the line (perhaps the lamp's own, which changes nothing) or a new
        // one. The array is built before the choice, so fresh moves on even when its value is not
        // used.
        const std::uint64_t choices[] = {0, target.points[below(count)].id, fresh++};
        doc.editableGraph(li).points.editable(pi).id = choices[below(3)];
        return "point id";
    }
    case 6: {
        if (count == 0)
            return "nothing";
        // The lender can be any line, this one included, so the borrowed LampId may be a duplicate
        // across lines, within a line, or no change at all.
        const LightGraph& other = (*doc.graphs)[below(lines)];
        const std::uint64_t borrowed = other.points.empty() ? 0 : other.points[below(other.points.size())].lampId;
        const std::uint64_t choices[] = {0, borrowed, fresh++};
        doc.editableGraph(li).points.editable(pi).lampId = choices[below(3)];
        return "lamp id";
    }
    case 7: {
        LightGraph& edited = doc.editableGraph(li);
        const std::size_t n = 1 + below(400);
        for (std::size_t k = 0; k < n; ++k, ++fresh)
            edited.points.push_back(lamp(fresh, static_cast<double>(k), 50.0));
        edited.rebuildChainEdges();
        return "append lamps";
    }
    case 8: {
        LightGraph& edited = doc.editableGraph(li);
        const std::size_t n = 1 + below(300);
        // Stops when the line is empty, and may leave it so. Half the time the edges are not
        // rebuilt and still name the dropped lamps.
        for (std::size_t k = 0; k < n && !edited.points.empty(); ++k)
            edited.points.pop_back();
        if (random() % 2)
            edited.rebuildChainEdges();
        return "drop lamps";
    }
    case 9: {
        if (count == 0)
            return "nothing";
        // Copied out first, because the erasure below changes the line that target refers to. Any
        // lamp with the same LampId goes too, and the edges are left alone.
        const std::uint64_t gone = target.points[pi].lampId;
        doc.editableGraph(li).points.eraseIf([&](const LightPoint& p) { return p.lampId == gone; });
        return "erase lamp";
    }
    case 10: {
        LightGraph& edited = doc.editableGraph(li);
        // Either an edge from a point to itself or one to 999,999,999, a number the fresh ids do
        // not come near in these runs. An empty line gives 0 as the first end.
        const std::uint64_t end = count == 0 ? 0 : target.points[below(count)].id;
        edited.edges.push_back(GraphEdge{end, random() % 2 ? end : 999'999'999, Color{}});
        return "edge";
    }
    case 11:
        doc.editableGraph(li).rebuildChainEdges();
        return "chain";
    case 12: {
        // Ids 0 to 7 overlap the 1 to 6 of the start design, so the new line often repeats one.
        const std::int32_t id = static_cast<std::int32_t>(random() % 8);
        doc.editableGraphs().push_back(line(id, fresh, static_cast<int>(1 + below(600))));
        // Moves on by the most lamps the line can have (1 to 600), so the next fresh id is free
        // whatever length was drawn.
        fresh += 600;
        return "add line";
    }
    case 13:
        doc.editableGraphs().erase(li);
        return "remove line";
    case 14: {
        // Same lamps again under another identity: shares every chunk with the original.
        LightGraph copy = target;
        copy.id = static_cast<std::int32_t>(100 + below(5));
        doc.editableGraphs().push_back(std::move(copy));
        return "copy line";
    }
    case 15: {
        // Move a line to the end: a new handle over the same chunks.
        LightGraph moved = target;
        // The copy above has to come first: target refers to the very entry that is erased here.
        doc.editableGraphs().erase(li);
        doc.editableGraphs().push_back(std::move(moved));
        return "reorder";
    }
    case 16: {
        // The last name belongs to no layer, and the second one may have been removed by an
        // earlier step, so the same choice can be valid or not.
        const char* layers[] = {kDefaultLampLayerId, kSecondLayer, "missing"};
        doc.editableGraph(li).layerId = layers[below(3)];
        return "line layer";
    }
    case 17: {
        auto& layers = doc.editableLayerSettings().layers;
        const bool hasSecond = layers.size() > 1;
        // Takes the last layer away or puts the second one back, leaving at least one. One time in
        // three it returns as a reference image, so lines that name it find a layer of another
        // kind.
        if (hasSecond)
            layers.pop_back();
        else {
            DesignLayer second = DesignLayer::defaultLampLayer();
            second.id = kSecondLayer;
            second.name = "second";
            second.kind = random() % 3 == 0 ? DesignLayer::ReferenceImage : DesignLayer::Lamps;
            layers.push_back(second);
        }
        return "layers";
    }
    case 18: {
        BezierPath path;
        path.nodes = {BezierNode{0, 0, 0, 0, 1, 0, 0}, BezierNode{3, 0, 2, 0, 3, 0, 0}};
        if (random() % 2)
            path.nodes.front().kind = 7; // refused by the curve check
        LightGraph& edited = doc.editableGraph(li);
        if (random() % 3 == 0)
            edited.bezier.reset();
        else
            edited.bezier = path;
        return "curve";
    }
    case 19:
        doc.editableGraph(li).id = static_cast<std::int32_t>(random() % 8);
        return "line id";
    case 20: {
        auto& controllers = doc.editableControllers();
        if (controllers.empty())
            return "nothing";
        auto& route = controllers[0].portRoutes[below(controllers[0].portRoutes.size())];
        // A lamp of the chosen line, which may be routed already, an id that no lamp has, or 0.
        const std::uint64_t choices[] = {count ? target.points[pi].lampId : 0, fresh++, 0};
        route.push_back(choices[below(3)]);
        return "route";
    }
    case 21: {
        auto& controllers = doc.editableControllers();
        if (!controllers.empty())
            for (auto& route : controllers[0].portRoutes)
                if (!route.empty())
                    route.pop_back();
        return "unroute";
    }
    case 23: {
        // A lamp moved from one controller's port to another's, or routed on both.
        auto& controllers = doc.editableControllers();
        if (controllers.size() < 2)
            return "nothing";
        auto& from = controllers[below(controllers.size())].portRoutes[0];
        auto& to = controllers[below(controllers.size())].portRoutes.back();
        if (from.empty())
            return "nothing";
        // Held by value, since erasing from the route would invalidate a reference into it. Both
        // ends may be the same controller. One time in three the lamp is not erased and ends up
        // routed twice.
        const std::uint64_t moved = from[below(from.size())];
        if (random() % 3 != 0)
            std::erase(from, moved);
        to.push_back(moved);
        return "reroute";
    }
    case 24: {
        // A controller added (under a new key or a taken one), removed, or the list reordered.
        auto& controllers = doc.editableControllers();
        const std::size_t what = below(4);
        if (what == 0 || controllers.empty()) {
            // "c1" is the first start controller's key, so half of the additions may collide. The
            // routed lamp may also be on another port already.
            ControllerRecord added = test::controller(random() % 2 ? "c" + std::to_string(fresh++) : "c1", 2, 2000);
            added.portRoutes[0] = {count ? target.points[pi].lampId : fresh++};
            controllers.push_back(std::move(added));
            return "add controller";
        }
        if (what == 1) {
            controllers.erase(controllers.begin() + static_cast<std::ptrdiff_t>(below(controllers.size())));
            return "remove controller";
        }
        if (what == 2) {
            // Makes two controllers share a key; with a single controller it assigns the key to
            // itself and nothing changes.
            controllers.back().key = controllers.front().key;
            return "controller key";
        }
        std::reverse(controllers.begin(), controllers.end());
        return "reorder controllers";
    }
    case 25: {
        // A port's lamps in the opposite order: the same lamps, routed anew.
        auto& controllers = doc.editableControllers();
        if (controllers.empty())
            return "nothing";
        auto& route = controllers[below(controllers.size())].portRoutes[0];
        std::reverse(route.begin(), route.end());
        return "reverse port";
    }
    case 22: {
        auto& background = doc.editableBackgroundPoints();
        // Zero, the id of an existing background lamp, or a new one. When there is no background
        // lamp the middle choice is 1, the id of the start design's first line lamp.
        const std::uint64_t choices[] = {0, background.empty() ? 1 : background[0].id, fresh++};
        background.push_back(lamp(choices[below(3)], 2.0, 2.0));
        return "background";
    }
    default: {
        // Several lamps of a long line at once, so several chunks change in one step.
        LightGraph& edited = doc.editableGraph(li);
        for (int k = 0; k < 5 && count > 0; ++k)
            edited.points.editable(below(count)).y += 1.0;
        return "several lamps";
    }
    }
}

TEST(ValidationIndex, AnswersExactlyAsTheFullValidationAfterRandomEdits)
{
    // A history of documents, each derived from a recent one (as edits, undo and redo produce
    // them), valid or not; the index must give the full validation's messages every time.
    constexpr std::uint64_t kSeed = 1712;
    std::mt19937_64 random(kSeed);
    std::uint64_t fresh = 1'000'000;
    // Kept through all 1,500 steps, so each answer is given with whatever the earlier documents
    // left in it.
    ValidationIndex index;
    std::vector<ProjectDocument> valid{startDocument()};
    std::vector<ProjectDocument> recent = valid;
    ASSERT_TRUE(index.validate(recent[0]).empty());
    int invalid = 0;
    for (int step = 0; step < 1500; ++step) {
        // Mostly the newest valid document (an edit that was refused is dropped), now and then
        // an older or a faulty one, as undo and loading would give.
        const std::uint64_t pick = random() % 10;
        // Six in ten steps go on from the newest valid document, two take any remembered valid one
        // and two any recent one, faulty or not. Jumping back makes the index meet lines it has
        // seen before, mixed with changed ones.
        ProjectDocument doc = pick < 6   ? valid.back()
                              : pick < 8 ? valid[random() % valid.size()]
                                         : recent[random() % recent.size()];
        std::string did;
        // Evaluated left to right, (random() % 4) / 3 is 1 only for a remainder of 3, so one step
        // in four makes two changes and the others one.
        for (std::uint64_t n = 1 + random() % 4 / 3; n > 0; --n)
            did += mutate(doc, random, fresh) + "; ";
        // The deep copy shares no storage with doc, so the expected answer cannot lean on anything
        // kept for the shared chunks.
        const std::vector<std::string> expected = deepCopy(doc).validate();
        ASSERT_EQ(index.validate(doc), expected) << "seed " << kSeed << " step " << step << ": " << did;
        invalid += expected.empty() ? 0 : 1;

        if (random() % 10 == 0) {
            // Missing LampIds are filled in as the full pass would.
            ProjectDocument byIndex = doc;
            ProjectDocument byScan = deepCopy(doc);
            std::string indexError;
            std::string scanError;
            try {
                // Filling in ids may throw. Both ways must then fail with the same text, and the
                // lamp orders are compared even after a failure, so a half-finished result has to
                // match too.
                index.assignMissingLampIds(byIndex);
            } catch (const std::exception& e) {
                indexError = e.what();
            }
            try {
                byScan.assignMissingLampIds();
            } catch (const std::exception& e) {
                scanError = e.what();
            }
            ASSERT_EQ(indexError, scanError) << "seed " << kSeed << " step " << step;
            ASSERT_EQ(graphLampOrder(byIndex), graphLampOrder(byScan)) << "seed " << kSeed << " step " << step;
        }
        // Copied here before the next statement moves doc away; the other order would store an
        // emptied document.
        if (expected.empty())
            valid.push_back(doc);
        recent.push_back(std::move(doc));
        // Each pool keeps its newest 8. Neither can run empty, since erasing starts only above
        // that size.
        for (auto* pool : {&valid, &recent})
            if (pool->size() > 8)
                pool->erase(pool->begin());
    }
    // Both answers were exercised.
    EXPECT_GT(invalid, 150);
    // Out of 1,500 steps at least a tenth must fall on either side, otherwise the comparison would
    // mostly repeat one kind of answer.
    EXPECT_LT(invalid, 1350);
}

// Removing lamps at their places leaves part-full chunks, and the index then skips reading the
// line again when it can prove nothing changed for the worse. Removals that keep the chain, that
// break it, and that meet a line with a duplicate point id must all answer as the full pass.
TEST(ValidationIndex, AnswersAsTheFullValidationAfterRemovalsAtPlaces)
{
    constexpr std::uint64_t kSeed = 5959;
    std::mt19937_64 random(kSeed);
    std::uint64_t fresh = 1'000'000;
    ValidationIndex index;
    // Carried from step to step without undoing refused changes, so faults pile up until the reset
    // at the end of the loop.
    ProjectDocument doc = startDocument();
    ASSERT_TRUE(index.validate(doc).empty());
    for (int step = 0; step < 600; ++step) {
        std::string did;
        const std::size_t li = static_cast<std::size_t>(random() % std::max<std::size_t>(doc.graphs->size(), 1));
        const std::size_t count = doc.graphs->empty() ? 0 : (*doc.graphs)[li].points.size();
        const std::uint64_t kind = random() % 5;
        // The branches below need two different lamps, a first and a last; shorter lines and one
        // kind in five get a general change instead.
        if (count < 2 || kind == 4) {
            did = mutate(doc, random, fresh);
        } else {
            std::vector<std::size_t> positions;
            // Ascending places without repeats, at most 4, with gaps of 1 to 40. The start is
            // below count, so there is at least one. With 100 lamps, a start of 70 and a step of
            // 25 the places are 70 and 95.
            for (std::size_t p = random() % count; p < count && positions.size() < 4; p += 1 + random() % 40)
                positions.push_back(p);
            LightGraph& graph = doc.editableGraph(li);
            if (kind == 0) {
                // Goes through the line, which looks after its chain, whereas the next kind erases
                // from the points alone and leaves edges that name removed lamps.
                graph.eraseLampsAt(positions);
                did = "remove keeping the chain";
            } else if (kind == 1) {
                graph.points.eraseAt(positions);
                did = "remove leaving the edges";
            } else if (kind == 2) {
                // The last lamp takes the first one's point id. If the removal happens to take the
                // first lamp, the duplicate disappears with it; otherwise the line stays faulty.
                graph.points.editable(count - 1).id = graph.points[0].id;
                graph.eraseLampsAt({positions.front()});
                did = "duplicate id, then remove";
            } else {
                // The duplicate exists only in between: the chain is rebuilt while both ends carry
                // the same id, then the last lamp goes. Edges that named it still find that id on
                // the first lamp.
                graph.points.editable(0).id = graph.points[count - 1].id;
                graph.rebuildChainEdges();
                graph.points.eraseAt({count - 1});
                did = "duplicate id removed";
            }
        }
        const std::vector<std::string> expected = deepCopy(doc).validate();
        ASSERT_EQ(index.validate(doc), expected) << "seed " << kSeed << " step " << step << ": " << did;
        // One faulty result in three is followed by a fresh start, so the index also has to go
        // from faulty documents back to a valid one.
        if (!expected.empty() && random() % 3 == 0)
            doc = startDocument(); // back to a valid design now and then
    }
}

TEST(ValidationIndex, ForgetsWhatItKeptWhenCleared)
{
    ValidationIndex index;
    ProjectDocument doc = startDocument();
    ASSERT_TRUE(index.validate(doc).empty());
    // The handle is a copy and counts as one owner, the document's list as the other. Any count
    // above 2 is therefore the index's, and clear() must bring it back to exactly 2.
    const GraphList::Handle line = doc.graphs->handles()[0];
    EXPECT_GT(line.use_count(), 2) << "the index keeps the lines it summarised";
    index.clear();
    EXPECT_EQ(line.use_count(), 2);
}

} // namespace
} // namespace orvane
