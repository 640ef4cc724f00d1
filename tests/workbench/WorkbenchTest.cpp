/*
 * Builds the program's main window in the test process and works it as a user would, through its
 * buttons, keys, menus and dialogs. The fixture's open() replaces the window's prompter with a
 * fake that records messages and hands out prepared file and item choices. The workbench is built
 * from the process-wide table workbenchHooks(), so a test changes that table first, then calls
 * open(), then lets the event loop run, because refreshes, start-up work and answers from workers
 * arrive there. The cloud tests add a service running in the same process, whose answers can be
 * held, refused or counted. Widgets are reached by object name or by action code.
 */
#include "workbench/Workbench.h"

#include "animation/AnimationEditorWidget.h"
#include "model/AnimationModel.h"
#include "cloud/AnnouncementController.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudPresenceController.h"
#include "cloud/CloudSessionStore.h"
#include "cloud/CloudText.h"
#include "cloud/UpdateController.h"
#include "app/SubsystemWiring.h"
#include "cloud/social/CloudCommunicationsWidget.h"
#include "cloud/social/CloudConnectionRequestPrompt.h"
#include "cloud/social/CloudContactsDock.h"
#include "cloud/social/ContactsController.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "interconnect/CloudInterconnectDialog.h"
#include "interconnect/InterconnectController.h"
#include "interconnect/InterconnectTestAccess.h"
#include "interconnect/InterconnectWorkspaceController.h"
#include "shell/FrameGenerators.h"
#include "shell/FrameTimelineWidget.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "support/FakePrompter.h"
#include "support/FileDialogDriving.h"
#include "support/NamedChild.h"
#include "support/PrivateSettings.h"
#include "support/TypeAndEnter.h"
#include "support/WaitFor.h"
#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/ServerSeedsWorkspace.h"
#include "support/cloud/TestCloudSeeds.h"
#include "support/cloud/TestCloudService.h"
#include "generation/FfmpegTools.h"
#include "tools/DxfTestDrawings.h"
#include "workbench/WorkbenchHooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QStandardPaths>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeySequence>
#include <QTableWidget>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <memory>

namespace orvane {
namespace {

// Holds one window at a time together with its fake prompter, and puts the process-wide hooks and
// the interface language back when the test ends. A test may therefore overwrite both without
// repairing them itself.
class WorkbenchTest : public ::testing::Test {
protected:
    // The body of a destructor runs before the members are destroyed, so a window that is still
    // open closes after the hooks are back. By then the locals of the test body are gone, and a
    // hook that refers to them must not be found in the table any more.
    ~WorkbenchTest() override
    {
        workbenchHooks() = savedHooks_;
        setEnglishUi(false);
    }

    // A main window with its workbench; message boxes go to `prompter`.
    MainWindow& open()
    {
        // On a second open() the new window is built before the assignment deletes the old one, so
        // for a moment both exist. Pointers to widgets of the old window are dead after this line.
        window_ = std::make_unique<MainWindow>();
        // The window exists before the fake is put in, so something asked by the window's
        // constructor would not show up in the recorded messages.
        auto fake = std::make_unique<test::FakePrompter>();
        // The raw pointer is taken before the move hands the fake to the window. It serves the
        // tests for reading messages and queueing answers, and it must not be used after that
        // window has gone.
        prompter = fake.get();
        window_->setPrompter(std::move(fake));
        return *window_;
    }

    // Both accessors need an earlier open(); before it, or after closeWindow(), there is no window
    // to dereference.
    Workbench& workbench() { return *window_->workbench(); }
    MainWindow& window() { return *window_; }
    // Destroys the window instead of hiding it, so destructors run here and a QPointer to one of
    // its children turns null.
    void closeWindow() { window_.reset(); }

    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        // Searches the whole tree below the window, including dialogs that have it as their
        // parent. The answer is null for a widget that is not built yet, which some tests use to
        // show that a part is made late.
        return window_->findChild<T*>(name);
    }
    // The action button with this code; the workspace pages made when first shown are made first.
    QToolButton* action(int code)
    {
        // Asking for a page fills it, so this lookup changes the window. A test that wants to see
        // a page still empty has to use find(). Pages 6 and 7 also share the codes 40, 41, 42 and
        // 149, and for those the lookup returns just one of the two buttons.
        for (const int page : {6, 7})
            workbench().toolStackPage(page);
        return find<QToolButton>(QStringLiteral("WorkbenchAction%1").arg(code));
    }

    // Set anew by open(), so its message list starts empty with each window.
    test::FakePrompter* prompter = nullptr;

private:
    // Copied while the base part of the fixture is built, which is before the constructor body of
    // a derived fixture runs. Hooks replaced there, such as the counting workspace maker of the
    // cloud tests, are therefore undone too.
    WorkbenchHooks savedHooks_ = workbenchHooks();
    std::unique_ptr<MainWindow> window_;
};

// Checks the state right after the start: the form's own docks, bars and menus are put away, its
// canvas and frame list sit in the workbench's tree, and the defaults of the design workspace are
// set.
TEST_F(WorkbenchTest, TakesOverTheMainWindow)
{
    MainWindow& window = open();
    const MainWindowUi& ui = window.form();

    // "[*]" is Qt's placeholder for the modified mark. windowTitle() returns it as it was set, so
    // an untitled project adds no other text to the title.
    EXPECT_EQ(window.windowTitle(), QStringLiteral("[*]"));
    EXPECT_GE(window.minimumWidth(), 1000);
    // The window is not shown in this test, so isVisible() would be false for all its children.
    // isHidden() asks for the widget's own state and still tells a hidden part from one that would
    // appear with the window.
    for (QDockWidget* dock : {ui.toolDock, ui.propertiesDock, ui.timelineDock})
        EXPECT_TRUE(dock->isHidden()) << dock->objectName().toStdString();
    EXPECT_TRUE(ui.menuBar->isHidden());
    EXPECT_TRUE(window.statusBar()->isHidden());
    for (QToolBar* bar : window.findChildren<QToolBar*>())
        EXPECT_TRUE(bar->isHidden());

    EXPECT_EQ(find<QLabel>(QStringLiteral("WorkbenchStatus"))->text(), QStringLiteral("中键平移；滚轮缩放"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("TimelineZoomLabel"))->text(), QStringLiteral("6 像素/帧"));
    EXPECT_FALSE(find<QCheckBox>(QStringLiteral("WorkbenchSnap"))->isChecked());
    EXPECT_FALSE(find<QCheckBox>(QStringLiteral("WorkbenchOrtho"))->isChecked());
    EXPECT_TRUE(find<QCheckBox>(QStringLiteral("WorkbenchGrid"))->isChecked());
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("WorkbenchGridSpacing"))->text(), QStringLiteral("20"));

    // The form's canvas and timeline widgets now live in the workbench's tree.
    EXPECT_EQ(window.centralWidget()->objectName(), QStringLiteral("WorkbenchRoot"));
    EXPECT_EQ(ui.canvasWidget->parentWidget()->objectName(), QStringLiteral("WorkbenchCanvasPane"));
    EXPECT_EQ(ui.frameListWidget->parentWidget()->objectName(), QStringLiteral("WorkbenchTimeline"));
    EXPECT_EQ(find<QWidget>(QStringLiteral("WorkbenchTimeline"))->height(), 300);

    // Design workspace, first tab, the line tool; properties page with the shape tab.
    EXPECT_EQ(workbench().workspaceMode(), DesignWorkspace);
    // Code 111 is the tool that is active at the start. A later switch of the workspace replaces
    // it with code 10, so this default can be seen only before the first switch.
    EXPECT_EQ(workbench().toolCode(), 111);
    EXPECT_EQ(find<QStackedWidget>(QStringLiteral("WorkbenchSidebarStack"))->currentIndex(), 1);
    EXPECT_EQ(find<QTabWidget>(QStringLiteral("WorkbenchInspector"))->currentIndex(), 0);
    EXPECT_TRUE(find<QWidget>(QStringLiteral("WorkbenchSyncLock"))->isHidden());
    EXPECT_TRUE(find<QWidget>(QStringLiteral("CompositeCaptureBar"))->isHidden());
    EXPECT_TRUE(workbench().animationEditor()->isHidden());
    // Buttons without an action code can be checked for reasons of their own and are left out.
    // What remains is one button per group: 100 for the workspace (100 plus mode 0), 111 for the
    // tool and 130 for the first tab.
    QStringList checked;
    for (QToolButton* button : window.findChildren<QToolButton*>())
        if (button->isChecked() && button->property("actionCode").isValid())
            checked << button->objectName();
    // findChildren follows the order of the children, which changes when widgets are raised, so
    // the names are sorted before they are compared.
    checked.sort();
    EXPECT_EQ(checked, (QStringList{QStringLiteral("WorkbenchAction100"), QStringLiteral("WorkbenchAction111"),
                                    QStringLiteral("WorkbenchAction130")}));
    // The untitled project has nothing to reveal.
    EXPECT_FALSE(find<QToolButton>(QStringLiteral("WorkbenchProjectName"))->isEnabled());
    EXPECT_TRUE(prompter->messages.empty());
}

// An action button is tied to its command by the "actionCode" property. The test follows that code
// through shared check marks, tabs, buttons without a command and a command that cannot run.
TEST_F(WorkbenchTest, ActionButtonsCarryTheirCodeAndCaption)
{
    open();
    // Two select buttons on two pages share code 10 and are checked together.
    QList<QToolButton*> selects;
    // A button without the property yields an invalid variant, which toInt() turns into 0, so it
    // cannot match code 10.
    for (QToolButton* button : find<QWidget>(QStringLiteral("WorkbenchToolStack"))->findChildren<QToolButton*>())
        if (button->property("actionCode").toInt() == 10)
            selects << button;
    // An ASSERT, because the next lines index both entries.
    ASSERT_EQ(selects.size(), 2);
    // One button is clicked and both show as checked: the mark follows the current tool code, not
    // the button that was pressed.
    selects[0]->click();
    EXPECT_EQ(workbench().toolCode(), 10);
    EXPECT_TRUE(selects[0]->isChecked());
    EXPECT_TRUE(selects[1]->isChecked());

    // The account and menu buttons are styled by the factory but run no action.
    QToolButton* account = find<QToolButton>(QStringLiteral("WorkbenchUserAvatar"));
    // The value 0 stands for a missing property as well as for a stored zero; either way no action
    // code is attached.
    EXPECT_EQ(account->property("actionCode").toInt(), 0);
    // "sourceCaption" keeps the Chinese caption of a button whatever it shows at the moment. The
    // language test relies on it to compare the texts after switching back.
    EXPECT_EQ(account->property("sourceCaption").toString(), QStringLiteral("会员登录"));
    EXPECT_EQ(account->toolTip(), QStringLiteral("登录或注册"));

    // A tab switches the tool page and only its own tab shows checked; no click signal is emitted.
    QToolButton* tab = action(132);
    // The spy sits on the tab that loses its check mark. Its state goes from checked to unchecked
    // while the count stays 0, so code connected to toggled() is not run by a change of tab.
    QSignalSpy toggled(action(130), &QToolButton::toggled);
    tab->click();
    EXPECT_EQ(workbench().toolPage(), 2);
    EXPECT_EQ(find<QStackedWidget>(QStringLiteral("WorkbenchToolStack"))->currentIndex(), 2);
    EXPECT_FALSE(action(130)->isChecked());
    EXPECT_TRUE(tab->isChecked());
    // The tab's click leaves the workspace button checked, since tabs and workspaces are separate
    // groups.
    EXPECT_TRUE(action(100)->isChecked());
    EXPECT_EQ(toggled.count(), 0);

    // The compositing button stays disabled; an action without a command says so.
    EXPECT_FALSE(action(149)->isEnabled());
    EXPECT_EQ(action(149)->toolTip(), QStringLiteral("多轨合成功能尚未实现。"));
    // A click on a disabled button does nothing, so the command is run directly to reach its
    // answer. The text goes both to a message box and to the status line.
    workbench().execute(149);
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].title, QStringLiteral("Orvane"));
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("此功能尚未完成迁移。"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("WorkbenchStatus"))->text(), QStringLiteral("此功能尚未完成迁移。"));
}

// The export button and its command both depend on the text the probe returns: an empty text means
// the encoder works, and another text is the reason shown to the user.
TEST_F(WorkbenchTest, VideoExportFollowsTheEncoderProbe)
{
    // The first case leaves the button enabled. The second disables it, puts the reason into the
    // tooltip and gives the same reason when the command is run anyway.
    const struct {
        QString problem;
        bool enabled;
    } cases[] = {{QString(), true}, {QStringLiteral("当前视频组件不支持 H.264 编码。"), false}};
    for (const auto& probe : cases) {
        // Starts as true, so the false expected below can come only from a probe that really ran
        // and was asked about video without AAC.
        bool requiredAac = true;
        // The lambda refers to locals of this pass, so each pass installs its own hook before
        // open() builds the window that will ask it.
        workbenchHooks().probeVideoEncoders = [&](bool aac) {
            requiredAac = aac;
            return probe.problem;
        };
        open();
        QToolButton* exportVideo = action(54);
        EXPECT_FALSE(requiredAac);
        EXPECT_EQ(exportVideo->isEnabled(), probe.enabled);
        // An empty string is contained in every string, so this line says something about the
        // tooltip only in the case with a problem.
        EXPECT_EQ(exportVideo->toolTip().contains(probe.problem), true);
        if (!probe.enabled) {
            workbench().execute(54);
            ASSERT_FALSE(prompter->messages.empty());
            EXPECT_EQ(prompter->messages.back().text, probe.problem);
        }
    }
}

// Follows one early probe from its worker to the workbench: the answer is computed once, away from
// the GUI thread, and used up by the first request for it. An error takes the same way as an
// answer.
TEST_F(WorkbenchTest, AnEarlyEncoderProbeRunsOnceOnAWorkerAndTheWorkbenchTakesItsAnswer)
{
    const QString noH264 = QStringLiteral("当前视频组件不支持 H.264 编码。");
    const QString noAac = QStringLiteral("当前视频组件不支持 AAC 音频编码。");
    // Both flags are atomic because the probe writes them on a worker while the test reads them on
    // the GUI thread.
    std::atomic<int> runs{0};
    std::atomic<bool> onGuiThread{false};
    QThread* const gui = QThread::currentThread();
    workbenchHooks().probeVideoEncoders = [&](bool aac) {
        ++runs;
        if (QThread::currentThread() == gui)
            onGuiThread = true;
        return aac ? noAac : noH264;
    };
    // The hook has to be in place before this call, because the worker runs the hook that is
    // installed at this moment. It also has to come before open(), or the workbench would have no
    // early answer to take.
    startVideoEncoderProbe();
    open();
    EXPECT_FALSE(action(54)->isEnabled());
    EXPECT_TRUE(action(54)->toolTip().contains(noH264));
    // Building the page with the export button asked for the answer, but the count is still 1:
    // that request took the worker's result instead of running the probe again.
    EXPECT_EQ(runs, 1);
    // This has to be checked before the direct calls that follow, because they run the probe on
    // the GUI thread and set the flag.
    EXPECT_FALSE(onGuiThread);
    // The early answer serves once; later probes ask the tool again.
    EXPECT_EQ(workbenchHooks().probeVideoEncoders(false), noH264);
    // The argument reaches the real probe, which answers with the AAC text here. One early run and
    // two direct ones make 3.
    EXPECT_EQ(workbenchHooks().probeVideoEncoders(true), noAac);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(onGuiThread);

    // A probe that fails fails where the workbench asks for it, as it did when it ran there.
    workbenchHooks().probeVideoEncoders = [](bool) -> QString { throw std::runtime_error("probe failed"); };
    // The exception is thrown on the worker and does not leave this call. It is kept and thrown
    // again in the next line, where the answer is asked for.
    startVideoEncoderProbe();
    EXPECT_THROW(workbenchHooks().probeVideoEncoders(false), std::runtime_error);
}

// The probe is held until the test lets it go, which shows what the window does without its
// answer: it opens, treats video as possible and has not built the pages and the editor of the
// hidden workspaces.
TEST_F(WorkbenchTest, TheWindowDoesNotWaitForTheProbeNorBuildHiddenWorkspaces)
{
    const QString noH264 = QStringLiteral("当前视频组件不支持 H.264 编码。");
    std::promise<void> release;
    // The hook is a std::function and must be copyable, which a std::future is not, so a shared
    // future is captured. If an ASSERT ends the test early, the destruction of the promise makes
    // the future ready as well and the worker does not wait for ever.
    std::shared_future<void> released = release.get_future().share();
    // Captured by value, so the worker depends on no local of this test.
    workbenchHooks().probeVideoEncoders = [released, noH264](bool) {
        released.wait();
        return noH264;
    };
    startVideoEncoderProbe();
    MainWindow& window = open(); // would hang here if the window waited for the probe
    // find() is used here on purpose: action() would fill the pages and so destroy what this line
    // and the next one check.
    EXPECT_EQ(find<QWidget>(QStringLiteral("AnimationEditor")), nullptr);
    EXPECT_EQ(find<QToolButton>(QStringLiteral("WorkbenchAction54")), nullptr);
    auto* includeInVideo = find<QCheckBox>(QStringLiteral("LayerIncludeInVideo"));
    ASSERT_TRUE(includeInVideo);
    // While the answer is still missing the box stays usable; it is disabled only when a problem
    // is known.
    EXPECT_TRUE(includeInVideo->isEnabled());

    // The answer reaches the layer panel when the probe ends, without anyone asking for it.
    release.set_value();
    // waitFor gives the event loop time to run, and the worker's answer reaches the panel through
    // that loop.
    EXPECT_TRUE(test::waitFor([&] { return !includeInVideo->isEnabled(); }));
    EXPECT_TRUE(includeInVideo->toolTip().contains(noH264));

    // The composite page is filled when its workspace opens, its export button with the answer.
    workbench().setWorkspaceMode(CompositeWorkspace);
    // Reached through find() once more, so the button must have been made by opening the workspace
    // and not by the lookup.
    QToolButton* exportVideo = find<QToolButton>(QStringLiteral("WorkbenchAction54"));
    ASSERT_TRUE(exportVideo);
    EXPECT_FALSE(exportVideo->isEnabled());
    EXPECT_TRUE(exportVideo->toolTip().contains(noH264));

    // The editor is made in its place and in the language chosen before it existed.
    workbench().setEnglish(true);
    // The first switch to this workspace builds the editor. English was set just before, so the
    // tooltip below shows that a late widget takes over the language already in force.
    workbench().setWorkspaceMode(AnimationWorkspace);
    auto* editor = find<AnimationEditorWidget>(QStringLiteral("AnimationEditor"));
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->isHidden());
    EXPECT_EQ(editor->findChild<QToolButton*>(QStringLiteral("AnimationLastFrame"))->toolTip(),
              QStringLiteral("Last frame"));
    auto* rootLayout = qobject_cast<QBoxLayout*>(window.centralWidget()->layout());
    ASSERT_TRUE(rootLayout);
    // The expected order in the layout is the split, then the editor, then the command box,
    // without gaps. An editor appended at the end would be found at a higher index, below the
    // command box.
    const int at = rootLayout->indexOf(editor);
    EXPECT_EQ(at, rootLayout->indexOf(find<QWidget>(QStringLiteral("WorkbenchSplit"))) + 1);
    EXPECT_EQ(at + 1, rootLayout->indexOf(find<QWidget>(QStringLiteral("WorkbenchCommandBox"))));
    // The stretch belongs to the place in the layout, so it shows that the editor was inserted
    // with its share of the height and not just added.
    EXPECT_EQ(rootLayout->stretch(at), 1);
    workbench().setWorkspaceMode(DesignWorkspace);
    EXPECT_TRUE(editor->isHidden());
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(u'\n').toStdString();
}

// Each inspector page holds its panel in its scroll area from the start, in the same tabs and
// order, though the areas join the tabs before their content.
TEST_F(WorkbenchTest, EveryInspectorPageHoldsItsPanelFromTheStart)
{
    open();
    auto* inspector = find<QTabWidget>(QStringLiteral("WorkbenchInspector"));
    ASSERT_TRUE(inspector);
    QStringList tabs;
    for (int index = 0; index < inspector->count(); ++index)
        tabs << inspector->tabText(index);
    EXPECT_EQ(tabs, (QStringList{QStringLiteral("造型"), QStringLiteral("控制器"), QStringLiteral("采样"),
                                 QStringLiteral("历史"), QStringLiteral("输出"), QStringLiteral("图层")}));
    // Returns null for a page that is not a scroll area. The checks below ask for the area first
    // and for its content second, so a wrong page fails without a crash.
    const auto areaOf = [&](int index) { return qobject_cast<QScrollArea*>(inspector->widget(index)); };
    // Cases: tab index, a widget of its panel.
    const std::vector<std::pair<int, QString>> pages = {{1, QStringLiteral("WorkbenchModel")},
                                                        {2, QStringLiteral("ViewSamplingMode")},
                                                        {4, QStringLiteral("WorkbenchProjectCheck")},
                                                        {5, QStringLiteral("WorkbenchLayerList")}};
    // Tab 0 is checked for having content at all. Tab 3 is missing from the list because the
    // history list is the page itself, with no scroll area around it, and is compared on its own
    // at the end.
    ASSERT_TRUE(areaOf(0) && areaOf(0)->widget());
    for (const auto& [index, name] : pages) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(areaOf(index) && areaOf(index)->widget());
        QWidget* member = find(name);
        ASSERT_TRUE(member);
        // isAncestorOf() is false for the widget itself, so a panel that is directly the area's
        // content needs the first comparison.
        EXPECT_TRUE(areaOf(index)->widget() == member || areaOf(index)->widget()->isAncestorOf(member));
    }
    EXPECT_EQ(inspector->widget(3), find(QStringLiteral("WorkbenchHistory")));
}

// Decoded on a worker at start or by the header itself, the logo has the same pixels as the
// 512 px mark scaled as a pixmap.
TEST_F(WorkbenchTest, TheHeaderLogoIsTheSameDecodedEarlyOrNot)
{
    // The expected picture passes through QPixmap just as the label's picture does. The comparison
    // of two QImages takes the format into account, not only the colours, so both sides need the
    // same route.
    const QImage expected = QPixmap(QStringLiteral(":/orvane/OrvaneLogoWhite.png"))
                                .scaled(42, 42, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                .toImage();
    ASSERT_EQ(expected.size(), QSize(42, 42));
    // The plain case comes first, so no early decode of this test has run when the header has to
    // read the file itself.
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "decoded early" : "decoded by the header");
        if (early)
            startHeaderLogoDecode();
        open();
        auto* logo = find<QLabel>(QStringLiteral("WorkbenchLogo"));
        ASSERT_TRUE(logo);
        EXPECT_EQ(logo->pixmap().toImage(), expected);
        // The window is closed so that the next pass builds a new header and a new logo.
        closeWindow();
    }
}

TEST_F(WorkbenchTest, AProbeThatCannotAnswerLeavesItsReason)
{
    // The hook throws instead of returning a reason. The exception must not escape from building
    // the window; its text becomes the reason in the tooltip, and the layer panel's video box is
    // disabled like the button.
    workbenchHooks().probeVideoEncoders = [](bool) -> QString { throw std::runtime_error("probe failed"); };
    open();
    EXPECT_FALSE(action(54)->isEnabled());
    EXPECT_TRUE(action(54)->toolTip().contains(QStringLiteral("probe failed")));
    EXPECT_FALSE(find<QCheckBox>(QStringLiteral("LayerIncludeInVideo"))->isEnabled());
}

// The hook stands in for the export dialog and checks what it is given: the main window as parent,
// the session's live document, the current effect and the window's own prompter.
TEST_F(WorkbenchTest, VideoExportOpensTheDialogWithTheSessionsProjectAndPrompter)
{
    // Without an answer that reports no problem the button would be disabled and the click would
    // do nothing.
    workbenchHooks().probeVideoEncoders = [](bool) { return QString(); };
    int calls = 0;
    // Filled in after open(). The hook must be installed earlier, so it holds a reference to this
    // pointer and reads it only when the button is clicked.
    MainWindow* window = nullptr;
    workbenchHooks().showVideoExport = [&](QWidget* parent, const ProjectDocument& document, int effectIndex,
                                           Prompter& boxes) {
        ++calls;
        EXPECT_EQ(parent, window);
        // The addresses are compared, not the contents: the dialog gets the session's document
        // itself and no copy of it.
        EXPECT_EQ(&document, &window->session().document());
        EXPECT_EQ(effectIndex, window->form().effectComboBox->currentIndex());
        // The dialog's boxes reach the workbench's prompter.
        EXPECT_EQ(&boxes, prompter);
        return false;
    };
    window = &open();
    action(54)->click();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(prompter->messages.empty());
}

// Leaves the hook as the program sets it, so this test needs a working FFmpeg with the needed
// video encoder on the machine.
TEST_F(WorkbenchTest, TheRealEncoderProbeFindsTheProgramsFfmpeg)
{
    // Calling an empty std::function throws, so the test stops here if the hook is not set.
    ASSERT_TRUE(workbenchHooks().probeVideoEncoders);
    EXPECT_EQ(workbenchHooks().probeVideoEncoders(false), QString());
    open();
    EXPECT_TRUE(action(54)->isEnabled());
    EXPECT_TRUE(workbench().videoEncoderProblem().isEmpty());
}

// Switches to English and back and compares each caption with the one seen before, including
// buttons that were made while English was in force.
TEST_F(WorkbenchTest, LanguageSwitchRecaptionsAndRestores)
{
    MainWindow& window = open();
    // Keyed by button: switching pages raises widgets and so reorders the children.
    QHash<QToolButton*, QString> chinese;
    // Taken before the first switch, so the buttons of the composite page are missing here; that
    // page is filled later in the test.
    for (QToolButton* button : window.findChildren<QToolButton*>())
        chinese.insert(button, button->text());

    workbench().setEnglish(true);
    EXPECT_TRUE(isEnglishUi());
    EXPECT_EQ(action(130)->text(), QStringLiteral("Geometry"));
    // The table is keyed by the Chinese source text. A text without an entry comes back unchanged,
    // which is why a trailing blank leaves the Chinese text as it is.
    EXPECT_EQ(workbench().translateText(QStringLiteral("中键平移；滚轮缩放")),
              QStringLiteral("Middle button to pan; scroll to zoom"));
    // Exact match only: a trailing blank is another text.
    EXPECT_EQ(workbench().translateText(QStringLiteral("中键平移；滚轮缩放 ")), QStringLiteral("中键平移；滚轮缩放 "));
    // The status line's first hint follows the language, as the placeholder of the command box does.
    EXPECT_EQ(find<QLabel>(QStringLiteral("WorkbenchStatus"))->text(), QStringLiteral("Middle button to pan; scroll to zoom"));
    // In the design workspace the placeholder is still a list of command names in English, while
    // the composite workspace shows an English sentence.
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("WorkbenchCommandInput"))->placeholderText(),
              QStringLiteral("L、C、PL、COPY x y、AR、ARRAYPATH、ARRAYPOLAR"));
    workbench().setWorkspaceMode(CompositeWorkspace);
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("WorkbenchCommandInput"))->placeholderText(),
              QStringLiteral("DEL all frames, del x1 x2, copy x1 x2, paste x (frames start at 0)"));

    workbench().setEnglish(false);
    EXPECT_FALSE(isEnglishUi());
    // The composite page, made in English when its workspace opened, comes back in Chinese too.
    QHash<QToolButton*, QString> restored;
    // Restricted to the buttons recorded at the start. The ones made since would make the two
    // tables differ even if each caption were right.
    for (QToolButton* button : window.findChildren<QToolButton*>())
        if (chinese.contains(button))
            restored.insert(button, button->text());
    EXPECT_EQ(restored, chinese);
    // This button did not exist when the captions were recorded, so it is checked by itself.
    EXPECT_EQ(action(54)->text(), QStringLiteral("导出视频"));
    for (QToolButton* button : window.findChildren<QToolButton*>()) {
        // In Chinese the caption shown equals the stored source caption. Buttons without one are
        // skipped, since the language switch has no text to give them.
        if (button->property("sourceCaption").isValid()) {
            EXPECT_EQ(button->text(), button->property("sourceCaption").toString());
        }
    }
}

// Three unusable tables, namely a missing file, one that is cut off and an array in place of an
// object, end alike: English is switched on, the captions stay Chinese and no box appears.
TEST_F(WorkbenchTest, AMissingOrBrokenTableLeavesTheInterfaceChinese)
{
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("broken.json"));
    const QString notAnObject = dir.filePath(QStringLiteral("array.json"));
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The text breaks off inside a string, so the parser fails; the array in the other file is
        // valid JSON of the wrong kind. The two take different ways to the same result.
        file.write("{\"布灯与几何\": \"Geo");
    }
    {
        QFile file(notAnObject);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[\"布灯与几何\", \"Geometry\"]");
    }
    for (const QString& path : {dir.filePath(QStringLiteral("missing.json")), broken, notAnObject}) {
        // The path is set before open(), and each path gets a new window, so the table of this
        // pass is the one its workbench is given.
        workbenchHooks().textTablePath = path;
        open();
        workbench().setEnglish(true);
        EXPECT_EQ(action(130)->text(), QStringLiteral("布灯与几何")) << path.toStdString();
        EXPECT_TRUE(prompter->messages.empty());
    }
}

// Checks both ends of the zoom range and then the two directions between frame list and ruler: the
// ruler takes count and position from the list, and a frame picked on the ruler moves the list.
TEST_F(WorkbenchTest, RulerZoomAndFrameListStayInStep)
{
    MainWindow& window = open();
    auto* ruler = find<FrameTimelineWidget>(QStringLiteral("WorkbenchTimelineRuler"));
    auto* label = find<QLabel>(QStringLiteral("TimelineZoomLabel"));
    // More clicks than the way from 6 to 32 pixels needs, so the last ones must stop at the limit.
    // The 40 clicks below then go from 32 down to the other limit of 0.2.
    for (int i = 0; i < 20; ++i)
        find<QToolButton>(QStringLiteral("TimelineZoomIn"))->click();
    EXPECT_EQ(ruler->pixelsPerFrame(), 32.0);
    EXPECT_EQ(label->text(), QStringLiteral("32 像素/帧"));
    for (int i = 0; i < 40; ++i)
        find<QToolButton>(QStringLiteral("TimelineZoomOut"))->click();
    // 0.2 has no exact binary form and is reached by repeated steps, so the comparison allows a
    // rounding difference. 32 is exact and can be compared directly.
    EXPECT_DOUBLE_EQ(ruler->pixelsPerFrame(), 0.2);
    EXPECT_EQ(label->text(), QStringLiteral("0.2 像素/帧"));

    // The ruler follows the frame list, and a frame picked on the ruler becomes the list's row.
    QListWidget* frames = window.form().frameListWidget;
    // The rows are numbered 0 to 99 and go straight into the list widget, so the ruler has to
    // learn the count of 100 from the list itself.
    for (int i = 0; i < 100; ++i)
        frames->addItem(QString::number(i));
    frames->setCurrentRow(50);
    EXPECT_EQ(ruler->frameCount(), 100);
    EXPECT_EQ(ruler->currentFrame(), 50);
    // A position far to the right of the last frame is limited to that frame: 100 frames give row
    // 99.
    ruler->selectFrameAt(1e9);
    EXPECT_EQ(frames->currentRow(), 99);
}

TEST_F(WorkbenchTest, WorkspaceModesShowTheirParts)
{
    open();
    auto* inspector = find<QTabWidget>(QStringLiteral("WorkbenchInspector"));
    // The first two columns are the requested and the resulting mode. Values outside the range are
    // limited to it, so 7 becomes 2 and -1 becomes 0. The others are the visible parts, the page
    // of the sidebar and the inspector tab.
    const struct {
        int mode;
        int expected;
        bool timeline;
        bool editor;
        bool toolBar;
        int sidebarPage;
        int tab;
    } cases[] = {{7, 2, true, false, true, 0, 2}, {-1, 0, false, false, true, 1, 0}, {1, 1, false, true, false, 1, 4}};
    for (const auto& row : cases) {
        workbench().setWorkspaceMode(row.mode);
        EXPECT_EQ(workbench().workspaceMode(), row.expected);
        EXPECT_EQ(!find<QWidget>(QStringLiteral("WorkbenchTimeline"))->isHidden(), row.timeline);
        // The editor is built when it is first needed, so a null pointer counts as not shown. In
        // the first two cases it may not exist yet.
        const QWidget* editor = find<QWidget>(QStringLiteral("AnimationEditor"));
        EXPECT_EQ(editor && !editor->isHidden(), row.editor);
        EXPECT_EQ(!find<QWidget>(QStringLiteral("WorkbenchToolbar"))->isHidden(), row.toolBar);
        EXPECT_EQ(find<QStackedWidget>(QStringLiteral("WorkbenchSidebarStack"))->currentIndex(), row.sidebarPage);
        EXPECT_EQ(inspector->currentIndex(), row.tab);
        // The shape tab can be used only in the design workspace, which is mode 0.
        EXPECT_EQ(inspector->isTabEnabled(0), row.expected == 0);
        EXPECT_EQ(workbench().toolCode(), 10); // every switch ends the drawing
        // The workspace buttons have the codes 100, 101 and 102, that is 100 plus the mode.
        EXPECT_EQ(action(100 + row.expected)->isChecked(), true);
    }
}

// Runs `body` once the modal popup is up, then lets the popup's run end.
void withPopup(const std::function<void(QMenu*)>& body)
{
    // The popup runs its own event loop and blocks the caller, so this must be queued before the
    // popup is opened; the timer then fires inside that loop. The body is copied because the
    // caller's function object may be gone by then. It has to close the menu, or the popup's run
    // would not end.
    QTimer::singleShot(0, [body] {
        // If no menu is up, the ASSERT leaves just this lambda. The test itself goes on and fails
        // at its next expectation.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        body(menu);
    });
}

QStringList texts(const QMenu* menu)
{
    QStringList result;
    // Separators are left out here but still count in menu->actions(). An index into this list
    // therefore need not fit an index into the actions.
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            result << action->text();
    return result;
}

// A caption as a menu entry or button shows it: no character taken as a mnemonic, "&&" one
// ampersand.
QString shownCaption(const QString& text)
{
    // A single "&" before a letter gives a key sequence and fails here, while "&&" gives none. The
    // check only records a failure, and the text is returned in either case.
    EXPECT_TRUE(QKeySequence::mnemonic(text).isEmpty()) << text.toStdString();
    // replace() changes the string it is called on, so it works on a copy. "Modify && array"
    // becomes "Modify & array".
    return QString(text).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// The captions hold a doubled ampersand so that Qt draws one and does not take the following
// character as a shortcut key.
TEST_F(WorkbenchTest, EnglishCaptionsShowTheirAmpersands)
{
    open();
    workbench().setEnglish(true);
    QString entry;
    withPopup([&](QMenu* menu) {
        // The text is copied out while the menu is open, since the popup is deleted after it
        // closes. If the entry is missing, the string stays empty and the comparison below fails.
        if (const auto* information = menu->findChild<QAction*>(QStringLiteral("WorkbenchInformationAnnouncements")))
            entry = information->text();
        menu->close();
    });
    workbench().showMainPopup(find<QToolButton>(QStringLiteral("WorkbenchMainMenu")));
    EXPECT_EQ(shownCaption(entry), "Information & announcements");

    const struct {
        const char* button;
        const char* shown;
    } cases[] = {{"WorkbenchAction131", "Modify & array"},
                 {"WorkbenchAction132", "Wiring & lamp order"},
                 {"WorkbenchAction133", "Sampling & calibration"},
                 {"WorkbenchAction135", "Layers & base images"},
                 {"WorkbenchControllerAssignment", "Assign lines & ports"}};
    for (const auto& c : cases) {
        // These lookups use find() and not action(), because one of the names is not made from an
        // action code.
        const auto* button = find<QToolButton>(QString::fromLatin1(c.button));
        ASSERT_NE(button, nullptr) << c.button;
        EXPECT_EQ(shownCaption(button->text()), c.shown) << c.button;
    }
}

// Opens the main popup three times: to read it and choose "Save", to choose "Save as", and to
// leave it with Escape.
TEST_F(WorkbenchTest, MainPopupOffersTheFileAndProgramCommands)
{
    MainWindow& window = open();
    workbench().setEnglish(true);
    // Two spies tell the two ways of saving apart. The popup's "Save" asks through the workbench's
    // signal and must not trigger the form's own save action as well.
    QSignalSpy saveRequests(&workbench(), &Workbench::projectSaveRequested);
    QSignalSpy saveActions(window.form().actionSave, &QAction::triggered);
    QStringList shown;
    QStringList languages;
    withPopup([&](QMenu* menu) {
        shown = texts(menu);
        // The language entry is the one expected to have a submenu, and its entries are read from
        // there.
        for (QAction* action : menu->actions())
            if (action->menu())
                languages = texts(action->menu());
        // Index 3 is "Save", after "New project", "Open project" and "Import DXF". The position is
        // used because the entry has to be triggered while the menu is open.
        menu->actions()[3]->trigger();
        menu->close();
    });
    workbench().showMainPopup(find<QToolButton>(QStringLiteral("WorkbenchMainMenu")));
    EXPECT_EQ(shown, (QStringList{"New project", "Open project", "Import DXF", "Save", "Save as", "Language",
                                  "Information && announcements", "Check for updates", QStringLiteral("保存后关闭"),
                                  "Exit"}));
    EXPECT_EQ(languages, (QStringList{QStringLiteral("中文"), QStringLiteral("English")}));
    EXPECT_EQ(saveRequests.count(), 1);
    EXPECT_EQ(saveActions.count(), 0);
    // The exit entry is the form's own action, and keeps its translation.
    EXPECT_EQ(window.form().actionExit->text(), QStringLiteral("Exit"));

    // "Save as" runs the form's own save-as action.
    QSignalSpy saveAsActions(window.form().actionSaveAs, &QAction::triggered);
    withPopup([](QMenu* menu) {
        // Index 4 is "Save as", the entry after "Save".
        menu->actions()[4]->trigger();
        menu->close();
    });
    workbench().showMainPopup(find<QToolButton>(QStringLiteral("WorkbenchMainMenu")));
    EXPECT_EQ(saveAsActions.count(), 1);
    EXPECT_EQ(saveRequests.count(), 1);

    // Escape closes the popup without choosing an entry, so the count of save requests has to stay
    // at 1 below.
    withPopup([](QMenu* menu) { QTest::keyClick(menu, Qt::Key_Escape); });
    workbench().showMainPopup(find<QToolButton>(QStringLiteral("WorkbenchMainMenu")));
    // A deferred deletion is not carried out by an ordinary pass over the events at this level, so
    // it is asked for by its type. After that the popup must be gone; otherwise each opening would
    // leave a menu under the window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.findChild<QMenu*>(QStringLiteral("WorkbenchMainPopup")), nullptr);
    EXPECT_EQ(saveRequests.count(), 1);
    EXPECT_TRUE(prompter->messages.empty());
}

// The codes of a tool page's buttons, left to right.
std::vector<int> codesOn(const QWidget* page)
{
    std::vector<int> codes;
    // The order is that of the page's children, which follows the order in which they were added.
    // It matches the view from left to right as long as the page adds them that way and none is
    // raised. Nested buttons are not counted.
    for (const QToolButton* button : page->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        codes.push_back(button->property("actionCode").toInt());
    return codes;
}

// Compares the buttons of the animation page and the composite page and checks that each generator
// button asks for its own kind of dialog.
TEST_F(WorkbenchTest, TheCompositePageCarriesTheGenerators)
{
    MainWindow& window = open();
    std::vector<FrameGeneratorKind> opened;
    // The factory records the kind and returns no dialog, so the click ends there without opening
    // a window. It is set before the buttons are used.
    window.setFrameGeneratorFactory([&opened](FrameGeneratorRequest request) -> std::unique_ptr<FrameGeneratorDialog> {
        opened.push_back(request.kind);
        return nullptr;
    });
    auto* stack = find<QStackedWidget>(QStringLiteral("WorkbenchToolStack"));
    // The stack has its full number of pages from the start, even though pages 6 and 7 get their
    // buttons later. That keeps the page indexes fixed.
    ASSERT_EQ(stack->count(), 8);
    EXPECT_EQ(codesOn(workbench().toolStackPage(6)), (std::vector<int>{40, 42, 41, 149}));

    workbench().setWorkspaceMode(CompositeWorkspace);
    QWidget* page = stack->currentWidget();
    EXPECT_EQ(page, stack->widget(7));
    // The composite page has three buttons of its own, 61, 54 and 60, followed by the same four in
    // the same order as on page 6.
    EXPECT_EQ(codesOn(page), (std::vector<int>{61, 54, 60, 40, 42, 41, 149}));
    // Collected from this page, because a lookup by name could return the button with the same
    // code on page 6.
    QHash<int, QToolButton*> buttons;
    for (QToolButton* button : page->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        buttons.insert(button->property("actionCode").toInt(), button);
    EXPECT_EQ(buttons[42]->text(), QStringLiteral("效果生成"));
    EXPECT_FALSE(buttons[149]->isEnabled());
    EXPECT_EQ(buttons[149]->toolTip(), QStringLiteral("多轨合成功能尚未实现。"));
    // The order of the clicks gives the order of the recorded kinds: 40 is media, 42 directional
    // and 41 text.
    for (const int code : {40, 42, 41})
        buttons[code]->click();
    EXPECT_EQ(opened, (std::vector<FrameGeneratorKind>{FrameGeneratorKind::Media, FrameGeneratorKind::Directional,
                                                       FrameGeneratorKind::Text}));

    // The other workspaces keep their pages; the menu tabs stay with the design workspace.
    workbench().setWorkspaceMode(DesignWorkspace);
    EXPECT_EQ(stack->currentIndex(), 0);
    EXPECT_FALSE(find<QWidget>(QStringLiteral("WorkbenchMenuTabs"))->isHidden());
    workbench().setWorkspaceMode(AnimationWorkspace);
    EXPECT_EQ(stack->currentIndex(), 6);
    EXPECT_TRUE(prompter->messages.empty());
}

// A shown, active main window whose keyboard focus is on `focus` (the controller tree when null).
void showActive(MainWindow& window, QWidget* focus)
{
    // Tests of keys need a window that is shown and active, since Qt gives keyboard focus and
    // shortcuts to the active window.
    window.resize(1280, 800);
    window.show();
    window.activateWindow();
    // A failed ASSERT returns only from this helper. The calling test goes on and its own checks
    // will fail.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    if (!focus)
        focus = window.findChild<QWidget*>(QStringLiteral("WorkbenchControllerTree"));
    focus->setFocus();
    ASSERT_TRUE(focus->hasFocus());
}

// The form's menu bar is hidden, so the keys of its actions have to work without it. Each key is
// sent to the widget that has the focus, as a real key press would be.
TEST_F(WorkbenchTest, TheFormsKeysWorkWhileTheirMenusAreHidden)
{
    MainWindow& window = open();
    showActive(window, nullptr);
    const MainWindowUi& form = window.form();
    ASSERT_TRUE(form.menuBar->isHidden());
    const struct {
        // The exit action stands last because it closes the window that the other keys need.
        QAction* action;
        const char* keys;
    } cases[] = {{form.actionNew, "Ctrl+N"},          {form.actionOpen, "Ctrl+O"},      {form.actionSave, "Ctrl+S"},
                 {form.actionSaveAs, "Ctrl+Shift+S"}, {form.actionImportDxf, "Ctrl+I"}, {form.actionExit, "Ctrl+Q"}};
    for (const auto& c : cases) {
        QSignalSpy triggered(c.action, &QAction::triggered);
        // The focused widget is asked for again in each pass, because the command before it may
        // have moved the focus.
        QTest::keySequence(QApplication::focusWidget(), QKeySequence(QString::fromLatin1(c.keys)));
        EXPECT_EQ(triggered.count(), 1) << c.keys;
    }
    // Open, save, save as and import asked for their files; exit closed the window.
    EXPECT_EQ(prompter->inputs.size(), 4) << prompter->inputs.join(u',').toStdString();
    // Starting a new project asked for no file, and neither did the exit, which leaves the four
    // requests counted above.
    EXPECT_FALSE(window.isVisible());
}

// Follows one edit, the switch to orthogonal drawing, back and forth by keys. The keys act on the
// project from the controller tree and from the animation editor, but not from a text field.
TEST_F(WorkbenchTest, UndoAndRedoAnswerTheStandardKeysOutsideTextFields)
{
    MainWindow& window = open();
    showActive(window, nullptr);
    // The click makes one undoable edit, so the document's flag shows at once whether an undo or a
    // redo has run.
    find<QCheckBox>(QStringLiteral("WorkbenchOrtho"))->click();
    ASSERT_TRUE(window.session().document().orthogonal);
    QCoreApplication::processEvents(); // the refresh enables the undo button

    QWidget* tree = find<QWidget>(QStringLiteral("WorkbenchControllerTree"));
    tree->setFocus();
    QTest::keySequence(tree, QKeySequence(QKeySequence::Undo));
    EXPECT_FALSE(window.session().document().orthogonal);
    // The session changes at once, while the buttons are enabled by the deferred refresh. Without
    // this pass the redo key would meet a button that is still disabled.
    QCoreApplication::processEvents();
    QTest::keySequence(tree, QKeySequence(QKeySequence::Redo));
    EXPECT_TRUE(window.session().document().orthogonal);
    QCoreApplication::processEvents();

    // A text field keeps the keys for its own text, even when it cannot take them.
    auto* command = find<QLineEdit>(QStringLiteral("WorkbenchCommandInput"));
    command->setFocus();
    // The letter gives the field something of its own to undo. The key then empties the field and
    // the project's flag stays true.
    QTest::keyClicks(command, QStringLiteral("L"));
    QTest::keySequence(command, QKeySequence(QKeySequence::Undo));
    EXPECT_EQ(command->text(), QString());
    EXPECT_TRUE(window.session().document().orthogonal);
    auto* shapeField = find<QLineEdit>(QStringLiteral("WorkbenchGeometry0"));
    shapeField->setFocus();
    // A read-only field has nothing to undo, yet the key must not fall through to the project
    // behind it.
    shapeField->setReadOnly(true);
    QTest::keySequence(shapeField, QKeySequence(QKeySequence::Undo));
    EXPECT_TRUE(window.session().document().orthogonal);
    shapeField->setReadOnly(false);

    // The workbench's buttons are off screen in the animation workspace: the editor's own undo
    // and redo take the keys there.
    workbench().setWorkspaceMode(AnimationWorkspace);
    auto* editor = find<QWidget>(QStringLiteral("AnimationEditor"));
    editor->setFocus();
    ASSERT_TRUE(editor->hasFocus());
    // The spies sit on the editor's own buttons, which proves which pair answers the keys in this
    // workspace. The flag alone could not tell, since both pairs act on the same session.
    QSignalSpy undone(find<QToolButton>(QStringLiteral("AnimationUndo")), &QToolButton::clicked);
    QSignalSpy redone(find<QToolButton>(QStringLiteral("AnimationRedo")), &QToolButton::clicked);
    // Each pass undoes the edit and brings it back, so the flag is true again at the start of the
    // next one. Two passes give two clicks on each button.
    for (const char* keys : {"Ctrl+Y", "Ctrl+Shift+Z"}) {
        SCOPED_TRACE(keys);
        QTest::keySequence(editor, QKeySequence(QKeySequence::Undo));
        EXPECT_FALSE(window.session().document().orthogonal);
        QCoreApplication::processEvents();
        QTest::keySequence(editor, QKeySequence(QString::fromLatin1(keys)));
        EXPECT_TRUE(window.session().document().orthogonal);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(undone.count(), 2);
    EXPECT_EQ(redone.count(), 2);
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(u'\n').toStdString();
}

// Ctrl+Y is not among every platform's redo keys: on X11 there is only Ctrl+Shift+Z.
TEST_F(WorkbenchTest, RedoAnswersCtrlYBesideThePlatformsKey)
{
    // Both redo keys are tried on each platform, first in a text field, where nothing may change,
    // and then in the controller tree, where the edit comes back.
    MainWindow& window = open();
    showActive(window, nullptr);
    find<QCheckBox>(QStringLiteral("WorkbenchOrtho"))->click();
    ASSERT_TRUE(window.session().document().orthogonal);
    QWidget* tree = find<QWidget>(QStringLiteral("WorkbenchControllerTree"));
    auto* shapeField = find<QLineEdit>(QStringLiteral("WorkbenchGeometry0"));
    for (const char* keys : {"Ctrl+Y", "Ctrl+Shift+Z"}) {
        SCOPED_TRACE(keys);
        // The undo goes through the session directly, so this test depends on the redo keys alone.
        ASSERT_TRUE(window.session().undo());
        QCoreApplication::processEvents(); // the refresh enables the redo button
        // A focused text field keeps the key.
        shapeField->setFocus();
        QTest::keySequence(shapeField, QKeySequence(QString::fromLatin1(keys)));
        EXPECT_FALSE(window.session().document().orthogonal);
        tree->setFocus();
        QTest::keySequence(tree, QKeySequence(QString::fromLatin1(keys)));
        EXPECT_TRUE(window.session().document().orthogonal);
    }
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(u'\n').toStdString();
}

// Imports a drawing far larger than the first view and waits until the rectangle around its lamps
// lies within the canvas, for both ways of making lamps from a drawing.
TEST_F(WorkbenchTest, ADrawingImportedFromTheWorkbenchIsShownWhole)
{
    // Lamps far apart: at the canvas's first zoom most of them lie outside it.
    QTemporaryDir dir;
    // The three small circles have their centres at (0, 0), (6000, 0) and (6000, 4000), so lamps
    // taken from the centres span 6000 by 4000. The line gives the second mode something to
    // sample.
    const std::string drawing = test::DxfWriter()
                                    .entities()
                                    .label(0, 0, "C1-P1")
                                    .line(0, 0, 6000, 0)
                                    .circle(0, 0, 1)
                                    .circle(6000, 0, 1)
                                    .circle(6000, 4000, 1)
                                    .finish()
                                    .text();
    const QString path = dir.filePath(QStringLiteral("far.dxf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(drawing.data(), static_cast<qint64>(drawing.size()));
    // Closed before the import, so the data has left the buffer when the program opens the file.
    file.close();

    for (const char* mode : {"灯点导入（圆心为灯点）", "几何采样（按间距生成灯点）"}) {
        MainWindow& window = open();
        showActive(window, nullptr);
        LightCanvasWidget* canvas = window.form().canvasWidget;
        // The canvas gets its real size only when the layout has run. Fixing the size any earlier
        // would freeze a size the user never sees.
        ASSERT_TRUE(test::waitFor([&] { return canvas->width() > 200; }));
        QCoreApplication::processEvents();
        canvas->setFixedSize(canvas->size()); // no resize may do the fitting for the command
        QCoreApplication::processEvents();
        const auto shownWhole = [&] {
            const std::optional<LampBounds> bounds = window.session().document().lampBounds();
            // Without lamps there is no rectangle to check. The answer is false, so the waiting
            // goes on instead of passing on an empty project.
            if (!bounds)
                return false;
            // The smallest x and y are expected at the top left of the screen and the largest at
            // the bottom right, so this check relies on a view that does not turn the y axis
            // round.
            const QPointF topLeft = canvas->worldToScreen({bounds->minX, bounds->minY});
            const QPointF bottomRight = canvas->worldToScreen({bounds->maxX, bounds->maxY});
            return topLeft.x() >= 0 && topLeft.y() >= 0 && bottomRight.x() <= canvas->width()
                   && bottomRight.y() <= canvas->height();
        };

        // Both answers are queued before the click, because the import asks for the file and the
        // mode while the click is still being handled.
        prompter->files.push_back(path);
        prompter->itemChoices.push_back(QString::fromUtf8(mode));
        action(3)->click();
        ASSERT_GT(window.session().document().pointCount(), 0u) << prompter->shown().join(u'\n').toStdString();
        EXPECT_TRUE(test::waitFor(shownWhole)) << mode << ": zoom " << canvas->zoom();
    }
}

// Names from outside may look like markup. The tooltip can show rich text and needs them escaped,
// while the status label is set to plain text and takes them as they are.
TEST_F(WorkbenchTest, TextsFromOutsideAreShownAsPlainText)
{
    QTemporaryDir dir;
    // A project file whose name looks like markup.
    const QString path = dir.filePath(QStringLiteral("<b>bold<b>.vdx"));
    MainWindow& window = open();
    // An untitled project has no path yet, so saving asks for one and receives this name.
    prompter->files.push_back(path);
    window.form().actionSave->trigger();
    ASSERT_EQ(window.session().projectPath(), path);
    // The deferred refresh enables the title button and sets its tooltip once the project has a
    // path.
    QCoreApplication::processEvents();

    auto* title = find<QToolButton>(QStringLiteral("WorkbenchProjectName"));
    EXPECT_TRUE(title->isEnabled());
    EXPECT_TRUE(title->toolTip().contains(QStringLiteral("&lt;b&gt;bold&lt;b&gt;.vdx")))
        << title->toolTip().toStdString();

    // Revealing hands the absolute path to the desktop; a failure is reported with its code.
    QString revealed;
    workbenchHooks().revealInFolder = [&](const QString& file) {
        revealed = file;
        // A value other than zero reports a failure. The message shows it as eight hexadecimal
        // digits after "0x".
        return 0x80004005u;
    };
    title->click();
    EXPECT_EQ(revealed, path);
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("无法打开工程文件位置：0x80004005"));

    // With the file gone, the second click takes another branch: it reports the missing path
    // instead of the code that the hook returns.
    QFile::remove(path);
    title->click();
    ASSERT_EQ(prompter->messages.size(), 2u);
    EXPECT_EQ(prompter->messages[1].title, QStringLiteral("Orvane"));
    EXPECT_EQ(prompter->messages[1].text, QStringLiteral("工程文件不存在：") + path);
    auto* status = find<QLabel>(QStringLiteral("WorkbenchStatus"));
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(status->text(), prompter->messages[1].text);
}

// The capture button has two checks in a row. With an empty choice the bar itself answers; with an
// entry the editor is asked and gives its own reason.
TEST_F(WorkbenchTest, TheCaptureBarHandsTheChosenAnimationToTheEditor)
{
    open();
    auto* choice = find<QComboBox>(QStringLiteral("CompositeAnimationChoice"));
    auto* capture = find<QToolButton>(QStringLiteral("CompositeCaptureAnimation"));
    capture->click();
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("请先在动画区创建动画。"));

    // The editor's own capture answers through the window's prompter: this project has neither the
    // animation nor lamps.
    choice->addItem(QStringLiteral("A"), QStringLiteral("composition-1"));
    // The entry's data carries the id of the animation and its caption is only the visible name.
    // The id does not exist in this project, so the editor refuses the capture.
    capture->click();
    ASSERT_EQ(prompter->messages.size(), 2u);
    EXPECT_EQ(prompter->messages[1].title, QStringLiteral("采集未完成"));
    EXPECT_EQ(prompter->messages[1].text, QStringLiteral("先建立有效灯点线路并新建动画。"));
}

// Leaves the animation workspace and comes back: playing stops on the way out, while the editor's
// tabs and switches stay as they were. Then the capture bar changes which animation is current.
TEST_F(WorkbenchTest, TheAnimationEditorKeepsItsStateAcrossWorkspaces)
{
    MainWindow& window = open();
    ProjectDocument document;
    AnimationComposition first;
    first.id = "first";
    first.name = "A";
    AnimationComposition second = first;
    second.id = "second";
    second.name = "B";
    // This accessor gives writable animation data for a document that has none yet. The two
    // compositions are the same except for id and name.
    document.editableAnimationAuthoring().compositions = {first, second};
    // The whole document is replaced in one edit. Returning no text means that the edit succeeded.
    ASSERT_TRUE(window.session().editDocument(QStringLiteral("load"), [&](ProjectDocument& doc) -> std::optional<std::string> {
        doc = document;
        return std::nullopt;
    }));
    QCoreApplication::processEvents();

    workbench().setWorkspaceMode(AnimationWorkspace);
    auto* editor = find<AnimationEditorWidget>(QStringLiteral("AnimationEditor"));
    ASSERT_TRUE(editor);
    // Nothing was chosen yet, so the first composition of the list is the current one.
    EXPECT_EQ(editor->currentCompositionId(), "first");
    auto* advanced = find<QToolButton>(QStringLiteral("AnimationAdvancedToggle"));
    advanced->click();
    find<QToolButton>(QStringLiteral("AnimationPropertiesTab"))->click();
    editor->startPlayback();
    ASSERT_TRUE(editor->isPlaying());

    // Leaving pauses the editor; its own checked buttons are not the workbench's action buttons.
    workbench().setWorkspaceMode(CompositeWorkspace);
    EXPECT_FALSE(editor->isPlaying());
    workbench().setWorkspaceMode(AnimationWorkspace);
    EXPECT_TRUE(advanced->isChecked());
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("AnimationPropertiesTab"))->isChecked());

    // The capture bar makes its own choice current in the editor before capturing.
    workbench().setWorkspaceMode(CompositeWorkspace);
    auto* choice = find<QComboBox>(QStringLiteral("CompositeAnimationChoice"));
    // The entry is searched by its id and not by its caption or position, so it does not matter
    // how the list is sorted.
    choice->setCurrentIndex(choice->findData(QStringLiteral("second")));
    find<QToolButton>(QStringLiteral("CompositeCaptureAnimation"))->click();
    // The choice is taken over even though the capture is then refused for lack of lamps.
    EXPECT_EQ(editor->currentCompositionId(), "second");
    ASSERT_FALSE(prompter->messages.empty());
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("先建立有效灯点线路并新建动画。"));
}

// The recording panel's folder button, with the program's own dialogs: a folder of files that
// block whoever reads them (as /proc/kmsg does for root) lists while the window keeps answering.
TEST(WorkbenchRecordingFolder, TheFolderButtonBrowsesAFolderOfFilesThatBlockTheirReaders)
{
    test::WatchedBlockingFolder blocking;
    // Where such a folder cannot be set up, the test is skipped with the reason, since the
    // behaviour could not be seen there.
    if (!blocking.folder.blocks())
        GTEST_SKIP() << blocking.folder.failure().toStdString();
    // No fake prompter is set, so the click below opens the program's own file dialog.
    MainWindow window;
    window.workbench()->setWorkspaceMode(AnimationWorkspace);
    test::namedChild<QToolButton>(window, "AnimationScreenRecording")->click();
    auto* output = test::namedChild<QLineEdit>(window, "RecordingOutputDirectory");
    ASSERT_NE(output, nullptr);
    output->setText(blocking.folder.path());
    QString caption;
    // Registered before the click, because the dialog is modal and the click returns only after
    // the dialog has closed.
    test::onNextFileDialog([&](QFileDialog& dialog) {
        caption = dialog.windowTitle();
        test::typeNameAndCancel(dialog, "shows", "kmsg");
    });
    test::namedChild<QPushButton>(window, "RecordingChooseOutput")->click();
    EXPECT_EQ(caption, "录屏保存位置");
    EXPECT_FALSE(blocking.watchdog.stalled()) << "the folder dialog read a file that blocks";
    EXPECT_EQ(output->text(), blocking.folder.path()) << "a cancelled choice keeps the folder";
}

// The folder button starts in the recording folder, whatever folder another dialog was left in,
// and the program's own folder is made for it; a folder that cannot take recordings is refused when
// chosen, and the folder stays.
TEST(WorkbenchRecordingFolder, TheChooserStartsInTheRecordingFolderAndRefusesOnesThatCannotTakeRecordings)
{
    // Set up before the window is built, so the folders and settings of this test stay apart from
    // those of the user.
    test::PrivateSettings settings;
    QTemporaryDir home; // the default folder is made under it
    // Changes HOME for the length of the test. The old value is stored before the body sets the
    // new one. The window is declared later and therefore destroyed earlier, so it is gone before
    // HOME changes back.
    struct Home {
        explicit Home(const QString& path) : former(qgetenv("HOME")) { qputenv("HOME", QFile::encodeName(path)); }
        ~Home() { qputenv("HOME", former); }
        QByteArray former;
    } homeGuard(home.path());
    ASSERT_TRUE(QDir(home.path()).mkdir("shows"));
    MainWindow window;
    window.workbench()->setEnglish(false);
    // An open left in /dev.
    test::onNextFileDialog([](QFileDialog& dialog) {
        // Typing a folder and pressing Enter moves the dialog into it. The wait makes sure that it
        // has arrived before the dialog is closed, so "/dev" is really the folder it was left in.
        test::typeAndPressEnter(*dialog.findChild<QLineEdit*>("fileNameEdit"), QStringLiteral("/dev"));
        EXPECT_TRUE(test::waitFor([&] { return dialog.directory().absolutePath() == "/dev"; }));
        dialog.reject();
    });
    window.form().actionOpen->trigger();

    window.workbench()->setWorkspaceMode(AnimationWorkspace);
    test::namedChild<QToolButton>(window, "AnimationScreenRecording")->click();
    auto* output = test::namedChild<QLineEdit>(window, "RecordingOutputDirectory");
    auto* hint = test::namedChild<QLabel>(window, "RecordingHint");
    ASSERT_NE(output, nullptr);
    ASSERT_NE(hint, nullptr);
    const QString recordings = output->text();
    // The default folder must lie under the temporary home, or the test would write into the
    // user's own folders.
    ASSERT_TRUE(recordings.startsWith(home.path())) << recordings.toStdString();
    const QString firstHint = hint->text();

    struct Step {
        const char* what;
        QString startsIn;
        QString typed; // empty: cancelled
        QString folder;
        QString hint;
    };
    const QString shows = QDir(home.path()).filePath("shows");
    // The steps build on each other: each starts in the folder that the one before it left. The
    // refused folder keeps the default, so the second step starts there too; it moves to the new
    // folder, where the cancelled third step starts and stays.
    const Step steps[] = {
        {"a kernel folder", recordings, QStringLiteral("/proc/self"), recordings,
         QStringLiteral("此文件夹不能保存录屏：不是普通文件夹")},
        {"a folder that takes them", recordings, shows, shows, firstHint},
        {"cancelled", shows, QString(), shows, firstHint},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        QString startedIn;
        QString proposed;
        bool choosable = false;
        // The dialog's start state is read before anything is typed, since typing a path changes
        // its folder and its name field.
        test::onNextFileDialog([&](QFileDialog& dialog) {
            startedIn = dialog.directory().absolutePath();
            auto* box = dialog.findChild<QLineEdit*>("fileNameEdit");
            proposed = box->text();
            const auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
            choosable = buttons != nullptr && buttons->button(QDialogButtonBox::Open) != nullptr
                        && buttons->button(QDialogButtonBox::Open)->isEnabled();
            // An empty text stands for cancelling. Otherwise the path is typed and confirmed, and
            // the program decides whether it takes the folder.
            if (step.typed.isEmpty())
                dialog.reject();
            else
                test::typeAndPressEnter(*box, step.typed);
        });
        test::namedChild<QPushButton>(window, "RecordingChooseOutput")->click();
        EXPECT_EQ(startedIn.toStdString(), step.startsIn.toStdString());
        EXPECT_EQ(proposed, "");
        EXPECT_TRUE(choosable) << "the dialog offers its folder";
        EXPECT_EQ(output->text().toStdString(), step.folder.toStdString());
        EXPECT_EQ(hint->text(), step.hint);
    }
}

// The settings above the canvas change the document through the session, so each accepted change
// can be undone and carries a label of its own. Refused values leave only a message.
TEST_F(WorkbenchTest, GridSettingsAreUndoableEdits)
{
    MainWindow& window = open();
    const std::size_t before = window.session().undoStack().size();
    find<QCheckBox>(QStringLiteral("WorkbenchOrtho"))->click();
    EXPECT_TRUE(window.session().document().orthogonal);
    ASSERT_EQ(window.session().undoStack().size(), before + 1);
    EXPECT_EQ(window.session().undoStack().back().label, QStringLiteral("辅助网格"));

    auto* spacing = find<QLineEdit>(QStringLiteral("WorkbenchGridSpacing"));
    // Three kinds of refusal: 1e-7 is a positive number but too small, "inf" can be read as a
    // number but is not finite, and "abc" is no number.
    for (const char* refused : {"1e-7", "inf", "abc"}) {
        spacing->setText(QString::fromLatin1(refused));
        // setText() does not emit editingFinished, so the signal is sent by hand, as leaving the
        // field would do.
        Q_EMIT spacing->editingFinished();
        EXPECT_EQ(prompter->messages.back().text, QStringLiteral("网格间距无效。"));
    }
    spacing->setText(QStringLiteral("0.5"));
    Q_EMIT spacing->editingFinished();
    EXPECT_EQ(window.session().document().gridSpacing, 0.5);
    EXPECT_EQ(window.session().undoStack().back().label, QStringLiteral("网格间距"));
}

// Several signals of the session are gathered into one later refresh, so the history list changes
// only when the event loop runs.
TEST_F(WorkbenchTest, SessionSignalsOfOneEditRefreshOnce)
{
    MainWindow& window = open();
    auto* history = find<QListWidget>(QStringLiteral("WorkbenchHistory"));
    // The edits change nothing in the document, but each still gets an entry in the history.
    window.session().editDocument(QStringLiteral("one"), [](ProjectDocument&) { return std::nullopt; });
    window.session().editDocument(QStringLiteral("two"), [](ProjectDocument&) { return std::nullopt; });
    EXPECT_EQ(history->count(), 0); // deferred
    QCoreApplication::processEvents();
    ASSERT_EQ(history->count(), 2);
    EXPECT_EQ(history->item(1)->text(), QStringLiteral("two"));
    // Code 4 is undo and code 5 is redo. After two edits there is nothing to redo yet.
    EXPECT_TRUE(action(4)->isEnabled());
    EXPECT_FALSE(action(5)->isEnabled());
    action(4)->click();
    QCoreApplication::processEvents();
    // The list holds the edits that can still be undone, so undoing one of two leaves one entry.
    EXPECT_EQ(history->count(), 1);
    EXPECT_TRUE(action(5)->isEnabled());
}

// The cloud entry: the start-up sign-in from the remembered login, the account button, and the
// account dialog that the entry runs while nobody is signed in.
class WorkbenchCloudTest : public WorkbenchTest {
protected:
    WorkbenchCloudTest()
    {
        // The former maker is copied into the lambda before the assignment replaces it. Without
        // that copy the new hook would call itself without end. The wrapper counts a workspace and
        // passes the arguments on unchanged.
        workbenchHooks().makeCloudWorkspace = [this, make = workbenchHooks().makeCloudWorkspace](
                                                  std::shared_ptr<CloudClient> client, QMainWindow* parent,
                                                  std::function<bool(const QString&)> openCopy,
                                                  std::function<Prompter&()> boxes) {
            ++workspacesMade;
            return make(std::move(client), parent, std::move(openCopy), std::move(boxes));
        };
    }

    QToolButton* accountButton() const { return find<QToolButton>(QStringLiteral("WorkbenchUserAvatar")); }
    CloudWorkspaceDialog* workspaceWindow() const
    {
        return find<CloudWorkspaceDialog>(QStringLiteral("LightCloudWorkspace"));
    }
    QString status() const { return find<QLabel>(QStringLiteral("WorkbenchStatus"))->text(); }

    // Lets the start-up sign-in begin (the constructor queues it) and waits for its end.
    void waitForRestore()
    {
        // The sign-in is only queued when the window opens. Waiting at once would find that
        // nothing is being restored yet and return before it had begun.
        QCoreApplication::processEvents();
        ASSERT_TRUE(test::waitFor([this] { return !workbench().restoringCloudSession(); }));
    }

    // The account dialog is replaced by one that answers `result` and counts its runs.
    void fakeAccountDialog(int result)
    {
        // The test cases show what the result means to the entry: 1 and 2 go on to the workspace,
        // 0 and -1 do not. The client is not touched, so nobody is signed in by this dialog.
        workbenchHooks().runAccountDialog = [this, result](CloudClient&, QWidget*, Prompter&) {
            ++dialogs;
            return result;
        };
    }

    // A service with the user "lamp" whose login an earlier run remembered; the workbench's
    // client is made over the same store.
    void rememberEarlierLogin(test::TestCloudService& service, const QString& displayName = {})
    {
        ASSERT_TRUE(service.isListening()) << service.errorString().toStdString();
        addUser(service, displayName);
        const QString storeFolder = sessionFolder();
        // Makes a new store object over the same folder at each call. The login thus passes from
        // one client to the next through the files alone, as between two runs of the program.
        const auto makeStore = [storeFolder] {
            return std::make_shared<CloudSessionStore>(storeFolder, storeFolder + QStringLiteral("/key"));
        };
        // A temporary client signs in, which leaves the login in the store, and is gone after this
        // line.
        ASSERT_TRUE(CloudClient(service.baseAddress(), makeStore()).login(QStringLiteral("lamp"), QStringLiteral("pw")).isSuccess());
        // The address and the store maker are captured by value, because the hook is called after
        // this function has returned.
        workbenchHooks().makeCloudClient = [base = service.baseAddress(), makeStore] {
            return std::make_shared<CloudClient>(base, makeStore());
        };
    }
    QString sessionFolder() const { return folder.filePath(QStringLiteral("store")); }

    // The user "lamp" with password "pw"; answers its id.
    qint64 addUser(test::TestCloudService& service, const QString& displayName = {})
    {
        // Only an EXPECT, since a function that returns a value cannot use ASSERT.
        EXPECT_TRUE(service.isListening()) << service.errorString().toStdString();
        test::CloudServiceUser user;
        user.username = QStringLiteral("lamp");
        user.password = QStringLiteral("pw");
        user.displayName = displayName;
        return service.addUser(user);
    }
    // The workbench's client signs in as "lamp" when it is made, before the workbench exists.
    void signInBeforeTheWorkbench(test::TestCloudService& service)
    {
        // The login runs inside the hook, so the client is signed in before the workbench gets it.
        // The client has no store, so nothing is remembered and nothing needs restoring.
        workbenchHooks().makeCloudClient = [base = service.baseAddress()] {
            auto client = std::make_shared<CloudClient>(base, nullptr);
            EXPECT_TRUE(client->login(QStringLiteral("lamp"), QStringLiteral("pw")).isSuccess());
            return client;
        };
    }
    // A client of the service without a remembered login, and none of the workbench's other cloud
    // controllers: only the workspace talks to the service. Counts the workspaces made.
    void quietCloud(test::TestCloudService& service)
    {
        // Replaces the client hook as well. A test that also wants signInBeforeTheWorkbench() has
        // to call it after this one, or its client would be lost.
        workbenchHooks().makeCloudClient = [base = service.baseAddress()] {
            return std::make_shared<CloudClient>(base, nullptr);
        };
        workbenchHooks().makePresenceController = nullptr;
        workbenchHooks().makeAnnouncementController = nullptr;
        workbenchHooks().makeUpdateController = nullptr;
    }

    // The program's wiring of the workspace, for one test: the former hooks come back with it.
    struct ProgramWorkspace {
        // The member is initialised before the constructor body runs, so it holds the hooks from
        // before the wiring.
        CloudWorkspaceHooks saved = cloudWorkspaceHooks();
        ProgramWorkspace() { wireCloudWorkspace(); }
        ~ProgramWorkspace() { cloudWorkspaceHooks() = saved; }
        ProgramWorkspace(const ProgramWorkspace&) = delete;
        ProgramWorkspace& operator=(const ProgramWorkspace&) = delete;
    };

    // Both counters run on across several windows of one test. A test that counts per window sets
    // them back itself.
    int dialogs = 0;
    int workspacesMade = 0;
    QTemporaryDir folder;
};

TEST_F(WorkbenchCloudTest, SignedOutTheEntryRunsTheAccountDialog)
{
    struct Case {
        int result;
        bool workspace; // the entry goes on to the cloud workspace
    };
    // Each result of the account dialog is paired with whether the cloud workspace opens after it.
    const Case cases[] = {{0, false}, {1, true}, {2, true}, {-1, false}};
    for (const Case& c : cases) {
        // A store for each case, so no case can find what another one left behind.
        const QString store = folder.filePath(QStringLiteral("store%1").arg(c.result));
        workbenchHooks().makeCloudClient = [store] {
            return std::make_shared<CloudClient>(QStringLiteral("http://127.0.0.1:9"),
                                                 std::make_shared<CloudSessionStore>(store, store + QStringLiteral("/key")));
        };
        fakeAccountDialog(c.result);
        dialogs = 0;
        open();
        waitForRestore();
        accountButton()->click();
        EXPECT_EQ(dialogs, 1) << c.result;
        auto* workspace = workspaceWindow();
        ASSERT_EQ(workspace != nullptr, c.workspace) << c.result;
        if (workspace) {
            // Signed out, on its own start view, beside the main window rather than over it.
            EXPECT_TRUE(workspace->isVisible());
            EXPECT_FALSE(workspace->isModal());
            EXPECT_EQ(workspace->parent(), &window());
            EXPECT_EQ(workspace->currentPage(), QStringLiteral("overview"));
        }
        EXPECT_TRUE(prompter->messages.empty()) << c.result;
        // The button follows the client and not the dialog's result: nobody signed in, so it keeps
        // its caption even where the workspace has opened.
        EXPECT_EQ(accountButton()->text(), QStringLiteral("会员登录"));
    }

    // Without a cloud client there is no dialog, only the fallback.
    workbenchHooks().makeCloudClient = nullptr;
    dialogs = 0;
    open();
    accountButton()->click();
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(workspaceWindow(), nullptr);
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("此功能尚未完成迁移。"));
}

// Follows one workspace through hiding, showing and deletion. A hidden one is used again, and one
// that was deleted from outside is noticed and replaced.
TEST_F(WorkbenchCloudTest, TheWorkspaceIsMadeOnceAndAgainAfterItWasDeleted)
{
    test::TestCloudService service;
    addUser(service);
    quietCloud(service);
    // Result 2 opens the workspace without a sign-in, which is needed here because the client
    // starts signed out.
    fakeAccountDialog(2);
    open();
    waitForRestore();

    find<QToolButton>(QStringLiteral("WorkbenchCloudWorkspace"))->click();
    // A QPointer turns null when the dialog is deleted, so the later checks can tell a hidden
    // dialog from a deleted one.
    QPointer<CloudWorkspaceDialog> first = workspaceWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(workspacesMade, 1);
    EXPECT_EQ(workbench().ensureCloudWorkspace(), first.data());

    // Closing only hides it; the next click shows the same one again.
    first->reject();
    EXPECT_FALSE(first->isVisible());
    accountButton()->click();
    EXPECT_EQ(workspacesMade, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(window().findChildren<CloudWorkspaceDialog*>().size(), 1);

    // Its end refreshes the account button: a sign-in made meanwhile shows there.
    ASSERT_TRUE(workbench().cloudClient()->login(QStringLiteral("lamp"), QStringLiteral("pw")).isSuccess());
    EXPECT_EQ(accountButton()->text(), QStringLiteral("会员登录"));
    // The login above went straight to the client and left the caption as it was. The end of the
    // dialog is what makes the button read the account again.
    first->reject();
    EXPECT_EQ(accountButton()->text(), QStringLiteral("lamp"));

    delete first.data();
    accountButton()->click();
    EXPECT_EQ(workspacesMade, 2);
    auto* second = workspaceWindow();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
    EXPECT_TRUE(prompter->messages.empty());
}

// What the communications page needs to show that the entry asked for it.
class FakeCommunicationsPage final : public CloudCommunicationsPage {
public:
    explicit FakeCommunicationsPage(QWidget* parent) : CloudCommunicationsPage(parent) {}
    void openSection(const QString& scope) override { sections << scope; }
    void openConversation(const QString&, int) override {}
    void refresh() override { ++refreshes; }

    QStringList sections;
    int refreshes = 0;
};

// Runs the entry in two windows: one whose workspace has no communications page and one whose
// maker supplies a fake that records which section it was asked for.
TEST_F(WorkbenchCloudTest, SignedInTheEntryOpensTheContactsWhenTheWorkspaceHasThem)
{
    test::TestCloudService service;
    addUser(service);
    quietCloud(service);
    // Really signs in with the workbench's own client, so the entry continues as a signed-in user.
    workbenchHooks().runAccountDialog = [this](CloudClient& client, QWidget*, Prompter&) {
        ++dialogs;
        return client.login(QStringLiteral("lamp"), QStringLiteral("pw")).isSuccess() ? 1 : 0;
    };

    // Without the communications page the workspace opens on its own start view.
    open();
    waitForRestore();
    accountButton()->click();
    auto* plain = workspaceWindow();
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->isVisible());
    EXPECT_EQ(plain->currentPage(), QStringLiteral("overview"));
    EXPECT_EQ(accountButton()->text(), QStringLiteral("lamp"));

    FakeCommunicationsPage* page = nullptr;
    // The page is made together with the workspace, so the hook stores the pointer for the checks
    // below. The page belongs to the parent it is given.
    workbenchHooks().makeCloudCommunications = [&page](ContactsController*, InterconnectController*,
                                                       CloudContactsDock*, CloudInterconnectDialog*, QWidget* parent) {
        page = new FakeCommunicationsPage(parent);
        return page;
    };
    open();
    waitForRestore();
    accountButton()->click();
    // The second window has a new client that is signed out, so the dialog runs once more and the
    // count goes from 1 to 2.
    EXPECT_EQ(dialogs, 2);
    auto* workspace = workspaceWindow();
    ASSERT_NE(workspace, nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(workspace->isVisible());
    EXPECT_EQ(workspace->currentPage(), QStringLiteral("contacts"));
    // One entry in the list and one refresh: the section is asked for a single time per click.
    EXPECT_EQ(page->sections, QStringList{QStringLiteral("contacts")});
    EXPECT_EQ(page->refreshes, 1);

    // Signed in already: a second click asks for no sign-in and makes no second window.
    accountButton()->click();
    EXPECT_EQ(dialogs, 2);
    EXPECT_EQ(workspacesMade, 2);
    EXPECT_TRUE(prompter->messages.empty());
}

// With the program's wiring in place, the contacts dock and the interconnect window that the
// workbench made earlier move into the workspace's page. The test follows their place, their
// signals and their end.
TEST_F(WorkbenchCloudTest, TheWorkspaceHostsTheContactsDockAndTheInterconnectWindowOnItsCommunicationsPage)
{
    // Installed before open(), since the workspace is made from these hooks.
    const ProgramWorkspace wired;

    test::TestCloudService service;
    const qint64 lamp = addUser(service);
    test::CloudServiceUser asker;
    asker.username = QStringLiteral("asker");
    asker.password = QStringLiteral("pw");
    const qint64 askerId = service.addUser(asker);
    const QString requests = QStringLiteral("/api/v1/interop/contacts/requests/");
    // The request is made at the service before the window opens, so it is already waiting when
    // the contacts are first loaded.
    ASSERT_EQ(test::callServerRoute(service.server(), askerId, "POST", requests, QJsonObject{{QStringLiteral("user_id"), lamp}})
                  .status,
              201);
    signInBeforeTheWorkbench(service);
    open();
    // The first pass runs the queued start, which makes the interconnect window; the wait after it
    // covers the connection itself.
    QCoreApplication::processEvents();
    ASSERT_TRUE(test::waitFor([&] { return workbench().interconnect()->isConnected(); }));
    QPointer<CloudContactsDock> dock = workbench().contactsDock();
    QPointer<CloudInterconnectDialog> interconnectWindow = workbench().interconnectDialog();
    ASSERT_NE(dock, nullptr);
    ASSERT_NE(interconnectWindow, nullptr);

    accountButton()->click();
    QPointer<CloudWorkspaceDialog> workspace = workspaceWindow();
    ASSERT_NE(workspace, nullptr);
    EXPECT_TRUE(workspace->isVisible());
    EXPECT_EQ(workspace->currentPage(), QStringLiteral("contacts"));
    auto* page = workspace->findChild<CloudCommunicationsWidget*>(QStringLiteral("CloudCommunications"));
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(page->isAncestorOf(dock));
    EXPECT_TRUE(dock->isVisible());
    EXPECT_TRUE(page->isAncestorOf(interconnectWindow));
    // A child inside the page is not a window of its own, which shows that the dialog was embedded
    // and not just shown on top.
    EXPECT_FALSE(interconnectWindow->isWindow());
    EXPECT_EQ(window().findChildren<CloudInterconnectDialog*>().size(), 1);

    // The incoming friend request counts on the rail's chat entry.
    const auto chatBadge = [&] {
        // The rail keeps the page's id in the user role and the number on its badge in the role
        // after it. If the entry is missing the answer is -1, which cannot be mistaken for an
        // empty badge.
        auto* rail = workspace->findChild<QListWidget*>(QStringLiteral("cloudNavigation"));
        for (int row = 0; rail && row < rail->count(); ++row)
            if (rail->item(row)->data(Qt::UserRole).toString() == QLatin1String("chat"))
                return rail->item(row)->data(Qt::UserRole + 1).toLongLong();
        return qint64(-1);
    };
    ASSERT_TRUE(test::waitFor([&] { return chatBadge() == 1; })) << chatBadge();

    // The dock's connect requests open the peer on the interconnect page; the page's section
    // requests switch the rail.
    const QString peer = newCanonicalUuid();
    // The id is a fresh one that belongs to no known endpoint, so the focus can only have come
    // from this signal.
    Q_EMIT dock->openConversation(peer, 2);
    ASSERT_TRUE(test::waitFor([&] { return interconnectWindow->focusedEndpointId == peer; }));
    EXPECT_EQ(workspace->currentPage(), QStringLiteral("contacts"));
    EXPECT_TRUE(interconnectWindow->isVisible());
    EXPECT_EQ(interconnectWindow->tabs()->currentIndex(), 1);
    Q_EMIT page->sectionRequested(QStringLiteral("chat"));
    EXPECT_EQ(workspace->currentPage(), QStringLiteral("chat"));

    // Closing hides it; the next entry shows the contacts of the same page again.
    workspace->reject();
    accountButton()->click();
    EXPECT_EQ(workspacesMade, 1);
    EXPECT_EQ(workspace->currentPage(), QStringLiteral("contacts"));
    EXPECT_EQ(workspace->findChildren<CloudCommunicationsWidget*>().size(), 1);
    EXPECT_TRUE(prompter->messages.empty());

    // The hosted dock and window go with the workspace when the main window closes.
    closeWindow();
    // The dock and the interconnect window were made by the workbench, but they now live inside
    // the workspace and have to be gone with it.
    EXPECT_TRUE(workspace.isNull());
    EXPECT_TRUE(dock.isNull());
    EXPECT_TRUE(interconnectWindow.isNull());
}

// Presses Enter in each usable text field of each page and checks that no box and no other window
// appears. In a dialog, Enter can also click a button, which the user would not expect here.
TEST_F(WorkbenchCloudTest, EnterInATextFieldOfTheWorkspaceRunsOnlyThatFieldsAction)
{
    const ProgramWorkspace wired;

    test::TestCloudService service;
    addUser(service);
    signInBeforeTheWorkbench(service);
    open();
    QCoreApplication::processEvents();
    ASSERT_TRUE(test::waitFor([&] { return workbench().interconnect()->isConnected(); }));
    accountButton()->click();
    QPointer<CloudWorkspaceDialog> workspace = workspaceWindow();
    ASSERT_NE(workspace, nullptr);
    ASSERT_TRUE(workspace->findChild<CloudCommunicationsWidget*>() != nullptr);

    // Visible top-level windows are compared as sets before and after each key, which catches a
    // window that opens as well as one that closes.
    const auto visibleWindows = [] {
        QSet<QWidget*> shown;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                shown.insert(widget);
        return shown;
    };
    // Every page of the rail, the hosted ones and the pages with buttons made at run time.
    QStringList pages;
    auto* rail = workspace->findChild<QListWidget*>(QStringLiteral("cloudNavigation"));
    for (int row = 0; row < rail->count(); ++row)
        pages << rail->item(row)->data(Qt::UserRole).toString();
    // Guards the loop below: it would pass without testing anything useful if these pages were
    // missing from the rail.
    ASSERT_TRUE(pages.contains(QStringLiteral("contacts")) && pages.contains(QStringLiteral("ledger")));
    for (const QString& page : std::as_const(pages)) {
        workspace->showPage(page);
        workspace->refreshList();
        // Fields and buttons are looked up once the page's requests have ended, so those made from
        // the answers are there as well.
        ASSERT_TRUE(test::waitFor([&] { return !workspace->isBusy(); })) << page.toStdString();
        const QSet<QWidget*> before = visibleWindows();
        for (QLineEdit* field : workspace->findChildren<QLineEdit*>()) {
            // The search also finds fields in dialogs that are children of the workspace. Those
            // belong to another window, and disabled fields take no keys.
            if (field->window() != workspace || !field->isEnabled())
                continue;
            field->setText(QStringLiteral("1"));
            QTest::keyClick(field, Qt::Key_Return);
            QCoreApplication::processEvents();
            ASSERT_TRUE(test::waitFor([&] { return !workspace->isBusy(); }));
            EXPECT_TRUE(prompter->dialogs.isEmpty())
                << page.toStdString() << " " << field->objectName().toStdString() << ": "
                << prompter->dialogs.join(' ').toStdString();
            // Cleared after each field, so one failure is not reported again for the fields that
            // follow.
            prompter->dialogs.clear();
            EXPECT_EQ(visibleWindows(), before) << page.toStdString() << " " << field->objectName().toStdString();
        }
    }
    // Nothing in the window waits to be clicked by Enter.
    for (QPushButton* button : workspace->findChildren<QPushButton*>()) {
        if (button->window() != workspace)
            continue;
        // In a QDialog push buttons are auto-default unless told otherwise, and Enter in a text
        // field then clicks one of them. Both flags have to be off for that not to happen.
        EXPECT_FALSE(button->autoDefault()) << button->objectName().toStdString() << button->text().toStdString();
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString() << button->text().toStdString();
    }
}

// Closes the main window while a request of the workspace is still held at the service, and checks
// the order of deletion and that the late answer does nothing.
TEST_F(WorkbenchCloudTest, ClosingTheMainWindowDeletesTheWorkspaceBeforeTheWorkbench)
{
    test::TestCloudService service;
    addUser(service);
    quietCloud(service);
    workbenchHooks().runAccountDialog = [](CloudClient& client, QWidget*, Prompter&) {
        return client.login(QStringLiteral("lamp"), QStringLiteral("pw")).isSuccess() ? 1 : 0;
    };
    bool copyOpened = false;
    // The assignment sets the flag and returns true in one expression, so the flag shows whether a
    // project copy was ever asked for.
    open().workbench()->openProjectCopy = [&copyOpened](const QString&) { return copyOpened = true; };
    waitForRestore();
    accountButton()->click();
    QPointer<CloudWorkspaceDialog> workspace = workspaceWindow();
    ASSERT_NE(workspace, nullptr);

    // A list request of the workspace waits at the service.
    service.addFault(test::CloudFault::on("GET", QStringLiteral("/api/v1/assets/*")).heldAs(QStringLiteral("list")));
    workspace->showPage(QStringLiteral("public"));
    workspace->refreshList();
    // The request has to be at the service before the window closes, or the test would not cover
    // an answer that is still on its way.
    ASSERT_TRUE(service.waitForHeld(QStringLiteral("list")));
    ASSERT_TRUE(workspace->isBusy());

    QPointer<Workbench> bench = &workbench();
    bool workbenchAliveAtDeletion = false;
    // The slot runs while the workspace is being destroyed and reads the workbench's pointer at
    // that moment. If the order were reversed, the pointer would already be null.
    QObject::connect(workspace.data(), &QObject::destroyed, [&] { workbenchAliveAtDeletion = !bench.isNull(); });
    closeWindow();
    EXPECT_TRUE(workspace.isNull());
    EXPECT_TRUE(workbenchAliveAtDeletion);

    // The answer arrives with nobody left to take it.
    service.release(QStringLiteral("list"));
    // The workers finish first, then what they posted is delivered. Only after both steps could a
    // late answer have reached an object that no longer exists.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(copyOpened);
}

// Signed in from the start, the window may still not make the workspace, start one of its timers
// or ask for its lists before the user opens it.
TEST_F(WorkbenchCloudTest, NothingOfTheWorkspaceRunsBeforeTheUserOpensIt)
{
    test::TestCloudService service;
    rememberEarlierLogin(service);
    open();
    waitForRestore();
    ASSERT_EQ(accountButton()->text(), QStringLiteral("lamp"));
    // Gives timers that start late the chance to show themselves before the checks.
    QTest::qWait(200);
    EXPECT_EQ(workspaceWindow(), nullptr);
    for (const QTimer* timer : window().findChildren<QTimer*>())
        EXPECT_FALSE(timer->objectName().startsWith(QLatin1String("CloudWorkspace"))) << timer->objectName().toStdString();
    for (const test::CloudServiceRequest& request : service.requests())
        EXPECT_FALSE(request.path.startsWith(QLatin1String("/api/v1/assets"))
                     || request.path.startsWith(QLatin1String("/api/v1/resource-categories")))
            << request.path.toStdString();
}

// Holds the start-up sign-in at the service and clicks the entry meanwhile. The wish is
// remembered, not counted: two clicks open the workspace once.
TEST_F(WorkbenchCloudTest, TheEntryWaitsForTheStartUpSignInAndRunsOnceAfterIt)
{
    test::TestCloudService service;
    rememberEarlierLogin(service, QStringLiteral("<b>灯</b>"));
    fakeAccountDialog(0);
    // The fault has to be set before open(), because the refresh request leaves as soon as the
    // event loop runs.
    service.addFault(test::CloudFault::on("POST", QStringLiteral("/api/v1/auth/refresh/")).heldAs(QStringLiteral("restore")));
    open();
    // The restore starts once the event loop runs, and waits at the service.
    ASSERT_TRUE(test::waitFor([&] { return service.heldCount(QStringLiteral("restore")) > 0; }));
    ASSERT_TRUE(workbench().restoringCloudSession());

    accountButton()->click();
    accountButton()->click();
    EXPECT_EQ(status(), QStringLiteral("正在自动登录，请稍候…"));
    EXPECT_TRUE(prompter->messages.empty());
    EXPECT_EQ(accountButton()->text(), QStringLiteral("会员登录"));

    service.release(QStringLiteral("restore"));
    waitForRestore();
    // Signed in now: the entry ran once, past the dialog, to the cloud workspace.
    ASSERT_TRUE(test::waitFor([this] { return workspaceWindow() != nullptr; }));
    // One more pass over the events, so that a second run of the entry, if one were queued, would
    // show in the counts.
    QCoreApplication::processEvents();
    EXPECT_EQ(workspacesMade, 1);
    EXPECT_TRUE(workspaceWindow()->isVisible());
    EXPECT_TRUE(prompter->messages.empty());
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(accountButton()->text(), QStringLiteral("<b>灯</b>"));
    // The button's text and accessible name take the name as it is, while the tooltip can be rich
    // text and needs the escaped form.
    EXPECT_EQ(accountButton()->accessibleName(), QStringLiteral("<b>灯</b>"));
    EXPECT_TRUE(accountButton()->toolTip().contains(QStringLiteral("&lt;b&gt;灯&lt;/b&gt;")))
        << accountButton()->toolTip().toStdString();
    // A button with this property gets its caption from the language table. It is removed here so
    // that a switch of the language does not overwrite the user's name.
    EXPECT_FALSE(accountButton()->property("sourceCaption").isValid());
}

TEST_F(WorkbenchCloudTest, ARejectedRememberedLoginEndsSignedOutWithoutAMessage)
{
    test::TestCloudService service;
    rememberEarlierLogin(service);
    service.addFault(test::CloudFault::on("POST", QStringLiteral("/api/v1/auth/refresh/"))
                         .answer(401, R"({"detail":"令牌无效"})"));
    open();
    // Waits for the request itself first, so the end of the restore is the end of a refused one
    // and not a restore that has not begun.
    ASSERT_TRUE(test::waitFor([&] { return service.requestCount() >= 1; }));
    waitForRestore();
    EXPECT_TRUE(prompter->messages.empty());
    EXPECT_EQ(accountButton()->text(), QStringLiteral("会员登录"));
    // The refused login is removed from the store, so the next start does not try it again.
    EXPECT_FALSE(QFileInfo::exists(sessionFolder() + QStringLiteral("/session.bin")));
}

TEST_F(WorkbenchCloudTest, TheAccountButtonFollowsALoginTheServiceForgot)
{
    test::TestCloudService service;
    addUser(service);
    quietCloud(service);
    // Called after quietCloud(), because both set the client hook and the later one counts.
    signInBeforeTheWorkbench(service);
    fakeAccountDialog(0);
    open();
    waitForRestore();
    ASSERT_EQ(accountButton()->text(), QStringLiteral("lamp"));

    // The service forgets every login; the next request's refresh is refused.
    service.revokeEveryLogin();
    // This request fails because the service refuses to renew the login. The client then counts as
    // signed out, and the button follows through the event loop without a dialog or a message.
    EXPECT_FALSE(workbench().cloudClient()->fetchCurrentUser().isSuccess());
    ASSERT_FALSE(workbench().cloudClient()->isLoggedIn());
    ASSERT_TRUE(test::waitFor([&] { return accountButton()->text() == QStringLiteral("会员登录"); }))
        << accountButton()->text().toStdString();
    EXPECT_EQ(accountButton()->accessibleName(), QStringLiteral("会员登录"));
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(prompter->messages.empty());
}

// Runs presence, announcements and the update check together against one service, then opens their
// windows from the main popup and switches the language.
TEST_F(WorkbenchCloudTest, PresenceAnnouncementsAndUpdatesRunWithTheWorkbenchsClient)
{
    QTemporaryDir settings;
    // Sends the settings of this test to a temporary folder, so the address written below does not
    // end up in the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    test::TestCloudService service;
    ASSERT_TRUE(service.isListening());
    test::CloudUpdateRelease release;
    release.version = QStringLiteral("6.0.5");
    release.installer = QByteArray(100, 'x');
    service.server().publishRelease(release);
    service.server().publishAnnouncements(QJsonArray{QJsonObject{{"id", "00000000-0000-4000-8000-000000000001"},
                                                                 {"revision", "1"},
                                                                 {"title", QStringLiteral("维护通知")},
                                                                 {"body", QStringLiteral("今晚维护。")}}});
    // The update check takes its address from the settings and not from the client, so it has to
    // be written before the window opens.
    QSettings().setValue(QStringLiteral("updates/serviceUrl"), service.baseAddress());
    workbenchHooks().makeCloudClient = [base = service.baseAddress()] { return std::make_shared<CloudClient>(base, nullptr); };
    QCoreApplication::setApplicationVersion(QStringLiteral("6.0.4.60"));
    MainWindow& window = open();

    // The start-up quit handshake finds its controller under the window, and it reports at once.
    EXPECT_NE(window.findChild<CloudPresenceController*>(), nullptr);
    ASSERT_TRUE(test::waitFor([&] { return service.requestCount() > 0; }));
    // 1500 ms after start: the announcements reach the header's ticker, and the silent update
    // check finds the newer release and opens the dialog by itself.
    auto* ticker = find<AnnouncementTicker>(QStringLiteral("WorkbenchAnnouncementTicker"));
    ASSERT_NE(ticker, nullptr);
    ASSERT_TRUE(test::waitFor([&] { return ticker->items().size() == 1; }));
    EXPECT_EQ(ticker->text(), QStringLiteral("维护通知"));
    ASSERT_TRUE(test::waitFor([&] { return find<QDialog>(QStringLiteral("OrvaneUpdateDialog")) != nullptr; }));
    auto* updateStatus = find<QLabel>(QStringLiteral("UpdateStatus"));
    // The dialog exists before the answer does, so its text needs a wait of its own.
    ASSERT_TRUE(test::waitFor([&] { return updateStatus->text().contains(QStringLiteral("服务器版本：6.0.5")); }));

    // The popup's entries open the information centre and bring the update dialog up.
    const auto trigger = [&](const QString& caption) {
        // The caption is captured by value, because the inner function runs later, inside the
        // popup's event loop.
        withPopup([caption](QMenu* menu) {
            for (QAction* entry : menu->actions())
                if (entry->text() == caption)
                    entry->trigger();
            menu->close();
        });
        workbench().showMainPopup(find<QToolButton>(QStringLiteral("WorkbenchMainMenu")));
    };
    trigger(QStringLiteral("信息公告"));
    ASSERT_NE(find<QDialog>(QStringLiteral("InformationAnnouncements")), nullptr);
    trigger(QStringLiteral("升级检测"));
    // The dialog had already opened by itself. The entry brings that one to the front and makes no
    // second one.
    EXPECT_EQ(window.findChildren<QDialog*>(QStringLiteral("OrvaneUpdateDialog")).size(), 1);
    EXPECT_TRUE(prompter->messages.empty());

    // The language switch reaches the announcements.
    auto* announcementStatus = find<QLabel>(QStringLiteral("AnnouncementStatus"));
    ASSERT_TRUE(test::waitFor([&] { return announcementStatus->text().startsWith(QStringLiteral("查看详情")); }));
    workbench().setEnglish(true);
    EXPECT_TRUE(announcementStatus->text().startsWith(QStringLiteral("Opening details"))) << announcementStatus->text().toStdString();
    QCoreApplication::setApplicationVersion({});
}

// The announcements belong to an account. The test checks that the controller moves from nobody,
// which is account 0, to the user whom the entry signed in.
TEST_F(WorkbenchCloudTest, TheAnnouncementsFollowTheAccountTheEntrySignedIn)
{
    test::TestCloudService service;
    ASSERT_TRUE(service.isListening());
    const qint64 id = addUser(service);
    workbenchHooks().makeCloudClient = [base = service.baseAddress()] { return std::make_shared<CloudClient>(base, nullptr); };
    workbenchHooks().runAccountDialog = [](CloudClient& client, QWidget*, Prompter&) {
        return client.login(QStringLiteral("lamp"), QStringLiteral("pw")).isSuccess() ? 1 : 0;
    };
    MainWindow& window = open();
    waitForRestore();
    auto* announcements = window.findChild<AnnouncementController*>();
    ASSERT_NE(announcements, nullptr);
    EXPECT_EQ(announcements->account(), 0);
    accountButton()->click();
    EXPECT_EQ(announcements->account(), id);
    // Lets the refresh started by the change of account end before the service goes away with the
    // test.
    ASSERT_TRUE(test::waitFor([&] { return !announcements->isRefreshing(); }));
}

// Counts registrations at the service to show that the connection starts once per sign-in, first
// from the queued start and then again after signing out and in.
TEST_F(WorkbenchCloudTest, TheInterconnectStartsOnceTheWindowIsUpAndStartsAgainAfterASignOut)
{
    test::TestCloudService service;
    addUser(service);
    // Signed in before the workbench exists, so only the queued start can begin the lifecycle.
    signInBeforeTheWorkbench(service);
    MainWindow& window = open();
    InterconnectController* interconnect = workbench().interconnect();
    ASSERT_NE(interconnect, nullptr);
    EXPECT_EQ(interconnect->parent(), &workbench());
    EXPECT_EQ(interconnect->client(), workbench().cloudClient());
    // Counts the POST requests to the endpoint list; other requests to the service do not matter
    // here.
    const auto registrations = [&] {
        int count = 0;
        for (const test::CloudServiceRequest& request : service.requests())
            count += request.method == "POST" && request.path == QLatin1String("/api/v1/interop/endpoints/") ? 1 : 0;
        return count;
    };
    // No events have run since open(), so the queued start has not happened yet and there is no
    // status text.
    EXPECT_TRUE(interconnect->statusText().isEmpty());
    ASSERT_TRUE(test::waitFor([&] { return interconnect->isConnected(); })) << interconnect->statusText().toStdString();
    EXPECT_EQ(registrations(), 1);
    // The controller's own lines reach the workbench's status line.
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("WorkbenchStatus"))->text(), QStringLiteral("互连服务已连接。"));

    // A sign-out resets it; the start that follows does nothing while signed out.
    QSignalSpy changes(interconnect, &InterconnectController::changed);
    workbench().cloudClient()->logout();
    // The reset happens within the call to logout(), so it is checked without waiting.
    EXPECT_TRUE(interconnect->endpointId().isEmpty());
    EXPECT_FALSE(interconnect->isConnected());
    EXPECT_GE(changes.count(), 1);
    ASSERT_TRUE(workbench().cloudClient()->login(QStringLiteral("lamp"), QStringLiteral("pw")).isSuccess());
    ASSERT_TRUE(test::waitFor([&] { return interconnect->isConnected(); }));
    EXPECT_EQ(registrations(), 2);
}

// The interconnect window comes from the queued start and is used again by the workspace. If both
// are deleted, the next request for the workspace makes both anew.
TEST_F(WorkbenchCloudTest, TheInterconnectWindowIsMadeBeforeTheStartAndServesTheWorkspaceToo)
{
    test::TestCloudService service;
    addUser(service);
    signInBeforeTheWorkbench(service);
    MainWindow& window = open();
    EXPECT_EQ(workbench().interconnectDialog(), nullptr) << "made by the queued start";
    QCoreApplication::processEvents();
    QPointer<CloudInterconnectDialog> dialog = workbench().interconnectDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parent(), &window);
    EXPECT_FALSE(dialog->isVisible());
    ASSERT_TRUE(test::waitFor([&] { return workbench().interconnect()->isConnected(); }));

    ASSERT_NE(workbench().ensureCloudWorkspace(), nullptr);
    EXPECT_EQ(workbench().interconnectDialog(), dialog.data());
    EXPECT_EQ(window.findChildren<CloudInterconnectDialog*>().size(), 1);

    // Both gone: the next use makes both again.
    delete workbench().ensureCloudWorkspace();
    // The pointer is a QPointer: if the window had already gone with the workspace it would be
    // null here, and deleting null does nothing.
    delete dialog.data();
    ASSERT_NE(workbench().ensureCloudWorkspace(), nullptr);
    ASSERT_NE(workbench().interconnectDialog(), nullptr);
    EXPECT_EQ(window.findChildren<CloudInterconnectDialog*>().size(), 1);
}

TEST_F(WorkbenchCloudTest, WithoutAnInterconnectMakerTheWorkbenchHasNone)
{
    // Without this maker there is no interconnect, and the parts that depend on it, the contacts,
    // the connection prompt and the dock, must be missing as well instead of being built without
    // it.
    workbenchHooks().makeInterconnectController = nullptr;
    workbenchHooks().makeCloudClient = [] { return std::make_shared<CloudClient>(QStringLiteral("http://127.0.0.1:9"), nullptr); };
    open();
    QCoreApplication::processEvents();
    EXPECT_EQ(workbench().interconnect(), nullptr);
    EXPECT_EQ(workbench().findChild<InterconnectController*>(), nullptr);
    EXPECT_EQ(workbench().contactsController(), nullptr);
    EXPECT_EQ(workbench().connectionPrompt(), nullptr);
    EXPECT_EQ(workbench().contactsDock(), nullptr);
}

// The dock is made with the workbench but stays hidden on its root widget, and its sign-in button
// leads to the same account dialog as the header's entry.
TEST_F(WorkbenchCloudTest, TheContactsDockWaitsHiddenAndItsSignInRunsTheAccountDialog)
{
    test::TestCloudService service;
    addUser(service);
    quietCloud(service);
    fakeAccountDialog(0);
    open();
    waitForRestore();
    QPointer<CloudContactsDock> dock = workbench().contactsDock();
    ASSERT_NE(dock, nullptr);
    QWidget* root = find<QWidget>(QStringLiteral("WorkbenchRoot"));
    EXPECT_EQ(dock->parentWidget(), root);
    EXPECT_EQ(dock->anchor(), root);
    EXPECT_TRUE(dock->isHidden());
    auto* login = dock->findChild<QPushButton*>(QStringLiteral("ContactsLogin"));
    ASSERT_NE(login, nullptr);
    login->click();
    EXPECT_EQ(dialogs, 1);

    // The dock goes with the window.
    closeWindow();
    EXPECT_TRUE(dock.isNull());
}

// Checks that contacts and the connection prompt are made along with the interconnect, and that an
// invitation from another device gets from the service into the prompt's queue.
TEST_F(WorkbenchCloudTest, ContactsAndTheConnectionPromptComeWithTheInterconnect)
{
    test::TestCloudService service;
    ASSERT_TRUE(service.isListening());
    const qint64 id = addUser(service);
    signInBeforeTheWorkbench(service);
    MainWindow& window = open();
    ContactsController* contacts = workbench().contactsController();
    ASSERT_NE(contacts, nullptr);
    EXPECT_EQ(contacts->parent(), &workbench());
    ASSERT_TRUE(test::waitFor([&] { return contacts->isLoaded(); }));
    EXPECT_EQ(contacts->snapshot().value(QStringLiteral("me")).toObject().value(QStringLiteral("id")).toInteger(), id);

    QPointer<CloudConnectionRequestPrompt> prompt = workbench().connectionPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->parent(), &window);
    InterconnectController* interconnect = workbench().interconnect();
    // The invitation below names this client's endpoint, which has an id only once the connection
    // stands.
    ASSERT_TRUE(test::waitFor([&] { return interconnect->isConnected(); }));
    // Another device of the same account invites this one.
    const QString other =
        test::addInteropEndpoint(service.server(), id, QJsonObject{{QStringLiteral("client"), QStringLiteral("orvane")}});
    ASSERT_EQ(test::callServerRoute(service.server(), id, "POST", QStringLiteral("/api/v1/interop/invitations/"),
                                    QJsonObject{{QStringLiteral("source_endpoint_id"), other},
                                                {QStringLiteral("target_endpoint_id"), interconnect->endpointId()},
                                                {QStringLiteral("scopes"), QJsonArray{QStringLiteral("message")}},
                                                {QStringLiteral("editing_mode"), QStringLiteral("remote")}})
                  .status,
              201);
    // Asks at once, so the test does not have to wait for the next regular update to learn of the
    // invitation.
    interconnect->refresh();
    ASSERT_TRUE(test::waitFor([&] { return prompt->queue().size() == 1; }));
    // The window is not shown here (no GL offscreen), so the prompt waits hidden.
    EXPECT_FALSE(prompt->isVisible());
}

// A one-second clip that the editor's media reader accepts.
QByteArray tinyVideo(const QTemporaryDir& folder)
{
    const QString path = folder.filePath(QStringLiteral("tiny.mp4"));
    QProcess ffmpeg;
    // FFmpeg draws the picture itself, a red area of 32 by 24 pixels at 10 frames a second for one
    // second, so no sample file is needed.
    ffmpeg.start(resolveFfmpegTool(QStringLiteral("ffmpeg")),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                  QStringLiteral("-i"), QStringLiteral("color=c=red:s=32x24:r=10:d=1"), QStringLiteral("-pix_fmt"),
                  QStringLiteral("yuv420p"), path});
    // The wait is false on a timeout and also when the program could not be started. Each failure
    // gives an empty result, which the caller has to check for.
    if (!ffmpeg.waitForFinished(60'000) || ffmpeg.exitCode() != 0)
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The seeded video's file becomes `bytes`.
void replaceSeededVideo(test::TestCloudService& service, const QByteArray& bytes)
{
    test::replaceVersionFile(service.server(), QStringLiteral("b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e"), bytes);
}

// Picks a cloud video twice from the animation editor, once accepting and once cancelling. The
// accepted file has to end up in a folder that lasts beyond the picker, and the cancelled run must
// leave no trace.
TEST_F(WorkbenchCloudTest, TheAnimationEditorImportsACloudVideoPickedIntoALastingFolder)
{
    test::TestCloudService service;
    ASSERT_TRUE(service.isListening());
    test::seedManualRunContent(service, {QStringLiteral("tester"), QStringLiteral("pw")});
    const QByteArray clip = tinyVideo(folder);
    ASSERT_FALSE(clip.isEmpty());
    // The editor reads the video when it imports it, so the seeded file is replaced with a clip
    // that can really be decoded.
    replaceSeededVideo(service, clip);
    quietCloud(service);
    open();
    waitForRestore();
    ASSERT_TRUE(workbench().cloudClient()->login(QStringLiteral("tester"), QStringLiteral("pw")).isSuccess());
    const auto assets = [this] {
        // The animation part of a document is optional, so a project without it counts as having
        // no assets.
        const auto& authoring = window().session().document().animationAuthoring;
        return authoring ? authoring->assets : std::vector<AnimationMediaAsset>();
    };

    // Picks the first video the picker offers, or cancels it; notes the kinds on offer.
    QStringList offered;
    const auto pickVideo = [&offered](bool accept) {
        // The picker is modal and the click on the editor's button does not return while it is
        // open. A timer started before the click therefore looks for it every 10 ms and works it
        // from inside. It has no parent and deletes itself.
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [timer, accept, &offered] {
            auto* picker = qobject_cast<CloudWorkspaceDialog*>(QApplication::activeModalWidget());
            if (!picker || !picker->isVisible())
                return;
            // Stopped before the waiting below, which runs the event loop: a timer that was still
            // active would enter this function again.
            timer->stop();
            timer->deleteLater();
            ASSERT_TRUE(test::waitFor([&] { return !picker->isBusy() && !picker->items().isEmpty(); }));
            for (const QJsonValue& item : picker->items())
                offered << item.toObject().value("current_version").toObject().value("kind").toString();
            if (!accept) {
                picker->reject();
                return;
            }
            // Choosing the first row and pressing the open button is what a user would do to take
            // the video.
            picker->findChild<QTableWidget*>(QStringLiteral("cloudContentTable"))->selectRow(0);
            picker->findChild<QPushButton*>(QStringLiteral("Cloud_open"))->click();
        });
        timer->start();
    };

    // The button belongs to the editor, which is not built until somebody asks for it.
    workbench().animationEditor(); // built on first need
    pickVideo(true);
    find<QToolButton>(QStringLiteral("AnimationCloudVideo"))->click();
    ASSERT_TRUE(test::waitFor([&] { return !assets().empty(); }));
    EXPECT_EQ(offered, QStringList{QStringLiteral("video")});
    const QString path = QString::fromStdString(assets().front().path);
    // "<lasting folder>/<version id>/<name>", the lasting folder a new one under the media store.
    const QFileInfo picked(path);
    EXPECT_EQ(picked.fileName(), QStringLiteral("sample.mp4"));
    // The folder directly above the file is named after the version that was picked, and the one
    // above that is new for each pick.
    EXPECT_EQ(picked.dir().dirName(), QStringLiteral("b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e"));
    QDir lasting = picked.dir();
    lasting.cdUp();
    EXPECT_TRUE(path.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                + QStringLiteral("/animation-media/")))
        << path.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), clip);
    EXPECT_TRUE(window().findChildren<CloudWorkspaceDialog*>().isEmpty());

    // Cancelled: nothing imported and no empty folder left behind.
    const QStringList before = QDir(lasting.absolutePath() + QStringLiteral("/..")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Both the document's revision and the folder listing are noted before the cancelled pick, so
    // a change in either would be seen.
    const std::uint64_t revision = window().session().revision();
    pickVideo(false);
    find<QToolButton>(QStringLiteral("AnimationCloudVideo"))->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(window().session().revision(), revision);
    EXPECT_EQ(assets().size(), 1u);
    EXPECT_EQ(QDir(lasting.absolutePath() + QStringLiteral("/..")).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
    EXPECT_TRUE(prompter->messages.empty());
    // This folder lies in the program's data folder and not in the test's temporary one, so it has
    // to be removed by hand.
    lasting.removeRecursively();
}

// Feeds made-up connections to the controller and reads the chip. It is hidden without a sync
// scope, names the side that edits, toggles the pause on a click and greys when the channel is
// down.
TEST_F(WorkbenchCloudTest, TheSyncChipShowsTheLiveConnectionAndTogglesThePause)
{
    test::TestCloudService service;
    addUser(service);
    signInBeforeTheWorkbench(service);
    open();
    InterconnectController* interconnect = workbench().interconnect();
    ASSERT_NE(interconnect, nullptr);
    ASSERT_NE(workbench().interconnectWorkspace(), nullptr);
    ASSERT_TRUE(test::waitFor([&] { return interconnect->isConnected(); }));
    auto* chip = find<QToolButton>(QStringLiteral("WorkbenchSyncLock"));
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(chip->isHidden());

    const QString own = interconnect->endpointId();
    // The same id is used for each made-up connection, so a later one replaces the former one
    // instead of joining it.
    const QString id = newCanonicalUuid();
    // Builds an active connection from the editor's endpoint and the scopes, puts it into the
    // controller and reports the change. With channelUp false only the list of connections is set
    // and the channel is left as it is.
    const auto connect = [&](const QString& editor, const QJsonArray& scopes, bool channelUp = true) {
        const QJsonObject connection{{"id", id},           {"status", "active"},
                                     {"usable", true},     {"scopes", scopes},
                                     {"source_endpoint_id", own}, {"target_endpoint_id", newCanonicalUuid()},
                                     {"editor_endpoint_id", editor}, {"epoch", 1}};
        if (channelUp)
            InterconnectControllerTestAccess::setConnected(*interconnect, QJsonArray{connection}, id);
        else
            InterconnectControllerTestAccess::setConnections(*interconnect, QJsonArray{connection}, id);
        // The test access writes the state without a signal, so the signal is sent here for the
        // chip to read the new state.
        Q_EMIT interconnect->changed();
    };
    connect(own, QJsonArray{"message"});
    EXPECT_TRUE(chip->isHidden()) << "no sync scope";
    connect(own, QJsonArray{"message", "sync"});
    EXPECT_FALSE(chip->isHidden());
    EXPECT_TRUE(chip->isEnabled());
    EXPECT_EQ(chip->text(), "同步 · 我编辑");
    EXPECT_EQ(chip->toolTip(), "关闭锁：暂停作品同步，聊天和文件传送继续。");
    QAction* transfer = chip->menu()->findChild<QAction*>(QStringLiteral("WorkbenchTransferEditor"));
    ASSERT_NE(transfer, nullptr);
    EXPECT_FALSE(transfer->isEnabled()) << "no current state to hand over";

    // The chip is a switch: the first click pauses the sync and the second resumes it. Its tooltip
    // names what the next click will do.
    chip->click();
    EXPECT_TRUE(interconnect->isSyncPaused());
    EXPECT_EQ(chip->text(), "同步暂停");
    EXPECT_EQ(chip->toolTip(), "打开锁：立即同步最新作品，再自动同步修改。");
    chip->click();
    EXPECT_FALSE(interconnect->isSyncPaused());

    // The editor is now an endpoint other than this client's own, so the caption names the other
    // side.
    connect(newCanonicalUuid(), QJsonArray{"sync"});
    EXPECT_EQ(chip->text(), "同步 · 对方编辑");
    workbench().setEnglish(true);
    EXPECT_EQ(chip->text(), "Sync · Peer edits");
    // The menu's entries follow the language too.
    EXPECT_EQ(chip->menu()->findChild<QAction*>(QStringLiteral("WorkbenchSendWholeWork"))->text(), "Send current project");
    EXPECT_EQ(chip->menu()->findChild<QAction*>(QStringLiteral("WorkbenchShowWholeWork"))->text(),
              "Show complete project");
    workbench().setEnglish(false);
    EXPECT_EQ(chip->menu()->findChild<QAction*>(QStringLiteral("WorkbenchShowWholeWork"))->text(), "显示完整作品");

    // The service goes away: the chip greys while the editor stays the editor.
    service.stop();
    // Also waits until no request is under way, so a late answer cannot overwrite the connection
    // that is put in next.
    ASSERT_TRUE(test::waitFor([&] { return !interconnect->isConnected() && interconnect->requestsInFlight() == 0; }));
    // The connection is still active but its channel is not up. The chip stays visible and keeps
    // its caption, since the role of the editor has not changed, and only becomes disabled.
    connect(own, QJsonArray{"sync"}, false);
    EXPECT_FALSE(chip->isHidden());
    EXPECT_FALSE(chip->isEnabled());
    EXPECT_EQ(chip->text(), "同步 · 我编辑");
}

} // namespace
} // namespace orvane
