/*
 * Drives the light canvas with synthetic mouse, wheel and key events and checks both what it shows
 * and what it reports. Events go in at screen positions worked out from world positions, pass
 * through selection, drag, box, pan or drawing, and come out as entries in a recorder. The canvas
 * never edits the document: a drag shows a preview in the scene and ends as a request. It reads
 * the document by pointer, so a test that changes it calls setDocument again. The last two tests
 * cover scenes of large projects, which are built on a worker and must be waited for.
 */
#include "shell/LightCanvasWidget.h"

#include "model/LampCopy.h"
#include "model/ProjectLimits.h"
#include "shell/CanvasFixtures.h"
#include "shell/CanvasInput.h"
#include "shell/NativeLightCanvasWindow.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QResizeEvent>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace orvane {
namespace {

using test::CanvasRecorder;
using test::click;
using test::key;
using test::move;
using test::press;
using test::release;

// Lamps 1, 2, 3 on the default layer at y 100, lamp 10 on a locked layer, lamp 20 on a hidden
// one, background lamp 500. At the initial view (zoom 1, pan 40, 40) world (x, y) is at screen
// (x + 40, y + 40).
ProjectDocument sampleDocument()
{
    // Three lines with five lamps in all, whatever their layer, plus the background lamp. Frame
    // colours are counted by those five, and the other tests rely on the exact positions.
    ProjectDocument document;
    auto& layers = document.editableLayerSettings().layers;
    layers.push_back(test::lampLayer("locked", true, true));
    layers.push_back(test::lampLayer("hidden", false));
    document.editableGraphs().push_back(test::lampLine(1, 1, {{100, 100}, {200, 100}, {300, 100}}));
    document.editableGraphs().push_back(test::lampLine(2, 10, {{100, 200}}, "locked"));
    document.editableGraphs().push_back(test::lampLine(3, 20, {{200, 200}}, "hidden"));
    document.editableBackgroundPoints().push_back(test::lamp(500, 300.0, 200.0));
    return document;
}

class LightCanvasWidgetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        canvas = std::make_unique<LightCanvasWidget>();
        canvas->resize(800, 600);
        document = sampleDocument();
        canvas->setDocument(&document);
        // Created after setDocument, so that reports caused by loading the sample don't appear in
        // the recorded lists.
        recorder = std::make_unique<CanvasRecorder>(*canvas);
    }

    // Uses the pan and zoom of the moment. A position needed again after the view has changed must
    // be stored first or worked out anew, depending on whether the screen or the world point
    // should stay.
    QPointF at(double x, double y) const { return canvas->worldToScreen(QPointF(x, y)); }
    LightCanvasWidget* target() const { return canvas.get(); }
    // Reads the scene and not the document, so it sees the preview of a running drag. A lamp the
    // scene doesn't hold fails the test.
    QPointF positionOf(PointId id) const
    {
        for (const CanvasPoint& point : canvas->scene().points())
            if (point.id == id)
                return QPointF(point.x, point.y);
        ADD_FAILURE() << "no lamp " << id;
        return {};
    }

    // The order matters: members are destroyed from last to first, so the recorder goes before its
    // canvas and the canvas before the document it points to.
    ProjectDocument document;
    std::unique_ptr<LightCanvasWidget> canvas;
    std::unique_ptr<CanvasRecorder> recorder;
};

TEST_F(LightCanvasWidgetTest, HostsTheNativeWindowUnderFixedNames)
{
    ASSERT_NE(canvas->nativeWindow(), nullptr);
    EXPECT_EQ(canvas->nativeWindow()->objectName(), QStringLiteral("orvaneNativeCanvasWindow"));
    QWidget* container = canvas->findChild<QWidget*>(QStringLiteral("orvaneNativeCanvasContainer"));
    ASSERT_NE(container, nullptr);
    // Focus given to the widget is passed on to the container of the native window.
    EXPECT_EQ(canvas->focusProxy(), container);
    EXPECT_EQ(container->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(canvas->minimumSize(), QSize(480, 320));
    EXPECT_EQ(canvas->nativeWindow()->canvas(), canvas.get());
}

TEST_F(LightCanvasWidgetTest, ClickHitsWithinSixPixelsAtZoomOne)
{
    // Five pixels beside lamp 1 still hits it; the seven pixels below it in the next click miss
    // and clear the selection.
    click(target(), at(105, 100));
    EXPECT_EQ(canvas->selectedPointIds(), std::vector<PointId>{1});
    click(target(), at(100, 107));
    EXPECT_TRUE(canvas->selectedPointIds().empty());
    // The hit reports one lamp. The miss reports an empty selection twice, so an owner must accept
    // a repeated report without a change.
    EXPECT_EQ(recorder->selections, (std::vector<qsizetype>{1, 0, 0}));
}

TEST_F(LightCanvasWidgetTest, ModifierClicksAddAndRemove)
{
    click(target(), at(100, 100));
    click(target(), at(200, 100), Qt::ControlModifier);
    click(target(), at(300, 100), Qt::ShiftModifier);
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{1, 2, 3}));
    // Control on a lamp that is already selected takes it out, while the others stay.
    click(target(), at(200, 100), Qt::ControlModifier);
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{1, 3}));
    // A plain click on a selected lamp keeps the selection: it may start a drag of all of them.
    click(target(), at(300, 100));
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{1, 3}));
    // Fifty pixels below lamp 3 there is nothing, and a plain click there clears the selection.
    click(target(), at(300, 100) + QPointF(0, 50));
    EXPECT_TRUE(canvas->selectedPointIds().empty());
}

TEST_F(LightCanvasWidgetTest, LockedAndHiddenLampsResistTheMouseButNotSelectionByIds)
{
    click(target(), at(100, 200));
    EXPECT_TRUE(canvas->selectedPointIds().empty());
    press(target(), at(50, 50));
    release(target(), at(350, 250));
    // Box over everything: the locked and background lamps stay out, the hidden one is not shown.
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{1, 2, 3}));

    // Ids can reach the locked lamp 10, but the hidden lamp 20 and the background lamp 500 are
    // dropped. The result is {3, 10}, not in the order of the request.
    canvas->setSelectedPointIds({10, 20, 500, 3}, false);
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{3, 10}));
    EXPECT_EQ(recorder->selections.back(), 2);
}

TEST_F(LightCanvasWidgetTest, BoxWithModifiersOnlyAdds)
{
    click(target(), at(100, 100));
    // Lamp 1 lies outside this box, which holds lamps 2 and 3. It stays selected because Control
    // makes the box add to the selection.
    press(target(), at(150, 50), Qt::LeftButton, Qt::ControlModifier);
    move(target(), at(350, 150), Qt::LeftButton, Qt::ControlModifier);
    release(target(), at(350, 150), Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{1, 2, 3}));

    canvas->setTool(LightCanvasWidget::Tool::BoxSelect);
    // Without a modifier the box replaces the former three lamps by lamp 2. No move is sent: the
    // release position alone sets the second corner.
    press(target(), at(150, 50));
    release(target(), at(250, 150));
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{2}));
    // Corners may be given in any order.
    press(target(), at(350, 150), Qt::LeftButton, Qt::ShiftModifier);
    release(target(), at(250, 50), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{2, 3}));
}

TEST_F(LightCanvasWidgetTest, DragMoveRequestsOnlyRealMovesAndLeavesLampsInPlace)
{
    struct Case {
        const char* name;
        std::vector<QPointF> path; // screen offsets from the press
        bool requested;
        QPointF offset;
    };
    // The second case ends √5, about 2.2 pixels, from the press and so counts as a click. The
    // third one goes well beyond three pixels but ends where it began, and a move by nothing is
    // not requested.
    const Case cases[] = {
        {"moved", {{40, 40}, {30, 0}}, true, {30, 0}},
        {"under three pixels", {{2, 1}}, false, {}},
        {"back to the start", {{40, 40}, {0, 0}}, false, {}},
    };
    for (const Case& c : cases) {
        recorder->moves.clear();
        const QPointF start = at(200, 100);
        press(target(), start);
        for (const QPointF& step : c.path) {
            move(target(), start + step);
            EXPECT_EQ(positionOf(2), QPointF(200, 100) + step) << c.name; // the preview follows
        }
        release(target(), start + c.path.back());
        ASSERT_EQ(recorder->moves.size(), c.requested ? 1u : 0u) << c.name;
        if (c.requested) {
            EXPECT_EQ(recorder->moves[0].ids, std::vector<PointId>{2});
            EXPECT_DOUBLE_EQ(recorder->moves[0].dx, c.offset.x());
            EXPECT_DOUBLE_EQ(recorder->moves[0].dy, c.offset.y());
        }
        // The lamp is back at its place after the release, even when a move was requested. The
        // owner has to change the document and show it again for the move to last.
        EXPECT_EQ(positionOf(2), QPointF(200, 100)) << c.name;
        EXPECT_EQ(canvas->cursor().shape(), Qt::ArrowCursor);
    }

    // A drag of a selected lamp carries the whole selection along.
    canvas->setSelectedPointIds({1, 3}, false);
    press(target(), at(300, 100));
    // The press alone starts the drag and the release gives its end, so an offset of (10, 5) is
    // enough for a request without a move event between.
    release(target(), at(310, 105));
    ASSERT_EQ(recorder->moves.size(), 1u);
    EXPECT_EQ(recorder->moves[0].ids, (std::vector<PointId>{1, 3}));
}

TEST_F(LightCanvasWidgetTest, DragOffsetsSnapAndLockToOneAxis)
{
    document.snapToGrid = true;
    document.gridSpacing = 20.0;
    document.editableGraph(0).points.editable(1).x = 200.0; // on a grid point
    // The canvas takes up changed settings and positions when the document is set again, which is
    // why each change in this test is followed by this call.
    canvas->setDocument(&document);
    press(target(), at(200, 100));
    // The drag is 27 wide. With a spacing of 20 the nearest grid point from x 200 is 220, so the
    // request is for 20.
    release(target(), at(227, 100));
    ASSERT_EQ(recorder->moves.size(), 1u);
    EXPECT_DOUBLE_EQ(recorder->moves[0].dx, 20.0);
    EXPECT_DOUBLE_EQ(recorder->moves[0].dy, 0.0);

    document.snapToGrid = false;
    canvas->setDocument(&document);
    press(target(), at(200, 100));
    // Shift is held from the move on, not at the press. The offset (30, 20) is longer in x, so y
    // is dropped and (30, 0) remains.
    move(target(), at(230, 120), Qt::LeftButton, Qt::ShiftModifier);
    release(target(), at(230, 120), Qt::LeftButton, Qt::ShiftModifier);
    ASSERT_EQ(recorder->moves.size(), 2u);
    EXPECT_DOUBLE_EQ(recorder->moves[1].dx, 30.0);
    EXPECT_DOUBLE_EQ(recorder->moves[1].dy, 0.0);

    // The document's setting does the same without Shift: (5, 40) is longer in y and becomes (0,
    // 40).
    document.orthogonal = true;
    canvas->setDocument(&document);
    press(target(), at(200, 100));
    release(target(), at(205, 140));
    ASSERT_EQ(recorder->moves.size(), 3u);
    EXPECT_DOUBLE_EQ(recorder->moves[2].dx, 0.0);
    EXPECT_DOUBLE_EQ(recorder->moves[2].dy, 40.0);
}

TEST_F(LightCanvasWidgetTest, RightPressCancelsADragAndItsRequest)
{
    press(target(), at(100, 100));
    move(target(), at(150, 150));
    // The right press ends the drag while the left button is still down. The preview goes back at
    // once, and the left release that follows must not turn into a request.
    press(target(), at(150, 150), Qt::RightButton);
    EXPECT_EQ(positionOf(1), QPointF(100, 100));
    release(target(), at(150, 150));
    EXPECT_TRUE(recorder->moves.empty());
    // The edge to the next lamp went back too.
    EXPECT_FLOAT_EQ(canvas->scene().edgeVertices()[0].x, 100.0f);
}

TEST_F(LightCanvasWidgetTest, TimelineViewSelectsWithoutDraggingOrDeleting)
{
    canvas->setTimelineView(true);
    // Going to the timeline view reports an empty selection.
    EXPECT_EQ(recorder->selections.back(), 0);
    click(target(), at(100, 200)); // locked lamps can be picked in the timeline
    EXPECT_EQ(canvas->selectedPointIds(), std::vector<PointId>{10});
    // A drag of 60 pixels, enough to request a move in the normal view. Here the press only
    // selects lamp 2.
    press(target(), at(200, 100));
    move(target(), at(260, 100));
    release(target(), at(260, 100));
    EXPECT_TRUE(recorder->moves.empty());
    EXPECT_EQ(positionOf(2), QPointF(200, 100));
    EXPECT_EQ(canvas->selectedPointIds(), std::vector<PointId>{2});
    // No box either: an empty press only clears.
    press(target(), at(50, 50));
    release(target(), at(350, 250));
    EXPECT_TRUE(canvas->selectedPointIds().empty());
    // Delete is reported with an empty selection in the normal view, as the next test shows, so it
    // is the timeline view that holds it back here.
    key(target(), Qt::Key_Delete);
    EXPECT_TRUE(recorder->keys.empty());
    // Lamps of hidden layers are shown in the timeline.
    EXPECT_EQ(positionOf(20), QPointF(200, 200));
}

TEST_F(LightCanvasWidgetTest, KeysReachTheOwnerOnlyWhereTheyMeanSomething)
{
    // Nothing is selected, yet of these four Deletes and one Escape two Deletes reach the owner.
    // The owner has to cope with a Delete that has no lamps to act on.
    key(target(), Qt::Key_Delete);
    key(target(), Qt::Key_Delete, Qt::NoModifier, true);
    key(target(), Qt::Key_Delete, Qt::KeypadModifier);
    key(target(), Qt::Key_Delete, Qt::ShiftModifier);
    key(target(), Qt::Key_Escape);
    EXPECT_EQ(recorder->keys, (std::vector<int>{Qt::Key_Delete, Qt::Key_Delete}));
    recorder->keys.clear();
    // Drawing mode lets Escape and both Enter keys through, which have a meaning for a sketch. A
    // letter is still held back.
    canvas->setDrawingMode(true);
    for (const int code : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter, Qt::Key_A})
        key(target(), code);
    EXPECT_EQ(recorder->keys, (std::vector<int>{Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}));
}

TEST_F(LightCanvasWidgetTest, DrawingModeReportsWorldGestures)
{
    canvas->setDrawingMode(true);
    press(target(), at(10, 20), Qt::LeftButton, Qt::AltModifier);
    move(target(), at(15, 25));
    move(target(), at(16, 25), Qt::NoButton); // hover makes no gesture
    release(target(), at(15, 25));
    press(target(), at(0, 0), Qt::RightButton);
    // The phases are 0 for the press, 1 for the move, 2 for the release and 3 for the right press.
    // The hover leaves no entry, or there would be a second 1.
    EXPECT_EQ(recorder->phases(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(recorder->gestures[0].point, QPointF(10, 20));
    EXPECT_EQ(recorder->gestures[0].modifiers, Qt::AltModifier);
    EXPECT_EQ(recorder->gestures[1].point, QPointF(15, 25));
    EXPECT_TRUE(recorder->selections.empty()); // drawing never selects

    // A double-click arrives as press, release, double-click, release; the last release is swallowed.
    recorder->gestures.clear();
    press(target(), at(5, 5));
    release(target(), at(5, 5));
    test::sendMouse(target(), QEvent::MouseButtonDblClick, at(5, 5), Qt::LeftButton, Qt::LeftButton);
    release(target(), at(5, 5));
    // Phase 4 is the double-click. A 2 after it would mean that its release was reported as the
    // end of another press.
    EXPECT_EQ(recorder->phases(), (std::vector<int>{0, 2, 4}));
}

TEST_F(LightCanvasWidgetTest, PanAndBoxTakePrecedenceOverDrawing)
{
    canvas->setDrawingMode(true);
    canvas->setTool(LightCanvasWidget::Tool::Pan);
    EXPECT_EQ(canvas->cursor().shape(), Qt::OpenHandCursor);
    // Plain screen positions are used here because the pan changes what at() returns during the
    // gesture. The view moves by (30, -10), from (40, 40) to (70, 30).
    press(target(), QPointF(100, 100));
    EXPECT_EQ(canvas->cursor().shape(), Qt::ClosedHandCursor);
    move(target(), QPointF(130, 90));
    release(target(), QPointF(130, 90));
    EXPECT_EQ(canvas->pan(), QPointF(70, 30));
    EXPECT_EQ(canvas->cursor().shape(), Qt::OpenHandCursor);
    EXPECT_TRUE(recorder->gestures.empty());

    // A box in drawing mode ends with its own release and selects, without sketch gestures.
    canvas->setTool(LightCanvasWidget::Tool::BoxSelect);
    EXPECT_EQ(canvas->cursor().shape(), Qt::CrossCursor);
    press(target(), at(50, 50));
    move(target(), at(350, 150));
    release(target(), at(350, 150));
    EXPECT_TRUE(recorder->gestures.empty());
    EXPECT_EQ(canvas->selectedPointIds(), (std::vector<PointId>{1, 2, 3}));

    // The middle button pans with any tool.
    canvas->setTool(LightCanvasWidget::Tool::Select);
    press(target(), QPointF(0, 0), Qt::MiddleButton);
    move(target(), QPointF(-10, 5), Qt::MiddleButton);
    release(target(), QPointF(-10, 5), Qt::MiddleButton);
    // The pan goes on from the (70, 30) left by the first gesture: adding (-10, 5) gives (60, 35).
    EXPECT_EQ(canvas->pan(), QPointF(60, 35));
    EXPECT_EQ(canvas->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(LightCanvasWidgetTest, WheelZoomsAboutTheCursorAndReportsTheView)
{
    // Kept as a screen position. After the zoom the same pixel must still show world (200, 100),
    // which at() could not prove because it would follow the new view.
    const QPointF cursor = at(200, 100);
    test::wheel(target(), cursor, 120);
    EXPECT_NEAR(canvas->zoom(), std::pow(1.0015, 120.0), 1e-12);
    EXPECT_NEAR(canvas->screenToWorld(cursor).x(), 200.0, 1e-9);
    ASSERT_EQ(recorder->statuses.size(), 1u);
    // A wheel delta of 120 multiplies the zoom by 1.0015 to the power of 120, about 1.197, which
    // is shown as 119.7%.
    EXPECT_EQ(recorder->statuses[0], QStringLiteral("X: 200.00  Y: 100.00  Zoom: 119.7%"));
    // Moving without a button reports the status too, so the position follows the cursor.
    move(target(), cursor, Qt::NoButton);
    EXPECT_EQ(recorder->statuses.size(), 2u);
}

TEST_F(LightCanvasWidgetTest, FrameColoursOfTheWrongCountAreIgnored)
{
    // Line lamps: 3 + 1 + 1 (hidden lamps count too).
    const ColorList frame(5, Color{1, 2, 3, 255, 0});
    // Kept to show that new colours leave the scene's points and edges alone, so playing frames
    // doesn't cost a rebuild for each.
    const std::uint64_t revision = canvas->scene().revision();
    canvas->setFrameColors(frame);
    EXPECT_EQ(canvas->scene().revision(), revision); // a frame never rebuilds the scene
    EXPECT_EQ(canvas->pointColor(1), (Color{1, 2, 3, 255, 0}));
    // Four colours for five lamps. The lamp turns white, so a frame that doesn't fit also ends the
    // display of the one before it.
    canvas->setFrameColors(ColorList(4, Color{9, 9, 9, 255, 0}));
    EXPECT_EQ(canvas->pointColor(1), (Color{255, 255, 255, 255, 0}));
    // The overload for a shared list must give the same result as the one for a plain list.
    canvas->setFrameColors(std::make_shared<const ColorList>(frame));
    EXPECT_EQ(canvas->pointColor(1).r, 1);
    // A new document drops them.
    canvas->setDocument(&document);
    EXPECT_EQ(canvas->pointColor(1).r, 255);
    // Without a document there are no lamps, so an empty frame has the right count and must be
    // accepted without trouble.
    canvas->setDocument(nullptr);
    canvas->setFrameColors(ColorList{});
    EXPECT_TRUE(canvas->scene().points().empty());
}

TEST_F(LightCanvasWidgetTest, RevealCentresALampNearTheEdge)
{
    canvas->setSelectedPointIds({3}, true);
    EXPECT_EQ(canvas->pan(), QPointF(40, 40)); // well inside the view
    // Moves lamp 3 to screen x 940 at the present pan, outside the 800 pixels of the view.
    document.editableGraph(0).points.editable(2).x = 900.0;
    canvas->setDocument(&document);
    // The flag decides whether the view may follow: with false the pan stays although the lamp is
    // out of sight, with true the lamp comes to the centre (400, 300).
    canvas->setSelectedPointIds({3}, false);
    EXPECT_EQ(canvas->pan(), QPointF(40, 40));
    canvas->setSelectedPointIds({3}, true);
    EXPECT_EQ(canvas->worldToScreen(QPointF(900, 100)), QPointF(400, 300));
}

TEST_F(LightCanvasWidgetTest, FitFramesTheVisibleLampsOrGoesHome)
{
    canvas->fitToContent();
    // Visible content: lamps 1..3, 10 and 500, x 99.5..300.5, y 99.5..200.5.
    const double expectedZoom = std::min((800.0 - 128.0) / 201.0, (600.0 - 128.0) / 101.0);
    EXPECT_NEAR(canvas->zoom(), expectedZoom, 1e-12);
    EXPECT_NEAR(canvas->worldToScreen(QPointF(200, 150)).x(), 400.0, 1e-9);
    EXPECT_NEAR(canvas->worldToScreen(QPointF(200, 150)).y(), 300.0, 1e-9);

    ProjectDocument empty;
    canvas->setDocument(&empty);
    // With no lamps there is no extent to divide by, so the view returns to zoom 1 and pan (40,
    // 40).
    canvas->fitToContent();
    EXPECT_DOUBLE_EQ(canvas->zoom(), 1.0);
    EXPECT_EQ(canvas->pan(), QPointF(40, 40));
}

TEST_F(LightCanvasWidgetTest, ClearSelectionReportsOnlyRealChanges)
{
    // Nothing is selected yet, so this call must stay silent. Only the later one, which removes a
    // lamp, reports a 0.
    canvas->clearSelection();
    EXPECT_TRUE(recorder->selections.empty());
    click(target(), at(100, 100));
    canvas->clearSelection();
    EXPECT_EQ(recorder->selections, (std::vector<qsizetype>{1, 0}));
}

TEST_F(LightCanvasWidgetTest, TheNativeWindowForwardsInputAndFocus)
{
    NativeLightCanvasWindow* window = canvas->nativeWindow();
    // Sent to the native window instead of the widget, with the same coordinates: both share one
    // screen space, so at() serves for either.
    press(window, at(100, 100));
    release(window, at(100, 100));
    EXPECT_EQ(canvas->selectedPointIds(), std::vector<PointId>{1});
    key(window, Qt::Key_Delete);
    EXPECT_EQ(recorder->keys, std::vector<int>{Qt::Key_Delete});
    test::wheel(window, at(0, 0), -120);
    EXPECT_LT(canvas->zoom(), 1.0);
}

TEST(NativeLightCanvasWindow, IgnoresEventsWithoutItsCanvasAndResizesBeforeShowing)
{
    auto canvas = std::make_unique<LightCanvasWidget>();
    NativeLightCanvasWindow* window = canvas->nativeWindow();
    // The event is sent straight to a window that has never been shown, so the resize handler must
    // not count on a graphics context.
    QResizeEvent resize(QSize(300, 200), QSize(100, 100));
    QCoreApplication::sendEvent(window, &resize);
    EXPECT_FALSE(window->isValid()); // no context was made for a window that is not shown

    // The canvas itself lives on after this, so its zoom can be read to prove that the wheel event
    // no longer reached it.
    window->detachCanvas();
    press(window, QPointF(1, 1));
    move(window, QPointF(2, 2));
    release(window, QPointF(2, 2));
    key(window, Qt::Key_Delete);
    test::wheel(window, QPointF(1, 1), 120);
    EXPECT_DOUBLE_EQ(canvas->zoom(), 1.0);
    EXPECT_EQ(window->canvas(), nullptr);
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

// A large project's scene is built on a worker: the former scene stays in place under a busy
// cursor until the new one is ready, and of several requests in a row only the newest is taken.
TEST(LightCanvasWidgetLargeScene, IsBuiltOffTheGuiThreadAndOnlyTheNewestRequestIsTaken)
{
    LightCanvasWidget canvas;
    canvas.resize(800, 600);
    const ProjectDocument small = sampleDocument();
    canvas.setDocument(&small);
    ASSERT_FALSE(canvas.rebuildingScene());
    // Remembered to recognise the small scene later, both while a large one is being built and
    // after late results have had time to arrive.
    const std::size_t smallPoints = canvas.scene().points().size();

    // A project with exactly this number of lamps already goes to the worker. The second one has
    // 1000 lamps more, so the point count tells which of the two scenes was taken.
    const ProjectDocument first = test::wiredLines(kLampsForBackgroundRefresh, 1000);
    ProjectDocument second = test::wiredLines(kLampsForBackgroundRefresh + 1000, 1000);
    canvas.setDocument(&first);
    ASSERT_TRUE(canvas.rebuildingScene());
    EXPECT_EQ(canvas.scene().points().size(), smallPoints) << "the former scene is still shown";
    EXPECT_EQ(canvas.cursor().shape(), Qt::BusyCursor);
    // Set while the first scene is still pending. Its result is out of date from here on, whenever
    // the worker finishes it.
    canvas.setDocument(&second);
    ASSERT_TRUE(test::waitFor([&] { return !canvas.rebuildingScene(); }));
    EXPECT_EQ(canvas.scene().points().size(), second.pointCount());
    EXPECT_EQ(canvas.cursor().shape(), Qt::ArrowCursor);
    // The scene answers for what it shows: hits and selections by id reach the new lamps.
    canvas.setSelectedPointIds({second.graphs->back().points.back().id}, false);
    EXPECT_EQ(canvas.selectionCount(), 1);

    // A small project after a large one is built at once, and no late large scene replaces it.
    canvas.setDocument(&first);
    canvas.setDocument(&small);
    EXPECT_FALSE(canvas.rebuildingScene());
    EXPECT_EQ(canvas.scene().points().size(), smallPoints);
    QCoreApplication::processEvents();
    // Waits until the worker is done, and the events are then processed once more. A result handed
    // to this thread has had its chance to replace the small scene by the time of the last check.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(canvas.scene().points().size(), smallPoints);
}

// A scene begun on another thread from an edit's result, before its commit, is the one shown when
// that very document is shown; a document of other parts (the same lamps before the move) is shown
// with a scene of its own, never the one begun.
TEST(LightCanvasWidgetLargeScene, ASceneBegunAheadIsTakenOnlyForTheDocumentItWasBegunFor)
{
    const ProjectDocument original = test::wiredLines(kLampsForBackgroundRefresh, 1000);
    ProjectDocument moved = original;
    // The ids are collected from the original and used on the copy, so both documents hold the
    // same lamps and differ in where these stand.
    std::vector<std::uint64_t> ids;
    for (const LightGraph& graph : *original.graphs)
        for (const LightPoint& point : graph.points)
            ids.push_back(point.lampId);
    // Shifts the lamps by 400 in x and -3.5 in y. An empty result means that the change was not
    // refused, and without it the first two cases below could not be told apart.
    ASSERT_EQ(tryCopyLamps(ids, moved, false, 400.0, -3.5, 0.0, false), std::nullopt);

    struct Case {
        const char* what;
        const ProjectDocument* begun;
        const ProjectDocument* shown;
        bool timeline;
    };
    // In the second case the scene is begun for the moved lamps while the original is shown. The
    // ids are the same, so only the positions would reveal that the wrong scene was taken.
    for (const Case& c : {Case{"the moved lamps", &moved, &moved, false},
                          Case{"the lamps before the move", &moved, &original, false},
                          Case{"the timeline view", &original, &original, true}}) {
        SCOPED_TRACE(c.what);
        // A new canvas for each case, so that no scene begun or shown in one can serve the next.
        LightCanvasWidget canvas;
        canvas.resize(800, 600);
        // Set before the starter is fetched, because the view decides what a scene holds: the
        // timeline also shows lamps of hidden layers.
        canvas.setTimelineView(c.timeline);
        // The starter is fetched on this thread and called on another. The wait makes sure that
        // the call has returned before the document is shown; the scene itself is awaited below.
        QtConcurrent::run([starter = canvas.sceneStarter(), begun = c.begun] { starter(*begun); }).waitForFinished();
        canvas.setDocument(c.shown);
        ASSERT_TRUE(test::waitFor([&] { return !canvas.rebuildingScene(); }));

        // The reference is built here in one go from the shown document, so the test compares
        // contents and doesn't depend on how the canvas came by its scene.
        CanvasScene expected;
        expected.rebuild(*c.shown, c.timeline);
        const CanvasPointList& points = canvas.scene().points();
        ASSERT_EQ(points.size(), expected.points().size());
        // Differences are counted instead of checked lamp by lamp, so a wrong scene gives one
        // number and not thousands of failures.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const CanvasPoint& a = points[i];
            const CanvasPoint& b = expected.points()[i];
            differing += a.id != b.id || a.x != b.x || a.y != b.y || a.colorSlot != b.colorSlot
                                 || a.labelController != b.labelController || a.labelNumber != b.labelNumber
                             ? 1u
                             : 0u;
        }
        EXPECT_EQ(differing, 0u);
        const FilledLaterList<LineVertex>& wires = canvas.scene().edgeVertices();
        // The loop below indexes both lists by the same v, so unequal sizes must end the test
        // first.
        ASSERT_EQ(wires.size(), expected.edgeVertices().size());
        for (std::size_t v = 0; v < wires.size(); ++v)
            differing += wires[v].x != expected.edgeVertices()[v].x || wires[v].y != expected.edgeVertices()[v].y ? 1u : 0u;
        EXPECT_EQ(differing, 0u) << "wires";
    }
}

} // namespace
} // namespace orvane
