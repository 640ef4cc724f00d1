// Drawing lamps from the workbench: the shape panel, gestures on the canvas (fed to the workbench
// directly, so no OpenGL is needed) and the typed command line.

#include "workbench/Workbench.h"

#include "interconnect/InterconnectController.h"
#include "model/LampCopy.h"
#include "model/LampIdentity.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "WorkbenchWindow.h"
#include "../shell/CanvasInput.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QKeySequence>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <memory>

namespace orvane {
namespace {

// Fixture with two ways of drawing. drag() hands gestures straight to the workbench in drawing
// coordinates, while dragOnCanvas() sends mouse events through the canvas widget in its pixels.
// Tests that also press Enter or Esc on the canvas use the second, so that the draft, the focus
// and the keys meet as they do for a user. Widgets are looked up by object name, so renaming one
// breaks these lookups at run time and not at compile time.
class Drawing : public test::WorkbenchWindow {
protected:
    QLineEdit* field(int index) const { return find<QLineEdit>(QStringLiteral("WorkbenchGeometry%1").arg(index)); }
    QLineEdit* commandBox() const { return find<QLineEdit>(QStringLiteral("WorkbenchCommandInput")); }

    // The second argument of canvasGesture is the phase: 0 presses, 1 moves, 2 releases. The end
    // point is sent twice, as a move and then as the release, because a press and release without
    // a move between them leaves no draft. Nothing is committed here; callers follow with
    // finishDrawing() when they want the lamps.
    void drag(QPointF from, QPointF to)
    {
        workbench().canvasGesture(from, 0, Qt::NoModifier);
        workbench().canvasGesture(to, 1, Qt::NoModifier);
        workbench().canvasGesture(to, 2, Qt::NoModifier);
    }
    // Counts the graphs of the document as it is now. It reads the session afresh at each call, so
    // the same expression shows the effect of an edit, an undo or an opened project; a caller that
    // needs the earlier value must keep it in a variable.
    std::size_t lines() const { return window.session().document().graphs->size(); }
    std::size_t lamps() const { return window.session().document().graphPointCount(); }
    // Looks through the whole window for the button of a code. Where a test means the button on
    // the tool page being shown, it uses onPageTool(), which searches that page alone.
    QToolButton* action(int code) const { return find<QToolButton>(QStringLiteral("WorkbenchAction%1").arg(code)); }
    // The button of `code` on the tool page shown.
    QToolButton* onPageTool(int code)
    {
        QToolButton* button = workbench().toolStackPage(workbench().toolPage())->findChild<QToolButton*>(
            QStringLiteral("WorkbenchAction%1").arg(code));
        // ADD_FAILURE records the failure and lets the function go on to its return; the ASSERT
        // macros return without a value and so cannot be used in a function that returns a
        // pointer.
        if (!button)
            ADD_FAILURE() << "no button " << code << " on tool page " << workbench().toolPage();
        return button;
    }

    // Drags with the left button on the canvas widget, in its pixels.
    void dragOnCanvas(QPointF from, QPointF to)
    {
        // The drag goes through the midpoint, so the widget sees two separate moves before the
        // release: from {100, 300} to {540, 300} it passes {320, 300}.
        LightCanvasWidget* canvas = ui().canvasWidget;
        test::press(canvas, from);
        test::move(canvas, (from + to) / 2.0);
        test::move(canvas, to);
        test::release(canvas, to);
    }
};

// Pins the state the other tests start from: shape kind 1 with its seven fields, and drawing mode
// already on. Field 4 is the lamp count, read-only because the count is worked out until the lock
// box is ticked.
TEST_F(Drawing, StartsWithTheLineShape)
{
    EXPECT_EQ(workbench().shapeKind(), 1);
    // isHidden() tells whether a widget was hidden explicitly. isVisible() would be false for
    // every field while the window itself is not shown, so it could not tell the fields of this
    // shape from the others.
    std::vector<int> visible;
    for (int i = 0; i < kGeometryFieldCount; ++i)
        if (!field(i)->isHidden())
            visible.push_back(i);
    EXPECT_EQ(visible, (std::vector<int>{0, 1, 2, 3, 4, 8, 10}));
    EXPECT_TRUE(field(4)->isReadOnly());
    bool captionFound = false;
    for (QLabel* label : window.findChildren<QLabel*>())
        captionFound = captionFound || (label->text() == QStringLiteral("灯数量（自动）") && !label->isHidden());
    EXPECT_TRUE(captionFound);
    EXPECT_TRUE(window.form().canvasWidget->drawingMode());
}

TEST_F(Drawing, FieldsAreCheckedWhenTheRequestIsBuilt)
{
    // Turns the outcome of building the request into a text: the exception's message, or an empty
    // string when the fields are accepted. Success and refusal can then be compared in the same
    // way.
    const auto errorOf = [this] {
        try {
            workbench().buildLampShapeSpec();
        } catch (const std::exception& failure) {
            return QString::fromUtf8(failure.what());
        }
        return QString();
    };
    // Three kinds of bad input share one message: a number beyond the range of a double (about
    // 1.8e308), a text that is no number, and an empty field.
    for (const char* bad : {"1e400", "abc", ""}) {
        field(0)->setText(QString::fromLatin1(bad));
        EXPECT_EQ(errorOf(), QStringLiteral("造型参数无效。")) << bad;
    }
    // Field 0 has to be valid again before the count is tried; otherwise its own error would still
    // be reported and would hide what field 4 does.
    field(0)->setText(QStringLiteral("100"));
    // An unlocked count is not read at all.
    field(4)->setText(QStringLiteral("abc"));
    EXPECT_EQ(errorOf(), QString());
    // Ticking the lock makes field 4 editable and makes the request read it. The values that
    // follow break the rule one way each: 2.5 is not whole, 300001 is one above the upper bound
    // and 0 is one below the lower.
    window.findChild<QCheckBox*>(QStringLiteral("WorkbenchLampCountLock"))->setChecked(true);
    EXPECT_FALSE(field(4)->isReadOnly());
    for (const char* bad : {"2.5", "300001", "0"}) {
        field(4)->setText(QString::fromLatin1(bad));
        EXPECT_EQ(errorOf(), QStringLiteral("灯数量、行数和列数须为1至300000的整数。")) << bad;
    }
}

TEST_F(Drawing, ADraggedLineBecomesOneEdit)
{
    // Taken before the drag, so the later check of steps + 1 covers the drag, the commit and the
    // automatic wiring together. The draft adds no undo step of its own, and the controller
    // arrives in the same step as the lamps, so one undo is enough for both.
    const std::size_t steps = session().undoStack().size();
    drag({0, 0}, {100, 0});
    EXPECT_EQ(field(2)->text(), QStringLiteral("100"));
    EXPECT_TRUE(status().startsWith(QStringLiteral("造型草稿："))) << status().toStdString();
    workbench().finishDrawing();
    ASSERT_EQ(lines(), 1u);
    EXPECT_EQ(session().undoStack().size(), steps + 1);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("生成布灯"));
    // Every lamp of the line is wired: automatic wiring adds a controller for them.
    ASSERT_EQ(session().document().controllers->size(), 1u);
    EXPECT_EQ(session().document().controllers->front().wiredLampCount(),
              (*session().document().graphs)[0].points.size());

    // A click without a drag leaves no sketch.
    workbench().canvasGesture({10, 10}, 0, Qt::NoModifier);
    // The release comes at the point of the press with no move between. The workbench answers with
    // a hint, and the finishDrawing() that follows finds nothing to commit, so the count stays at
    // the one line made above.
    workbench().canvasGesture({10, 10}, 2, Qt::NoModifier);
    EXPECT_EQ(status(), QStringLiteral("请按住鼠标拖动绘制图形。"));
    workbench().finishDrawing();
    EXPECT_EQ(lines(), 1u);
}

// Runs the same drag and Enter for a line in both languages and for a quadratic curve. The hint
// must show before Enter and be replaced by the count after it; a hint left standing would offer a
// draft that no longer exists.
TEST_F(Drawing, ADraftMadeWithEnterGivesWayToTheNumberOfLampsMade)
{
    const struct {
        bool english;
        int bezierKind; // -1: a line
        const char* hint;
        const char* made;
    } cases[] = {
        {false, -1, "造型草稿：", "已生成%1个灯点。"},
        {true, -1, "Shape draft: ", "Generated %1 lamps."},
        {false, 0, "贝塞尔预览：", "已生成%1个灯点。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        workbench().setEnglish(c.english);
        // A kind of -1 goes to the line tool through button 111. Otherwise the kind is set first
        // and button 115 then picks the curve tool, so the draft starts with the wanted kind.
        if (c.bezierKind >= 0) {
            find<QComboBox>(QStringLiteral("WorkbenchBezierKind"))->setCurrentIndex(c.bezierKind);
            action(115)->click();
        } else {
            action(111)->click();
        }
        // The cases draw into the same project, so lamps pile up from one to the next. The number
        // made is the difference from this count, and the expected message is filled from it
        // instead of from a fixed number.
        const std::size_t before = lamps();
        const std::size_t steps = session().undoStack().size();
        dragOnCanvas({100, 300}, {540, 300});
        ASSERT_TRUE(status().startsWith(QString::fromUtf8(c.hint))) << status().toStdString();
        QTest::keyClick(ui().canvasWidget, Qt::Key_Return);
        ASSERT_EQ(session().undoStack().size(), steps + 1);
        const std::size_t made = lamps() - before;
        ASSERT_GT(made, 1u);
        EXPECT_EQ(status(), QString::fromUtf8(c.made).arg(made));
        EXPECT_TRUE(ui().canvasWidget->drawingMode()); // ready for the next drawing
    }
}

TEST_F(Drawing, TheDraftHintGoesWithTheDraft)
{
    // Leaving the design page drops the draft, and its hint with it; back, nothing is offered.
    for (const int page : {101, 102}) {
        // Back to the design page and the line tool at the start of a pass, since the drag needs
        // them whatever the pass before left behind.
        action(100)->click();
        action(111)->click();
        dragOnCanvas({100, 300}, {540, 300});
        ASSERT_TRUE(status().startsWith(QStringLiteral("造型草稿："))) << page;
        action(page)->click();
        EXPECT_FALSE(status().contains(QStringLiteral("造型草稿"))) << page;
        action(100)->click();
        EXPECT_FALSE(status().contains(QStringLiteral("造型草稿"))) << page;
        // A missing hint alone would not prove that the draft is gone. Finishing here must add no
        // line, which shows that the draft itself was dropped when the page was left.
        workbench().finishDrawing();
        EXPECT_EQ(lines(), 0u) << page;
    }
    // Another shape kind drops the draft too.
    action(111)->click();
    dragOnCanvas({100, 300}, {540, 300});
    ASSERT_TRUE(status().startsWith(QStringLiteral("造型草稿：")));
    action(113)->click();
    EXPECT_FALSE(status().contains(QStringLiteral("造型草稿")));
}

TEST_F(Drawing, SnappingAndOrthogonalMoves)
{
    // With a spacing of 20, each coordinate goes to the nearest multiple: 29 is 1.45 steps and
    // becomes 20, 31 is 1.55 steps and becomes 40, and 95 is 4.75 steps and becomes 100. The
    // fields then read 20, 40 for the start and 100, 40 for the end.
    ASSERT_TRUE(session().editDocument(QStringLiteral("snap"), [](ProjectDocument& document) -> std::optional<std::string> {
        document.snapToGrid = true;
        document.gridSpacing = 20.0;
        return std::nullopt;
    }));
    workbench().canvasGesture({29, 31}, 0, Qt::NoModifier);
    EXPECT_EQ(field(0)->text(), QStringLiteral("100")); // written on the first move
    // The first move writes the start as well as the end into the fields. Until then field 0 still
    // holds the 100 it had before the press, so a bare press does not disturb the panel.
    workbench().canvasGesture({95, 45}, 1, Qt::ShiftModifier);
    EXPECT_EQ(field(0)->text(), QStringLiteral("20"));
    EXPECT_EQ(field(1)->text(), QStringLiteral("40"));
    // Shift keeps the line horizontal: the horizontal distance is the larger one.
    EXPECT_EQ(field(2)->text(), QStringLiteral("100"));
    EXPECT_EQ(field(3)->text(), QStringLiteral("40"));
}

TEST_F(Drawing, QuadraticCurveControlsFollowTheirEnds)
{
    // The kind is chosen before the curve tool is started by its action code. Index 0 is the
    // quadratic curve: two ends and one control between them, which is why the shape has three
    // nodes.
    window.findChild<QComboBox*>(QStringLiteral("WorkbenchBezierKind"))->setCurrentIndex(0);
    workbench().execute(115);
    ASSERT_EQ(workbench().shapeKind(), 5);
    ASSERT_EQ(window.form().canvasWidget->zoom(), 1.0);
    // Ends at 0 and 90 put the control at 45. The cubic handles follow from it: 0 + 2/3 × (45 − 0)
    // = 30 on the way out of the start and 90 + 2/3 × (45 − 90) = 60 on the way into the end.
    drag({0, 0}, {90, 0});
    LampShapeSpec shape = workbench().buildLampShapeSpec();
    ASSERT_EQ(shape.nodes.size(), 3u);
    EXPECT_EQ(shape.nodes[1], QPointF(45, 0));
    // The stored curve is the exact cubic of the quadratic: handles two thirds towards the middle.
    ASSERT_TRUE(shape.bezier);
    EXPECT_DOUBLE_EQ(shape.bezier->nodes[0].outX, 30.0);
    EXPECT_DOUBLE_EQ(shape.bezier->nodes[1].inX, 60.0);

    // Pressing on the end at {90, 0} moves that end and starts no new curve. The control goes
    // along by the same 30 in Y, from (45, 0) to (45, 30); the midpoint of the new ends would be
    // (45, 15).
    drag({90, 0}, {90, 30});
    shape = workbench().buildLampShapeSpec();
    EXPECT_EQ(shape.nodes[2], QPointF(90, 30));
    EXPECT_EQ(shape.nodes[1], QPointF(45, 30));
    workbench().finishDrawing();
    EXPECT_EQ(lines(), 1u);
}

TEST_F(Drawing, ContinuousCurveTakesAtMost2048Nodes)
{
    workbench().execute(115); // continuous is the Bezier kind at start
    // Field 10 is the lamp radius. A large one spaces the lamps widely, so a curve through
    // thousands of nodes carries few of them.
    window.findChild<QLineEdit*>(QStringLiteral("WorkbenchGeometry10"))->setText(QStringLiteral("400"));
    for (int i = 0; i < 2048; ++i) {
        // Lays the nodes out in rows of 64, 20 apart, so no two coincide: node 0 is at (0, 0),
        // node 64 at (0, 20) and node 2047 at (1260, 620). A press and release without a drag adds
        // one node here, unlike for the line shape.
        const QPointF p(20.0 * (i % 64), 20.0 * (i / 64));
        workbench().canvasGesture(p, 0, Qt::NoModifier);
        workbench().canvasGesture(p, 2, Qt::NoModifier);
    }
    EXPECT_NE(status(), QStringLiteral("连续贝塞尔最多2048个节点。"));
    // Node 2049, the first one too many. The check just before the press shows that the limit was
    // not reported for the 2048th, so the pair fixes the bound from both sides.
    workbench().canvasGesture({5000, 5000}, 0, Qt::NoModifier);
    EXPECT_EQ(status(), QStringLiteral("连续贝塞尔最多2048个节点。"));
}

TEST_F(Drawing, CommandLineDrawsLinesAndCircles)
{
    // Three spellings of one command: lower case with extra spaces, a leading underscore, and a
    // leading dot with the short name. A command that runs empties the box; one that is refused
    // keeps its text there, so it can be corrected.
    for (const char* command : {"line   0 0 100 0", "_LINE 0 0 100 0", ".l 0 0 100 0"}) {
        const std::size_t before = lines();
        type(QString::fromLatin1(command));
        EXPECT_EQ(lines(), before + 1) << command;
        EXPECT_TRUE(commandBox()->text().isEmpty()) << command;
        EXPECT_EQ(status(), QStringLiteral("绘图命令完成；可撤销。"));
    }
    // Refusals by cause: too few numbers, a size beyond 1e9, a value that is not finite, a radius
    // of zero or less, and an X without its Y. "undo 1" gets the list of commands because UNDO
    // takes no argument, and "DEL 1 2" names frames, which the design workspace does not have.
    const struct {
        const char* command;
        const char* message;
    } refused[] = {
        {"LINE 0 0 100", "用法：LINE x1 y1 x2 y2；CIRCLE x y 半径；PLINE x1 y1 x2 y2 …"},
        {"LINE 0 0 1e10 0", "坐标或参数须为有限数，绝对值不超过1e9。"},
        {"LINE 0 0 nan 0", "坐标或参数须为有限数，绝对值不超过1e9。"},
        {"CIRCLE 0 0 -5", "圆周半径须大于零。"},
        {"CIRCLE 0 0 0", "圆周半径须大于零。"},
        {"PL 0 0 10", "用法：LINE x1 y1 x2 y2；CIRCLE x y 半径；PLINE x1 y1 x2 y2 …"},
        {"undo 1", "设计命令：L/LINE、C/CIRCLE、PL/PLINE、COPY x y、AR/ARRAYRECT、ARRAYPATH、ARRAYPOLAR、MOVE、DEL、UNDO、"
                   "REDO、FIT。"},
        {"DEL 1 2", "帧命令仅适用于综合时间轴。"},
    };
    const std::size_t before = lines();
    for (const auto& entry : refused) {
        type(QString::fromLatin1(entry.command));
        EXPECT_EQ(status(), QString::fromUtf8(entry.message)) << entry.command;
        EXPECT_EQ(commandBox()->text(), QString::fromLatin1(entry.command)) << "the box keeps its text";
    }
    EXPECT_EQ(lines(), before);
    EXPECT_TRUE(prompter->messages.empty());

    // A blank line changes nothing.
    const QString shown = status();
    // A line of blanks is neither run nor refused, so the last refusal must still be readable in
    // the status.
    type(QStringLiteral("   "));
    EXPECT_EQ(status(), shown);

    type(QStringLiteral("c 0 0 50"));
    EXPECT_EQ(lines(), before + 1);
    type(QStringLiteral("PL 0 0 10 0 10 10"));
    EXPECT_EQ(lines(), before + 2);
    // The circle and the polyline were added as separate steps. One UNDO takes back the whole
    // polyline, however many segments it has, and leaves the circle.
    type(QStringLiteral("UNDO"));
    EXPECT_EQ(lines(), before + 1);
}

// The automatic count in the panel is what the shape gets: after a typed command, after typing
// into the fields under the selection tool that a command leaves, and while drawing.
TEST_F(Drawing, ThePanelsCountIsTheCountTheShapeGets)
{
    // Sends real key presses to the command box, where the panel sees them one at a time. The
    // lambdas stored in the cases below hold references to this helper and the next two, so all of
    // them must live in the same scope.
    const auto command = [this](const char* text) {
        commandBox()->setFocus();
        QTest::keyClicks(commandBox(), QString::fromLatin1(text));
        QTest::keyClick(commandBox(), Qt::Key_Return);
    };
    // Selects the old text first, so the keys replace it instead of being added to it, and ends
    // with Return to confirm the value.
    const auto retype = [this](int index, const char* text) {
        QTest::keyClick(field(index), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field(index), QString::fromLatin1(text));
        QTest::keyClick(field(index), Qt::Key_Return);
    };
    const auto generate = [this] { find<QToolButton>(QStringLiteral("WorkbenchGenerateLamps"))->click(); };
    // The counts follow from a spacing of 1, twice the radius of 0.5 plus a gap of 0. A circle of
    // radius 80 has a circumference of 502.65 and takes 502 lamps; an open line of 200 takes one
    // more than its length, 201; a 30 by 7 rectangle takes 31 × 8 = 248.
    const struct {
        const char* shape;
        std::function<void()> draw;
        int count; // 0: whatever the drawing made
    } cases[] = {
        {"C 150 150 80", [&] { command("C 150 150 80"); }, 502},
        {"L 0 0 200 0", [&] { command("L 0 0 200 0"); }, 201},
        {"a closed polygon", [&] { command("PL 0 0 100 0 100 100 0 100 0 0"); }, 0},
        {"a small circle", [&] { command("CIRCLE 10 10 2.5"); }, 0},
        {"a line's end typed after its command",
         [&] {
             // The command draws 201 lamps first and leaves its values in the panel. Changing the
             // end to 50 and generating makes a second line of 51 lamps, and that second line is
             // the one checked.
             command("L 0 0 200 0");
             retype(2, "50");
             generate();
         },
         51},
        {"a circle's lamp radius typed after its command",
         [&] {
             command("C 150 150 80");
             retype(10, "2");
             generate();
         },
         0},
        {"a rectangle typed into the matrix fields",
         [&] {
             action(113)->click();
             retype(0, "0");
             retype(1, "0");
             retype(2, "30");
             retype(3, "7");
             generate();
         },
         31 * 8},
        {"an arc dragged as a quadratic curve",
         [&] {
             find<QComboBox>(QStringLiteral("WorkbenchBezierKind"))->setCurrentIndex(0);
             action(115)->click();
             dragOnCanvas({100, 300}, {540, 300});
             QTest::keyClick(ui().canvasWidget, Qt::Key_Return);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        // Gap and lamp radius are put back for each case, because one of them types a radius of 2
        // that would otherwise change the counts of the cases after it.
        for (int index : {8, 10})
            field(index)->setText(QString::fromLatin1(index == 8 ? "0" : "0.5"));
        const std::size_t before = lines();
        c.draw();
        // More lines, and not exactly one more: the cases that type a command and then generate
        // add two. The last graph is the latest shape, whose count the panel must show.
        ASSERT_GT(lines(), before);
        const std::size_t made = session().document().graphs->back().points.size();
        EXPECT_EQ(field(4)->text().toStdString(), std::to_string(made));
        if (c.count > 0) {
            EXPECT_EQ(made, static_cast<std::size_t>(c.count));
        }
    }
}

// The status after a command says it can be undone: with the box emptied and still focused, the
// undo and redo keys reach the project; with text typed into the box they edit that text.
TEST_F(Drawing, UndoKeysInTheEmptiedCommandBoxUndoTheCommand)
{
    // The window is shown and made active because key focus and shortcuts depend on it; without
    // that the keys would not follow the route they take for a user.
    window.resize(1280, 800);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QLineEdit* box = commandBox();
    box->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(box, QStringLiteral("L 0 0 200 0"));
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_EQ(lines(), 1u);
    ASSERT_EQ(status(), QStringLiteral("绘图命令完成；可撤销。"));
    QCoreApplication::processEvents(); // the refresh enables undo
    ASSERT_TRUE(box->hasFocus());
    ASSERT_TRUE(box->text().isEmpty());

    const QKeyCombination redoKeys[] = {QKeyCombination(Qt::ControlModifier, Qt::Key_Y),
                                        QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Z)};
    // Each pass begins with the line in place, undoes it and brings it back with one of the two
    // redo keys, so the second pass finds the same state. Events are processed after each step
    // because the refresh that enables the buttons runs later than the edit.
    for (const QKeyCombination redo : redoKeys) {
        SCOPED_TRACE(QKeySequence(redo).toString().toStdString());
        QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(lines(), 0u);
        EXPECT_TRUE(box->text().isEmpty()) << box->text().toStdString();
        QCoreApplication::processEvents();
        EXPECT_TRUE(action(5)->isEnabled());
        QTest::keyClick(box, redo.key(), redo.keyboardModifiers());
        EXPECT_EQ(lines(), 1u);
        EXPECT_TRUE(box->text().isEmpty()) << box->text().toStdString();
        QCoreApplication::processEvents();
    }

    // Typing in the box: the keys take back the typing, not the lamps.
    QTest::keyClicks(box, QStringLiteral("C 1"));
    // A single undo key takes back the three typed characters together. The box is then empty
    // again, yet the redo key after it restores the typed text, and the project keeps its one line
    // throughout.
    QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(box->text().isEmpty()) << box->text().toStdString();
    EXPECT_EQ(lines(), 1u);
    QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(box->text(), QStringLiteral("C 1"));
    EXPECT_EQ(lines(), 1u);
}

TEST_F(Drawing, CommandLineMovesTheSelection)
{
    ASSERT_TRUE(session().editDocument(QStringLiteral("load"), [](ProjectDocument& document) -> std::optional<std::string> {
        document.editableGraphs().push_back(test::line(1, 1, 2));
        return std::nullopt;
    }));
    window.form().canvasWidget->setSelectedPointIds({1, 2}, false);
    type(QStringLiteral("MOVE 10 20"));
    EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("WorkbenchTransformX"))->text(), QStringLiteral("10"));
    EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("WorkbenchTransformY"))->text(), QStringLiteral("20"));
    EXPECT_DOUBLE_EQ((*session().document().graphs)[0].points[0].y, 20.0);
    // The refusal of a value that is no number comes as a status text. The two transform fields
    // filled above show that a move that runs also writes its offsets into the panel.
    type(QStringLiteral("MOVE x 0"));
    EXPECT_EQ(status(), QStringLiteral("MOVE 的 X、Y 必须是有限数字。"));
}

// MOVE of a large selection is worked out on a worker under a busy cursor while the window goes
// on; the result, its undo and its redo hold the exact coordinates, and an UNDO typed before the
// move is committed undoes the move.
TEST_F(Drawing, CommandLineMovesALargeSelectionOffTheGuiThread)
{
    const ProjectDocument large = test::wiredLines(kLampsForBackgroundRefresh, 1000);
    load(large);
    LightCanvasWidget* canvas = window.form().canvasWidget;
    std::vector<PointId> all;
    for (const LightGraph& graph : *large.graphs)
        for (const LightPoint& point : graph.points)
            all.push_back(point.lampId);
    // Flattens a document into its coordinates in graph and lamp order. Comparing two such lists
    // with == asks for bit-exact values and the same order, so a rounding difference after undo or
    // redo would show.
    const auto places = [](const ProjectDocument& document) {
        std::vector<std::pair<double, double>> result;
        for (const LightGraph& graph : *document.graphs)
            for (const LightPoint& point : graph.points)
                result.emplace_back(point.x, point.y);
        return result;
    };
    // The expected result is worked out beforehand on a separate copy, with the same offsets as
    // the command. The copy in `large` stays untouched and serves as the expected state after an
    // undo.
    ProjectDocument moved = large;
    ASSERT_EQ(tryCopyLamps(all, moved, false, 400.25, -0.5, 0.0, false), std::nullopt);
    // Selecting waits until no edit is pending and the canvas has finished rebuilding, since the
    // canvas takes a selection once its scene is in place. The count check stops a partial
    // selection from going on unnoticed; inside a lambda, the assertion leaves the lambda and not
    // the test.
    const auto selectAll = [&] {
        ASSERT_TRUE(test::waitFor([&] { return !canvas->rebuildingScene() && !session().backgroundEditPending(); }));
        canvas->setSelectedPointIds(all, false);
        ASSERT_EQ(canvas->selectionCount(), static_cast<qsizetype>(all.size()));
    };
    // Work is settled when the edit is in, the canvas shows it and the busy cursor is gone.
    // Waiting for the cursor as well makes a cursor left behind fail the test.
    const auto settled = [&] {
        return test::waitFor([&] {
            return !session().backgroundEditPending() && !canvas->rebuildingScene() && !QGuiApplication::overrideCursor();
        });
    };

    selectAll();
    type(QStringLiteral("MOVE 400.25 -0.5"));
    // Checked straight after the command returns: the edit must still be pending, which shows that
    // the command did not hold up the window until the move was done.
    EXPECT_TRUE(session().backgroundEditPending());
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
    ASSERT_TRUE(settled());
    EXPECT_EQ(places(session().document()), places(moved));
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("变换灯点"));
    const CanvasPoint& last = canvas->scene().points().back();
    EXPECT_EQ(std::make_pair(last.x, last.y), places(moved).back()) << "the canvas shows the moved lamps";
    type(QStringLiteral("UNDO"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(places(session().document()), places(large));
    type(QStringLiteral("REDO"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(places(session().document()), places(moved));

    // An UNDO typed while the move is still being worked out comes after it.
    type(QStringLiteral("UNDO"));
    selectAll();
    type(QStringLiteral("MOVE 400.25 -0.5"));
    ASSERT_TRUE(session().backgroundEditPending());
    // UNDO does not cancel the pending move. It has the move finished first, so nothing is pending
    // any more when the command returns, and then undoes it; that is why the move is found on the
    // redo stack afterwards.
    type(QStringLiteral("UNDO"));
    EXPECT_FALSE(session().backgroundEditPending());
    ASSERT_TRUE(settled());
    EXPECT_EQ(places(session().document()), places(large));
    EXPECT_EQ(session().redoStack().back().label, QStringLiteral("变换灯点"));
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(QStringLiteral(" | ")).toStdString();

    // A refusal comes when the work is done, and the cursor goes all the same.
    selectAll();
    // The lock is an edit of its own, so the selection is made again once the canvas has settled.
    // The refused MOVE then adds no step: the top of the undo stack is still the lock, and the
    // coordinates are unchanged.
    ASSERT_TRUE(session().editDocument(QStringLiteral("lock"), [](ProjectDocument& document) -> std::optional<std::string> {
        document.editableLayerSettings().layers.front().locked = true;
        return std::nullopt;
    }));
    selectAll();
    type(QStringLiteral("MOVE 1 0"));
    ASSERT_TRUE(settled());
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages.front().text, QString::fromUtf8(kLockedLayerSelectionMessage));
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("lock"));
    EXPECT_EQ(places(session().document()), places(large));
}

TEST_F(Drawing, CommandLineEditsFramesInTheCompositeWorkspace)
{
    ProjectDocument document = test::documentWith({test::line(1, 1, 2)});
    document.effects.push_back(test::heldEffect(1, 1, 5, 2));
    ASSERT_TRUE(session().editDocument(QStringLiteral("load"), [&](ProjectDocument& doc) -> std::optional<std::string> {
        doc = document;
        return std::nullopt;
    }));
    workbench().setWorkspaceMode(CompositeWorkspace);
    // The effect has five frames, numbered 0 to 4, and ranges include both ends. A paste position
    // may be 5, which means the end, but not 6. The position is checked before the clipboard:
    // "paste 6" reports the range although nothing has been copied, and "paste 0", a valid place,
    // reports the empty clipboard.
    const struct {
        const char* command;
        const char* message;
    } refused[] = {
        {"copy 2 1", "帧范围越界：必须满足 0 <= x1 <= x2 < 5。"},
        {"copy 1.0 2", "帧编号必须是十进制整数。"},
        {"copy +1 2", "帧编号必须是十进制整数。"},
        {"paste 6", "粘贴位置越界：必须满足 0 <= x <= 5。"},
        {"paste 0", "帧剪贴板为空，请先执行 copy x1 x2。"},
        {"paste", "用法：paste x，在第x帧前插入；x等于总帧数时追加。"},
        {"CO 5 5", "请在设计工作区使用绘图、复制和节点阵列命令。"},
    };
    for (const auto& entry : refused) {
        type(QString::fromLatin1(entry.command));
        EXPECT_EQ(status(), QString::fromUtf8(entry.message)) << entry.command;
    }
    // Frames 1 and 2 are copied, so the paste makes 5 + 2 = 7 and "del 0 1" brings it back to 5.
    // DEL without numbers empties the effect but keeps the effect itself, which is the state the
    // last check needs.
    type(QStringLiteral("copy 1 2"));
    EXPECT_EQ(status(), QStringLiteral("已复制 2 帧，可用 paste x 插入。"));
    type(QStringLiteral("paste 5"));
    EXPECT_EQ(session().document().effects[0].frames.size(), 7u);
    type(QStringLiteral("del 0 1"));
    EXPECT_EQ(status(), QStringLiteral("已删除 2 帧，可撤销。"));
    type(QStringLiteral("DEL"));
    ASSERT_EQ(session().document().effects.size(), 1u);
    EXPECT_TRUE(session().document().effects[0].frames.empty());
    EXPECT_EQ(status(), QStringLiteral("已删除当前花样全部 5 帧，花样保留；可撤销。"));

    // Filled texts follow the interface language: the template is translated, then filled.
    workbench().setEnglish(true);
    // With no frames left any range is out of bounds, and the filled number is 0. Filling the text
    // before translating it would leave a string that no longer matches the template, and the
    // Chinese would show through.
    type(QStringLiteral("del 0 3"));
    EXPECT_EQ(status(),
              workbench().translateText(QStringLiteral("帧范围越界：必须满足 0 <= x1 <= x2 < %1。")).arg(0));
    EXPECT_FALSE(status().contains(QStringLiteral("帧"))) << status().toStdString();
}

TEST_F(Drawing, AnActionsMessageLeavesOnceAnotherActionChangesTheProject)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString emptyProject = folder.filePath(QStringLiteral("empty.vdx"));
    // Saved before anything is drawn, so opening this file in the last case brings a project with
    // no lamps.
    ASSERT_TRUE(session().saveCopyTo(emptyProject));
    // Lamps wired by hand, to a controller of their own.
    find<QCheckBox>(QStringLiteral("WorkbenchAutoWire"))->setChecked(false);
    // Adds a controller by hand, with automatic wiring off. Lamps drawn below therefore stay
    // unwired, and the sequential wiring case has something to wire and a controller to wire it
    // to.
    action(30)->click();
    ASSERT_EQ(session().document().controllers->size(), 1u);
    // Collects the ids when it is called and not when the cases are set up, since each case adds
    // lamps and some remove them.
    const auto selectEveryLamp = [this] {
        std::vector<PointId> ids;
        for (const LightGraph& line : *session().document().graphs)
            for (const LightPoint& lamp : line.points)
                ids.push_back(lamp.lampId);
        ui().canvasWidget->setSelectedPointIds(ids, false);
    };
    const struct {
        const char* later;
        bool drawn; // the lamps drawn with the mouse, else typed in the command box
        std::function<void()> act;
        const char* says = ""; // the later action's own message, in place of the earlier one
    } cases[] = {
        {"undo", true, [this] { action(4)->click(); }},
        {"undo", false, [this] { action(4)->click(); }},
        {"delete", false,
         [&] {
             selectEveryLamp();
             action(17)->click();
         }},
        {"sequential wiring", true,
         [&] {
             selectEveryLamp();
             action(18)->click();
         }},
        {"a new effect", false,
         [this] {
             // The answers to coming dialogs are queued before the click, because the prompter is
             // asked while the click is being handled.
             prompter->texts.push_back(QStringLiteral("E"));
             ui().addEffectButton->click();
         },
         "已添加效果：E"},
        {"open", true,
         [&] {
             prompter->answers.push_back(PromptButton::Discard); // the unsaved lamps
             prompter->files.push_back(emptyProject);
             action(1)->click();
         },
         "工程加载完成：0个灯点"},
    };
    // The cases share one project and build on each other. Opening another file comes last because
    // it replaces that project; the path checked at the end shows that the open did happen.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.later) + (c.drawn ? " after drawing" : " after a command"));
        const std::size_t before = lamps();
        if (c.drawn) {
            action(111)->click();
            dragOnCanvas({100, 300}, {540, 300});
            QTest::keyClick(ui().canvasWidget, Qt::Key_Return);
        } else {
            type(QStringLiteral("LINE 0 0 100 0"));
        }
        const QString made = c.drawn ? QStringLiteral("已生成%1个灯点。").arg(lamps() - before)
                                     : QStringLiteral("绘图命令完成；可撤销。");
        ASSERT_GT(lamps(), before);
        ASSERT_EQ(status(), made);
        // The refresh caused by the drawing itself must not clear the message about that drawing.
        // Only the later action may, which is why the text is checked again after this.
        QCoreApplication::processEvents(); // the refresh after its own change
        ASSERT_EQ(status(), made);
        const std::size_t steps = session().undoStack().size();
        c.act();
        // Undo shortens the stack and other actions lengthen it, so the test asks for a difference
        // and no direction. An action without a message of its own must leave the status empty.
        ASSERT_NE(session().undoStack().size(), steps); // the project did change
        EXPECT_EQ(status(), QString::fromUtf8(c.says));
    }
    EXPECT_TRUE(session().projectPath().endsWith(QStringLiteral("empty.vdx")));
}

TEST_F(Drawing, ACommandsErrorLeavesWithTheNextCommandThatRuns)
{
    type(QStringLiteral("MOVE x 0"));
    ASSERT_EQ(status(), QStringLiteral("MOVE 的 X、Y 必须是有限数字。"));
    // A command that runs without a word must still clear the error before it; otherwise the old
    // refusal would seem to belong to FIT.
    type(QStringLiteral("FIT")); // changes only the view and has nothing to say
    EXPECT_EQ(status(), QString());
    type(QStringLiteral("MOVE x 0"));
    type(QStringLiteral("LINE 0 0 100 0"));
    EXPECT_EQ(status(), QStringLiteral("绘图命令完成；可撤销。"));
}

// A refusal speaks of the tool, the tool page, the selection and the drawing it was given for: it
// stays while they do and leaves once a tool or page is chosen, or once the selection or drawing
// it asked for is made.
TEST_F(Drawing, ARefusalLeavesWithTheToolPageOrSelectionItSpokeOf)
{
    load(test::documentWith({test::line(1, 1, 2)}));
    const auto onPage = [this](int code) { return onPageTool(code); };
    const QString oneNode = QStringLiteral("请先绘制至少两个路径节点。");
    const QString noLamps = QStringLiteral("请先选择灯点。");
    // Each case has two steps: one that provokes the refusal and one that changes just the thing
    // the refusal spoke of. Choosing the select tool while it is already chosen counts too, so a
    // click on it always dismisses the text.
    const struct {
        const char* left;
        QString refusal;
        std::function<void()> refuse;
        std::function<void()> leave;
    } cases[] = {
        {"the path tool for the line tool", oneNode,
         [&] {
             onPage(114)->click();
             test::click(ui().canvasWidget, {200, 200});
             find<QToolButton>(QStringLiteral("WorkbenchGenerateLamps"))->click();
         },
         [&] { onPage(111)->click(); }},
        {"one path node for a second", oneNode,
         [&] {
             onPage(114)->click();
             test::click(ui().canvasWidget, {200, 200});
             find<QToolButton>(QStringLiteral("WorkbenchGenerateLamps"))->click();
         },
         [&] { test::click(ui().canvasWidget, {300, 200}); }},
        {"the modify page for the layout page", noLamps,
         [&] {
             action(131)->click();
             onPage(13)->click(); // move
         },
         [&] { action(130)->click(); }},
        {"the drawing tool for the select tool", noLamps,
         [&] {
             action(131)->click();
             onPage(13)->click();
         },
         [&] { onPage(10)->click(); }},
        {"the select tool chosen again", noLamps,
         [&] {
             action(131)->click();
             onPage(10)->click();
             onPage(13)->click();
         },
         [&] { onPage(10)->click(); }},
        {"nothing selected for a selection", noLamps,
         [&] {
             action(132)->click();
             onPage(20)->click(); // unwire
         },
         [&] { ui().canvasWidget->setSelectedPointIds({1}, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        // Puts page, tool and selection into the same state before each case. The lamp selected by
        // one case would otherwise keep the next from being refused.
        action(130)->click();
        action(111)->click();
        ui().canvasWidget->setSelectedPointIds({}, false);
        const std::size_t boxes = prompter->messages.size();
        c.refuse();
        // A refusal from a button comes as a box and as a status text, so one more message is
        // expected here; the typed commands in the next test leave the prompter empty.
        ASSERT_EQ(prompter->messages.size(), boxes + 1);
        ASSERT_EQ(status(), c.refusal);
        // What leaves the tool, page and selection as they were leaves the refusal too.
        action(22)->click(); // fit the canvas
        QCoreApplication::processEvents();
        EXPECT_EQ(status().toStdString(), c.refusal.toStdString());
        c.leave();
        EXPECT_EQ(status().toStdString(), "");
    }
}

// What a typed command refuses speaks of the same things, and leaves with them as a button's
// refusal does; it only never comes in a box.
TEST_F(Drawing, ATypedCommandsRefusalLeavesWithTheToolPageOrSelectionItSpokeOf)
{
    const struct {
        const char* command;
        QString refusal;
    } commands[] = {
        {"COPY 10 10", QStringLiteral("请先选择灯点。")},
        {"ARRAYPATH 99 3", QStringLiteral("请先选择要阵列的灯点。")},
    };
    const struct {
        const char* left;
        std::function<void()> leave;
    } leaves[] = {
        {"nothing selected for a selection", [&] { ui().canvasWidget->setSelectedPointIds({1}, false); }},
        {"the select tool for the line tool", [&] { action(111)->click(); }},
        {"the layout page for the modify page", [&] { action(131)->click(); }},
        {"the design workspace for the animation one", [&] { action(101)->click(); }},
    };
    for (const auto& command : commands) {
        for (const auto& c : leaves) {
            SCOPED_TRACE(std::string(command.command) + " / " + c.left);
            // The commands and the ways of leaving make eight combinations. Each loads the project
            // anew and goes back to the design workspace, the layout page and the select tool,
            // because the way of leaving tried before may have changed any of these.
            load(test::documentWith({test::line(1, 1, 2)}));
            action(100)->click();
            action(130)->click();
            onPageTool(10)->click();
            ui().canvasWidget->setSelectedPointIds({}, false);
            type(QString::fromLatin1(command.command));
            ASSERT_EQ(status().toStdString(), command.refusal.toStdString());
            // What leaves the tool, page and selection as they were leaves the refusal too.
            action(22)->click(); // fit the canvas
            QCoreApplication::processEvents();
            EXPECT_EQ(status().toStdString(), command.refusal.toStdString());
            c.leave();
            EXPECT_EQ(status().toStdString(), "");
        }
    }
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(u'\n').toStdString();
}

TEST_F(Drawing, TextsAboutALastingStateOutliveChangesOfTheProject)
{
    type(QStringLiteral("LINE 0 0 100 0"));
    QCoreApplication::processEvents(); // the refresh enables undo

    // The collaboration's status stays through an undo.
    InterconnectController* interconnect = workbench().interconnect();
    ASSERT_NE(interconnect, nullptr);
    // The signal is emitted by the test itself, so no connection to a peer is needed. The text is
    // then read back from the status instead of being spelled out, as the workbench may show it in
    // another wording.
    Q_EMIT interconnect->statusChanged(QStringLiteral("设计和动画已同步。"));
    const QString synced = status(); // in the interface's language
    ASSERT_FALSE(synced.isEmpty());
    action(4)->click();
    ASSERT_EQ(lines(), 0u);
    QCoreApplication::processEvents();
    EXPECT_EQ(status(), synced);

    // A redo and a command leave the drawing in progress, and its hint, as they were.
    action(111)->click();
    dragOnCanvas({100, 300}, {540, 300});
    const QString hint = status();
    ASSERT_TRUE(hint.startsWith(QStringLiteral("造型草稿："))) << hint.toStdString();
    // Redo brings back the typed line while the draft is open, which makes one line. Enter then
    // commits the draft as the second, proving that neither the redo nor FIT dropped it along with
    // its hint.
    action(5)->click();
    ASSERT_EQ(lines(), 1u);
    type(QStringLiteral("FIT"));
    QCoreApplication::processEvents();
    EXPECT_EQ(status(), hint);
    QTest::keyClick(ui().canvasWidget, Qt::Key_Return);
    EXPECT_EQ(lines(), 2u); // the drawing was still there
}

TEST_F(Drawing, EnterFinishesTheDraftWhereverTheFocusIsUnlessATextFieldHasIt)
{
    window.resize(1280, 800);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Clicking this tab changes the tool page while a draft is open. The draft and its hint must
    // survive that, unlike a change to another workspace page, which drops them.
    QToolButton* tab = action(131); // "修改与阵列"
    const struct {
        const char* focus;
        std::function<void()> take;
        bool made;
    } cases[] = {
        {"the tab clicked", [tab] { tab->setFocus(Qt::MouseFocusReason); }, true},
        {"no widget",
         [] {
             if (QWidget* focus = QApplication::focusWidget())
                 focus->clearFocus();
         },
         true},
        {"the command box", [this] { commandBox()->setFocus(Qt::MouseFocusReason); }, false},
        {"a shape field", [this] { field(8)->setFocus(Qt::MouseFocusReason); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus);
        action(130)->click();
        action(111)->click();
        dragOnCanvas({100, 300}, {540, 300});
        ASSERT_TRUE(workbench().draftReady());
        // The click comes before the focus is set for the case, because a click on the tab could
        // itself move the focus.
        QTest::mouseClick(tab, Qt::LeftButton, Qt::NoModifier, QPoint(tab->width() / 2, tab->height() / 2));
        ASSERT_EQ(workbench().toolPage(), 1);
        ASSERT_TRUE(status().contains(QStringLiteral("Enter"))) << status().toStdString();
        c.take();
        const std::size_t before = lines();
        // With no focus widget the key goes to the window itself. In a text field Enter belongs to
        // the field, so the draft stays and no line is added; Esc has no such exception and drops
        // it from there as well.
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : static_cast<QWidget*>(&window), Qt::Key_Return);
        EXPECT_EQ(lines(), before + (c.made ? 1 : 0));
        EXPECT_EQ(workbench().draftReady(), !c.made);
        // Esc drops a draft still there, with the focus where it is.
        QTest::keyClick(focus ? focus : static_cast<QWidget*>(&window), Qt::Key_Escape);
        EXPECT_FALSE(workbench().draftReady());
        EXPECT_EQ(lines(), before + (c.made ? 1 : 0));
    }
}

TEST_F(Drawing, FieldsDrivenByARefusedValueAreAsTheyWereBeforeItWasTyped)
{
    const auto shape = [this](int code, bool locked) {
        find<QCheckBox>(QStringLiteral("WorkbenchLampCountLock"))->setChecked(locked);
        action(code)->click();
    };
    const char* const tooFar = "坐标或参数必须是有限数值，绝对值不超过 1e9。";
    // Each case types a value that is refused only when complete. With 8 columns, 30000 rows make
    // 240000 lamps and pass, while 300000 rows exceed the limit. A lamp radius of 6e8 is itself
    // below 1e9, but puts the lamp centres 1.2e9 apart. 1e308 is a finite double, yet far beyond
    // 1e9.
    const struct {
        int code;
        bool locked;
        int typedInto;
        const char* refused; // typed key by key; values on the way to it pass
        const char* passing;
        std::vector<int> driven;
        const char* error;
    } cases[] = {
        {111, false, 0, "1e308", "1e3", {4}, tooFar},                                       // X: the count
        {113, true, 6, "300000", "3000", {3, 4}, "矩阵灯数须介于 1 与 300000 之间。"},      // rows: end Y, count
        {113, false, 2, "1e308", "1e3", {4, 7}, tooFar},                                    // end X: count, columns
        {112, false, 10, "6e8", "6", {4}, "灯半径须大于零，圆边间距须非负，灯心间距不能超过 1e9。"}, // lamp radius
    };
    const auto retype = [](QLineEdit* edit, const char* text) {
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, QString::fromLatin1(text));
        QTest::keyClick(edit, Qt::Key_Return);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " field " + std::to_string(c.typedInto) + " " + c.refused);
        const char* const initial[kGeometryFieldCount] = {"100", "100", "115", "100", "16", "100",
                                                          "8",   "8",   "0",   "0",   "0.5"};
        for (int index = 0; index < kGeometryFieldCount; ++index)
            field(index)->setText(QString::fromLatin1(initial[index]));
        shape(c.code, c.locked);
        // Read after the shape is chosen, as that choice may rewrite fields. The values passed on
        // the way, such as 1e3 on the way to 1e308, change the driven fields, so a refusal has to
        // go back to these and not to the last passing ones.
        std::vector<QString> before;
        for (int index : c.driven)
            before.push_back(field(index)->text());

        retype(field(c.typedInto), c.refused);
        EXPECT_EQ(status(), QString::fromUtf8(c.error));
        // The worked-out count shows none: the one before the typing was another shape's.
        for (std::size_t k = 0; k < c.driven.size(); ++k)
            EXPECT_EQ(field(c.driven[k])->text(), c.driven[k] == 4 ? QString() : before[k]) << "field " << c.driven[k];

        // A value that passes still drives them as it is typed.
        retype(field(c.typedInto), c.passing);
        // The passing value must clear the error and move each driven field away from its earlier
        // text, which shows that the refusal did not cut the link between the fields.
        EXPECT_EQ(status(), QString());
        for (std::size_t k = 0; k < c.driven.size(); ++k)
            EXPECT_NE(field(c.driven[k])->text(), before[k]) << "field " << c.driven[k];
    }
}

// A shape the fields cannot make has no count: the panel shows none rather than the count of the
// shape before it; a typed count stays as typed.
TEST_F(Drawing, ARefusedShapeShowsNoCount)
{
    const auto retype = [this](int index, const char* text) {
        QTest::keyClick(field(index), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field(index), QString::fromLatin1(text));
        QTest::keyClick(field(index), Qt::Key_Return);
    };
    QCheckBox* lock = find<QCheckBox>(QStringLiteral("WorkbenchLampCountLock"));
    // A radius of 300000 has a circumference of about 1.88 million, far more lamps than allowed at
    // a spacing of 1. The path case is refused for having no nodes. In the last case the count is
    // locked, so it is the user's own value and is kept.
    const struct {
        const char* refused;
        bool locked;
        std::function<void()> refuse;
        QString count; // after the refusal
    } cases[] = {
        {"a circle of more than 300000 lamps", false, [&] { retype(5, "300000"); }, QString()},
        {"a path without nodes", false,
         [&] {
             action(114)->click();
             find<QToolButton>(QStringLiteral("WorkbenchGenerateLamps"))->click();
         },
         QString()},
        {"a negative spacing with the count typed", true, [&] { retype(8, "-1"); }, QStringLiteral("628")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        lock->setChecked(false);
        action(112)->click(); // the circle
        for (int index : {5, 8, 10})
            field(index)->setText(QString::fromLatin1(index == 5 ? "100" : index == 8 ? "0" : "0.5"));
        // Typed by keys after the texts were set from code, so the panel works the count out as it
        // does for a user: 2π × 100 = 628.3 gives 628. The lock is set after this, so the locked
        // case starts from that count.
        retype(5, "100");
        ASSERT_EQ(field(4)->text(), QStringLiteral("628"));
        lock->setChecked(c.locked);
        const QString before = status();
        c.refuse();
        EXPECT_NE(status(), before) << "refused";
        EXPECT_EQ(field(4)->text(), c.count);
    }
}

} // namespace
} // namespace orvane
