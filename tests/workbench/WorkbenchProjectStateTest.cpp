// The workbench's view of the project: refresh, the numbered commands, the controller tree with
// its lamp pages and context menu, the workspaces and the boxes that edit document settings.

#include "workbench/Workbench.h"

#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "storage/ProjectFile.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"
#include "WorkbenchWindow.h"
#include "../shell/CanvasInput.h"
#include "workbench/WorkbenchHooks.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDoubleSpinBox>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace orvane {
namespace {

// Runs a whole workbench window through its buttons, fields, typed commands and numbered commands,
// and checks the document, undo stack, status line, canvas selection and controller tree. Tests
// usually load a document, act, and read the result; the prompter hands out queued answers and
// keeps the messages shown. Part of the refresh is deferred, so many checks come after
// processEvents. A refresh makes the tree's rows again, so a row kept from before must be looked
// up anew by its text. Menus block their caller, which is why a timer that handles them is queued
// beforehand.
class ProjectState : public test::WorkbenchWindow {
protected:
    QTreeWidget* tree() const { return find<QTreeWidget>(QStringLiteral("WorkbenchControllerTree")); }

    // Looks at the first column of rows at any depth and wants the whole text. Several matches
    // give the first, none gives null, so callers that go on to use the row assert it first.
    QTreeWidgetItem* row(const QString& text) const
    {
        const QList<QTreeWidgetItem*> found = tree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    }
};

TEST_F(ProjectState, AnEmptyProjectShowsItsTitleAndPassingCheck)
{
    EXPECT_EQ(find<QToolButton>(QStringLiteral("WorkbenchProjectName"))->text(), QStringLiteral("未命名工程"));
    EXPECT_FALSE(find<QToolButton>(QStringLiteral("WorkbenchProjectName"))->isEnabled());
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(find<QLabel>(QStringLiteral("WorkbenchProjectCheck"))->text(),
              QStringLiteral("控制器概览（只读）\n\n灯点：0\n花样：0\n\n工程数据检查通过。\n协议编码仍需按目标控制器验证。"));
    // Signed out: the account button as made, and the sync chip hidden.
    auto* account = find<QToolButton>(QStringLiteral("WorkbenchUserAvatar"));
    EXPECT_EQ(account->text(), QStringLiteral("会员登录"));
    EXPECT_EQ(account->toolTip(), QStringLiteral("登录或注册"));
    // isHidden asks about the chip's own state; isVisible would be false for any child of a window
    // that is not shown.
    EXPECT_TRUE(find<QWidget>(QStringLiteral("WorkbenchSyncLock"))->isHidden());
    // Signed out, the button runs the account dialog; closed, nothing follows.
    const WorkbenchHooks saved = workbenchHooks();
    int dialogs = 0;
    workbenchHooks().runAccountDialog = [&dialogs](CloudClient&, QWidget*, Prompter&) {
        ++dialogs;
        // Zero is also QDialog::Rejected, the result of a dialog closed without accepting.
        return 0;
    };
    QCoreApplication::processEvents();
    // The click waits until the restoring of a cloud session is over, so that it meets the settled
    // signed-out state.
    ASSERT_TRUE(test::waitFor([&] { return !workbench().restoringCloudSession(); }));
    account->click();
    workbenchHooks() = saved;
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(prompter->messages.empty());
}

// The title says whether there are unsaved changes after every change of the project's state, at
// once: the window's own title and the header's, which marks its project name.
TEST_F(ProjectState, TheTitleSaysWhetherThereAreUnsavedChangesAfterEveryChange)
{
    QTemporaryDir dir;
    const QString show = dir.filePath(QStringLiteral("show2.vdx"));
    const QString other = dir.filePath(QStringLiteral("other.vdx"));
    {
        // Written straight to disk, without the session, to give the open step further down a
        // second project with a name of its own.
        ProjectDocument saved;
        saved.editableGraphs().push_back(test::line(5, 500, 3));
        ASSERT_TRUE(saveProjectFile(other, saved, QJsonObject()).ok);
    }
    // A plain file called notes: a path such as notes/inside.vdx then cannot be created, which
    // makes the save fail without relying on permissions.
    QFile notAFolder(dir.filePath(QStringLiteral("notes")));
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    auto* title = find<QToolButton>(QStringLiteral("WorkbenchProjectName"));
    title->resize(400, title->height());
    int line = 0;
    const auto addLine = [&] {
        ++line;
        ASSERT_TRUE(session().editDocument(QStringLiteral("line"), [line](ProjectDocument& doc) -> std::optional<std::string> {
            doc.editableGraphs().push_back(test::line(line, 100u * static_cast<std::uint64_t>(line), 3));
            return std::nullopt;
        }));
    };
    const auto peerProject = [] {
        ProjectDocument peer;
        peer.editableGraphs().push_back(test::line(90, 9000, 3));
        return peer;
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        QString shown; // the header's title once refreshed
    };
    // The cases are one story told in order, each starting from the state the one before left, so
    // moving or dropping one changes the titles expected later. For instance, the peer's project
    // appears unnamed and starred, loses the star when it takes over the state of the unchanged
    // local project, and gives way to other.vdx, which is still unstarred because it was opened
    // and not edited.
    const Case cases[] = {
        {"an edit", addLine, QStringLiteral("未命名工程*")},
        {"a save",
         [&] {
             // The project has no path yet, so its first save asks for one. The later case that
             // saves again queues no file, since by then the path is known.
             prompter->files.push_back(show);
             ui().actionSave->trigger();
         },
         QStringLiteral("show2.vdx")},
        {"an edit on a worker, committed",
         [&] {
             session().editDocumentInBackground(
                 QStringLiteral("far"),
                 [](ProjectDocument& doc) -> std::optional<std::string> {
                     doc.editableGraphs().push_back(test::line(70, 7000, 3));
                     return std::nullopt;
                 },
                 {});
             // The worker's edit reaches the document through the event loop, so the title is
             // compared after the commit and not while the edit is pending.
             ASSERT_TRUE(test::waitFor([&] { return !session().backgroundEditPending(); }));
         },
         QStringLiteral("show2.vdx*")},
        {"a save that fails",
         [&] {
             // A save that fails must change neither half of the title: the name stays show2.vdx
             // and the star stays.
             prompter->files.push_back(dir.filePath(QStringLiteral("notes/inside.vdx")));
             ui().actionSaveAs->trigger();
         },
         QStringLiteral("show2.vdx*")},
        {"saved again", [&] { ui().actionSave->trigger(); }, QStringLiteral("show2.vdx")},
        {"undone to before the save", [&] { ASSERT_TRUE(session().undo()); }, QStringLiteral("show2.vdx*")},
        {"another project opened", [&] {
             // The undo just before left unsaved changes, so opening another project first asks
             // about them, then asks for the file; both answers are queued ahead.
             prompter->answers.push_back(PromptButton::Discard);
             prompter->files.push_back(other);
             ui().actionOpen->trigger();
             ASSERT_TRUE(test::waitFor([&] { return session().projectPath() == other; }));
         },
         QStringLiteral("other.vdx")},
        {"a peer's project shown", [&] { session().adoptPeerDocument(peerProject()); }, QStringLiteral("未命名工程*")},
        {"the peer's project holding the unchanged local one", [&] { session().matchLocalModifiedState(); },
         QStringLiteral("未命名工程")},
        {"the local project back", [&] { session().restoreLocalDocument(); }, QStringLiteral("other.vdx")},
        {"an edit after it", addLine, QStringLiteral("other.vdx*")},
        {"a recovered copy of unsaved work",
         [&] {
             // The copy takes its name from the path given and counts as unsaved from the start,
             // although nothing has been edited since.
             ASSERT_TRUE(session().restoreUnsavedProject(peerProject(), QJsonObject(), show, show, false));
         },
         QStringLiteral("show2.vdx*")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        const bool modified = session().isModified();
        // Checks the table against the session: an expected title ends in a star exactly when the
        // session says the project is modified.
        EXPECT_EQ(c.shown.endsWith(u'*'), modified);
        // At once, before any deferred refresh.
        EXPECT_EQ(window.isWindowModified(), modified);
        // Before the event loop has run, just the star is compared; the full name is compared
        // after processEvents.
        EXPECT_EQ(title->text().endsWith(u'*'), modified) << title->text().toStdString();
        QCoreApplication::processEvents();
        EXPECT_EQ(title->text().toStdString(), c.shown.toStdString());
        EXPECT_EQ(title->accessibleName().toStdString(), c.shown.toStdString());
    }
}

TEST_F(ProjectState, PeerModeRefusesEditsButSavesAndSwitchesWorkspaces)
{
    session().adoptPeerDocument(test::documentWith({test::line(1, 1, 3)}));
    QCoreApplication::processEvents();
    // An edit command is turned away on the status line alone, without a message box to close.
    workbench().execute(17);
    EXPECT_EQ(status(), QStringLiteral("正在接收对方作品；设计和动画由对方编辑。"));
    EXPECT_TRUE(prompter->messages.empty());

    // Command 2 works by triggering the window's save action, so counting its signal shows that
    // peer mode lets it through.
    QSignalSpy saves(ui().actionSave, &QAction::triggered);
    workbench().execute(2);
    EXPECT_EQ(saves.count(), 1);
    workbench().execute(102);
    EXPECT_EQ(workbench().workspaceMode(), CompositeWorkspace);

    // A document setting refused in peer mode puts its box back and says why.
    workbench().execute(100);
    auto* snap = find<QCheckBox>(QStringLiteral("WorkbenchSnap"));
    snap->click();
    EXPECT_FALSE(snap->isChecked());
    EXPECT_EQ(status(), QStringLiteral("正在接收对方作品；设计和动画由对方编辑。"));
}

// While a peer's project is shown, the viewer looks around it with the view's controls as they
// sit on the window; every control that would change the work says why not and changes nothing.
TEST_F(ProjectState, AViewerLooksAroundThePeersWorkButEditsNothing)
{
    window.resize(1400, 900);
    int exports = 0;
    // Takes the place of the real exporter, so that command 60 can be counted without opening
    // anything.
    window.setControllerExporter([&exports](QWidget*, const ProjectDocument&, int, Prompter&) { ++exports; });
    session().adoptPeerDocument(test::documentWith({test::line(1, 1, 30)}));
    QCoreApplication::processEvents();
    const QString refused = QStringLiteral("正在接收对方作品；设计和动画由对方编辑。");
    auto* statusLabel = find<QLabel>(QStringLiteral("WorkbenchStatus"));
    auto* sidebar = find<QStackedWidget>(QStringLiteral("WorkbenchSidebarStack"));
    auto* inspector = find<QTabWidget>(QStringLiteral("WorkbenchInspector"));
    // Clicks the button of this code where the window shows it (the window itself stays hidden:
    // a shown canvas needs OpenGL).
    const auto click = [this](int code) {
        // Several buttons can carry the same object name. isVisibleTo asks whether a button would
        // be seen if the window were shown, so one on a closed page is passed over; that is why
        // the edits below first open their page.
        for (QToolButton* button : window.findChildren<QToolButton*>(QStringLiteral("WorkbenchAction%1").arg(code)))
            if (button->isVisibleTo(&window)) {
                button->click();
                return true;
            }
        // Records the failure with its code and reports false; the callers wrap the call in
        // ASSERT_TRUE and stop there.
        ADD_FAILURE() << "no visible button " << code;
        return false;
    };

    // Zoomed in with the wheel, "适合画布" and the typed FIT frame the lamps again.
    LightCanvasWidget* canvas = ui().canvasWidget;
    canvas->fitToContent();
    const double fitted = canvas->zoom();
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "FIT" : "适合画布");
        test::wheel(canvas, QPointF(canvas->rect().center()), 240);
        // Makes sure the wheel really changed the zoom. Otherwise the comparison with the fitted
        // zoom below would hold even if fitting did nothing.
        ASSERT_GT(canvas->zoom(), fitted * 1.01);
        // Emptied before the step, so that a refusal left by an earlier one cannot be mistaken for
        // this one's answer.
        statusLabel->clear();
        if (typed) {
            type(QStringLiteral("FIT"));
        } else {
            ASSERT_TRUE(click(22));
        }
        EXPECT_DOUBLE_EQ(canvas->zoom(), fitted);
        EXPECT_NE(status(), refused);
    }

    // The menu tabs, the sidebar switch and the panel buttons; -1 leaves a part unchecked.
    struct View {
        int code;
        int toolPage;
        int sidebarPage;
        int inspectorTab;
    };
    // Also a sequence: values carry over from row to row. Code 133 opens tool page 3 and tab 2;
    // 122 leaves both and brings sidebar page 1. Near the end, 124 sets the sidebar to 0 and 24
    // switches it back to 1, a result that depends on the row before it.
    const View views[] = {{124, -1, 0, -1}, {125, -1, 1, -1}, {124, -1, 0, -1}, {131, 1, -1, -1},
                          {10, 1, -1, -1},  {132, 2, -1, -1}, {133, 3, -1, 2},  {122, 3, 1, 2},
                          {134, 4, -1, 1},  {121, 4, 1, 1},   {135, 5, -1, 5},  {124, 5, 0, 5},
                          {24, 5, 1, 5},    {130, 0, 1, 5}};
    for (const View& view : views) {
        SCOPED_TRACE(view.code);
        statusLabel->clear();
        ASSERT_TRUE(click(view.code));
        EXPECT_NE(status(), refused);
        // Goes through the three parts as pairs of expected and shown index, so a failure prints
        // both numbers.
        for (const auto& [expected, shown] : {std::pair{view.toolPage, workbench().toolPage()},
                                              std::pair{view.sidebarPage, sidebar->currentIndex()},
                                              std::pair{view.inspectorTab, inspector->currentIndex()}})
            EXPECT_TRUE(expected < 0 || shown == expected) << shown << " instead of " << expected;
    }
    // The project check and the controller export read the work as it is.
    workbench().execute(61);
    EXPECT_EQ(inspector->currentIndex(), 4);
    workbench().execute(60);
    EXPECT_EQ(exports, 1);
    EXPECT_NE(status(), refused);

    // Edits, each clicked on its page (0: always shown), and the drawing tools that lead to one.
    ui().canvasWidget->setSelectedPointIds({1, 2}, false);
    // Compared after the whole loop: an unchanged revision shows that none of the commands edited
    // the document, even where the status text was right.
    const std::uint64_t revision = session().revision();
    const struct {
        int tab;
        int code;
    } edits[] = {{131, 17}, {131, 15}, {131, 16}, {131, 14}, {132, 18}, {132, 19}, {132, 20}, {134, 30},
                 {134, 31}, {133, 51}, {135, 23}, {135, 182}, {130, 111}, {130, 11}, {130, 3}, {0, 6}};
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.code);
        if (edit.tab != 0) {
            ASSERT_TRUE(click(edit.tab));
        }
        statusLabel->clear();
        ASSERT_TRUE(click(edit.code));
        EXPECT_EQ(status(), refused);
        // A drawing tool must be refused when it is chosen, not after the viewer has drawn
        // something.
        EXPECT_FALSE(canvas->drawingMode());
    }
    EXPECT_EQ(session().revision(), revision);
    EXPECT_EQ((*session().document().graphs)[0].points.size(), 30u);
    // Refusals go to the status line; a message, a question or a dialog would mean that a command
    // had started its work first.
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join('\n').toStdString();
    EXPECT_TRUE(prompter->inputs.empty()) << prompter->inputs.join('\n').toStdString();
    EXPECT_TRUE(prompter->dialogs.empty()) << prompter->dialogs.join('\n').toStdString();
    // Typed commands take another way in than the buttons and must be refused just the same.
    type(QStringLiteral("UNDO"));
    EXPECT_EQ(status(), refused);
}

TEST_F(ProjectState, UnknownCodesAnswerWithTheFallback)
{
    for (int code : {0, 7, 149, 183}) {
        // Cleared in each round, so that the count of one below belongs to this code alone.
        prompter->messages.clear();
        workbench().execute(code);
        EXPECT_EQ(status(), QStringLiteral("此功能尚未完成迁移。")) << code;
        EXPECT_EQ(prompter->messages.size(), 1u) << code;
    }
}

TEST_F(ProjectState, TransformsMoveTheSelectedLamps)
{
    LightGraph line = test::line(1, 1, 2);
    // Two lamps at x = 0 and x = 2 on one height put the centre of the selection at x = 1, the
    // point the rotation turns about.
    line.points.editable(0).x = 0.0;
    line.points.editable(1).x = 2.0;
    load(test::documentWith({line}));
    ui().canvasWidget->setSelectedPointIds({1, 2}, false);
    find<QLineEdit>(QStringLiteral("WorkbenchTransformX"))->setText(QStringLiteral("10"));
    find<QLineEdit>(QStringLiteral("WorkbenchTransformY"))->setText(QStringLiteral("0"));
    find<QLineEdit>(QStringLiteral("WorkbenchTransformAngle"))->setText(QStringLiteral("90"));
    // The offsets from the centre, (-1, 0) and (1, 0), become (0, -1) and (0, 1) after 90 degrees.
    // With the centre moved by 10 to (11, 0), the lamps land on (11, -1) and (11, 1).
    workbench().execute(15);
    const LampList& lamps = (*session().document().graphs)[0].points;
    EXPECT_NEAR(lamps[0].x, 11.0, 1e-9);
    EXPECT_NEAR(lamps[0].y, -1.0, 1e-9);
    EXPECT_NEAR(lamps[1].x, 11.0, 1e-9);
    EXPECT_NEAR(lamps[1].y, 1.0, 1e-9);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("变换灯点"));

    // An angle that is no number stops the copy before any dialog.
    find<QLineEdit>(QStringLiteral("WorkbenchTransformAngle"))->setText(QStringLiteral("abc"));
    workbench().execute(14);
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("变换参数无效。"));
}

// One controller of two ports (1024 lamps each) with 3 lamps of line 7 on P1, and line 7 "A"
// of 5 lamps.
ProjectDocument wiredProject()
{
    LightGraph line = test::line(7, 101, 5);
    line.name = "A";
    ControllerRecord controller = test::controller("c-1", 2, 1024);
    // Two of the lamps 101 to 105 are routed. The port therefore shows 2/1024, while the line,
    // wired in part, is still listed among the unassigned ones.
    controller.portRoutes[0] = {101, 102};
    return test::documentWith({line}, {controller});
}

TEST_F(ProjectState, TreeListsControllersPortsAndUnassignedLines)
{
    load(wiredProject());
    // One row for the controller and one that gathers the lines not wired whole.
    ASSERT_EQ(tree()->topLevelItemCount(), 2);
    EXPECT_EQ(tree()->topLevelItem(0)->text(0), QStringLiteral("C1 · Model A · chip"));
    ASSERT_NE(row(QStringLiteral("P1 · 2/1024灯")), nullptr);
    EXPECT_EQ(row(QStringLiteral("P1 · 2/1024灯"))->childCount(), 1); // the placeholder
    ASSERT_NE(row(QStringLiteral("P2 · 0/1024灯")), nullptr);
    EXPECT_EQ(row(QStringLiteral("P2 · 0/1024灯"))->childCount(), 0);
    EXPECT_EQ(tree()->topLevelItem(1)->text(0), QStringLiteral("未分配线路 · 1 路"));
    EXPECT_NE(row(QStringLiteral("Line7 · A · 5灯（部分接线，保留原映射）")), nullptr);

    // A port row selects its route on the canvas and becomes the current port.
    tree()->setCurrentItem(row(QStringLiteral("P2 · 0/1024灯")));
    EXPECT_EQ(workbench().currentControllerKey(), QStringLiteral("c-1"));
    // Ports are counted from 0 here and from 1 in the tree, so P2 is port 1.
    EXPECT_EQ(workbench().currentPort(), 1);
    tree()->setCurrentItem(row(QStringLiteral("P1 · 2/1024灯")));
    EXPECT_EQ(ui().canvasWidget->selectedPointIds(), (std::vector<PointId>{101, 102}));

    // What a selection covers: a port holding part of a line covers its lamps, not the line.
    tree()->clearSelection();
    row(QStringLiteral("P1 · 2/1024灯"))->setSelected(true);
    EXPECT_EQ(workbench().selectedTreeLampIds(), (std::vector<std::uint64_t>{101, 102}));
    EXPECT_TRUE(workbench().selectedTreeLineIds().empty());
    EXPECT_EQ(workbench().selectedTreeControllerKeys(), QStringList{QStringLiteral("c-1")});
    tree()->clearSelection();
    // Choosing the group row covers the line listed under it, though that line's own row is not
    // selected, and touches no controller.
    tree()->topLevelItem(1)->setSelected(true);
    EXPECT_EQ(workbench().selectedTreeLineIds(), std::vector<std::int32_t>{7});
    EXPECT_TRUE(workbench().selectedTreeControllerKeys().isEmpty());
}

TEST_F(ProjectState, ASelectionTakesInTheLinesItsRoutesHoldWhicheverWayTheyAreWired)
{
    // Lines 1, 2 and 3 of 4 lamps (LampIds 11-14, 21-24, 31-34). Port 1 holds line 1 reversed and
    // the first half of line 3; port 2 holds line 2 in order and the rest of line 3.
    ControllerRecord controller = test::controller("c-1", 2, 1024);
    controller.portRoutes[0] = {14, 13, 12, 11, 31, 32};
    controller.portRoutes[1] = {21, 22, 23, 24, 33, 34};
    load(test::documentWith({test::line(1, 11, 4), test::line(2, 21, 4), test::line(3, 31, 4)}, {controller}));
    struct Case {
        const char* what;
        std::vector<const char*> rows;
        std::vector<std::uint64_t> lamps;
        std::vector<std::int32_t> lines;
    };
    const Case cases[] = {
        {"port 1", {"P1 · 6/1024灯"}, {11, 12, 13, 14, 31, 32}, {1}},
        {"port 2", {"P2 · 6/1024灯"}, {21, 22, 23, 24, 33, 34}, {2}},
        {"both ports", {"P1 · 6/1024灯", "P2 · 6/1024灯"}, {11, 12, 13, 14, 21, 22, 23, 24, 31, 32, 33, 34}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree()->clearSelection();
        for (const char* text : c.rows)
            row(QString::fromUtf8(text))->setSelected(true);
        EXPECT_EQ(workbench().selectedTreeLampIds(), c.lamps);
        EXPECT_EQ(workbench().selectedTreeLineIds(), c.lines);
    }
    // The controller's row stands for both of its ports, so it must give the same lines as
    // choosing the two port rows.
    tree()->clearSelection();
    tree()->topLevelItem(0)->setSelected(true);
    EXPECT_EQ(workbench().selectedTreeLineIds(), (std::vector<std::int32_t>{1, 2, 3})) << "the controller row";
    // Together the two ports hold the twelve lamps, so the group for unassigned lines is absent
    // and the controller is the one top row.
    EXPECT_EQ(tree()->topLevelItemCount(), 1) << "every line is wired whole";
}

TEST_F(ProjectState, LampRowsComeInPages)
{
    LightGraph line = test::line(1, 1, 600);
    // The tooltip writes red, green and blue in hexadecimal, 255, 16, 0 as #FF1000, and the last
    // value apart as W: 7.
    line.points.editable(0).color = Color{255, 16, 0, 255, 7};
    line.points.editable(0).x = 12.5;
    line.points.editable(0).y = -3.0;
    ControllerRecord controller = test::controller("c-1", 1, 1024);
    controller.portRoutes[0] = test::lampIds(1, 600);
    load(test::documentWith({line}, {controller}));

    QTreeWidgetItem* port = row(QStringLiteral("P1 · 600/1024灯"));
    ASSERT_NE(port, nullptr);
    port->setExpanded(true);
    // A page holds 256 lamps. The first gives 256 rows and one more row, 257; the second 512 and
    // one, 513; the third ends at lamp 600 and needs no more row.
    ASSERT_EQ(port->childCount(), 257);
    QTreeWidgetItem* first = port->child(0);
    // The columns show coordinates with two decimals, while the tooltip checked below writes them
    // without trailing zeros.
    EXPECT_EQ(first->text(1), QStringLiteral("12.50"));
    EXPECT_EQ(first->text(2), QStringLiteral("-3.00"));
    EXPECT_TRUE(first->toolTip(0).contains(QStringLiteral("#FF1000  W: 7"))) << first->toolTip(0).toStdString();
    EXPECT_TRUE(first->toolTip(0).contains(QStringLiteral("X: 12.5  Y: -3")));
    EXPECT_EQ(port->child(256)->text(0), QStringLiteral("更多灯序…"));

    // The more row loads the next page in its own place once the event loop is back; it is gone
    // afterwards.
    tree()->setCurrentItem(port->child(256));
    QCoreApplication::processEvents();
    ASSERT_EQ(port->childCount(), 513);
    // Row indexes start at 0 and lamp positions at 1, so child 511, which was past the end before
    // this page came, is lamp 512.
    EXPECT_EQ(port->child(511)->text(0), QStringLiteral("512"));
    tree()->setCurrentItem(port->child(512));
    QCoreApplication::processEvents();
    ASSERT_EQ(port->childCount(), 600);
    EXPECT_EQ(port->child(599)->text(0), QStringLiteral("600"));

    // A lamp row selects its lamp.
    tree()->setCurrentItem(port->child(3));
    // The row at index 3 stands for position 4, and the route was built from ids 1 to 600 in
    // order, so lamp 4 is selected.
    EXPECT_EQ(ui().canvasWidget->selectedPointIds(), std::vector<PointId>{4});
}

// The tree keeps an index of the row it made current after its current-row signal: a more row
// made current, by a call or by the context menu, must not be deleted inside that signal, or the
// next row removal anywhere in the tree reads the freed row (seen under AddressSanitizer).
class LampPages : public ProjectState {
protected:
    // Gives the first port 600 lamps, enough for three pages, and the second 300, enough for two.
    // The first is opened here, so the tests begin with one page loaded; the second keeps its
    // placeholder for a later row removal in another part of the tree.
    void SetUp() override
    {
        ControllerRecord controller = test::controller("c-1", 2, 1024);
        controller.portRoutes[0] = test::lampIds(1, 600);
        controller.portRoutes[1] = test::lampIds(1001, 300);
        load(test::documentWith({test::line(1, 1, 600), test::line(2, 1001, 300, 0.0, 50.0)}, {controller}));
        first = row(QStringLiteral("P1 · 600/1024灯"));
        second = row(QStringLiteral("P2 · 300/1024灯"));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        first->setExpanded(true);
        ASSERT_EQ(first->childCount(), 257);
    }
    // Gives the more row while lamps remain to be loaded; once the last page is in, it gives the
    // last lamp's row instead.
    static QTreeWidgetItem* lastRow(QTreeWidgetItem* port) { return port->child(port->childCount() - 1); }

    // Both pointers belong to the tree made by the load in SetUp. After a refresh they must be
    // looked up again, as ARefreshBeforeTheLoadLeavesAStaleRequestUnanswered does for the first.
    QTreeWidgetItem* first = nullptr;
    QTreeWidgetItem* second = nullptr;
};

TEST_F(LampPages, MoreRowsMadeCurrentOutliveTheirSignal)
{
    tree()->setCurrentItem(lastRow(first)); // row 257, "更多灯序…"
    QCoreApplication::processEvents();
    ASSERT_EQ(first->childCount(), 513);
    tree()->setCurrentItem(lastRow(first)); // row 513, the new "更多灯序…"
    QCoreApplication::processEvents();
    ASSERT_EQ(first->childCount(), 600);
    second->setExpanded(true); // replaces the placeholder of another port
    EXPECT_EQ(second->childCount(), 257);
    // Opening the second port does not make it current; the current port is still the one whose
    // more rows were chosen.
    EXPECT_EQ(workbench().currentPort(), 0);
    EXPECT_TRUE(prompter->messages.empty());
}

TEST_F(LampPages, TheContextMenuOnAMoreRowLoadsItsPage)
{
    QTreeWidgetItem* more = lastRow(first);
    // The position handed to the menu is taken from the row's rectangle on screen, so the row has
    // to be scrolled into view first.
    tree()->scrollToItem(more);
    // The menu runs its own event loop, and the call that shows it returns when it closes. This
    // timer fires inside that loop and closes it.
    QTimer::singleShot(0, [] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
            menu->close();
    });
    workbench().showTreeContextMenu(tree()->visualItemRect(more).center());
    QCoreApplication::processEvents();
    EXPECT_EQ(first->childCount(), 513);
    second->setExpanded(true);
    EXPECT_EQ(second->childCount(), 257);
    // Closing and opening the port again must keep the pages already loaded: two pages and a more
    // row, not the first page anew.
    first->setExpanded(false);
    first->setExpanded(true);
    EXPECT_EQ(first->childCount(), 513);
    EXPECT_TRUE(prompter->messages.empty());
}

// A right click on a more row makes it current, which asks for its page, and opens the menu. The
// rows under the open menu stay as they are: the menu follows the mouse and acts on the rows it
// was opened for; the page comes once the menu has closed.
TEST_F(LampPages, TheMenuOnAMoreRowTakesTheMouse)
{
    window.resize(1280, 800);
    window.show();
    // Hover and clicks are sent to real widgets here, so the window has to be on screen before
    // positions are taken.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    workbench().execute(124); // the project browser, which holds the tree
    QTreeWidgetItem* more = lastRow(first);
    // The three lamps make the delete entry apply; the more row is selected along with them, so
    // the press lands on a row that already belongs to the selection.
    for (QTreeWidgetItem* selected : {first->child(0), first->child(1), first->child(2), more})
        selected->setSelected(true);
    tree()->scrollToItem(more);
    QWidget* viewport = tree()->viewport();
    const QPoint at = tree()->visualItemRect(more).center();
    // Confirms that the point lies on the more row; a press on some other row would test nothing
    // of what follows.
    ASSERT_EQ(tree()->itemAt(at), more);

    // Filled in by the timer while the menu is open and checked after it has closed, when its loop
    // no longer has to be left first.
    int rowsUnderMenu = 0;
    bool hovered = false;
    bool leftOpen = false;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        QCoreApplication::processEvents(); // what the right click queued runs while the menu is up
        rowsUnderMenu = first->childCount();
        auto* remove = menu->findChild<QAction*>(QStringLiteral("TreeDeleteLines"));
        ASSERT_NE(remove, nullptr);
        const QPoint entry = menu->actionGeometry(remove).center();
        QTest::mouseMove(menu, entry);
        // The entry under the mouse has to become the active one, which shows that the open menu
        // still follows the pointer.
        hovered = menu->activeAction() == remove;
        // The click should both run the deletion and close the menu; whether it closed is read
        // right after.
        QTest::mouseClick(menu, Qt::LeftButton, {}, entry);
        leftOpen = menu->isVisible();
        if (leftOpen)
            menu->close(); // a failure, not a hang
    });
    // As a right click arrives: the press makes the row current, then the menu is asked for.
    QTest::mousePress(viewport, Qt::RightButton, {}, at);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    // Comes back when the menu has closed, so the release and the checks below run after the timer
    // has done its work.
    QApplication::sendEvent(viewport, &request);
    QTest::mouseRelease(viewport, Qt::RightButton, {}, at);

    // 256 lamps and the more row: the page asked for by the press had not replaced any row while
    // the menu was up.
    EXPECT_EQ(rowsUnderMenu, 257);
    EXPECT_TRUE(hovered);
    EXPECT_FALSE(leftOpen);
    const LampList& lamps = (*session().document().graphs)[0].points;
    // Three selected lamps are gone from 600, which leaves 597, and the line now begins with lamp
    // 4. The more row took no lamp with it.
    ASSERT_EQ(lamps.size(), 597u);
    EXPECT_EQ(lamps[0].lampId, 4u);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("删除所选线路 / 灯点"));
    EXPECT_TRUE(prompter->messages.empty());
}

// Alone, a more row offers only what applies to its controller. The entries that do not apply
// must look it: drawn like the others, they seemed to ignore the mouse.
TEST_F(LampPages, OnAMoreRowAloneTheEntriesThatDoNotApplyLookDisabled)
{
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    workbench().execute(124);
    QTreeWidgetItem* more = lastRow(first);
    tree()->scrollToItem(more);
    QWidget* viewport = tree()->viewport();
    const QPoint at = tree()->visualItemRect(more).center();

    // The brightest text pixel of an entry, as its caption is drawn.
    const auto captionLightness = [](QMenu* menu, QAction* action) {
        const QImage picture = menu->grab().toImage();
        // Cut to the picture's bounds, so that the loops do not ask for a pixel outside it.
        const QRect box = menu->actionGeometry(action).intersected(picture.rect());
        int brightest = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                brightest = std::max(brightest, QColor(picture.pixel(x, y)).lightness());
        return brightest;
    };
    // The starting values are the opposite of what is expected, and the two equal lightness values
    // fail the comparison too. If the timer found no menu, the checks below would fail and not
    // pass by accident.
    struct Seen {
        bool removeEnabled = true;
        bool limitsEnabled = false;
        int removeLightness = 0;
        int limitsLightness = 0;
        bool limitsHovered = false;
    } seen;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        auto* remove = menu->findChild<QAction*>(QStringLiteral("TreeDeleteLines"));
        auto* limits = menu->findChild<QAction*>(QStringLiteral("TreePortLampLimits"));
        ASSERT_NE(remove, nullptr);
        ASSERT_NE(limits, nullptr);
        seen.removeEnabled = remove->isEnabled();
        seen.limitsEnabled = limits->isEnabled();
        // Both captions are measured before the mouse moves onto an entry, since the highlight
        // would change how it is drawn.
        seen.removeLightness = captionLightness(menu, remove);
        seen.limitsLightness = captionLightness(menu, limits);
        QTest::mouseMove(menu, menu->actionGeometry(limits).center());
        seen.limitsHovered = menu->activeAction() == limits;
        menu->close();
    });
    QTest::mousePress(viewport, Qt::RightButton, {}, at);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &request);
    QTest::mouseRelease(viewport, Qt::RightButton, {}, at);

    EXPECT_FALSE(seen.removeEnabled); // the row itself holds no lamp
    EXPECT_TRUE(seen.limitsEnabled);
    EXPECT_TRUE(seen.limitsHovered);
    // The disabled caption must be darker by more than 40 of 255 steps, a difference the eye can
    // see and not merely a different value.
    EXPECT_LT(seen.removeLightness + 40, seen.limitsLightness);
    QCoreApplication::processEvents();
    EXPECT_EQ(first->childCount(), 513); // and its page came once the menu had closed
    EXPECT_TRUE(prompter->messages.empty());
}

TEST_F(LampPages, ARefreshBeforeTheLoadLeavesAStaleRequestUnanswered)
{
    tree()->setCurrentItem(lastRow(first));
    // Brings in the second page, so that the last row is the more row standing for lamps 513 and
    // on.
    QCoreApplication::processEvents();
    tree()->setCurrentItem(lastRow(first)); // asks for the third page
    // Comes between the request and the event loop that would answer it. The row that asked is
    // replaced by the rebuild, so the queued load must find nothing to do.
    workbench().refresh(); // the rebuilt port shows the first page only
    QCoreApplication::processEvents();
    // The pointer from SetUp belonged to the old tree, so the port is found again by its text.
    first = row(QStringLiteral("P1 · 600/1024灯"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->childCount(), 257);
    // A more row stores the index of the first lamp not yet listed. After one page, with indexes 0
    // to 255 shown, that is 256.
    EXPECT_EQ(lastRow(first)->data(0, LampPageStartRole).toULongLong(), 256u);
}

TEST_F(ProjectState, TreeCopyPasteAndDeleteAreOneStepEach)
{
    load(wiredProject());
    const std::size_t steps = session().undoStack().size();
    workbench().copyTreeLines({7});
    EXPECT_EQ(status(), QStringLiteral("已复制 1 路；粘贴后保持未分配控制器。"));
    workbench().pasteTreeLines();
    // Pasting twice from one copy gives two new lines, 1 + 2 = 3, and two undo steps.
    workbench().pasteTreeLines();
    ASSERT_EQ(session().document().graphs->size(), 3u);
    EXPECT_EQ((*session().document().graphs)[2].name, "A · 副本");
    EXPECT_EQ(session().undoStack().size(), steps + 2);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("粘贴线路"));

    // Two of the line's five lamps go, which leaves three; a single undo brings back five, so the
    // deletion was one step.
    workbench().deleteTreeSelection({101, 102});
    EXPECT_EQ(session().undoStack().size(), steps + 3);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("删除所选线路 / 灯点"));
    EXPECT_EQ((*session().document().graphs)[0].points.size(), 3u);
    ASSERT_TRUE(session().undo());
    EXPECT_EQ((*session().document().graphs)[0].points.size(), 5u);

    // An empty selection is answered with a message asking for lamps.
    workbench().deleteTreeSelection({});
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("请先选择灯点。"));
}

// The tree is made again after every edit: its controller, port and line rows span their columns,
// and the rows the user opened or chose are open and chosen again.
TEST_F(ProjectState, AnEditKeepsTheTreesOpenAndChosenRows)
{
    load(wiredProject());
    QCoreApplication::processEvents();
    // Walks the tree from top to bottom, so lists built from it can be compared in order.
    const auto rows = [this] {
        std::vector<QTreeWidgetItem*> all;
        for (QTreeWidgetItemIterator it(tree()); *it; ++it)
            all.push_back(*it);
        return all;
    };
    // Collects the keys of the rows that pass the test. Keys, not pointers, are compared because
    // the edit replaces the row objects while the keys stay the same.
    const auto keysWhere = [&](const std::function<bool(QTreeWidgetItem*)>& test) {
        std::vector<QString> keys;
        for (QTreeWidgetItem* item : rows())
            if (test(item))
                keys.push_back(item->data(0, TreeKeyRole).toString());
        return keys;
    };
    ASSERT_GE(tree()->topLevelItemCount(), 2);
    // The port is opened as well as its controller, so the comparison covers open rows on two
    // levels.
    tree()->topLevelItem(0)->setExpanded(true);
    ASSERT_GE(tree()->topLevelItem(0)->childCount(), 1);
    tree()->topLevelItem(0)->child(0)->setExpanded(true);
    QTreeWidgetItem* line = row(QStringLiteral("Line7 · A · 5灯（部分接线，保留原映射）"));
    ASSERT_NE(line, nullptr);
    line->setSelected(true);
    const std::vector<QString> open = keysWhere([](QTreeWidgetItem* item) { return item->isExpanded(); });
    const std::vector<QString> chosen = keysWhere([](QTreeWidgetItem* item) { return item->isSelected(); });
    // Guards the comparison after the edit: if nothing had been chosen before it, two empty lists
    // would match.
    ASSERT_EQ(chosen.size(), 1u);

    // A change of the canvas width has nothing to do with controllers or lines, yet it makes the
    // tree again, so the rows' texts and keys should be the same as before.
    ASSERT_TRUE(session().editDocument(QStringLiteral("size"), [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.width = 3000.0;
        return std::nullopt;
    }));
    QCoreApplication::processEvents();
    // The old pointer is compared as an address and nothing more; the row behind it is gone after
    // the rebuild.
    ASSERT_NE(line, row(QStringLiteral("Line7 · A · 5灯（部分接线，保留原映射）"))) << "the tree was made again";
    EXPECT_EQ(keysWhere([](QTreeWidgetItem* item) { return item->isExpanded(); }), open);
    EXPECT_EQ(keysWhere([](QTreeWidgetItem* item) { return item->isSelected(); }), chosen);
    for (QTreeWidgetItem* item : rows())
        if (!item->data(0, LampIdRole).isValid()) { // a lamp row has columns of its own
            EXPECT_TRUE(item->isFirstColumnSpanned()) << item->text(0).toStdString();
        }
}

TEST_F(ProjectState, ContextMenuEnablesWhatTheSelectionAllows)
{
    load(wiredProject());
    QCoreApplication::processEvents();
    // The line's row sits below its group, and a row inside a closed parent has no rectangle to
    // aim the menu at.
    tree()->expandAll();
    QTreeWidgetItem* line = row(QStringLiteral("Line7 · A · 5灯（部分接线，保留原映射）"));
    ASSERT_NE(line, nullptr);
    // Holds each entry's enabled state under its object name, so the comparison below also fails
    // when an entry is added, removed or renamed.
    std::map<QString, bool> enabled;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                enabled[action->objectName()] = action->isEnabled();
        menu->close();
    });
    workbench().showTreeContextMenu(tree()->visualItemRect(line).center());
    // The row was not selected beforehand; asking for the menu on it selects it, and the entries
    // are enabled for that selection.
    EXPECT_TRUE(line->isSelected());
    // Nothing has been copied in this test, so there is nothing to paste, and the chosen row is a
    // line and not a controller or port.
    EXPECT_EQ(enabled, (std::map<QString, bool>{{QStringLiteral("TreeCopyLines"), true},
                                                {QStringLiteral("TreePasteLines"), false},
                                                {QStringLiteral("TreeDeleteLines"), true},
                                                {QStringLiteral("TreeAssignControllers"), true},
                                                {QStringLiteral("TreeConvertControllers"), false},
                                                {QStringLiteral("TreePortLampLimits"), false}}));
}

TEST_F(ProjectState, LocatingALampChecksThePosition)
{
    load(wiredProject());
    tree()->setCurrentItem(row(QStringLiteral("P1 · 2/1024灯")));
    auto* sequence = find<QLineEdit>(QStringLiteral("WorkbenchLampSequence"));
    // The port holds two lamps. 0, -1 and x are no valid position at all, while 3 is a proper
    // number past the last lamp and gets a message of its own.
    const struct {
        const char* text;
        const char* message;
    } refused[] = {{"0", "灯序须从 1 开始，且不能超出当前端口范围。"},
                   {"-1", "灯序须从 1 开始，且不能超出当前端口范围。"},
                   {"x", "灯序须从 1 开始，且不能超出当前端口范围。"},
                   {"3", "灯序超出当前端口范围。"}};
    for (const auto& entry : refused) {
        sequence->setText(QString::fromLatin1(entry.text));
        workbench().execute(33);
        EXPECT_EQ(prompter->messages.back().text, QString::fromUtf8(entry.message)) << entry.text;
    }
    // Positions follow the port's route {101, 102}, so 2 is lamp 102.
    sequence->setText(QStringLiteral("2"));
    workbench().execute(33);
    EXPECT_EQ(ui().canvasWidget->selectedPointIds(), std::vector<PointId>{102});
}

TEST_F(ProjectState, AFieldsErrorLeavesTheStatusLineOnceTheFieldIsGivenAValidValue)
{
    const auto button = [this](int code) { return find<QToolButton>(QStringLiteral("WorkbenchAction%1").arg(code)); };
    const auto press = [button](int code) { return [button, code](QLineEdit*) { button(code)->click(); }; };
    const auto enter = [](QLineEdit* field) { QTest::keyClick(field, Qt::Key_Return); };
    // Returns a setup that enters the workspace, picks the tool whose fields are tested and sets
    // the lamp count lock as the case needs it; the steps run when the case starts, not when the
    // table is built.
    const auto shape = [this, button](int code, bool locked) {
        return [this, button, code, locked] {
            button(100)->click();
            button(code)->click();
            find<QCheckBox>(QStringLiteral("WorkbenchLampCountLock"))->setChecked(locked);
        };
    };
    // Command 13 is pressed with lamps selected, so that the wrong number, and not a missing
    // selection, is what gets reported.
    const auto selectLamps = [this] {
        load(wiredProject());
        ui().canvasWidget->setSelectedPointIds({101, 102}, false);
    };
    const auto selectPort = [this] {
        load(wiredProject());
        tree()->setCurrentItem(row(QStringLiteral("P1 · 2/1024灯")));
    };
    // Left empty on purpose: it marks fields that are checked while being typed in, and the loop
    // calls a follow-up step only where there is one.
    const std::function<void(QLineEdit*)> typingAlone;
    struct Case {
        const char* field;
        std::function<void()> setup;
        const char* invalid;
        const char* valid;
        const char* error;
        std::function<void(QLineEdit*)> afterInvalid; // what checks the value; typing alone where empty
        std::function<void(QLineEdit*)> afterValid;
    };
    // Each row names a field, what to prepare, a wrong and a right value, the error and the step
    // that makes the field be checked. The wrong values sit on different edges: 300001 is one past
    // the limit, 2.5 is not whole, position 3 is one past the port's two lamps, and the empty
    // angle is no number.
    const std::vector<Case> cases = {
        {"WorkbenchGridSpacing", {}, "0", "20", "网格间距无效。", enter, enter},
        {"WorkbenchGeometry4", shape(111, true), "0", "16", "灯数量、行数和列数须为1至300000的整数。", typingAlone,
         typingAlone},
        {"WorkbenchGeometry6", shape(113, true), "300001", "8", "灯数量、行数和列数须为1至300000的整数。", typingAlone,
         typingAlone},
        {"WorkbenchGeometry7", shape(113, true), "2.5", "8", "灯数量、行数和列数须为1至300000的整数。", typingAlone,
         typingAlone},
        {"WorkbenchGeometry10", shape(111, false), "abc", "0.5", "造型参数无效。", typingAlone, typingAlone},
        // A single lamp is checked when it is placed; corrected, the field takes its error back.
        {"WorkbenchGeometry10", shape(11, false), "abc", "0.5", "造型参数无效。",
         [this](QLineEdit*) { test::click(ui().canvasWidget, {200, 200}); }, typingAlone},
        {"WorkbenchTransformX", selectLamps, "x", "5", "变换参数无效。", press(13), press(13)},
        {"WorkbenchTransformAngle", selectLamps, "", "0", "变换参数无效。", press(13), press(13)},
        {"WorkbenchLampSequence", selectPort, "0", "2", "灯序须从 1 开始，且不能超出当前端口范围。", press(33), press(33)},
        {"WorkbenchLampSequence", selectPort, "3", "1", "灯序超出当前端口范围。", press(33), press(33)},
        {"ViewSamplingEdits4", {}, "abc", "20", "采样参数无效。", press(50), press(50)},
        {"ViewSamplingEdits2", {}, "-5", "640", "采样参数无效。", press(50), press(50)},
        {"LayerName", {}, " ", "Layer 2", "图层名称须为 1 至 256 个字符。",
         [this](QLineEdit*) { find<QPushButton>(QStringLiteral("LayerApply"))->click(); },
         [this](QLineEdit*) { find<QPushButton>(QStringLiteral("LayerApply"))->click(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.invalid);
        if (c.setup)
            c.setup();
        auto* field = find<QLineEdit>(QString::fromLatin1(c.field));
        ASSERT_NE(field, nullptr);
        // Types with real key events after clearing the field. QLineEdit sends textEdited for
        // typing but not for setText, so fields that react while being edited would miss a text
        // set by code. An empty text just leaves the field cleared.
        const auto retype = [field](const char* text) {
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(field, Qt::Key_Backspace);
            QTest::keyClicks(field, QString::fromUtf8(text));
        };
        retype(c.invalid);
        if (c.afterInvalid)
            c.afterInvalid(field);
        // The error must stand before the field is corrected; otherwise the empty status expected
        // at the end would prove nothing.
        ASSERT_EQ(status(), QString::fromUtf8(c.error));
        retype(c.valid);
        if (c.afterValid)
            c.afterValid(field);
        EXPECT_EQ(status(), QString()); // nothing else is under way
    }
    EXPECT_EQ(session().document().gridSpacing, 20.0);
    // The last case applies a layer name twice: the blank one is refused, the valid one is the
    // newest step.
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("修改图层属性"));
}

TEST_F(ProjectState, AddingAControllerMakesItCurrent)
{
    workbench().execute(30);
    ASSERT_EQ(session().document().controllers->size(), 1u);
    // The key is made by the command, so it is read from the document and not written out here.
    EXPECT_EQ(workbench().currentControllerKey(), QString::fromStdString(session().document().controllers->front().key));
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("增加控制器"));
    // The catalogue's preferred model is preselected.
    EXPECT_EQ(find<QComboBox>(QStringLiteral("WorkbenchModel"))->currentData().toString(), QStringLiteral("nx-c8s"));
}

TEST_F(ProjectState, FrameRateSetsEveryFrameOnceItIsFinished)
{
    ProjectDocument document = test::documentWith({test::line(1, 1, 2)});
    document.effects.push_back(test::heldEffect(1, 1, 3, 2));
    load(document);
    auto* fps = find<QDoubleSpinBox>(QStringLiteral("WorkbenchPlaybackFps"));
    // Without keyboard tracking, the box reports a value when typing is finished and not after
    // each digit.
    EXPECT_FALSE(fps->keyboardTracking());
    // A frame lasts 1000 / rate milliseconds, rounded to a whole number: 1000 / 120 = 8.33 gives
    // 8, and 1000 / 3 = 333.3 gives 333.
    for (const auto& [rate, duration] : {std::pair{120.0, 8}, {1.0, 1000}, {3.0, 333}}) {
        fps->setValue(rate);
        for (const AnimationFrame& frame : session().document().effects[0].frames)
            EXPECT_EQ(frame.durationMs, duration) << rate;
    }
    // Typing a rate is one edit, committed when it is finished.
    const std::size_t steps = session().undoStack().size();
    // Selects the old number, so that the keys replace it and are not added to it.
    fps->selectAll();
    QTest::keyClicks(fps, QStringLiteral("60"));
    EXPECT_EQ(session().undoStack().size(), steps);
    QTest::keyClick(fps, Qt::Key_Return);
    EXPECT_EQ(session().undoStack().size(), steps + 1);
    // 1000 / 60 = 16.67 gives 17, which shows rounding to the nearest number and not cutting off.
    EXPECT_EQ(session().document().effects[0].frames[0].durationMs, 17);
}

TEST_F(ProjectState, CompositeWorkspaceShowsTheCurrentFrame)
{
    ProjectDocument document = test::documentWith({test::line(1, 1, 2)});
    document.effects.push_back(test::heldEffect(1, 1, 5, 2));
    load(document);
    ui().frameListWidget->setCurrentRow(3);
    // Created after the frame was chosen, so the one preview counted comes from entering the
    // workspace; its argument is the row chosen above.
    QSignalSpy previews(&workbench(), &Workbench::framePreviewRequested);
    workbench().setWorkspaceMode(2);
    ASSERT_EQ(previews.count(), 1);
    EXPECT_EQ(previews[0][0].toInt(), 3);
    auto* inspector = find<QTabWidget>(QStringLiteral("WorkbenchInspector"));
    EXPECT_FALSE(inspector->isTabEnabled(0));
    EXPECT_FALSE(inspector->isTabEnabled(1));

    ui().playPauseButton->setChecked(true);
    // Leaving the workspace while playback runs must stop it, which is read from the button's
    // state.
    workbench().setWorkspaceMode(0);
    EXPECT_FALSE(ui().playPauseButton->isChecked());
}

TEST_F(ProjectState, GridSpacingRefusalsLeaveNoUndoStep)
{
    auto* spacing = find<QLineEdit>(QStringLiteral("WorkbenchGridSpacing"));
    const std::size_t steps = session().undoStack().size();
    // 1e-7 is positive but too small, inf may be read as a number but is no usable spacing, and
    // abc is no number.
    for (const char* refused : {"1e-7", "inf", "abc"}) {
        spacing->setText(QString::fromLatin1(refused));
        // setText does not send this signal, so it is sent by hand to stand for leaving the field.
        Q_EMIT spacing->editingFinished();
        EXPECT_EQ(prompter->messages.back().text, QStringLiteral("网格间距无效。"));
        EXPECT_EQ(session().undoStack().size(), steps);
    }
}

TEST_F(ProjectState, DxfImportFollowsTheWorkbenchLanguage)
{
    workbench().setEnglish(true);
    // No drawing is needed: the question about the import mode comes once a path has been chosen,
    // and its wording is what is tested.
    prompter->files.push_back(QStringLiteral("/nonexistent/drawing.dxf"));
    ui().actionImportDxf->trigger();
    ASSERT_EQ(prompter->items.size(), 1u);
    EXPECT_EQ(prompter->items[0].title, workbench().translateText(QStringLiteral("DXF导入模式")));
    // The title must also differ from the Chinese source; a translation that handed back its input
    // would pass the line above.
    EXPECT_NE(prompter->items[0].title, QStringLiteral("DXF导入模式"));
    EXPECT_TRUE(prompter->items[0].label.endsWith(QStringLiteral("C = controller, P = port")))
        << prompter->items[0].label.toStdString();
}

// A hint about a tool or a drawing step goes when the tool is left: typed L, then the select tool.
TEST_F(ProjectState, AToolsHintGoesWithTheTool)
{
    const QString hint = QStringLiteral("直线：在画布指定起点与终点。");
    for (const int leave : {10, 22}) { // the select tool; fitting the canvas leaves the tool be
        SCOPED_TRACE(leave);
        type(QStringLiteral("L"));
        ASSERT_EQ(status(), hint);
        workbench().execute(leave);
        if (leave == 10) {
            EXPECT_TRUE(status().isEmpty()) << status().toStdString();
        } else {
            EXPECT_EQ(status(), hint);
        }
    }
}

// The check's result is on the properties' output tab; the button shows it whichever side page
// and tab were open.
TEST_F(ProjectState, CheckingTheProjectShowsItsResult)
{
    window.resize(1280, 800);
    // isVisible is true only inside a window that is shown, and the checks below rely on it.
    window.show();
    const auto action = [this](int code) {
        return find<QToolButton>(QStringLiteral("WorkbenchAction%1").arg(code));
    };
    const struct {
        const char* open;
        std::function<void()> before;
    } cases[] = {
        {"the project browser", [] {}},
        {"the history tab", [&] {
             // Turns the sidebar to its other page and picks another tab, so the click has to undo
             // both before the label can be seen.
             action(125)->click();
             find<QTabWidget>(QStringLiteral("WorkbenchInspector"))->setCurrentIndex(3);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open);
        workbench().setWorkspaceMode(CompositeWorkspace);
        c.before();
        QLabel* check = find<QLabel>(QStringLiteral("WorkbenchProjectCheck"));
        // The result must be out of sight first; otherwise the check after the click would hold
        // even if the button showed nothing.
        ASSERT_FALSE(check->isVisible());
        // Looked up on this tool page, because other places of the window can hold a button of the
        // same name.
        workbench().toolStackPage(7)->findChild<QToolButton*>(QStringLiteral("WorkbenchAction61"))->click();
        EXPECT_TRUE(check->isVisible());
        EXPECT_TRUE(check->text().contains(QStringLiteral("工程数据检查通过。"))) << check->text().toStdString();
    }
    EXPECT_TRUE(prompter->messages.empty());
}

// A large project is checked on a worker: the label says so at once and shows the newest
// version's result when it is ready.
TEST_F(ProjectState, ALargeProjectIsCheckedOffTheGuiThread)
{
    QLabel* check = find<QLabel>(QStringLiteral("WorkbenchProjectCheck"));
    // The lamp count is the limit itself, so a project of exactly this size already counts as
    // large.
    load(test::wiredLines(kLampsForBackgroundRefresh, 1000));
    // The refresh that starts the check is deferred, so the label changes once the event loop has
    // run.
    QCoreApplication::processEvents();
    EXPECT_TRUE(check->text().endsWith(QStringLiteral("正在检查工程…"))) << check->text().toStdString();
    // A second version before the first check ends: the label ends with the answer all the same.
    ASSERT_TRUE(session().editDocument(QStringLiteral("size"), [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.width = 3000.0;
        return std::nullopt;
    }));
    const QString lamps = QStringLiteral("灯点：%1").arg(kLampsForBackgroundRefresh);
    // Waits for the closing sentence of a finished result, which replaces the note that the check
    // is running; the lamp count after it shows that the text is about this project.
    EXPECT_TRUE(test::waitFor([&] { return check->text().endsWith(QStringLiteral("协议编码仍需按目标控制器验证。")); }))
        << check->text().toStdString();
    EXPECT_TRUE(check->text().contains(lamps)) << check->text().toStdString();
}

} // namespace
} // namespace orvane
