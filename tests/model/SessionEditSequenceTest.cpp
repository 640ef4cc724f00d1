/*
 * Drives a ProjectSession with random edits and checks its quick answers against slow, complete
 * ones. run() repeats act(), which picks one command; document edits go through edit(), which
 * replays the outcome on a deep copy and compares acceptance and message, while undo, redo and
 * frame commands call the session directly. After each step run() also compares the history
 * measure and validates the current document. All choices come from one seeded generator, so the
 * seed and step in a failure message are enough to repeat it.
 */
#include "model/ControllerConversion.h"
#include "model/LampArray.h"
#include "model/LampCopy.h"
#include "model/LampDrawing.h"
#include "model/LampIdentity.h"
#include "model/PortWiring.h"
#include "model/ProjectSession.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane {
namespace {

using test::deepCopy;

// Drives a session through long random sequences of the editing commands, refused edits
// included, and after every step compares what the session decided with a full validation of a
// deep copy, and its history measure with a full walk.
class EditSequence {
public:
    // The connection captures this and has no context object, so it lasts as long as session_. As
    // session_ is a member, the counter it adds to is there whenever the signal fires.
    explicit EditSequence(std::uint64_t seed) : seed_(seed), random_(seed)
    {
        session_.setHistoryBudget(400'000); // small enough that the history is trimmed now and then
        QObject::connect(&session_, &ProjectSession::historyTrimmed, [this](int entries) { trimmed += entries; });
    }

    // Must return void, because the ASSERT macros leave the function with a plain return. The loop
    // counter is a member so that where() can name the step.
    void run(int steps)
    {
        for (step_ = 0; step_ < steps; ++step_) {
            const std::string what = act();
            // The session's own running figure against one measured from scratch; a command that
            // forgets to account for a change shows up at the step that made it.
            ASSERT_EQ(session_.historyBytes(), session_.measureHistoryBytes()) << where(what);
            // A refused edit must leave the document as it was, so the current document has to be
            // valid after every step, whatever the step did. The next check asks the session the
            // same question about its own document.
            ASSERT_TRUE(deepCopy(session_.document()).validate().empty()) << where(what);
            ASSERT_TRUE(session_.validate(session_.document()).empty()) << where(what);
            if (HasFatalFailure())
                return;
        }
    }

    int accepted = 0;
    int refusedByValidation = 0;
    int trimmed = 0;

private:
    static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

    std::string where(const std::string& what) const
    {
        return "seed " + std::to_string(seed_) + " step " + std::to_string(step_) + " (" + what + ")";
    }

    // A random index in 0 to n - 1. For n = 0 the divisor becomes 1 and the result is 0, so
    // callers that index with it have to rule out an empty list first.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % std::max<std::size_t>(n, 1)); }

    // Picks a run of neighbours in graph lamp order, 1 to `most` long, cut short at the end of the
    // list. With 10 lamps, a start of 8 and a wanted length of 5, the result is the lamps at
    // places 8 and 9. With no lamps it is empty, and the commands are still called with that empty
    // selection.
    std::vector<std::uint64_t> someLamps(std::size_t most)
    {
        const std::vector<std::uint64_t> all = graphLampOrder(session_.document());
        std::vector<std::uint64_t> picked;
        if (all.empty())
            return picked;
        const std::size_t first = below(all.size());
        const std::size_t n = 1 + below(most);
        for (std::size_t k = first; k < all.size() && picked.size() < n; ++k)
            picked.push_back(all[k]);
        return picked;
    }

    // Runs one edit; when the body itself succeeds, the session must accept exactly the
    // documents that a full validation accepts, and refuse the others with their first message.
    void edit(const DocumentEdit& body)
    {
        // Stays empty unless the body ran and reported no failure, which is how the two kinds of
        // refusal are told apart below.
        std::optional<ProjectDocument> working;
        QString error;
        // The copy is taken after the body has changed the document but before the session goes on
        // to judge it. It must be deep, so that nothing the session does afterwards reaches the
        // reference.
        const bool committed = session_.editDocument("step", [&](ProjectDocument& doc) {
            std::optional<std::string> failure = body(doc);
            if (!failure)
                working = deepCopy(doc);
            return failure;
        }, &error);
        // The command itself refused, so there is no result to validate; all that is required is
        // that the session committed nothing. Neither counter moves.
        if (!working) {
            EXPECT_FALSE(committed);
            return;
        }
        std::vector<std::string> expected;
        // Same order as the session is held to: missing lamp ids are filled in first, then the
        // whole document is validated. An exception from either call counts as a refusal with its
        // text as the message.
        try {
            working->assignMissingLampIds();
            expected = working->validate();
        } catch (const std::exception& failure) {
            expected = {failure.what()};
        }
        if (expected.empty()) {
            EXPECT_TRUE(committed) << error.toStdString();
            ++accepted;
        } else {
            EXPECT_FALSE(committed);
            // The session reports one message, so it is compared with the first of the full list;
            // the order in which problems are found matters as well.
            EXPECT_EQ(error.toStdString(), expected.front());
            ++refusedByValidation;
        }
    }

    // Runs one random command and returns its name for failure messages. Draw and move own two of
    // the 17 numbers each, the others one. Commands whose needs are not met return a "skip" text,
    // and the step then only repeats the checks on an unchanged document.
    std::string act()
    {
        const ProjectDocument& doc = session_.document();
        // Above 6,000 points the commands that add lamps are skipped, which keeps the full passes
        // made at every step affordable; deleting or undoing can bring the count down again.
        const bool crowded = doc.graphPointCount() > 6'000;
        switch (random_() % 17) {
        case 0:
        case 1: {
            if (crowded)
                return "skip draw";
            LampShapeSpec shape;
            shape.kind = LampShapeSpec::Line;
            shape.x1 = static_cast<double>(below(200));
            shape.y1 = static_cast<double>(below(200));
            shape.x2 = shape.x1 + static_cast<double>(below(400));
            shape.y2 = shape.y1;
            edit([&](ProjectDocument& d) { return tryAddDrawnLamps(d, 0, 0, shape); });
            return "draw";
        }
        case 2:
        case 3: {
            const auto selection = someLamps(40);
            const double angle = random_() % 3 == 0 ? 90.0 : 0.0;
            edit([&](ProjectDocument& d) { return tryCopyLamps(selection, d, false, 1.5, -0.5, angle, false); });
            return "move";
        }
        case 4: {
            if (crowded)
                return "skip copy";
            const auto selection = someLamps(300);
            edit([&](ProjectDocument& d) { return tryCopyLamps(selection, d, true, 3.0, 0.0, 0.0, random_() % 2); });
            return "copy";
        }
        case 5: {
            const auto selection = someLamps(200);
            edit([&](ProjectDocument& d) { return tryDeleteLamps(selection, d); });
            return "delete";
        }
        case 6: {
            if (crowded || doc.graphs->empty())
                return "skip paste";
            // The clipboard holds its own LightGraph value, taken before the edit starts, so
            // pasting does not read from the list it is adding to.
            const std::vector<LightGraph> clipboard{(*doc.graphs)[below(doc.graphs->size())]};
            edit([&](ProjectDocument& d) { return tryPasteLines(clipboard, d); });
            return "paste";
        }
        case 7: {
            if (crowded)
                return "skip array";
            const auto selection = someLamps(100);
            PointArrayParameters array;
            array.columns = static_cast<std::int32_t>(2 + below(2));
            array.columnSpacing = 5.0;
            edit([&](ProjectDocument& d) { return createLampArray(d, selection, array); });
            return "array";
        }
        case 8: {
            // nextKey_ also feeds the keys made during conversion and only counts up, so keys
            // built from it do not repeat within a sequence, not even after an undo.
            const std::string key = std::string("c").append(std::to_string(nextKey_++));
            edit([&](ProjectDocument& d) -> std::optional<std::string> {
                d.editableControllers().push_back(test::controller(key, 4, 600));
                return std::nullopt;
            });
            return "add controller";
        }
        case 9: {
            if (doc.controllers->empty())
                return "skip wire";
            const auto selection = someLamps(500);
            const auto controller = static_cast<std::int32_t>(below(doc.controllers->size()));
            const auto port = static_cast<std::int32_t>(below(4));
            edit([&](ProjectDocument& d) { return tryWireLampsToPort(d, selection, controller, port); });
            return "wire";
        }
        case 10: {
            const auto selection = someLamps(100);
            edit([&](ProjectDocument& d) { return tryUnwireLamps(d, selection); });
            return "unwire";
        }
        case 11: {
            if (doc.controllers->empty())
                return "skip convert";
            const std::string key = (*doc.controllers)[below(doc.controllers->size())].key;
            ControllerRecord model = test::controller("model", 2 + static_cast<std::int32_t>(below(6)), 800);
            model.modelId = "model-b";
            // The plan is worked out on the current document and applied to the session's working
            // document right after. No other command may come between the two, or the plan would
            // describe a different state.
            const ControllerMappingPlan plan = convertControllerModel(
                doc, {key}, model, [this] { return std::string("k").append(std::to_string(nextKey_++)); });
            if (!plan.messages.empty())
                return "convert refused";
            edit([&](ProjectDocument& d) { return applyControllerMappingPlan(d, plan); });
            return "convert";
        }
        case 12: {
            if (doc.graphs->empty())
                return "skip nudge";
            const std::size_t li = below(doc.graphs->size());
            const std::size_t pi = below((*doc.graphs)[li].points.size());
            edit([&](ProjectDocument& d) -> std::optional<std::string> {
                d.editableGraph(li).points.editable(pi).x += 0.5;
                return std::nullopt;
            });
            return "nudge one lamp";
        }
        case 13:
            return fault();
        case 14: {
            // Frame commands do not pass through edit(), so they change neither accepted nor
            // refusedByValidation. They are covered by the checks in run(), above all the history
            // measure.
            QString error;
            if (doc.effects.empty())
                session_.addEffect("effect", &error);
            else
                session_.captureFrame(0, 40, &error);
            return "frames";
        }
        case 15: {
            const std::size_t before = session_.undoStack().size();
            session_.undo();
            return before ? "undo" : "undo (none)";
        }
        default:
            session_.redo();
            return "redo";
        }
    }

    // An edit that breaks one rule of a valid project: the session must refuse it with the
    // first message of the full validation.
    std::string fault()
    {
        const ProjectDocument& doc = session_.document();
        if (doc.graphs->empty() || (*doc.graphs)[0].points.empty())
            return "skip fault";
        const std::size_t li = below(doc.graphs->size());
        const std::size_t pi = below((*doc.graphs)[li].points.size());
        // The first lamp of the first line lends its id, or 0 is used when a randomly drawn line
        // has no lamps. No outcome is assumed here: edit() takes the expected answer from the full
        // validation.
        const std::uint64_t other = (*doc.graphs)[below(doc.graphs->size())].points.empty()
                                        ? 0
                                        : (*doc.graphs)[0].points[0].lampId;
        // Drawn outside the body so that the returned text can name the fault.
        const auto kind = below(6);
        edit([&](ProjectDocument& d) -> std::optional<std::string> {
            LightGraph& line = d.editableGraph(li);
            switch (kind) {
            case 0:
                line.points.editable(pi).radius = 0.0;
                break;
            case 1:
                line.points.editable(pi).lampId = other; // may be itself: then nothing is wrong
                break;
            case 2:
                line.edges.push_back(GraphEdge{line.points[pi].id, 4'000'000'000, Color{}});
                break;
            case 3:
                line.layerId = "no such layer";
                break;
            case 4:
                line.points.editable(pi).id = 0;
                break;
            default:
                d.editableControllers().push_back(test::controller("", 1, 10));
                break;
            }
            return std::nullopt;
        });
        return "fault " + std::to_string(kind);
    }

    std::uint64_t seed_;
    std::mt19937_64 random_;
    ProjectSession session_;
    int step_ = 0;
    int nextKey_ = 0;
};

TEST(SessionEditSequence, SessionDecisionsAndHistoryMatchFullPasses)
{
    for (const std::uint64_t seed : {11u, 29u}) {
        EditSequence sequence(seed);
        sequence.run(1200);
        // A fatal failure inside run() leaves only run(), so the test has to look for it here
        // before it trusts the counters.
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed;
        // Both outcomes were exercised.
        EXPECT_GT(sequence.accepted, 300) << "seed " << seed;
        // About 1200 / 17, or 70, steps per seed try a fault, so the bound of 30 leaves room for
        // skipped and harmless ones.
        EXPECT_GT(sequence.refusedByValidation, 30) << "seed " << seed;
        EXPECT_GT(sequence.trimmed, 0) << "seed " << seed;
    }
}

} // namespace
} // namespace orvane
