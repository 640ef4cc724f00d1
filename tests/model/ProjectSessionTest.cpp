/*
 * Checks how a ProjectSession changes its document: committed and refused edits, undo and redo,
 * edits worked out on a worker, a peer's project, frame commands and the memory that history may
 * keep. An edit is a function that changes a ProjectDocument and returns an error text or nothing;
 * the session commits the result as one undo step or leaves everything as it was. Documents share
 * their unchanged parts, so many checks compare handles or addresses, not content. Three rules
 * recur: revisions move forward even on undo, results tied to an older revision are refused, and
 * the running history size must equal one measured from scratch.
 */
#include "model/AnimationModel.h"
#include "model/LampCopy.h"
#include "model/ProjectSession.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"

#include <QThread>

#include <gtest/gtest.h>

#include <mutex>

#include <random>

namespace orvane {
namespace {

using test::heldEffect;
using test::line;

// Records the session's signals in emission order.
struct SignalLog {
    // The lambdas capture this without a context object, so a log must not be moved, and the
    // session must not emit after the log is gone.
    explicit SignalLog(ProjectSession& session)
    {
        QObject::connect(&session, &ProjectSession::projectReplaced, [this] { names.push_back("projectReplaced"); });
        QObject::connect(&session, &ProjectSession::documentChanged, [this] { names.push_back("documentChanged"); });
        QObject::connect(&session, &ProjectSession::timelineChanged, [this] { names.push_back("timelineChanged"); });
        QObject::connect(&session, &ProjectSession::stateChanged, [this] { names.push_back("stateChanged"); });
        // The count becomes part of the name, so a test can look for one exact trim, such as
        // "historyTrimmed:3".
        QObject::connect(&session, &ProjectSession::historyTrimmed,
                         [this](int n) { names.push_back("historyTrimmed:" + std::to_string(n)); });
    }
    std::vector<std::string> names;
};

using Names = std::vector<std::string>;

// The values are captured by copy, so the edit stays valid after this function returns, even when
// it is kept in a table of cases and run later.
DocumentEdit addLine(std::int32_t id, std::uint64_t firstLamp, int lamps)
{
    return [=](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraphs().push_back(line(id, firstLamp, lamps));
        return std::nullopt;
    };
}

TEST(ProjectSession, CommittedEditIsOneUndoStep)
{
    ProjectSession session;
    SignalLog log(session);
    EXPECT_TRUE(session.editDocument("first", addLine(1, 1, 3)));
    // A new session is at revision 0, and a committed edit, an undo or a redo adds two, so one
    // edit gives 2 and the next gives 4.
    EXPECT_EQ(session.revision(), 2u);
    EXPECT_TRUE(session.isModified());
    // stateChanged comes twice, before and after the document signals, so a listener must cope
    // with hearing it while the commit is still being announced.
    EXPECT_EQ(log.names, (Names{"stateChanged", "documentChanged", "timelineChanged", "stateChanged"}));
    ASSERT_EQ(session.undoStack().size(), 1u);
    EXPECT_EQ(session.undoStack()[0].label, "first");
    // An entry keeps the document from before its edit, under that edit's label. The first one
    // therefore holds the empty project.
    EXPECT_TRUE(session.undoStack()[0].document.graphs->empty());

    // Missing lamp identities are filled in by the edit path.
    EXPECT_TRUE(session.editDocument("zero ids", [](ProjectDocument& doc) -> std::optional<std::string> {
        LightGraph graph = line(2, 100, 2);
        graph.points.editAll([](LightPoint& p) { p.lampId = 0; });
        doc.editableGraphs().push_back(graph);
        return std::nullopt;
    }));
    // The first line uses lamp ids 1 to 3, so the two zero ids become 4 and 5.
    EXPECT_EQ((*session.document().graphs)[1].points[1].lampId, 5u);
    EXPECT_EQ(session.revision(), 4u);

    ASSERT_TRUE(session.undo());
    EXPECT_EQ(session.redoStack().size(), 1u);
    // Returning nothing means success, even if the document wasn't touched.
    EXPECT_TRUE(session.editDocument("nothing visible", [](ProjectDocument&) { return std::nullopt; }));
    EXPECT_TRUE(session.redoStack().empty()) << "any commit clears redo";
}

TEST(ProjectSession, AReplacedProjectKeepsNothingAlive)
{
    // Edits, an undo and a frame copy: the undo and redo histories, the validation's index and
    // the clipboard all hold parts of the project, and none may outlive it.
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("lines", addLine(1, 1, 50)));
    ASSERT_TRUE(session.editDocument("effect", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.effects.push_back(heldEffect(1, 1, 2, 50));
        return std::nullopt;
    }));
    ASSERT_TRUE(session.editDocument("moved", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraph(0).points.editAll([](LightPoint& p) { p.x += 1.0; });
        return std::nullopt;
    }));
    // This moves the shifted version onto the redo stack, so the current document and the redo
    // entry hold different line lists.
    ASSERT_TRUE(session.undo());
    ASSERT_TRUE(session.copyFrames(0, 0, 1));
    // Weak pointers watch the parts without keeping them alive. A shared pointer here would itself
    // be the owner that the test is looking for.
    std::vector<std::weak_ptr<const void>> parts;
    for (const ProjectDocument* doc : {&session.document(), &session.redoStack().back().document}) {
        // Converting the shared handle to a weak pointer to void lets line lists and colour
        // buffers be watched in one vector.
        parts.emplace_back(doc->graphs);
        parts.emplace_back(doc->effects.front().frames.front().payload.heldColors);
    }
    // The addresses used in the loop above are no longer valid after this, so from here on only
    // the weak pointers are read.
    session.newProject();
    for (const std::weak_ptr<const void>& part : parts)
        EXPECT_TRUE(part.expired());
}

TEST(ProjectSession, FailedEditsChangeNothing)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("base", addLine(1, 1, 2)));
    // Kept to compare by address later: a document rebuilt with equal content would not pass.
    const auto graphs = session.document().graphs;
    const std::uint64_t revision = session.revision();
    SignalLog log(session);

    struct Case {
        const char* what;
        DocumentEdit edit;
        QString expected;
    };
    // Errors arrive in three ways: returned, thrown, or found by validation after the edit ran.
    // The throwing case first clears the lines, so it would show if edits worked directly on the
    // live document. The third case breaks width, height and grid spacing together and still gives
    // a single message.
    const Case cases[] = {
        {"returned text", [](ProjectDocument&) { return std::optional<std::string>("不行"); }, "不行"},
        {"thrown exception",
         [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.editableGraphs().clear();
             throw std::invalid_argument("坐标无效");
         },
         "坐标无效"},
        {"first validation message",
         [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.width = -1;
             doc.height = -1;
             doc.gridSpacing = 0;
             return std::nullopt;
         },
         "Canvas width and height must be finite and positive."},
        {"sampling profile",
         [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.samplingProfile.enabled = true;
             doc.samplingProfile.gridStep = 0;
             return std::nullopt;
         },
         "Sampling profile is invalid."},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(session.editDocument("x", c.edit, &error)) << c.what;
        EXPECT_EQ(error, c.expected) << c.what;
    }
    // The error pointer is optional; a refusal without one must not write through null.
    EXPECT_FALSE(session.editDocument("x", cases[0].edit, nullptr));
    EXPECT_EQ(session.document().graphs, graphs);
    EXPECT_EQ(session.revision(), revision);
    EXPECT_EQ(session.undoStack().size(), 1u);
    // A refused edit is silent: not even stateChanged is sent.
    EXPECT_TRUE(log.names.empty());
}

TEST(ProjectSession, UndoAndRedo)
{
    ProjectSession session;
    QString error;
    EXPECT_FALSE(session.undo(&error));
    EXPECT_EQ(error, "没有可撤销的操作。");
    EXPECT_FALSE(session.redo(&error));
    EXPECT_EQ(error, "没有可重做的操作。");
    // Asking for a step that isn't there leaves the revision alone.
    EXPECT_EQ(session.revision(), 0u);

    ASSERT_TRUE(session.editDocument("a", addLine(1, 1, 2)));
    ASSERT_TRUE(session.editDocument("b", addLine(2, 3, 2)));
    ASSERT_TRUE(session.undo());
    EXPECT_EQ(session.document().graphs->size(), 1u);
    // The label travels with the step, so the entry is called "b" on the redo stack and again on
    // the undo stack after redo.
    EXPECT_EQ(session.redoStack().back().label, "b");
    ASSERT_TRUE(session.redo());
    EXPECT_EQ(session.document().graphs->size(), 2u);
    EXPECT_EQ(session.undoStack().back().label, "b");
    // Two edits, one undo and one redo are four steps of two. Undo goes on to a new revision and
    // does not return to the number the older document had.
    EXPECT_EQ(session.revision(), 8u);
}

// The places come in line order, then lamp order, and are compared as exact doubles. Equal results
// mean the same order and the same bits of position, with no tolerance.
std::vector<std::pair<double, double>> lampPlaces(const ProjectDocument& document)
{
    std::vector<std::pair<double, double>> places;
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points)
            places.emplace_back(point.x, point.y);
    return places;
}

// Moves every lamp of a large design off the GUI thread, as the canvas's MOVE does.
DocumentEdit moveAll(const ProjectDocument& document, double dx)
{
    // The ids are collected now, so the edit moves the lamps that exist at this moment and no
    // others.
    std::vector<std::uint64_t> ids;
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points)
            ids.push_back(point.lampId);
    // The id list is captured by value, so the edit needs nothing from the document it was built
    // from and can run on another thread after that document has changed.
    return [ids, dx](ProjectDocument& doc) { return tryCopyLamps(ids, doc, false, dx, 0.0, 0.0, false); };
}

// An edit worked out on a worker commits as the same edit on this thread would, as one undo step
// whose undo and redo give back the exact coordinates; any change asked for meanwhile first waits
// for it, so changes keep their order; a refusal changes nothing and is told.
TEST(ProjectSession, ABackgroundEditCommitsInOrderAndUndoesExactly)
{
    // 120 lines of 1,000 lamps, 120,000 in all. Line l starts at lamp id l * 1000 + 1, so the id
    // ranges don't overlap: 1 to 1000, then 1001 to 2000, and so on.
    ProjectDocument large;
    for (int l = 0; l < 120; ++l)
        large.editableGraphs().push_back(line(l + 1, static_cast<std::uint64_t>(l) * 1000 + 1, 1000, 0.1 * l, 0.3));
    // The factor leaves coordinates that binary floating point can't hold exactly. An undo that
    // subtracted 400 again could then miss the old value in its last bits, and the exact
    // comparison would show it.
    for (std::size_t l = 0; l < large.graphs->size(); ++l)
        large.editableGraph(l).points.editAll([](LightPoint& point) { point.x = point.x * 0.7 + 1e-3; });
    // The same edit applied on this thread gives the expected result for the worker's version.
    ProjectDocument moved = large;
    ASSERT_EQ(moveAll(large, 400.0)(moved), std::nullopt);
    const auto before = lampPlaces(large);
    const auto after = lampPlaces(moved);
    ASSERT_NE(before, after);

    // What happens while the edit is under way: nothing, an undo, another edit, or, for the last
    // value, the edit itself is refused.
    enum class Then { Nothing, Undo, Edit, Refuse };
    for (const Then then : {Then::Nothing, Then::Undo, Then::Edit, Then::Refuse}) {
        SCOPED_TRACE(static_cast<int>(then));
        ProjectSession session;
        ASSERT_TRUE(session.editDocument("load", [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc = large;
            return std::nullopt;
        }));
        std::vector<std::string> heard;
        // The callback writes to heard by reference, so the edit has to be finished before this
        // scope ends; each branch below sees to that. A commit passes an empty error, hence the
        // trailing space in "committed ".
        const auto done = [&](bool committed, const QString& error) {
            heard.push_back((committed ? "committed " : "refused ") + error.toStdString());
        };
        if (then == Then::Refuse) {
            const std::uint64_t revision = session.revision();
            session.editDocumentInBackground(
                "refused", [](ProjectDocument&) -> std::optional<std::string> { return "不行。"; }, done);
            // The end of a background edit has to be waited for; returning from the call above
            // doesn't mean that it has been refused yet.
            ASSERT_TRUE(test::waitFor([&] { return !session.backgroundEditPending(); }));
            EXPECT_EQ(heard, std::vector<std::string>{"refused 不行。"});
            EXPECT_EQ(session.revision(), revision);
            EXPECT_EQ(session.undoStack().back().label, "load");
            continue;
        }
        session.editDocumentInBackground("move", moveAll(large, 400.0), done);
        EXPECT_TRUE(session.backgroundEditPending());
        // The worker has its own version of the document, so the session still shows the old
        // places while the edit is pending.
        EXPECT_EQ(lampPlaces(session.document()), before) << "nothing changes until it is committed";
        if (then == Then::Undo) {
            // undo first lets the pending move commit, then takes back that move. The callback has
            // therefore run by the time undo returns, and "move", not "load", is on the redo
            // stack.
            ASSERT_TRUE(session.undo());
            EXPECT_EQ(heard, std::vector<std::string>{"committed "});
            EXPECT_EQ(session.redoStack().back().label, "move");
            EXPECT_EQ(lampPlaces(session.document()), before);
            ASSERT_TRUE(session.redo());
            EXPECT_EQ(lampPlaces(session.document()), after);
            continue;
        }
        if (then == Then::Edit) {
            // Ids well above the 120,000 loaded lamps avoid a clash with them. The call waits for
            // the move first, so the stack reads load, move, grow, and "move" is second from the
            // end.
            ASSERT_TRUE(session.editDocument("grow", addLine(9999, 9'000'001, 2)));
            EXPECT_EQ(session.undoStack()[session.undoStack().size() - 2].label, "move");
            EXPECT_EQ(session.document().graphs->size(), large.graphs->size() + 1);
            continue;
        }
        ASSERT_TRUE(test::waitFor([&] { return !session.backgroundEditPending(); }));
        EXPECT_EQ(heard, std::vector<std::string>{"committed "});
        EXPECT_EQ(session.undoStack().back().label, "move");
        EXPECT_EQ(lampPlaces(session.document()), after);
        ASSERT_TRUE(session.undo());
        EXPECT_EQ(lampPlaces(session.document()), before);
        ASSERT_TRUE(session.redo());
        EXPECT_EQ(lampPlaces(session.document()), after);
    }

    // A peer's project shown read-only refuses at once.
    ProjectSession peer;
    // adoptPeerDocument puts the session into the read-only state in which edits are refused.
    peer.adoptPeerDocument(large);
    std::vector<std::string> heard;
    peer.editDocumentInBackground("move", moveAll(large, 1.0), [&](bool committed, const QString& error) {
        heard.push_back((committed ? "committed " : "refused ") + error.toStdString());
    });
    EXPECT_FALSE(peer.backgroundEditPending());
    // The refusal has to arrive before the call returns, since nothing is waited for here and no
    // edit is pending.
    EXPECT_EQ(heard, std::vector<std::string>{std::string("refused ") + ProjectSession::kPeerModeMessage});
}

// A follower hears each background edit's result on the worker before the commit, and nothing of
// a refused one; the history, counted with the sizes measured there, stays the figure from scratch
// through the edits, their undo and redo.
TEST(ProjectSession, ABackgroundEditsFollowerHearsItsResultAndTheHistoryCountsItExactly)
{
    ProjectDocument large;
    for (int l = 0; l < 60; ++l)
        large.editableGraphs().push_back(line(l + 1, static_cast<std::uint64_t>(l) * 1000 + 1, 1000, 0.1 * l, 0.3));
    // Lamps without a LampId get one in the check, after the follower has seen the edit.
    large.editableGraph(7).points.editAll([](LightPoint& point) { point.lampId = 0; });
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("load", [&](ProjectDocument& doc) -> std::optional<std::string> {
        doc = large;
        return std::nullopt;
    }));
    // The follower runs on a worker, so it fills both lists under this mutex. The test reads them
    // after the edit has ended.
    std::mutex mutex;
    std::vector<std::vector<std::pair<double, double>>> heard;
    std::vector<QThread*> threads;
    session.setBackgroundEditFollower([&](const ProjectDocument& edited) {
        const std::lock_guard lock(mutex);
        heard.push_back(lampPlaces(edited));
        threads.push_back(QThread::currentThread());
    });
    const auto finished = [&] { return test::waitFor([&] { return !session.backgroundEditPending(); }); };

    // The ids must come from the session's document. In large, the lamps of the line at index 7
    // still have id 0, while the session gave them real ids when it committed the load.
    const ProjectDocument loaded = session.document();
    session.editDocumentInBackground("move", moveAll(loaded, 400.0), {});
    ASSERT_TRUE(finished());
    session.editDocumentInBackground("refused", [](ProjectDocument&) -> std::optional<std::string> { return "不行。"; },
                                     {});
    ASSERT_TRUE(finished());
    // Two background edits have ended but one result was heard, so the refused one was not
    // announced.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_NE(threads.front(), QThread::currentThread());
    // What the follower was given on the worker has the same places as the document that was
    // committed afterwards.
    EXPECT_EQ(heard.front(), lampPlaces(session.document()));
    // historyBytes is the running figure and measureHistoryBytes counts again from scratch. A
    // difference would mean that sizes measured on the worker were added or removed wrongly.
    EXPECT_EQ(session.historyBytes(), session.measureHistoryBytes()) << "after the move";

    session.editDocumentInBackground("again", moveAll(session.document(), -12.25), {});
    ASSERT_TRUE(finished());
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_EQ(session.historyBytes(), session.measureHistoryBytes()) << "after the second move";
    ASSERT_TRUE(session.undo());
    EXPECT_EQ(session.historyBytes(), session.measureHistoryBytes()) << "after undo";
    ASSERT_TRUE(session.redo());
    EXPECT_EQ(session.historyBytes(), session.measureHistoryBytes()) << "after redo";
    // Without this, two figures that both stayed at zero would pass every comparison above.
    EXPECT_GT(session.historyBytes(), 0u);
}

TEST(ProjectSession, PeerModeKeepsTheLocalProjectAside)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("local", addLine(1, 1, 2)));
    session.setCloudLink("acct", "asset", "name");
    ProjectDocument peer;
    peer.editableGraphs().push_back(line(9, 50, 4));

    ProjectDocument invalid;
    invalid.width = 0;
    // An invalid peer document throws, unlike an edit, which returns false. It is checked before
    // the session switches, so the local project stays in place.
    EXPECT_THROW(session.adoptPeerDocument(invalid), std::invalid_argument);
    EXPECT_FALSE(session.inPeerMode());

    SignalLog log(session);
    session.adoptPeerDocument(peer);
    // Showing a peer's project sends each of the four signals once, timelineChanged included,
    // which newProject leaves out.
    EXPECT_EQ(log.names, (Names{"projectReplaced", "documentChanged", "timelineChanged", "stateChanged"}));
    EXPECT_TRUE(session.inPeerMode());
    // The local undo history and cloud link are put aside with the local document, so neither can
    // act on the peer's project. Both are back after the restore below.
    EXPECT_TRUE(session.undoStack().empty());
    EXPECT_TRUE(session.cloudAssetId().isEmpty());
    ProjectDocument second;
    session.adoptPeerDocument(second);

    QString error;
    // Peer mode is checked before the stacks. In the other order the user would read that there is
    // nothing to undo.
    EXPECT_FALSE(session.undo(&error)) << "refused even with empty stacks";
    EXPECT_EQ(error, "正在接收对方作品；设计和动画由对方编辑。");
    // Cleared so that the next comparison can't pass on text left by the previous call.
    error.clear();
    EXPECT_FALSE(session.editDocument("x", addLine(2, 1, 1), &error));
    EXPECT_EQ(error, "正在接收对方作品；设计和动画由对方编辑。");
    EXPECT_FALSE(session.redo(&error));

    const std::uint64_t revision = session.revision();
    session.restoreLocalDocument();
    EXPECT_FALSE(session.inPeerMode());
    EXPECT_EQ(session.document().graphs->size(), 1u);
    EXPECT_EQ((*session.document().graphs)[0].id, 1);
    EXPECT_EQ(session.undoStack().size(), 1u);
    EXPECT_EQ(session.cloudAssetId(), "asset");
    EXPECT_TRUE(session.isModified());
    // Restoring moves the revision on by two and doesn't bring back the number the local project
    // had, so work started before the switch can't pass as current.
    EXPECT_EQ(session.revision(), revision + 2);
    EXPECT_TRUE(session.undo());
}

TEST(ProjectSession, KeepingThePeerProjectMakesItOwnUnsavedWork)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("local", addLine(1, 1, 2)));
    SignalLog idle(session);
    // Outside peer mode this call does nothing and sends no signal, so it may be called without
    // asking first.
    session.keepPeerDocument();
    EXPECT_TRUE(idle.names.empty()) << "nothing to keep outside peer mode";

    ProjectDocument peer;
    peer.editableGraphs().push_back(line(9, 50, 4));
    session.adoptPeerDocument(peer);
    SignalLog log(session);
    session.keepPeerDocument();
    // The document on screen stays the same and only its standing changes, so stateChanged is
    // enough.
    EXPECT_EQ(log.names, (Names{"stateChanged"}));
    EXPECT_FALSE(session.inPeerMode());
    EXPECT_TRUE(session.isModified());
    // The project starts its life here without history: the local undo steps belonged to the
    // project that was dropped.
    EXPECT_TRUE(session.undoStack().empty());
    ASSERT_EQ(session.document().graphs->size(), 1u);
    EXPECT_EQ((*session.document().graphs)[0].id, 9);

    session.restoreLocalDocument();
    // With nothing put aside any more, restoring is a no-op and the kept project stays.
    EXPECT_EQ((*session.document().graphs)[0].id, 9) << "the local project was dropped";
    EXPECT_TRUE(session.editDocument("own", addLine(2, 1, 1)));
    EXPECT_EQ(session.document().graphs->size(), 2u);
}

TEST(ProjectSession, EditingThePeerProjectKeepsTheLocalProjectAsideUntilItIsGivenBack)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("local", addLine(1, 1, 2)));
    ProjectDocument peer;
    peer.editableGraphs().push_back(line(9, 50, 4));
    session.adoptPeerDocument(peer);

    SignalLog log(session);
    // This makes the peer's project editable but, unlike keepPeerDocument, still holds the local
    // one aside for a later restore.
    session.editPeerDocument();
    EXPECT_EQ(log.names, (Names{"stateChanged"}));
    EXPECT_FALSE(session.inPeerMode());
    EXPECT_TRUE(session.keepsLocalProjectAside());
    ASSERT_TRUE(session.editDocument("shared", addLine(3, 80, 1)));
    // The shared project has an undo history of its own, separate from the one put aside.
    EXPECT_TRUE(session.undo());
    EXPECT_TRUE(session.redo());

    // Shown a peer's project again, the same local project stays aside and comes back.
    ProjectDocument later;
    later.editableGraphs().push_back(line(9, 50, 5));
    session.adoptPeerDocument(later);
    EXPECT_TRUE(session.inPeerMode());
    EXPECT_FALSE(session.editDocument("x", addLine(4, 90, 1)));
    session.restoreLocalDocument();
    EXPECT_FALSE(session.keepsLocalProjectAside());
    ASSERT_EQ(session.document().graphs->size(), 1u);
    EXPECT_EQ((*session.document().graphs)[0].id, 1);
    // One entry, the local "local" step. The "shared" edit made on the peer's project must not
    // turn up in this history.
    EXPECT_EQ(session.undoStack().size(), 1u);

    // Kept while edited, the shared project becomes the session's own.
    session.adoptPeerDocument(peer);
    session.editPeerDocument();
    session.keepPeerDocument();
    EXPECT_FALSE(session.keepsLocalProjectAside());
    // keepPeerDocument dropped the local project even though editing had already begun, so this
    // restore changes nothing.
    session.restoreLocalDocument();
    EXPECT_EQ((*session.document().graphs)[0].id, 9);
}

TEST(ProjectSession, CapturedEffectsAreMarkedWhenEditedElsewhere)
{
    ProjectSession session;
    AnimationCaptureSource source;
    // The id and revision have to match the composition added below; a capture commit compares
    // them and refuses a source whose revision differs.
    source.compositionId = "comp";
    source.mappingSignature = std::string(64, 'f');
    source.revision = 3;
    source.endUs = 1'000'000;
    source.fps = 25;
    ASSERT_TRUE(session.editDocument("setup", [&](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraphs().push_back(line(1, 1, 2));
        doc.effects.push_back(heldEffect(1, 1, 3, 2));
        doc.effects[0].animationSource = source;
        AnimationComposition composition;
        composition.id = "comp";
        composition.name = "Comp";
        composition.revision = 3;
        doc.editableAnimationAuthoring().compositions.push_back(composition);
        return std::nullopt;
    }));
    // An edit that brings in the captured effect itself must not count as a manual change to it.
    EXPECT_FALSE(session.document().effects[0].animationSource->manuallyEdited);

    // A new capture through the capture commit replaces the frames without marking them.
    std::vector<AnimationFrame> captured(2, AnimationFrame{0, 40, FramePayload::fromColors(ColorList(2))});
    QString error;
    // Passing effect id 1 replaces the frames of that effect and keeps its name, so "ignored" is
    // not used. An id of 0 adds a new effect under the given name, as the last commit in this test
    // does.
    ASSERT_TRUE(session.commitAnimationCapture("ignored", captured, source, 1, session.revision(), &error))
        << error.toStdString();
    const TimelineEffect& effect = session.document().effects[0];
    EXPECT_EQ(effect.id, 1u);
    EXPECT_EQ(effect.name, "effect");
    ASSERT_EQ(effect.frames.size(), 2u);
    // The old effect had frames 1 to 3 and the captured ones arrive with id 0, so numbering goes
    // on at 4. The ids of the replaced frames are not used again.
    EXPECT_EQ(effect.frames[0].id, 4u) << "ids above every id of the timeline, old frames included";
    EXPECT_FALSE(effect.animationSource->manuallyEdited);

    // A duration change made outside the capture commit is enough to set the mark.
    ASSERT_TRUE(session.setFrameDuration(0, 1, 80));
    EXPECT_TRUE(session.document().effects[0].animationSource->manuallyEdited);

    // The composition is still at revision 3, so a source claiming 4 is refused.
    source.revision = 4;
    EXPECT_FALSE(session.commitAnimationCapture("x", captured, source, 0, session.revision(), &error));
    EXPECT_EQ(error, "Animation source changed during capture.");
    // Back to the matching revision, so that each refusal below has a single cause: first the
    // unknown effect id 77, then a session revision that is one behind.
    source.revision = 3;
    EXPECT_FALSE(session.commitAnimationCapture("x", captured, source, 77, session.revision(), &error));
    EXPECT_EQ(error, "The target effect no longer exists.");
    EXPECT_FALSE(session.commitAnimationCapture("x", captured, source, 0, session.revision() - 1, &error));
    EXPECT_EQ(error, "工程在采集期间已改变，旧结果保持不变。请重新采集。");
    ASSERT_TRUE(session.commitAnimationCapture("新效果", captured, source, 0, session.revision(), &error));
    EXPECT_EQ(session.document().effects.back().name, "新效果");
    EXPECT_EQ(session.document().effects.back().animationSource, source);
}

TEST(ProjectSession, FrameClipboardAndCommands)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("setup", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraphs().push_back(line(1, 1, 2));
        // The effects use frame ids 1 to 5, 6 and 7, so ids are unique across the whole timeline
        // and not just within an effect.
        doc.effects.push_back(heldEffect(1, 1, 5, 2));
        doc.effects.push_back(heldEffect(2, 6, 1, 2));
        doc.effects.push_back(heldEffect(3, 7, 1, 2));
        return std::nullopt;
    }));
    QString error;
    // Three bad selections: first after last, a last frame beyond the five that exist, and an
    // effect index that doesn't exist.
    EXPECT_FALSE(session.copyFrames(0, 3, 2, &error));
    EXPECT_EQ(error, "Frame selection is invalid.");
    EXPECT_FALSE(session.copyFrames(0, 0, 9, &error));
    EXPECT_EQ(error, "Frame selection is out of range.");
    EXPECT_FALSE(session.copyFrames(7, 0, 0, &error));
    EXPECT_EQ(error, "Frame selection is invalid.");
    // The failed copies above must not have put anything on the clipboard.
    EXPECT_FALSE(session.pasteFrames(0, 0, &error));
    EXPECT_EQ(error, "No frames are available to insert.");
    // Refused commands add no undo step, so the setup edit is still the sole entry.
    EXPECT_EQ(session.undoStack().size(), 1u);

    const std::uint64_t revision = session.revision();
    // Both ends are included, so this copies two frames.
    ASSERT_TRUE(session.copyFrames(0, 1, 2));
    EXPECT_EQ(session.revision(), revision) << "copying is not an edit";
    // The target effect has one frame X. Pasting the copied frames A and B at 1 gives X A B, and
    // pasting them again at 0 gives A B X A B. That makes five frames, with copies of the same
    // source at positions 0 and 3.
    ASSERT_TRUE(session.pasteFrames(1, 1));
    ASSERT_TRUE(session.pasteFrames(1, 0));
    const auto& frames = session.document().effects[1].frames;
    ASSERT_EQ(frames.size(), 5u);
    // Pasted frames get their own ids but share the colour buffer with the source, so pasting
    // doesn't duplicate colour data.
    EXPECT_NE(frames[0].id, frames[3].id);
    EXPECT_EQ(frames[0].payload.heldColors, frames[3].payload.heldColors);
    EXPECT_EQ(frames[0].payload.heldColors, session.document().effects[0].frames[1].payload.heldColors);

    EXPECT_FALSE(session.setFrameDuration(0, 0, 0, &error));
    EXPECT_EQ(error, "Frame duration must be between 1 and 60,000 milliseconds.");
    EXPECT_FALSE(session.setFrameDuration(0, -1, 40, &error));
    EXPECT_EQ(error, "Frame index is out of range.");
    EXPECT_FALSE(session.pasteFrames(-1, 0, &error));
    EXPECT_EQ(error, "Frame insertion position is invalid.");
    EXPECT_FALSE(session.deleteFrameRange(0, 2, 1, &error));
    EXPECT_EQ(error, "Frame deletion range is invalid.");
    EXPECT_FALSE(session.duplicateFrameRange(0, 0, 0, 0, &error));
    EXPECT_EQ(error, "Frame duplicate request is invalid.");
    EXPECT_FALSE(session.captureFrame(-1, 40, &error));
    EXPECT_EQ(error, "Select an effect before capturing a frame.");

    ASSERT_TRUE(session.addEffect("  spaced  "));
    EXPECT_EQ(session.document().effects.back().name, "spaced");
    // Indexes 0 to 2 are the effects from the setup, so 3 is the one just added.
    ASSERT_TRUE(session.removeEffect(3));
    EXPECT_FALSE(session.removeEffect(-1, &error));
    EXPECT_EQ(error, "Effect index is out of range.");

    // Background results: accepted only at the revision they started from.
    std::vector<AnimationFrame> generated(2, AnimationFrame{0, 40, FramePayload::fromColors(ColorList(2))});
    const std::uint64_t started = session.revision();
    // The edit changes nothing and is undone, so the content is back where it was, but the
    // revision has moved on. The generated frames must still be refused: the check goes by
    // revision, not by comparing documents.
    ASSERT_TRUE(session.editDocument("in between", [](ProjectDocument&) { return std::nullopt; }));
    ASSERT_TRUE(session.undo());
    EXPECT_FALSE(session.appendGeneratedFrames(0, "g", generated, started, &error));
    EXPECT_EQ(error, "工程在采集期间改变，没有提交任何帧。");
    // An effect index of -1 adds a new effect, and a name that is blank after trimming falls back
    // to a default.
    ASSERT_TRUE(session.appendGeneratedFrames(-1, "  ", generated, session.revision(), &error)) << error.toStdString();
    EXPECT_EQ(session.document().effects.back().name, "Generated effect");
    ASSERT_TRUE(session.appendGeneratedFrames(0, "", generated, session.revision(), &error));
    // The five frames from the setup plus the two appended ones.
    EXPECT_EQ(session.document().effects[0].frames.size(), 7u);

    ASSERT_TRUE(session.replaceWithGrid(2, 3, 1.0, 0.5));
    // 2 times 3 grid points; they go to the background and not into the lines.
    EXPECT_EQ(session.document().backgroundPoints->size(), 6u);
    EXPECT_EQ(session.undoStack().back().label, "生成矩阵");
}

// A frame of `bytes` / 5 colours held by the frame.
AnimationFrame bigFrame(std::uint64_t id, std::size_t lamps)
{
    // Five bytes a colour, so 20,000 lamps make 100,000 bytes. Each call builds a new colour list,
    // so no two of these frames share a buffer and each adds its full size.
    return AnimationFrame{id, 40, FramePayload::fromColors(ColorList(lamps))};
}

TEST(ProjectSession, HistoryIsTrimmedToItsBudget)
{
    // Frames of 100,000 bytes each; everything else an entry keeps (the empty line list of the new
    // project, each document's own frame records) is small beside them.
    constexpr std::uint64_t kFrame = 100'000;
    ProjectSession session;
    // 20,000 lamps, to match the number of colours in each frame below.
    ASSERT_TRUE(session.editDocument("lamps", addLine(1, 1, 20'000)));
    // 250,000 bytes: two frames fit and a third doesn't.
    session.setHistoryBudget(2 * kFrame + kFrame / 2);
    SignalLog log(session);
    // The old frame is dropped from the document and lives on in the history alone, which is when
    // its size starts to count.
    auto replaceFrames = [&](std::uint64_t firstId) {
        return session.editDocument("frames", [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc.effects.clear();
            TimelineEffect effect;
            effect.id = 1;
            effect.frames = {bigFrame(firstId, 20'000)};
            doc.effects.push_back(effect);
            return std::nullopt;
        });
    };
    ASSERT_TRUE(replaceFrames(1));
    ASSERT_TRUE(replaceFrames(2));
    ASSERT_TRUE(replaceFrames(3));
    // Frame 3 is in the current document and is not charged to the history, so only frames 1 and 2
    // count. The four entries hold the empty project, the bare lamps, frame 1 and frame 2.
    EXPECT_GE(session.historyBytes(), 2 * kFrame);
    EXPECT_LT(session.historyBytes(), 2 * kFrame + 1000);
    EXPECT_EQ(session.undoStack().size(), 4u);
    EXPECT_EQ(std::count(log.names.begin(), log.names.end(), "historyTrimmed:1"), 0);

    ASSERT_TRUE(replaceFrames(4)); // three frames only in the history: the three oldest entries go
    EXPECT_GE(session.historyBytes(), 2 * kFrame);
    EXPECT_LE(session.historyBytes(), session.historyBudget());
    EXPECT_EQ(session.historyBytes(), session.measureHistoryBytes());
    // Now frames 1, 2 and 3 are held, 300,000 bytes. Dropping the two oldest entries frees next to
    // nothing, as they hold no frame; dropping the third frees frame 1. Two entries with frames 2
    // and 3 remain, about 200,000 bytes.
    EXPECT_EQ(session.undoStack().size(), 2u);
    // The three dropped entries are told in one signal that carries their number.
    EXPECT_NE(std::find(log.names.begin(), log.names.end(), "historyTrimmed:3"), log.names.end());

    // An edit that lets go of more than the budget at once leaves no undo step.
    session.setHistoryBudget(100);
    // The edit still succeeds; going over the budget costs its undo step, not the change.
    ASSERT_TRUE(replaceFrames(5));
    EXPECT_TRUE(session.undoStack().empty());
    EXPECT_EQ(session.historyBytes(), 0u);
    QString error;
    EXPECT_FALSE(session.undo(&error));
}

// Leaves of line `index` that two documents share, by position.
std::size_t sharedLeaves(const ProjectDocument& a, const ProjectDocument& b, std::size_t index)
{
    const LampList& x = (*a.graphs)[index].points;
    const LampList& y = (*b.graphs)[index].points;
    std::size_t shared = 0;
    // Addresses are compared, so a leaf that was copied without being changed counts as not
    // shared. The shorter list sets the limit, as leaves past its end have no partner.
    for (std::size_t l = 0; l < std::min(x.leafCount(), y.leafCount()); ++l)
        shared += &x.leafAt(l) == &y.leafAt(l) ? 1u : 0u;
    return shared;
}

TEST(ProjectSession, OneLampEditLeavesEverythingElseShared)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("lines", [](ProjectDocument& doc) -> std::optional<std::string> {
        // Five lines of 1,000 lamps take ids 1 to 5000, and the long line starts at 10,000, clear
        // of them.
        for (int i = 0; i < 5; ++i)
            doc.editableGraphs().push_back(line(i + 1, 1 + 1000 * static_cast<std::uint64_t>(i), 1000));
        doc.editableGraphs().push_back(line(6, 10'000, 40'000)); // three chunk groups
        return std::nullopt;
    }));
    const auto moveLamp = [&](std::size_t lineIndex, std::size_t lamp) {
        return session.editDocument("move", [=](ProjectDocument& doc) -> std::optional<std::string> {
            // editable gives write access to one lamp and should copy only the path down to it,
            // unlike editAll, which visits every lamp.
            doc.editableGraph(lineIndex).points.editable(lamp).x += 1.0;
            return std::nullopt;
        });
    };

    ASSERT_TRUE(moveLamp(2, 600));
    // These references point into the session and are used only until the next edit; after the
    // second move the test fetches new ones.
    const ProjectDocument& before = session.undoStack().back().document;
    const ProjectDocument& after = session.document();
    for (std::size_t i = 0; i < after.graphs->size(); ++i)
        EXPECT_EQ(before.graphs->identity(i) == after.graphs->identity(i), i != 2) << "line " << i;
    // With 256 lamps to a leaf, lamp 600 lies in the third leaf (600 / 256 = 2), and that leaf
    // alone is copied.
    EXPECT_EQ(sharedLeaves(before, after, 2), (*after.graphs)[2].points.leafCount() - 1);
    EXPECT_EQ((*before.graphs)[2].edges.groups(), (*after.graphs)[2].edges.groups()) << "edges untouched";
    EXPECT_EQ(before.controllers, after.controllers);
    EXPECT_EQ(before.layers, after.layers);
    EXPECT_EQ(before.backgroundPoints, after.backgroundPoints);

    ASSERT_TRUE(moveLamp(5, 20'000));
    const ProjectDocument& previous = session.undoStack().back().document;
    const LampList& longLine = (*session.document().graphs)[5].points;
    EXPECT_EQ(sharedLeaves(previous, session.document(), 5), longLine.leafCount() - 1);
    const auto& groupsBefore = (*previous.graphs)[5].points.groups();
    // Lamp 20,000 lies in the middle one of the three groups, so the groups on either side must be
    // the same objects as before.
    EXPECT_EQ(groupsBefore[0], longLine.groups()[0]);
    EXPECT_NE(groupsBefore[1], longLine.groups()[1]);
    EXPECT_EQ(groupsBefore[2], longLine.groups()[2]);
}

TEST(ProjectSession, HistoryCountsEveryKindOfDesignBuffer)
{
    // Each edit changes one part; what the replaced version held then counts toward the history.
    struct Case {
        const char* part;
        DocumentEdit edit;
    };
    // The first case changes nothing and must cost nothing. The others each write through a
    // different editable accessor, so a kind of buffer left out of the measure would show as zero
    // added bytes.
    const Case cases[] = {
        {"nothing", [](ProjectDocument&) { return std::nullopt; }},
        {"one lamp", [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.editableGraph(0).points.editable(3).x += 1.0;
             return std::nullopt;
         }},
        {"edges", [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.editableGraph(0).edges.editable(3).color = Color{1, 2, 3, 4, 5};
             return std::nullopt;
         }},
        {"line name", [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.editableGraph(0).name = "renamed";
             return std::nullopt;
         }},
        {"background", [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.editableBackgroundPoints().push_back(test::lamp(99'999, 0, 0));
             return std::nullopt;
         }},
        {"controllers", [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.editableControllers().push_back(test::controller("key", 2, 100));
             return std::nullopt;
         }},
        {"layers", [](ProjectDocument& doc) -> std::optional<std::string> {
             doc.editableLayerSettings().layers[0].name = "renamed";
             return std::nullopt;
         }},
        {"authoring", [](ProjectDocument& doc) -> std::optional<std::string> {
             AnimationMediaAsset asset;
             asset.id = "asset-1";
             asset.name = "picture";
             asset.path = "/media/picture.png";
             asset.kind = AnimationLayerKind::Image;
             asset.width = asset.height = 16;
             doc.editableAnimationAuthoring().assets.push_back(asset);
             return std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        ProjectSession session;
        ASSERT_TRUE(session.editDocument("line", addLine(1, 1, 600)));
        // Taken after the line is added, so what that first step left in the history is not
        // charged to the case.
        const std::uint64_t before = session.historyBytes();
        ASSERT_TRUE(session.editDocument(c.part, c.edit)) << c.part;
        const std::uint64_t added = session.historyBytes() - before;
        if (std::string(c.part) == "nothing")
            EXPECT_EQ(added, 0u);
        else
            EXPECT_GT(added, 0u) << c.part;
        if (std::string(c.part) == "one lamp") { // one chunk of 256 lamps and the tables above it
            // Changing one lamp makes the history keep the whole old chunk, so the cost is at
            // least 256 lamps and not one.
            EXPECT_GE(added, 256 * sizeof(LightPoint));
        }
        if (std::string(c.part) == "edges") {
            EXPECT_GE(added, 256 * sizeof(GraphEdge));
        }
        // A buffer missed by both measures would still agree here; the check for added bytes above
        // catches that case.
        EXPECT_EQ(session.historyBytes(), session.measureHistoryBytes()) << c.part;
    }
}

TEST(ProjectSession, LampEditsAloneAreTrimmedToTheBudget)
{
    // No frame changes at all: the copies of lamp chunks that the history keeps are what trims it.
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("line", addLine(1, 1, 20'000)));
    // Room for the lamp data of five chunks. Each kept version also needs its tables, so the
    // number of entries stays below six.
    session.setHistoryBudget(5 * 256 * sizeof(LightPoint));
    int trimmedEntries = 0;
    QObject::connect(&session, &ProjectSession::historyTrimmed, [&](int n) { trimmedEntries += n; });
    for (std::size_t i = 0; i < 60; ++i) {
        ASSERT_TRUE(session.editDocument("move", [=](ProjectDocument& doc) -> std::optional<std::string> {
            // A step of 300 is wider than a chunk of 256, so no two edits hit the same one. The
            // last index is 59 * 300 = 17,700, inside the 20,000 lamps.
            doc.editableGraph(0).points.editable(i * 300).y += 1.0; // a different chunk each time
            return std::nullopt;
        }));
        ASSERT_LE(session.historyBytes(), session.historyBudget());
        ASSERT_EQ(session.historyBytes(), session.measureHistoryBytes());
    }
    // The first edit and 60 moves add 61 entries. With fewer than six left, at least 56 were
    // trimmed, well over the 40 asked for.
    EXPECT_GT(trimmedEntries, 40);
    EXPECT_LT(session.undoStack().size(), 6u);
    // The budget has room for a recent move, so trimming must stop before it empties the stack.
    EXPECT_FALSE(session.undoStack().empty());
}

TEST(ProjectSession, IncrementalHistoryMeasureMatchesAFullWalk)
{
    // Random edits, undos and redos over shared and private frames; the kept measure must always
    // equal the measure taken from scratch.
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("lamps", addLine(1, 1, 4)));
    // The fixed seed gives the same run each time, so a failing step number can be reproduced.
    std::mt19937 random(7);
    // Frames drawn from this pool share colour buffers between frames and between history entries.
    // Such a buffer must be counted once however many entries hold it, and must stop counting only
    // when the right holder lets go.
    std::vector<FramePayload> pool;
    for (int i = 0; i < 6; ++i)
        pool.push_back(FramePayload::fromColors(ColorList(4)));
    for (int step = 0; step < 300; ++step) {
        const int action = static_cast<int>(random() % 6);
        if (action == 0) {
            // The result is ignored on purpose: with an empty stack undo is refused, and the
            // measure has to hold then too. The same goes for redo.
            session.undo();
        } else if (action == 1) {
            session.redo();
        } else {
            const std::size_t pick = random() % pool.size();
            const bool fresh = random() % 3 == 0;
            ASSERT_TRUE(session.editDocument("edit", [&](ProjectDocument& doc) -> std::optional<std::string> {
                // Undo can go back to before the effect was added, so it may have to be created
                // again at any step.
                if (doc.effects.empty())
                    doc.addEffect("e");
                auto& frames = doc.effects[0].frames;
                // About half of the edits also drop a frame, so buffers both leave and enter the
                // current document in one commit. The check for an empty list keeps the modulo
                // from dividing by zero.
                if (!frames.empty() && random() % 2 == 0)
                    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(random() % frames.size()));
                AnimationFrame frame{doc.nextFrameId(), 40,
                                     fresh ? FramePayload::fromColors(ColorList(4)) : pool[pick]};
                frames.push_back(frame);
                return std::nullopt;
            }));
        }
        // Compared after every step, so a drift is caught where it begins and can't be cancelled
        // by a later step.
        ASSERT_EQ(session.historyBytes(), session.measureHistoryBytes()) << "step " << step;
    }
}

TEST(ProjectSession, NewProjectStartsEmptyWithoutHistory)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("first", addLine(1, 1, 3)));
    session.setCloudLink("account", "asset", "cloud name");
    // The handle is kept to show that a new project goes on using the same frame cache object.
    const auto cache = session.document().frameCache;
    SignalLog log(session);

    session.newProject();
    // timelineChanged is missing here although the timeline is now empty, so a listener must treat
    // projectReplaced as covering it.
    EXPECT_EQ(log.names, (Names{"projectReplaced", "documentChanged", "stateChanged"}));
    EXPECT_EQ(session.document().pointCount(), 0u);
    EXPECT_TRUE(session.undoStack().empty());
    EXPECT_FALSE(session.isModified());
    EXPECT_TRUE(session.cloudProjectName().isEmpty());
    EXPECT_EQ(session.document().frameCache, cache);

    // A peer's project shown read-only is not replaced.
    session.adoptPeerDocument(session.document());
    // Removes the signals of the adoption, so what is left can only come from the refused
    // newProject.
    log.names.clear();
    session.newProject();
    // newProject returns no result, so the refusal shows in the silence and in peer mode still
    // being on.
    EXPECT_TRUE(log.names.empty());
    EXPECT_TRUE(session.inPeerMode());
}

} // namespace
} // namespace orvane
