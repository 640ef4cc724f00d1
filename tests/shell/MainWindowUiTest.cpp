/*
 * Builds the main window's form on a plain QMainWindow, with no MainWindow or project session
 * involved, and checks what the form alone sets up: object names, kinds, defaults, order, texts
 * and the layout of the frame list. Each test makes its own FormWindow, whose constructor fills a
 * set of pointers that the test then reads, so no state passes between tests. Only the frame list
 * test shows the window. Qt needs a QApplication to exist before the first FormWindow is built.
 * The expected values are literals, so a deliberate change to the form has to be made here as
 * well.
 */
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include <utility>
#include <vector>

namespace orvane {
namespace {

// Pairs the form's pointers with the window they were set up on. Both members are constructed
// before the constructor body runs, so setupUi gets a finished window. The named objects are
// descendants of the window and are deleted with it, so the pointers in `ui` must not outlive it.
struct FormWindow {
    FormWindow() { ui.setupUi(&window); }
    QMainWindow window;
    MainWindowUi ui;
};

// Turns a menu or toolbar into a list of names, with "|" for a separator, so that one joined
// string pins both order and grouping. Two actions, a separator and a third give "a b | c".
QStringList actionNames(const QList<QAction*>& actions)
{
    QStringList names;
    for (const QAction* action : actions)
        names << (action->isSeparator() ? QStringLiteral("|") : action->objectName());
    return names;
}

// Ties each pointer of the form to its object name. The menu and toolbar test relies on this when
// it compares names instead of pointers.
TEST(MainWindowUi, EveryMemberCarriesItsObjectNameAndKind)
{
    FormWindow form;
    const MainWindowUi& ui = form.ui;
    struct Member {
        const char* name;
        // Held as QObject, the common base that lets actions, widgets and layouts share one table.
        QObject* object;
        const char* kind;
    };
    // The loop below sees only what is listed here, so a new member of the form needs a row of its
    // own to be covered.
    const std::vector<Member> members = {
        {"actionNew", ui.actionNew, "QAction"},
        {"actionOpen", ui.actionOpen, "QAction"},
        {"actionImportDxf", ui.actionImportDxf, "QAction"},
        {"actionSave", ui.actionSave, "QAction"},
        {"actionSaveAs", ui.actionSaveAs, "QAction"},
        {"actionExit", ui.actionExit, "QAction"},
        {"actionSelect", ui.actionSelect, "QAction"},
        {"actionPan", ui.actionPan, "QAction"},
        {"actionBoxSelect", ui.actionBoxSelect, "QAction"},
        {"actionFit", ui.actionFit, "QAction"},
        {"actionClearSelection", ui.actionClearSelection, "QAction"},
        {"canvasWidget", ui.canvasWidget, "orvane::LightCanvasWidget"},
        {"toolDock", ui.toolDock, "QDockWidget"},
        {"toolDockContents", ui.toolDockContents, "QWidget"},
        {"selectButton", ui.selectButton, "QToolButton"},
        {"panButton", ui.panButton, "QToolButton"},
        {"boxSelectButton", ui.boxSelectButton, "QToolButton"},
        {"fitButton", ui.fitButton, "QToolButton"},
        {"propertiesDock", ui.propertiesDock, "QDockWidget"},
        {"propertiesDockContents", ui.propertiesDockContents, "QWidget"},
        {"projectGroup", ui.projectGroup, "QGroupBox"},
        {"fileCaption", ui.fileCaption, "QLabel"},
        {"fileValue", ui.fileValue, "QLabel"},
        {"pointCaption", ui.pointCaption, "QLabel"},
        {"pointValue", ui.pointValue, "QLabel"},
        {"selectedCaption", ui.selectedCaption, "QLabel"},
        {"selectedValue", ui.selectedValue, "QLabel"},
        {"gridGroup", ui.gridGroup, "QGroupBox"},
        {"rowsCaption", ui.rowsCaption, "QLabel"},
        {"rowsSpinBox", ui.rowsSpinBox, "QSpinBox"},
        {"columnsCaption", ui.columnsCaption, "QLabel"},
        {"columnsSpinBox", ui.columnsSpinBox, "QSpinBox"},
        {"spacingCaption", ui.spacingCaption, "QLabel"},
        {"spacingSpinBox", ui.spacingSpinBox, "QDoubleSpinBox"},
        {"diameterCaption", ui.diameterCaption, "QLabel"},
        {"diameterSpinBox", ui.diameterSpinBox, "QDoubleSpinBox"},
        {"generateGridButton", ui.generateGridButton, "QPushButton"},
        {"migrationGroup", ui.migrationGroup, "QGroupBox"},
        {"migrationLabel", ui.migrationLabel, "QLabel"},
        {"timelineDock", ui.timelineDock, "QDockWidget"},
        {"timelineDockContents", ui.timelineDockContents, "QWidget"},
        {"effectCaption", ui.effectCaption, "QLabel"},
        {"effectComboBox", ui.effectComboBox, "QComboBox"},
        {"addEffectButton", ui.addEffectButton, "QToolButton"},
        {"removeEffectButton", ui.removeEffectButton, "QToolButton"},
        {"frameCountLabel", ui.frameCountLabel, "QLabel"},
        {"frameListWidget", ui.frameListWidget, "QListWidget"},
        {"firstFrameButton", ui.firstFrameButton, "QToolButton"},
        {"previousFrameButton", ui.previousFrameButton, "QToolButton"},
        {"playPauseButton", ui.playPauseButton, "QToolButton"},
        {"nextFrameButton", ui.nextFrameButton, "QToolButton"},
        {"lastFrameButton", ui.lastFrameButton, "QToolButton"},
        {"captureFrameButton", ui.captureFrameButton, "QToolButton"},
        {"copyFramesButton", ui.copyFramesButton, "QToolButton"},
        {"pasteFramesButton", ui.pasteFramesButton, "QToolButton"},
        {"duplicateFramesButton", ui.duplicateFramesButton, "QToolButton"},
        {"deleteFramesButton", ui.deleteFramesButton, "QToolButton"},
        {"durationCaption", ui.durationCaption, "QLabel"},
        {"frameDurationSpinBox", ui.frameDurationSpinBox, "QSpinBox"},
        {"menuBar", ui.menuBar, "QMenuBar"},
        {"fileMenu", ui.fileMenu, "QMenu"},
        {"viewMenu", ui.viewMenu, "QMenu"},
        {"toolMenu", ui.toolMenu, "QMenu"},
        {"mainToolBar", ui.mainToolBar, "QToolBar"},
        {"statusBar", ui.statusBar, "QStatusBar"},
        {"toolLayout", ui.toolLayout, "QVBoxLayout"},
        {"propertiesLayout", ui.propertiesLayout, "QVBoxLayout"},
        {"projectForm", ui.projectForm, "QFormLayout"},
        {"gridForm", ui.gridForm, "QFormLayout"},
        {"migrationLayout", ui.migrationLayout, "QVBoxLayout"},
        {"timelineLayout", ui.timelineLayout, "QVBoxLayout"},
        {"effectToolbarLayout", ui.effectToolbarLayout, "QHBoxLayout"},
        {"frameToolbarLayout", ui.frameToolbarLayout, "QHBoxLayout"},
    };
    for (const Member& member : members) {
        SCOPED_TRACE(member.name);
        // A fatal check, because the lines after it dereference the pointer; one null member ends
        // the test instead of crashing it.
        ASSERT_NE(member.object, nullptr);
        EXPECT_EQ(member.object->objectName(), QString::fromLatin1(member.name));
        // inherits() compares with the meta-object's class name, which is why the canvas is listed
        // with its namespace. It also accepts subclasses, so "QWidget" for the dock contents holds
        // for any widget.
        EXPECT_TRUE(member.object->inherits(member.kind));
        // Style sheets, the self-check and the workbench look widgets up among the window's descendants.
        EXPECT_EQ(form.window.findChild<QObject*>(QString::fromLatin1(member.name)), member.object);
    }
    EXPECT_EQ(form.window.objectName(), QStringLiteral("MainWindow"));
}

// Reads the values straight after setupUi, before any project or command has changed them.
TEST(MainWindowUi, DefaultsThatOtherCommandsRelyOn)
{
    FormWindow form;
    const MainWindowUi& ui = form.ui;
    EXPECT_EQ(form.window.size(), QSize(1440, 900));
    EXPECT_EQ(form.window.minimumSize(), QSize(1024, 680));
    EXPECT_TRUE(form.window.isDockNestingEnabled());
    EXPECT_EQ(form.window.windowTitle(), QStringLiteral("Orvane"));
    EXPECT_EQ(form.window.centralWidget(), static_cast<QWidget*>(ui.canvasWidget));

    // 60 x 44 gives the 2640 lamps the self-check expects.
    EXPECT_EQ(ui.rowsSpinBox->value(), 60);
    EXPECT_EQ(ui.columnsSpinBox->value(), 44);
    // Both ends of a range are compared as one pair. With both boxes at their maximum the grid is
    // 2000 x 2000, or 4,000,000 lamps.
    EXPECT_EQ(std::make_pair(ui.rowsSpinBox->minimum(), ui.rowsSpinBox->maximum()), std::make_pair(1, 2000));
    EXPECT_EQ(std::make_pair(ui.columnsSpinBox->minimum(), ui.columnsSpinBox->maximum()), std::make_pair(1, 2000));
    EXPECT_DOUBLE_EQ(ui.spacingSpinBox->value(), 10.0);
    EXPECT_DOUBLE_EQ(ui.spacingSpinBox->minimum(), 0.001);
    EXPECT_DOUBLE_EQ(ui.spacingSpinBox->maximum(), 10000.0);
    EXPECT_DOUBLE_EQ(ui.diameterSpinBox->value(), 5.0);
    EXPECT_DOUBLE_EQ(ui.diameterSpinBox->minimum(), 0.001);
    EXPECT_DOUBLE_EQ(ui.diameterSpinBox->maximum(), 1000.0);
    // Three decimals are what make the 0.001 minimum possible: QDoubleSpinBox rounds its limits to
    // its decimals, so with two of them 0.001 would become 0.00 and a zero spacing or diameter
    // could be entered.
    EXPECT_EQ(ui.spacingSpinBox->decimals(), 3);
    EXPECT_EQ(ui.diameterSpinBox->decimals(), 3);
    EXPECT_EQ(ui.frameDurationSpinBox->value(), 40);
    EXPECT_EQ(ui.frameDurationSpinBox->minimum(), 1);
    EXPECT_EQ(ui.frameDurationSpinBox->maximum(), 60000);
    EXPECT_EQ(ui.frameDurationSpinBox->suffix(), QStringLiteral(" ms"));

    EXPECT_EQ(ui.pointValue->text(), QStringLiteral("0"));
    EXPECT_EQ(ui.selectedValue->text(), QStringLiteral("0"));
    EXPECT_EQ(ui.fileValue->text(), QStringLiteral("未保存"));
    EXPECT_EQ(ui.frameCountLabel->text(), QStringLiteral("0 帧"));
    EXPECT_EQ(ui.playPauseButton->text(), QStringLiteral("播放"));
    EXPECT_TRUE(ui.playPauseButton->isCheckable());
    EXPECT_FALSE(ui.playPauseButton->isChecked());

    // Only the select tool starts checked.
    EXPECT_TRUE(ui.actionSelect->isChecked());
    // Checkable is tested as well, because an action that cannot be checked reports itself
    // unchecked too and would pass the second test alone.
    for (QAction* tool : {ui.actionPan, ui.actionBoxSelect}) {
        EXPECT_TRUE(tool->isCheckable());
        EXPECT_FALSE(tool->isChecked());
    }

    // Each row is a dock with its minimum and maximum size. The tool dock is bounded in width (92
    // to 120) and the timeline in height (170 to 300), while the properties dock keeps Qt's
    // default of no maximum. At the window's minimum width of 1024, the two side docks at their
    // narrowest leave 1024 - 92 - 280 = 652 pixels, less the separators, for the canvas.
    const std::vector<std::tuple<QDockWidget*, QSize, QSize>> docks = {
        {ui.toolDock, QSize(92, 240), QSize(120, 524287)},
        {ui.propertiesDock, QSize(280, 360), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)},
        {ui.timelineDock, QSize(560, 170), QSize(524287, 300)},
    };
    for (const auto& [dock, minimum, maximum] : docks) {
        SCOPED_TRACE(dock->objectName().toStdString());
        EXPECT_EQ(dock->minimumSize(), minimum);
        EXPECT_EQ(dock->maximumSize(), maximum);
    }
    // A dock that was never added to the window reports NoDockWidgetArea, so these lines check
    // that each was added as well as where.
    EXPECT_EQ(form.window.dockWidgetArea(ui.toolDock), Qt::LeftDockWidgetArea);
    EXPECT_EQ(form.window.dockWidgetArea(ui.propertiesDock), Qt::RightDockWidgetArea);
    EXPECT_EQ(form.window.dockWidgetArea(ui.timelineDock), Qt::BottomDockWidgetArea);
    EXPECT_EQ(form.window.toolBarArea(ui.mainToolBar), Qt::TopToolBarArea);
    // Form rows count from zero, so the button is in the fifth row, across both columns. A row
    // inserted above it moves this index.
    EXPECT_EQ(ui.gridForm->itemAt(4, QFormLayout::SpanningRole)->widget(), ui.generateGridButton);
}

// These orders hold for the bare form only. MainWindow extends the menus afterwards: its view menu
// has the two actions seen here, a separator and three dock toggles, six entries in all, and its
// file menu gets an export after Exit.
TEST(MainWindowUi, MenusAndToolBarInOrder)
{
    FormWindow form;
    const MainWindowUi& ui = form.ui;
    // A menu bar holds a menu through that menu's menuAction(), so the pointers can be compared
    // directly.
    EXPECT_EQ(ui.menuBar->actions(),
              (QList<QAction*>{ui.fileMenu->menuAction(), ui.toolMenu->menuAction(), ui.viewMenu->menuAction()}));
    QStringList titles;
    for (const QAction* menu : ui.menuBar->actions())
        titles << menu->text();
    // text() keeps the "&" that marks the Alt key mnemonic, so the letters F, T and V are checked
    // along with the titles.
    EXPECT_EQ(titles, (QStringList{QStringLiteral("文件(&F)"), QStringLiteral("工具(&T)"), QStringLiteral("视图(&V)")}));

    EXPECT_EQ(actionNames(ui.fileMenu->actions()).join(u' '),
              QStringLiteral("actionNew actionOpen actionImportDxf | actionSave actionSaveAs | actionExit"));
    EXPECT_EQ(actionNames(ui.viewMenu->actions()).join(u' '), QStringLiteral("actionFit actionClearSelection"));
    EXPECT_EQ(actionNames(ui.toolMenu->actions()).join(u' '), QStringLiteral("actionSelect actionPan actionBoxSelect"));
    EXPECT_EQ(actionNames(ui.mainToolBar->actions()).join(u' '),
              QStringLiteral("actionNew actionOpen actionImportDxf actionSave | actionSelect actionPan "
                             "actionBoxSelect | actionFit"));
    EXPECT_EQ(ui.mainToolBar->windowTitle(), QStringLiteral("主工具栏"));
}

TEST(MainWindowUi, ActionAndButtonTexts)
{
    FormWindow form;
    const MainWindowUi& ui = form.ui;
    // The eleven shortcuts are all different and must stay so: Qt treats a shortcut shared by two
    // active actions as ambiguous and triggers neither.
    const std::vector<std::tuple<QAction*, const char*, const char*>> actions = {
        {ui.actionNew, "新建", "Ctrl+N"},          {ui.actionOpen, "打开", "Ctrl+O"},
        {ui.actionImportDxf, "导入DXF", "Ctrl+I"}, {ui.actionSave, "保存", "Ctrl+S"},
        {ui.actionSaveAs, "另存为", "Ctrl+Shift+S"}, {ui.actionExit, "退出", "Ctrl+Q"},
        {ui.actionSelect, "选择", "V"},            {ui.actionPan, "平移", "H"},
        {ui.actionBoxSelect, "框选", "B"},         {ui.actionFit, "适合画布", "F"},
        {ui.actionClearSelection, "清除选择", "Esc"},
    };
    for (const auto& [action, text, shortcut] : actions) {
        SCOPED_TRACE(text);
        EXPECT_EQ(action->text(), QString::fromUtf8(text));
        // Compared as key sequences, not as strings, so the spelling of a shortcut does not
        // matter, only its keys.
        EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromLatin1(shortcut)));
    }

    // The select, pan, box select and fit buttons are not listed, since in MainWindow they show
    // their default actions. The play button's text is checked with the defaults.
    const std::vector<std::tuple<QToolButton*, const char*, const char*>> buttons = {
        {ui.firstFrameButton, "|<", "第一帧"},
        {ui.previousFrameButton, "<", "上一帧"},
        {ui.nextFrameButton, ">", "下一帧"},
        {ui.lastFrameButton, ">|", "最后一帧"},
        {ui.captureFrameButton, "捕获当前颜色", ""},
        {ui.copyFramesButton, "复制", ""},
        {ui.pasteFramesButton, "粘贴", ""},
        {ui.duplicateFramesButton, "倍帧", ""},
        {ui.deleteFramesButton, "删除", ""},
        {ui.addEffectButton, "添加效果", ""},
        {ui.removeEffectButton, "删除效果", ""},
    };
    for (const auto& [button, text, toolTip] : buttons) {
        SCOPED_TRACE(text);
        EXPECT_EQ(button->text(), QString::fromUtf8(text));
        EXPECT_EQ(button->toolTip(), QString::fromUtf8(toolTip));
    }
    EXPECT_EQ(ui.generateGridButton->text(), QStringLiteral("生成 / 替换网格"));
    // Pins only the number of lines, two line breaks making three parts, and leaves the wording
    // free.
    EXPECT_EQ(ui.migrationLabel->text().split(u'\n').size(), 3);
    EXPECT_EQ(ui.timelineDock->windowTitle(), QStringLiteral("时间轴"));
    EXPECT_EQ(ui.toolDock->windowTitle(), QStringLiteral("工具"));
    EXPECT_EQ(ui.propertiesDock->windowTitle(), QStringLiteral("属性"));
}

// Fills the list well past the window's width, 300 items of 72 pixels being at least 21,600
// against 1440, so a list that wrapped would have to start a second row.
TEST(MainWindowUi, FramesStayInOneScrollingRow)
{
    FormWindow form;
    QListWidget* frames = form.ui.frameListWidget;
    for (int i = 0; i < 300; ++i) {
        // Passing the list as parent appends the item and hands it over to the list, which deletes
        // it.
        auto* item = new QListWidgetItem(QStringLiteral("%1\n40 ms").arg(i), frames);
        // A fixed hint keeps the item size independent of the font on the machine running the
        // test.
        item->setSizeHint(QSize(72, 52));
    }
    form.window.show();
    // Lays the items out at once; QListView otherwise puts this off until the event loop runs,
    // which this test never does.
    frames->doItemsLayout();

    EXPECT_FALSE(frames->isWrapping());
    EXPECT_EQ(frames->flow(), QListView::LeftToRight);
    EXPECT_EQ(frames->selectionMode(), QAbstractItemView::ExtendedSelection);
    // The rectangles are in viewport coordinates. Sideways scrolling changes only their x, so
    // equal tops mean one row.
    const int top = frames->visualItemRect(frames->item(0)).top();
    for (int i = 1; i < frames->count(); ++i)
        ASSERT_EQ(frames->visualItemRect(frames->item(i)).top(), top) << "frame " << i;
    // A maximum of zero would mean that everything fits and there is nothing to scroll.
    EXPECT_GT(frames->horizontalScrollBar()->maximum(), 0);
}

} // namespace
} // namespace orvane
