/*
 * Builds the main window's widget tree in code: actions, the central canvas, three docks, menus,
 * tool bar and status bar. setupUi creates and arranges the objects and stores plain pointers to
 * them in members, while Qt's parent and layout relations own them. It ends by calling
 * retranslateUi, which fills in texts and shortcuts and therefore needs those pointers to be set.
 * The small helpers give objects their names and look up translations. No signals are connected
 * here; the code that uses the members does that.
 */
#include "shell/MainWindowUi.h"

#include "model/ProjectLimits.h"
#include "shell/LightCanvasWidget.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvane {

namespace {

constexpr int kUnbounded = 524287; // the designer's "no limit" for dock sizes

// The window is the parent and so owns the action. It has no text or shortcut until retranslateUi
// passes it to setCaption.
QAction* makeAction(QMainWindow* window, const char* name, bool checkable = false)
{
    auto* action = new QAction(window);
    action->setObjectName(QString::fromLatin1(name));
    action->setCheckable(checkable);
    return action;
}

// A named widget or layout; a layout made without parent is nested later.
template <typename Object>
Object* make(QWidget* parent, const char* name)
{
    // A layout constructed with a widget parent is installed on that widget at once, so no
    // setLayout call is needed. With nullptr the object has no owner until addLayout or setWidget
    // adopts it.
    auto* object = new Object(parent);
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

// Hands the inner widget back through contents so the caller can put a layout on it. That widget
// starts without a parent, and setWidget makes the dock its owner.
QDockWidget* makeDock(QMainWindow* window, const char* name, const char* contentsName, QWidget*& contents)
{
    auto* dock = make<QDockWidget>(window, name);
    contents = make<QWidget>(nullptr, contentsName);
    dock->setWidget(contents);
    return dock;
}

// Looks texts up under the fixed context "MainWindow", which translation files must use as well.
// Without a matching entry the source text itself is returned.
QString tr(const char* text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// The shortcut goes through translation too, so a language file can change the keys as well as the
// label.
void setCaption(QAction* action, const char* text, const char* shortcut)
{
    action->setText(tr(text));
    action->setShortcut(QKeySequence(tr(shortcut)));
}

} // namespace

// Call it once per window: a second call would overwrite the members and add a second set of
// docks. Parents are created before their children, and widgets before the layout calls that place
// them.
void MainWindowUi::setupUi(QMainWindow* window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(1440, 900);
    window->setMinimumSize(1024, 680);
    window->setDockNestingEnabled(true);

    actionNew = makeAction(window, "actionNew");
    actionOpen = makeAction(window, "actionOpen");
    actionImportDxf = makeAction(window, "actionImportDxf");
    actionSave = makeAction(window, "actionSave");
    actionSaveAs = makeAction(window, "actionSaveAs");
    actionExit = makeAction(window, "actionExit");
    // The three tool actions are checkable so they can show the active tool, and selection is the
    // one checked at the start. Nothing in this function groups them, so checking one does not by
    // itself uncheck another.
    actionSelect = makeAction(window, "actionSelect", true);
    actionSelect->setChecked(true);
    actionPan = makeAction(window, "actionPan", true);
    actionBoxSelect = makeAction(window, "actionBoxSelect", true);
    actionFit = makeAction(window, "actionFit");
    actionClearSelection = makeAction(window, "actionClearSelection");

    canvasWidget = new LightCanvasWidget(window);
    canvasWidget->setObjectName(QStringLiteral("canvasWidget"));
    // The window takes ownership of the canvas, which fills the space the docks leave free.
    window->setCentralWidget(canvasWidget);

    // Tool dock.
    toolDock = makeDock(window, "toolDock", "toolDockContents", toolDockContents);
    toolDock->setMinimumSize(92, 240);
    // Only the width is capped, so the dock stays a strip of 92 to 120 pixels while its height
    // follows the window.
    toolDock->setMaximumSize(120, kUnbounded);
    toolLayout = make<QVBoxLayout>(toolDockContents, "toolLayout");
    toolLayout->setSpacing(8);
    toolLayout->setContentsMargins(8, 12, 8, -1); // bottom: the style's default
    selectButton = make<QToolButton>(toolDockContents, "selectButton");
    panButton = make<QToolButton>(toolDockContents, "panButton");
    boxSelectButton = make<QToolButton>(toolDockContents, "boxSelectButton");
    fitButton = make<QToolButton>(toolDockContents, "fitButton");
    // The order in this list is the order of the buttons from top to bottom.
    for (QToolButton* button : {selectButton, panButton, boxSelectButton, fitButton}) {
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        toolLayout->addWidget(button);
    }
    // Takes up the spare height and so keeps the buttons at the top; it has to stay the last item.
    // A spacer is no QObject, so it has no name or parent, and the layout owns it.
    toolSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    toolLayout->addItem(toolSpacer);
    window->addDockWidget(Qt::LeftDockWidgetArea, toolDock);

    // Properties dock: project labels, grid generator, migration notes.
    propertiesDock = makeDock(window, "propertiesDock", "propertiesDockContents", propertiesDockContents);
    propertiesDock->setMinimumSize(280, 360);
    propertiesLayout = make<QVBoxLayout>(propertiesDockContents, "propertiesLayout");

    projectGroup = make<QGroupBox>(propertiesDockContents, "projectGroup");
    projectForm = make<QFormLayout>(projectGroup, "projectForm");
    fileCaption = make<QLabel>(projectGroup, "fileCaption");
    fileValue = make<QLabel>(projectGroup, "fileValue");
    // Long text breaks into further lines instead of forcing the dock wider.
    fileValue->setWordWrap(true);
    pointCaption = make<QLabel>(projectGroup, "pointCaption");
    pointValue = make<QLabel>(projectGroup, "pointValue");
    selectedCaption = make<QLabel>(projectGroup, "selectedCaption");
    selectedValue = make<QLabel>(projectGroup, "selectedValue");
    projectForm->addRow(fileCaption, fileValue);
    projectForm->addRow(pointCaption, pointValue);
    projectForm->addRow(selectedCaption, selectedValue);
    propertiesLayout->addWidget(projectGroup);

    gridGroup = make<QGroupBox>(propertiesDockContents, "gridGroup");
    gridForm = make<QFormLayout>(gridGroup, "gridForm");
    rowsCaption = make<QLabel>(gridGroup, "rowsCaption");
    rowsSpinBox = make<QSpinBox>(gridGroup, "rowsSpinBox");
    // The range is set before the value because a spin box clamps to its current range, 0 to 99 by
    // default. The starting values give 60 × 44 = 2640 grid positions, the upper limits 2000 ×
    // 2000 = 4,000,000.
    rowsSpinBox->setRange(1, 2000);
    rowsSpinBox->setValue(60);
    columnsCaption = make<QLabel>(gridGroup, "columnsCaption");
    columnsSpinBox = make<QSpinBox>(gridGroup, "columnsSpinBox");
    columnsSpinBox->setRange(1, 2000);
    columnsSpinBox->setValue(44);
    spacingCaption = make<QLabel>(gridGroup, "spacingCaption");
    spacingSpinBox = make<QDoubleSpinBox>(gridGroup, "spacingSpinBox");
    // Must come before setRange, which rounds its bounds to the current number of decimals: with
    // the default of two, the minimum 0.001 would become 0 and a spacing of zero could be entered.
    spacingSpinBox->setDecimals(3);
    spacingSpinBox->setRange(0.001, 10000.0);
    spacingSpinBox->setValue(10.0);
    diameterCaption = make<QLabel>(gridGroup, "diameterCaption");
    diameterSpinBox = make<QDoubleSpinBox>(gridGroup, "diameterSpinBox");
    // Set first for the same reason as for the spacing, so that the minimum diameter stays above
    // zero.
    diameterSpinBox->setDecimals(3);
    diameterSpinBox->setRange(0.001, 1000.0);
    diameterSpinBox->setValue(5.0);
    generateGridButton = make<QPushButton>(gridGroup, "generateGridButton");
    gridForm->addRow(rowsCaption, rowsSpinBox);
    gridForm->addRow(columnsCaption, columnsSpinBox);
    gridForm->addRow(spacingCaption, spacingSpinBox);
    gridForm->addRow(diameterCaption, diameterSpinBox);
    // The four addRow calls above fill rows 0 to 3, so the button spans both columns of row 4.
    // Another row added above it means raising this number.
    gridForm->setWidget(4, QFormLayout::SpanningRole, generateGridButton);
    propertiesLayout->addWidget(gridGroup);

    migrationGroup = make<QGroupBox>(propertiesDockContents, "migrationGroup");
    migrationLayout = make<QVBoxLayout>(migrationGroup, "migrationLayout");
    migrationLabel = make<QLabel>(migrationGroup, "migrationLabel");
    migrationLabel->setWordWrap(true);
    migrationLayout->addWidget(migrationLabel);
    propertiesLayout->addWidget(migrationGroup);
    // Absorbs the spare height below the three groups, so they keep their natural size at the top
    // of the dock.
    propertiesSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    propertiesLayout->addItem(propertiesSpacer);
    window->addDockWidget(Qt::RightDockWidgetArea, propertiesDock);

    // Timeline dock: effect row, frame strip, frame controls.
    timelineDock = makeDock(window, "timelineDock", "timelineDockContents", timelineDockContents);
    timelineDock->setMinimumSize(560, 170);
    // Here the height is capped, at 300 pixels, and the width is left open, the reverse of the
    // tool dock.
    timelineDock->setMaximumSize(kUnbounded, 300);
    timelineLayout = make<QVBoxLayout>(timelineDockContents, "timelineLayout");
    timelineLayout->setSpacing(6);
    timelineLayout->setContentsMargins(8, 6, 8, 8);

    // Made without a parent because timelineDockContents already has timelineLayout, and a widget
    // can hold only one top-level layout. addLayout adopts it below. The widgets in the row are
    // still children of timelineDockContents.
    effectToolbarLayout = make<QHBoxLayout>(nullptr, "effectToolbarLayout");
    effectCaption = make<QLabel>(timelineDockContents, "effectCaption");
    effectComboBox = make<QComboBox>(timelineDockContents, "effectComboBox");
    effectComboBox->setMinimumWidth(180);
    addEffectButton = make<QToolButton>(timelineDockContents, "addEffectButton");
    removeEffectButton = make<QToolButton>(timelineDockContents, "removeEffectButton");
    // Stretches between the buttons and the frame count, which pushes the count to the right edge.
    effectSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    frameCountLabel = make<QLabel>(timelineDockContents, "frameCountLabel");
    effectToolbarLayout->addWidget(effectCaption);
    effectToolbarLayout->addWidget(effectComboBox);
    effectToolbarLayout->addWidget(addEffectButton);
    effectToolbarLayout->addWidget(removeEffectButton);
    effectToolbarLayout->addItem(effectSpacer);
    effectToolbarLayout->addWidget(frameCountLabel);
    timelineLayout->addLayout(effectToolbarLayout);

    frameListWidget = make<QListWidget>(timelineDockContents, "frameListWidget");
    frameListWidget->setMinimumHeight(72);
    // Lets several frames be selected with Shift or Ctrl; runFrameGenerationDialog also relies on
    // multiple selection to mark all the frames it has added.
    frameListWidget->setSelectionMode(QAbstractItemView::ExtendedSelection);
    frameListWidget->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Icon mode turns wrapping and free movement on; the frames stay in one fixed row.
    frameListWidget->setViewMode(QListView::IconMode);
    // Static movement stops the user from dragging frames to other places. Left-to-right flow
    // without wrapping keeps them in one row that scrolls sideways, so position in the strip
    // follows row number.
    frameListWidget->setMovement(QListView::Static);
    frameListWidget->setFlow(QListView::LeftToRight);
    frameListWidget->setWrapping(false);
    frameListWidget->setResizeMode(QListView::Adjust);
    // Lets the view measure one item and reuse its size for the rest, so the items must all have
    // the same size.
    frameListWidget->setUniformItemSizes(true);
    frameListWidget->setSpacing(4);
    timelineLayout->addWidget(frameListWidget);

    frameToolbarLayout = make<QHBoxLayout>(nullptr, "frameToolbarLayout");
    firstFrameButton = make<QToolButton>(timelineDockContents, "firstFrameButton");
    previousFrameButton = make<QToolButton>(timelineDockContents, "previousFrameButton");
    playPauseButton = make<QToolButton>(timelineDockContents, "playPauseButton");
    // Checkable, so the button itself can hold an on or off state between clicks.
    playPauseButton->setCheckable(true);
    nextFrameButton = make<QToolButton>(timelineDockContents, "nextFrameButton");
    lastFrameButton = make<QToolButton>(timelineDockContents, "lastFrameButton");
    captureFrameButton = make<QToolButton>(timelineDockContents, "captureFrameButton");
    copyFramesButton = make<QToolButton>(timelineDockContents, "copyFramesButton");
    pasteFramesButton = make<QToolButton>(timelineDockContents, "pasteFramesButton");
    duplicateFramesButton = make<QToolButton>(timelineDockContents, "duplicateFramesButton");
    deleteFramesButton = make<QToolButton>(timelineDockContents, "deleteFramesButton");
    // Buttons appear from left to right in this order; the spacer added next moves the duration
    // controls to the right end.
    for (QToolButton* button : {firstFrameButton, previousFrameButton, playPauseButton, nextFrameButton,
                                lastFrameButton, captureFrameButton, copyFramesButton, pasteFramesButton,
                                duplicateFramesButton, deleteFramesButton})
        frameToolbarLayout->addWidget(button);
    frameSpacer = new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    frameToolbarLayout->addItem(frameSpacer);
    durationCaption = make<QLabel>(timelineDockContents, "durationCaption");
    frameDurationSpinBox = make<QSpinBox>(timelineDockContents, "frameDurationSpinBox");
    // The minimum of 1 keeps a zero duration from being entered, and the maximum comes from the
    // shared project limit. The starting value of 40 ms equals 1000 / 40 = 25 frames per second.
    frameDurationSpinBox->setRange(1, kMaxFrameDurationMs);
    frameDurationSpinBox->setValue(40);
    frameToolbarLayout->addWidget(durationCaption);
    frameToolbarLayout->addWidget(frameDurationSpinBox);
    timelineLayout->addLayout(frameToolbarLayout);
    window->addDockWidget(Qt::BottomDockWidgetArea, timelineDock);

    // Menus, tool bar and status bar.
    menuBar = make<QMenuBar>(window, "menuBar");
    // Making the menu bar the parent gives the menus an owner but does not show them; they appear
    // once their menuAction is added below.
    fileMenu = make<QMenu>(menuBar, "fileMenu");
    viewMenu = make<QMenu>(menuBar, "viewMenu");
    toolMenu = make<QMenu>(menuBar, "toolMenu");
    window->setMenuBar(menuBar);
    mainToolBar = make<QToolBar>(window, "mainToolBar");
    window->addToolBar(Qt::TopToolBarArea, mainToolBar);
    statusBar = make<QStatusBar>(window, "statusBar");
    window->setStatusBar(statusBar);

    // These calls fix the order as file, tool, view, which differs from the order of creation. A
    // menu added later, as in addGenerateMenu, follows to the right.
    menuBar->addAction(fileMenu->menuAction());
    menuBar->addAction(toolMenu->menuAction());
    menuBar->addAction(viewMenu->menuAction());
    fileMenu->addAction(actionNew);
    fileMenu->addAction(actionOpen);
    fileMenu->addAction(actionImportDxf);
    fileMenu->addSeparator();
    fileMenu->addAction(actionSave);
    fileMenu->addAction(actionSaveAs);
    fileMenu->addSeparator();
    fileMenu->addAction(actionExit);
    viewMenu->addAction(actionFit);
    viewMenu->addAction(actionClearSelection);
    toolMenu->addAction(actionSelect);
    toolMenu->addAction(actionPan);
    toolMenu->addAction(actionBoxSelect);
    // The tool bar holds the same QAction objects as the menus, so text, shortcut, checked state
    // and enabled state stay the same in both places. Save as, exit and clear selection are found
    // in the menus only.
    mainToolBar->addAction(actionNew);
    mainToolBar->addAction(actionOpen);
    mainToolBar->addAction(actionImportDxf);
    mainToolBar->addAction(actionSave);
    mainToolBar->addSeparator();
    mainToolBar->addAction(actionSelect);
    mainToolBar->addAction(actionPan);
    mainToolBar->addAction(actionBoxSelect);
    mainToolBar->addSeparator();
    mainToolBar->addAction(actionFit);

    // Has to stay last, since retranslateUi dereferences pointers from every section above.
    retranslateUi(window);
}

// Besides fixed captions this resets texts that show state: the window title, file name, point and
// selection counts, frame count and play button. If it is called again after a language change,
// the current values must be written back afterwards.
void MainWindowUi::retranslateUi(QMainWindow* window)
{
    window->setWindowTitle(tr("Orvane"));
    setCaption(actionNew, "新建", "Ctrl+N");
    setCaption(actionOpen, "打开", "Ctrl+O");
    setCaption(actionImportDxf, "导入DXF", "Ctrl+I");
    setCaption(actionSave, "保存", "Ctrl+S");
    setCaption(actionSaveAs, "另存为", "Ctrl+Shift+S");
    setCaption(actionExit, "退出", "Ctrl+Q");
    // Shortcuts apply to the whole window by default, so these single letters work without a
    // modifier wherever the focused widget does not claim the key for itself, as a text field
    // does.
    setCaption(actionSelect, "选择", "V");
    setCaption(actionPan, "平移", "H");
    setCaption(actionBoxSelect, "框选", "B");
    setCaption(actionFit, "适合画布", "F");
    setCaption(actionClearSelection, "清除选择", "Esc");

    // Dock and tool bar titles also serve as the entries in the main window's context menu for
    // showing and hiding them.
    toolDock->setWindowTitle(tr("工具"));
    propertiesDock->setWindowTitle(tr("属性"));
    projectGroup->setTitle(tr("工程"));
    fileCaption->setText(tr("文件"));
    fileValue->setText(tr("未保存"));
    pointCaption->setText(tr("灯点"));
    pointValue->setText(tr("0"));
    selectedCaption->setText(tr("已选择"));
    selectedValue->setText(tr("0"));
    gridGroup->setTitle(tr("生成灯点网格"));
    rowsCaption->setText(tr("行数"));
    columnsCaption->setText(tr("列数"));
    spacingCaption->setText(tr("间距"));
    diameterCaption->setText(tr("灯点直径"));
    generateGridButton->setText(tr("生成 / 替换网格"));
    migrationGroup->setTitle(tr("迁移状态"));
    // The adjacent literals join into one string, which as a whole is the translation key;
    // changing any part of it needs a new entry in the language files.
    migrationLabel->setText(tr("0.4.2：内置视频引擎，只需选择视频文件，无需另行安装或配置。\n"
                               "Windows原生GPU画布、灯点DXF、时间轴、文字花样、NX-B2单口导出；入口：生成/输出菜单。\n"
                               "字体像素兼容及硬件播放待验收；其他控制器与文字轮廓未迁移。"));

    timelineDock->setWindowTitle(tr("时间轴"));
    effectCaption->setText(tr("效果"));
    addEffectButton->setText(tr("添加效果"));
    removeEffectButton->setText(tr("删除效果"));
    frameCountLabel->setText(tr("0 帧"));
    // The symbol captions carry no words, so these buttons get a tooltip naming the action.
    firstFrameButton->setText(tr("|<"));
    firstFrameButton->setToolTip(tr("第一帧"));
    previousFrameButton->setText(tr("<"));
    previousFrameButton->setToolTip(tr("上一帧"));
    playPauseButton->setText(tr("播放"));
    nextFrameButton->setText(tr(">"));
    nextFrameButton->setToolTip(tr("下一帧"));
    lastFrameButton->setText(tr(">|"));
    lastFrameButton->setToolTip(tr("最后一帧"));
    captureFrameButton->setText(tr("捕获当前颜色"));
    copyFramesButton->setText(tr("复制"));
    pasteFramesButton->setText(tr("粘贴"));
    duplicateFramesButton->setText(tr("倍帧"));
    deleteFramesButton->setText(tr("删除"));
    durationCaption->setText(tr("帧时长"));
    // The leading space belongs to the suffix, giving "40 ms" instead of "40ms".
    frameDurationSpinBox->setSuffix(tr(" ms"));

    // The letter after & is the menu's mnemonic, so Alt+F opens this one; each menu in the bar
    // needs a different letter.
    fileMenu->setTitle(tr("文件(&F)"));
    viewMenu->setTitle(tr("视图(&V)"));
    toolMenu->setTitle(tr("工具(&T)"));
    mainToolBar->setWindowTitle(tr("主工具栏"));
}

} // namespace orvane
