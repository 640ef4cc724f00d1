// The workbench's widget tree: header, menu tabs, tool pages, sidebar, canvas pane with the timeline
// bar, animation editor, command box and footer.

#include "workbench/Workbench.h"

#include "animation/AnimationEditorWidget.h"
#include "cloud/AnnouncementController.h"
#include "animation/AnimationMediaStore.h"
#include "model/PerformanceTrace.h"
#include "model/Prompter.h"
#include "model/ProjectSession.h"
#include "output/AnimationExportDialog.h"
#include "output/PaletteVideoGeneration.h"
#include "output/ScreenRecordingPanel.h"
#include "shell/FrameTimelineWidget.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "workbench/WorkbenchHooks.h"
#include "workbench/WorkbenchIcons.h"
#include "workbench/WorkbenchWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFuture>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace orvane {

namespace {

// Builds the workbench's widgets area by area and connects their signals to the handlers that do
// the work. Buttons are mostly made from tables of caption and action code, while the playback,
// frame and effect controls already exist in form_ and are moved under new parents. The order of
// the builders counts: the canvas pane needs the splitter made with the sidebar, the shortcuts
// need the undo buttons and the controller tree, and the animation editor places itself by the
// command box. Tool pages that are off screen and the animation editor are made on first use,
// through toolStackPage and animationEditor.
struct ActionEntry {
    const char* caption;
    int code;
};

// Tool pages 0..5 belong to the menu tabs; 6 is the animation workspace's, 7 the composite's.
constexpr std::size_t kGenerationPage = 6;
// Both constants are row numbers in kToolPages and page numbers in toolStack_ at once, so a row
// inserted ahead of them means changing them too.
constexpr std::size_t kCompositePage = 7;
// One row per page of the tool stack, in page order. Captions stay in Chinese here and a button's
// code says what it does, so the same code may occur in several places: 3 is on the first page and
// in the header.
const std::vector<std::vector<ActionEntry>> kToolPages = {
    {{"选择", 10}, {"单灯", 11}, {"直线", 111}, {"圆周", 112}, {"路径", 114}, {"连续贝塞尔", 115}, {"矩阵", 113},
     {"导入 DXF", 3}, {"适合画布", 22}},
    {{"选择", 10}, {"移动", 13}, {"复制", 14}, {"阵列", 170}, {"旋转", 15}, {"镜像", 16}, {"删除", 17}},
    {{"顺序接线", 18}, {"端口反向", 19}, {"尾段转接", 21}, {"解除接线", 20}},
    {{"映射参数", 122}, {"标定全部灯", 51}, {"保存映射", 50}},
    {{"控制器设置", 121}, {"增加控制器", 30}, {"预览端口映射", 31}, {"应用型号转换", 32}},
    {{"导入底图", 23}, {"图层管理", 24}, {"导出参照", 182}},
    {{"视频采集", 40}, {"效果生成", 42}, {"文字", 41}, {"多轨合成", 149}},
    {{"检查工程", 61}, {"导出视频", 54}, {"生成协议文件", 60}},
};

// The tabs stand in the order of the first six rows of kToolPages.
const ActionEntry kMenuTabs[] = {{"布灯与几何", 130}, {"修改与阵列", 131}, {"接线与灯序", 132},
                                 {"采样标定", 133},   {"控制器", 134},     {"图层与底图", 135}};

// QStringLiteral accepts only a literal, so captions read from the tables are converted here at
// run time.
QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The 512 px mark at the header's 42 px, premultiplied first as a pixmap of it would be, so the
// pixels are those the pixmap's own scaling gives.
QImage decodeHeaderLogo()
{
    // Works on a QImage because this may run on a worker thread, where a QPixmap should not be
    // used. If the resource cannot be read the image stays null through both steps and buildHeader
    // leaves the logo out.
    return QImage(QStringLiteral(":/orvane/OrvaneLogoWhite.png"))
        .convertToFormat(QImage::Format_ARGB32_Premultiplied)
        .scaled(42, 42, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Holds the early decode between startHeaderLogoDecode and buildHeader. If no decode was started,
// the future is not valid and the logo is decoded on the spot.
QFuture<QImage>& earlyHeaderLogo()
{
    static QFuture<QImage> logo;
    return logo;
}

void setIconOnly(QToolButton* button, int edge)
{
    button->setIconSize(QSize(edge, edge));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
}

} // namespace

// Runs the decode on Qt's thread pool. It helps only when called before buildHeader, which takes
// the future once and does not look again.
void startHeaderLogoDecode() { earlyHeaderLogo() = QtConcurrent::run(decodeHeaderLogo); }

// The returned icons are dropped, so these calls count only for what paintToolIcon keeps for
// itself. The size of 32 matches the one asked for in the timeline bar.
void Workbench::paintActionIcons()
{
    // The codes of the header's project buttons and of undo and redo; apart from 3 they stand on
    // no tool page, so the loop below would miss them.
    for (const int code : {6, 1, 3, 2, 4, 5})
        paintToolIcon(code, 32);
    for (const std::vector<ActionEntry>& page : kToolPages)
        for (const ActionEntry& entry : page)
            paintToolIcon(entry.code, 32);
}

// Three columns: the brand, the title column, which alone has a stretch and takes the spare width,
// and the action buttons.
void Workbench::buildHeader(QVBoxLayout* rootLayout)
{
    header_ = new QWidget(root_);
    header_->setObjectName(QStringLiteral("WorkbenchHeader"));
    header_->setStyleSheet(QStringLiteral("background:#30343f;"));
    header_->setFixedHeight(60);
    QHBoxLayout* headerLayout = makeRowLayout(header_, 12);

    brand_ = new QWidget(header_);
    brand_->setObjectName(QStringLiteral("WorkbenchHeaderBrand"));
    QHBoxLayout* brandLayout = makeRowLayout(brand_, 8);
    headerActions_ = new QWidget(header_);
    headerActions_->setObjectName(QStringLiteral("WorkbenchHeaderActions"));
    QHBoxLayout* actionsLayout = makeRowLayout(headerActions_, 8);
    // Takes the future out of its static, so the decoded image is not held for the rest of the
    // run.
    const QFuture<QImage> early = std::exchange(earlyHeaderLogo(), {});
    // result() waits if the worker has not finished, so the logo is ready either way; an early
    // start merely shortens the wait.
    const QImage logo = early.isValid() ? early.result() : decodeHeaderLogo();
    if (!logo.isNull()) {
        auto* logoLabel = new QLabel(brand_);
        logoLabel->setObjectName(QStringLiteral("WorkbenchLogo"));
        // The pixmap is made here, on the GUI thread, from the image the worker may have prepared.
        logoLabel->setPixmap(QPixmap::fromImage(logo));
        brandLayout->addWidget(logoLabel);
    }
    auto* name = new QLabel(QStringLiteral("Orvane"), brand_);
    name->setStyleSheet(QStringLiteral("font-size:24px;color:white;"));
    brandLayout->addWidget(name);
    brandLayout->addStretch();
    actionsLayout->addStretch();

    titleButton_ = new ProjectTitleButton(header_);
    titleButton_->setObjectName(QStringLiteral("WorkbenchProjectName"));
    titleButton_->setStyleSheet(QStringLiteral("font-size:15px;padding:6px 8px;"));
    auto* titleColumn = new QWidget(header_);
    titleColumn->setMinimumWidth(0);
    auto* columnLayout = new QVBoxLayout(titleColumn);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    const WorkbenchHooks& hooks = workbenchHooks();
    // Each hook is optional and so is the controller it returns. Without one, the title column
    // holds the project name alone.
    if (hooks.makeAnnouncementController)
        announcementController_ = hooks.makeAnnouncementController(cloudClient_, window_);
    // The controller gets a function rather than a reference, so prompter() is asked anew at each
    // use and a prompter replaced later is picked up.
    if (announcementController_)
        announcementController_->prompter = [this]() -> Prompter& { return prompter(); };
    // Added ahead of the title button, so the ticker stands above the project name. A hook may
    // also return null, which leaves the row out.
    if (announcementController_ && hooks.makeAnnouncementTicker)
        if (QWidget* ticker = hooks.makeAnnouncementTicker(announcementController_, titleColumn))
            columnLayout->addWidget(ticker);
    titleButton_->setParent(titleColumn);
    columnLayout->addWidget(titleButton_);
    headerLayout->addWidget(brand_, 0);
    headerLayout->addWidget(titleColumn, 1);
    headerLayout->addWidget(headerActions_, 0);
    connectGuarded(titleButton_, &QToolButton::clicked, [this](bool) { revealProjectFile(); });

    // Only the first entry names its type; the type of the list is deduced from it and the other
    // entries follow.
    for (const ActionEntry& entry : {ActionEntry{"新建工程", 6}, {"打开工程", 1}, {"导入 DXF", 3}, {"保存", 2}}) {
        QToolButton* button = makeActionButton(headerActions_, text(entry.caption), entry.code, false);
        button->setToolTip(translateText(text(entry.caption)));
        button->setIconSize(QSize(24, 24));
        // Saving alone keeps its caption beside the icon. The other three show just the icon,
        // which is why each button gets its caption as a tool tip.
        if (entry.code != 2)
            button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        actionsLayout->addWidget(button);
    }

    syncLockButton_ = new QToolButton(headerActions_);
    syncLockButton_->setObjectName(QStringLiteral("WorkbenchSyncLock"));
    syncLockButton_->setIconSize(QSize(24, 24));
    syncLockButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Gives the button a separate arrow for the menu, so a click on the button itself is still a
    // click and does not open the menu.
    syncLockButton_->setPopupMode(QToolButton::MenuButtonPopup);
    auto* syncMenu = new QMenu(syncLockButton_);
    // Each entry keeps its Chinese caption, so that a change of language captions it anew.
    const auto addSyncAction = [&](const QString& caption) {
        QAction* action = syncMenu->addAction(translateText(caption));
        action->setProperty("sourceCaption", caption);
        return action;
    };
    QAction* transfer = addSyncAction(QStringLiteral("交给对方编辑"));
    transfer->setObjectName(QStringLiteral("WorkbenchTransferEditor"));
    addSyncAction(QStringLiteral("断开连接"));
    QAction* sendWhole = addSyncAction(QStringLiteral("发送当前作品"));
    sendWhole->setObjectName(QStringLiteral("WorkbenchSendWholeWork"));
    // This entry and the one for the whole work start hidden, as does the button itself below.
    // Their object names let them be found when they are to be shown.
    sendWhole->setVisible(false);
    QAction* showWhole = addSyncAction(QStringLiteral("显示完整作品"));
    showWhole->setObjectName(QStringLiteral("WorkbenchShowWholeWork"));
    showWhole->setVisible(false);
    syncLockButton_->setMenu(syncMenu);
    syncLockButton_->hide();
    actionsLayout->addWidget(syncLockButton_);

    // Code 0 stands in no table. A button made with it gets its own object name, icon and click
    // handler right afterwards, as the menu and capture buttons do too.
    accountButton_ = makeActionButton(headerActions_, QStringLiteral("会员登录"), 0, false);
    accountButton_->setObjectName(QStringLiteral("WorkbenchUserAvatar"));
    accountButton_->setIcon(paintAccountIcon());
    accountButton_->setIconSize(QSize(32, 32));
    accountButton_->setMinimumHeight(40);
    accountButton_->setToolTip(translateText(QStringLiteral("登录或注册")));
    connectGuarded(accountButton_, &QToolButton::clicked, [this](bool) { openCloud(); });
    actionsLayout->addWidget(accountButton_);

    auto* cloudButton = new QToolButton(headerActions_);
    cloudButton->setObjectName(QStringLiteral("WorkbenchCloudWorkspace"));
    cloudButton->setIcon(paintNamedIcon(QStringLiteral("chat"), QColor(QStringLiteral("#d6e4ee"))));
    cloudButton->setIconSize(QSize(24, 24));
    cloudButton->setToolTip(translateText(QStringLiteral("云工作台")));
    cloudButton->setAccessibleName(translateText(QStringLiteral("云工作台")));
    // The same target as the account button: both open the cloud window through openCloud().
    connectGuarded(cloudButton, &QToolButton::clicked, [this](bool) { openCloud(); });
    actionsLayout->addWidget(cloudButton);

    QToolButton* menuButton = makeActionButton(headerActions_, QStringLiteral("菜单"), 0, false);
    menuButton->setObjectName(QStringLiteral("WorkbenchMainMenu"));
    menuButton->setIcon(paintMenuIcon());
    setIconOnly(menuButton, 24);
    menuButton->setToolTip(translateText(QStringLiteral("菜单")));
    actionsLayout->addWidget(menuButton);
    // From here on the workbench sees the header's events. balanceHeader() is called once by hand,
    // after the brand and the last action button are in place.
    header_->installEventFilter(this);
    balanceHeader();
    connectGuarded(menuButton, &QToolButton::clicked, [this, menuButton](bool) { showMainPopup(menuButton); });
    rootLayout->addWidget(header_);
}

// The tabs are ordinary action buttons in the order of kMenuTabs, and the stretch at the end keeps
// them to the left.
void Workbench::buildTabBar(QVBoxLayout* rootLayout)
{
    tabBar_ = new QWidget(root_);
    tabBar_->setObjectName(QStringLiteral("WorkbenchMenuTabs"));
    tabBar_->setFixedHeight(26);
    QHBoxLayout* layout = makeRowLayout(tabBar_, 8);
    for (const ActionEntry& tab : kMenuTabs)
        layout->addWidget(makeActionButton(tabBar_, text(tab.caption), tab.code, false));
    layout->addStretch();
    rootLayout->addWidget(tabBar_);
}

// Gives the stack one empty page per row of kToolPages, so page numbers are right from the start,
// then fills the six pages of the menu tabs.
void Workbench::buildToolBar(QVBoxLayout* rootLayout)
{
    toolBar_ = new QWidget(root_);
    toolBar_->setObjectName(QStringLiteral("WorkbenchToolbar"));
    QHBoxLayout* layout = makeRowLayout(toolBar_, 0);
    toolStack_ = new QStackedWidget(toolBar_);
    toolStack_->setObjectName(QStringLiteral("WorkbenchToolStack"));
    layout->addWidget(toolStack_, 1);
    // Must be sized before any page is filled, since fillToolPage refuses an index beyond it.
    toolPageFilled_.assign(kToolPages.size(), false);
    for (std::size_t index = 0; index < kToolPages.size(); ++index)
        addStackPage(toolStack_);
    // The animation and composite workspaces' pages are off screen until their workspace opens;
    // the composite's export button waits for the encoder probe, so it is made then.
    for (int index = 0; index < static_cast<int>(kGenerationPage); ++index)
        fillToolPage(index);
    // A page still empty is filled when it first becomes current. The connection is made after the
    // first six pages, which are filled directly.
    connect(toolStack_, &QStackedWidget::currentChanged, this, [this](int index) { toolStackPage(index); });

    // Undo and redo stand beside the stack, not on a page, so they stay in view whichever tool
    // page is current.
    auto* history = new QWidget(toolBar_);
    history->setObjectName(QStringLiteral("WorkbenchUndoRedo"));
    QHBoxLayout* historyLayout = makeRowLayout(history, 0);
    for (const ActionEntry& entry : {ActionEntry{"撤销", 4}, {"重做", 5}}) {
        QToolButton* button = makeActionButton(history, text(entry.caption), entry.code, false);
        button->setIconSize(QSize(24, 24));
        button->setMinimumHeight(36);
        button->setStyleSheet(QStringLiteral("font-size:16px;padding:6px 8px;"));
        historyLayout->addWidget(button);
    }
    layout->addWidget(history);
    rootLayout->addWidget(toolBar_);
}

// Returns true only when this call made the buttons, which tells toolStackPage whether check marks
// need bringing up to date. A page already filled or an index out of range gives false.
bool Workbench::fillToolPage(int index)
{
    const auto pageIndex = static_cast<std::size_t>(index);
    // QStackedWidget reports -1 when it has no current page, so a negative index has to be caught
    // as well as one past the end.
    if (index < 0 || pageIndex >= toolPageFilled_.size() || toolPageFilled_[pageIndex])
        return false;
    // Marked before the buttons are made, so a call arriving in the meantime does not fill the
    // page twice.
    toolPageFilled_[pageIndex] = true;
    QWidget* page = toolStack_->widget(index);
    QHBoxLayout* pageLayout = makeRowLayout(page, 0);
    const auto addButtons = [&](const std::vector<ActionEntry>& entries) {
        for (const ActionEntry& entry : entries) {
            QToolButton* button = makeActionButton(page, text(entry.caption), entry.code, true);
            // This code is shown but disabled, with a tool tip saying that the function is not
            // available yet.
            if (entry.code == 149) {
                button->setEnabled(false);
                button->setToolTip(translateText(QStringLiteral("多轨合成功能尚未实现。")));
            }
            pageLayout->addWidget(button);
        }
    };
    addButtons(kToolPages[pageIndex]);
    // The generation page is never on screen (the animation workspace hides the tool bar):
    // its buttons also sit where effects live, beside the composite's own.
    if (pageIndex == kCompositePage) {
        // Page 7 ends up with its own three buttons, the line, and then the four of page 6. Once
        // both pages are filled, two buttons carry each of those four codes.
        auto* divider = new QFrame(page);
        divider->setObjectName(QStringLiteral("WorkbenchGenerationDivider"));
        divider->setFrameShape(QFrame::VLine);
        divider->setStyleSheet(QStringLiteral("color:#687080;"));
        pageLayout->addSpacing(8);
        pageLayout->addWidget(divider);
        pageLayout->addSpacing(8);
        addButtons(kToolPages[kGenerationPage]);
    }
    pageLayout->addStretch();
    return true;
}

// The way to reach a page when its buttons are needed, whether or not it has been on screen. An
// index outside the stack gives null, as QStackedWidget::widget does.
QWidget* Workbench::toolStackPage(int index)
{
    // Buttons made now take the checked states the others have.
    if (fillToolPage(index))
        syncCheckedButtons();
    return toolStack_->widget(index);
}

// Also makes split_, so it has to run before buildCanvasPane. A widget created with a splitter as
// its parent joins it at once, which puts the sidebar on the left and the canvas pane on the
// right.
QWidget* Workbench::buildSidebar()
{
    split_ = new QSplitter(Qt::Horizontal, root_);
    split_->setObjectName(QStringLiteral("WorkbenchSplit"));
    // Without this the user could drag the sidebar shut; now the handle stops at its minimum width
    // of 300.
    split_->setChildrenCollapsible(false);

    sidebar_ = new QWidget(split_);
    sidebar_->setObjectName(QStringLiteral("WorkbenchSidebar"));
    sidebar_->setMinimumWidth(300);
    sidebar_->setMaximumWidth(420);
    auto* layout = new QVBoxLayout(sidebar_);
    layout->setContentsMargins(4, 6, 4, 0);
    layout->setSpacing(6);

    auto* switchRow = new QWidget(sidebar_);
    QHBoxLayout* switchLayout = makeRowLayout(switchRow, 0);
    switchLayout->addWidget(makeActionButton(switchRow, QStringLiteral("工程浏览"), 124, false));
    switchLayout->addWidget(makeActionButton(switchRow, QStringLiteral("属性参数"), 125, false));
    layout->addWidget(switchRow);

    // Page 0 is the project browser and page 1 the properties, in the order they are added below.
    sidebarStack_ = new QStackedWidget(sidebar_);
    sidebarStack_->setObjectName(QStringLiteral("WorkbenchSidebarStack"));
    layout->addWidget(sidebarStack_, 1);

    QWidget* browser = addStackPage(sidebarStack_);
    auto* browserLayout = new QVBoxLayout(browser);
    browserLayout->setContentsMargins(0, 0, 0, 0);
    controllerTree_ = new QTreeWidget(browser);
    controllerTree_->setObjectName(QStringLiteral("WorkbenchControllerTree"));
    controllerTree_->setColumnCount(3);
    controllerTree_->setHeaderLabels({translateText(QStringLiteral("灯序")), QStringLiteral("X"), QStringLiteral("Y")});
    controllerTree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    controllerTree_->setContextMenuPolicy(Qt::CustomContextMenu);
    // By default the last section takes the spare width. Here the lamp order column is to have it,
    // while X and Y stay as wide as their contents.
    controllerTree_->header()->setStretchLastSection(false);
    controllerTree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    controllerTree_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    controllerTree_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    browserLayout->addWidget(controllerTree_);
    effectTree_ = new QTreeWidget(browser);
    effectTree_->setObjectName(QStringLiteral("WorkbenchEffectTree"));
    effectTree_->setHeaderHidden(true);
    browserLayout->addWidget(effectTree_);
    auto* effectRow = new QWidget(browser);
    QHBoxLayout* effectLayout = makeRowLayout(effectRow, 0);
    // These buttons belong to form_ and existed before; they are moved into this row, and no
    // handler is connected to them here.
    for (QToolButton* button : {form_->addEffectButton, form_->removeEffectButton}) {
        button->setParent(effectRow);
        effectLayout->addWidget(button);
    }
    browserLayout->addWidget(effectRow);

    QWidget* properties = addStackPage(sidebarStack_);
    auto* propertiesLayout = new QVBoxLayout(properties);
    propertiesLayout->setContentsMargins(0, 0, 0, 0);
    propertiesLayout->addWidget(new QLabel(translateText(QStringLiteral("属性")), properties));
    inspector_ = new QTabWidget(properties);
    inspector_->setObjectName(QStringLiteral("WorkbenchInspector"));
    addInspectorPage(buildDrawingPanel(), translateText(QStringLiteral("造型")));
    addInspectorPage(buildControllerPanel(), translateText(QStringLiteral("控制器")));
    addInspectorPage(buildSamplingPanel(), translateText(QStringLiteral("采样")));
    // Added as a tab directly, without addInspectorPage, because a list widget scrolls by itself.
    historyList_ = new QListWidget;
    historyList_->setObjectName(QStringLiteral("WorkbenchHistory"));
    inspector_->addTab(historyList_, translateText(QStringLiteral("历史")));
    outputLabel_ = new QLabel;
    outputLabel_->setObjectName(QStringLiteral("WorkbenchProjectCheck"));
    outputLabel_->setWordWrap(true);
    // Keeps characters such as < in the text from being read as markup.
    outputLabel_->setTextFormat(Qt::PlainText);
    outputLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    addInspectorPage(outputLabel_, translateText(QStringLiteral("输出")));
    // The index is remembered from the insertion rather than written as a number, so adding a tab
    // before this one does not break the test below.
    const int layersTab = addInspectorPage(buildLayers(), translateText(QStringLiteral("图层")));
    // The layer panel's video box shows the encoder probe's answer: take it before it is seen.
    connectGuarded(inspector_, &QTabWidget::currentChanged, [this, layersTab](int index) {
        if (index == layersTab)
            videoEncoderProblem();
    });
    propertiesLayout->addWidget(inspector_);
    sidebar_->installEventFilter(this);
    return sidebar_;
}

// Returns the tab's index, which holds as long as no tab is later inserted before it or removed.
int Workbench::addInspectorPage(QWidget* content, const QString& label)
{
    // The scroll area joins the tabs before it takes the content: a laid-out tree moved under the
    // window's style sheet is polished all over again.
    QScrollArea* area = wrapInScrollArea(nullptr);
    const int index = inspector_->addTab(area, label);
    area->setWidget(content);
    return index;
}

// The canvas takes all spare height through its stretch of 1; the bars keep the height they need.
QWidget* Workbench::buildCanvasPane()
{
    auto* pane = new QWidget(split_);
    pane->setObjectName(QStringLiteral("WorkbenchCanvasPane"));
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    form_->canvasWidget->setParent(pane);
    layout->addWidget(form_->canvasWidget, 1);
    // Changing a widget's parent takes it off the screen in Qt, so the canvas has to be shown
    // again.
    form_->canvasWidget->show();
    buildTimelineBar(layout);
    // Built last but placed first: the capture bar inserts itself at position 0, above the canvas.
    buildCaptureBar(layout);
    return pane;
}

// From top to bottom: playback buttons, ruler, frame buttons, effect choice and frame list. The
// ruler and the frame list are kept in step through signals, with the list holding the current
// frame.
void Workbench::buildTimelineBar(QVBoxLayout* paneLayout)
{
    timelineBar_ = new QWidget(paneLayout->parentWidget());
    timelineBar_->setObjectName(QStringLiteral("WorkbenchTimeline"));
    auto* layout = new QVBoxLayout(timelineBar_);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);

    auto* playbackRow = new QWidget(timelineBar_);
    QHBoxLayout* playbackLayout = makeRowLayout(playbackRow, 0);
    // The codes serve here only to choose the icons. The buttons come from form_, and of these
    // five just the play button gets a handler in this function.
    const std::pair<QToolButton*, int> transport[] = {{form_->playPauseButton, 43},  {form_->firstFrameButton, 55},
                                                      {form_->previousFrameButton, 45}, {form_->nextFrameButton, 46},
                                                      {form_->lastFrameButton, 56}};
    for (const auto& entry : transport) {
        QToolButton* button = entry.first;
        button->setParent(playbackRow);
        button->setIcon(paintToolIcon(entry.second, 32));
        setIconOnly(button, 24);
        button->setMinimumSize(36, 34);
        playbackLayout->addWidget(button);
    }
    // toggled, unlike clicked, also fires when code changes the button's state, so onPlayToggled
    // hears of those changes as well.
    connectGuarded(form_->playPauseButton, &QToolButton::toggled, [this](bool checked) { onPlayToggled(checked); });
    form_->playPauseButton->setToolTip(translateText(QStringLiteral("播放")));
    QToolButton* stop = makeActionButton(playbackRow, QStringLiteral("停止"), 44, false);
    stop->setIconSize(QSize(24, 24));
    stop->setMinimumHeight(34);
    playbackLayout->addWidget(stop);
    auto* zoomOut = new QToolButton(playbackRow);
    zoomOut->setObjectName(QStringLiteral("TimelineZoomOut"));
    // The true minus sign, which is as wide as the plus of the other button; a hyphen would look
    // shorter.
    zoomOut->setText(QString(QChar(0x2212)));
    zoomOut->setToolTip(translateText(QStringLiteral("缩小时间轴")));
    zoomOut->setFixedSize(28, 28);
    zoomLabel_ = new QLabel(playbackRow);
    zoomLabel_->setObjectName(QStringLiteral("TimelineZoomLabel"));
    auto* zoomIn = new QToolButton(playbackRow);
    zoomIn->setObjectName(QStringLiteral("TimelineZoomIn"));
    zoomIn->setText(QStringLiteral("+"));
    zoomIn->setToolTip(translateText(QStringLiteral("放大时间轴")));
    zoomIn->setFixedSize(28, 28);
    playbackLayout->addWidget(zoomOut);
    playbackLayout->addWidget(zoomLabel_);
    playbackLayout->addWidget(zoomIn);
    auto* fps = new QDoubleSpinBox(playbackRow);
    fps->setObjectName(QStringLiteral("WorkbenchPlaybackFps"));
    fps->setRange(1, 120);
    // Set before the signal is connected, so the starting value of 25 does not reach
    // applyPlaybackRate and count as an edit.
    fps->setValue(25);
    fps->setSuffix(QStringLiteral(" FPS"));
    // One edit per finished value, not one per keystroke.
    fps->setKeyboardTracking(false);
    connectGuarded(fps, &QDoubleSpinBox::valueChanged, [this](double value) { applyPlaybackRate(value); });
    playbackLayout->addWidget(fps);
    playbackLayout->addStretch();
    form_->frameCountLabel->setParent(playbackRow);
    playbackLayout->addWidget(form_->frameCountLabel);
    layout->addWidget(playbackRow);

    ruler_ = new FrameTimelineWidget(timelineBar_);
    layout->addWidget(ruler_);
    // Called by hand because zoomChanged is connected only afterwards; without it the label would
    // stay empty until the first zoom.
    onZoomChanged(ruler_->pixelsPerFrame());
    connectGuarded(zoomOut, &QToolButton::clicked, [this](bool) { ruler_->zoomOut(); });
    connectGuarded(zoomIn, &QToolButton::clicked, [this](bool) { ruler_->zoomIn(); });
    connectGuarded(ruler_, &FrameTimelineWidget::zoomChanged, [this](double pixels) { onZoomChanged(pixels); });
    // A click on the ruler moves the list's current row, and the list's signal then updates the
    // ruler. setCurrentRow emits nothing when the row stays the same, so the two do not call each
    // other endlessly.
    connectGuarded(ruler_, &FrameTimelineWidget::frameRequested,
                   [this](int frame) { form_->frameListWidget->setCurrentRow(frame); });
    connectGuarded(form_->frameListWidget, &QListWidget::currentRowChanged, [this](int) { syncTimelineRuler(); });

    auto* frameRow = new QWidget(timelineBar_);
    QHBoxLayout* frameLayout = makeRowLayout(frameRow, 0);
    // As with the playback buttons, the codes choose icons only. These buttons keep their text
    // beside the icon.
    const std::pair<QToolButton*, int> frameButtons[] = {{form_->captureFrameButton, 151},
                                                         {form_->copyFramesButton, 152},
                                                         {form_->pasteFramesButton, 153},
                                                         {form_->duplicateFramesButton, 154},
                                                         {form_->deleteFramesButton, 155}};
    for (const auto& entry : frameButtons) {
        QToolButton* button = entry.first;
        button->setParent(frameRow);
        button->setIcon(paintToolIcon(entry.second, 32));
        button->setIconSize(QSize(24, 24));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setMinimumHeight(34);
        frameLayout->addWidget(button);
    }
    frameLayout->addStretch();
    frameLayout->addWidget(new QLabel(translateText(QStringLiteral("帧时长")), frameRow));
    form_->frameDurationSpinBox->setParent(frameRow);
    frameLayout->addWidget(form_->frameDurationSpinBox);
    layout->addWidget(frameRow);

    form_->effectComboBox->setParent(timelineBar_);
    layout->addWidget(form_->effectComboBox);
    form_->frameListWidget->setParent(timelineBar_);
    form_->frameListWidget->setToolTip(
        translateText(QStringLiteral("选择连续帧范围；上方时间尺滚轮缩放、Shift+滚轮平移。")));
    layout->addWidget(form_->frameListWidget);
    // A fixed height, so a change in window height goes to the canvas alone.
    timelineBar_->setFixedHeight(300);
    paneLayout->addWidget(timelineBar_);
}

// The bar starts hidden and stands above the canvas. It offers a choice of animation, a button
// that passes control to captureIntoComposite, and a label for the outcome.
void Workbench::buildCaptureBar(QVBoxLayout* paneLayout)
{
    captureBar_ = new QWidget(paneLayout->parentWidget());
    captureBar_->setObjectName(QStringLiteral("CompositeCaptureBar"));
    QHBoxLayout* layout = makeRowLayout(captureBar_, 0);
    captureChoice_ = new QComboBox(captureBar_);
    captureChoice_->setObjectName(QStringLiteral("CompositeAnimationChoice"));
    layout->addWidget(captureChoice_);
    QToolButton* capture = makeActionButton(captureBar_, QStringLiteral("采集到综合"), 0, false);
    capture->setObjectName(QStringLiteral("CompositeCaptureAnimation"));
    // An empty icon replaces whatever makeActionButton set, so only the caption is drawn.
    capture->setIcon(QIcon());
    capture->setIconSize(QSize(14, 14));
    capture->setMinimumHeight(25);
    layout->addWidget(capture);
    captureStatus_ = new QLabel(captureBar_);
    captureStatus_->setObjectName(QStringLiteral("CompositeCaptureStatus"));
    captureStatus_->setTextFormat(Qt::PlainText);
    layout->addWidget(captureStatus_);
    layout->addStretch();
    paneLayout->insertWidget(0, captureBar_);
    captureBar_->hide();
    connectGuarded(capture, &QToolButton::clicked, [this](bool) { captureIntoComposite(); });
}

// Makes the editor and gives it, through the environment, the services it needs from elsewhere:
// prompts, the recording panel, export and palette videos. Expects commandBox_ to be in rootLayout
// already, since the editor is inserted at its position.
void Workbench::buildAnimationEditor(QVBoxLayout* rootLayout)
{
    AnimationEditorEnvironment environment;
    environment.prompter = [this]() -> Prompter& { return prompter(); };
    environment.makeRecordingPanel = [this](QWidget* parent, AnimationRecordingEvents events) -> QWidget* {
        auto* panel = new ScreenRecordingPanel(parent);
        // Sends the panel's choice of folder through the workbench's prompter, like the other
        // dialogs.
        panel->setFolderChooser([this](QWidget* owner, const QString& caption, const QString& start) {
            return prompter().existingDirectory(owner, caption, start);
        });
        // The parent is the context of all five connections, so Qt drops them when it is destroyed
        // and the callbacks are not run after that.
        QObject::connect(panel, &ScreenRecordingPanel::previewReady, parent, events.previewReady);
        QObject::connect(panel, &ScreenRecordingPanel::saved, parent, events.saved);
        QObject::connect(panel, &ScreenRecordingPanel::recordingChanged, parent, events.recordingChanged);
        QObject::connect(panel, &ScreenRecordingPanel::closeRequested, parent, events.closeRequested);
        QObject::connect(panel, &ScreenRecordingPanel::windowCloseResumed, parent, events.windowCloseResumed);
        return panel;
    };
    environment.exportAnimation = [this](QWidget* parent, const ProjectDocument& document,
                                         const std::string& compositionId, bool english) {
        showAnimationExportDialog(parent, document, QString::fromStdString(compositionId), english, prompter());
    };
    environment.createPaletteVideoRecipe = createPaletteVideoRecipe;
    environment.generatePaletteVideo = generatePaletteVideo;
    AnimationEditorWidget::CloudVideoPicker pickVideo;
    // Without a cloud client the picker stays an empty function, and that is what the editor is
    // given.
    if (cloudClient_) {
        pickVideo = [this](QWidget* parent) -> QString {
            try {
                // The editor keeps referring to the video, so it goes into a lasting folder.
                const QString folder = createPersistentMediaFolder();
                // The folder has to exist before the picker opens, because the chosen video is to
                // be put there. An empty path means no video was obtained.
                const QString path = pickCloudVideo(parent, folder);
                if (path.isEmpty())
                    QDir().rmdir(folder); // only while still empty
                return path;
            } catch (const std::exception& failure) {
                // A failure ends in a warning and an empty path, the same answer as a cancelled
                // choice, so these exceptions do not pass into the editor.
                warning(QString::fromUtf8(failure.what()));
                return QString();
            }
        };
    }
    animationEditor_ = new AnimationEditorWidget(
        session_, root_, std::move(pickVideo), [](int code) { return paintToolIcon(code, 40); },
        std::move(environment));
    // In its place between the split area and the command box.
    rootLayout->insertWidget(rootLayout->indexOf(commandBox_), animationEditor_, 1);
    // Being built does not mean being seen: the editor stays hidden until its workspace is shown.
    animationEditor_->hide();
    // The editor's own undo and redo take the keys on its page, where the workbench's are hidden.
    bindHistoryKeys(animationEditor_->findChild<QToolButton*>(QStringLiteral("AnimationUndo")),
                    animationEditor_->findChild<QToolButton*>(QStringLiteral("AnimationRedo")));
    // The editor may be built long after the language was changed, so it takes over the current
    // one here.
    if (english_)
        animationEditor_->setEnglish(true);
    connectGuarded(animationEditor_, &AnimationEditorWidget::captureCommitted,
                   [this](quint64 effectId) { showCapturedEffect(effectId); });
}

// The editor is reached through here when it must exist: the first call builds it, later ones
// return the same widget. Reading animationEditor_ directly may give null.
AnimationEditorWidget* Workbench::animationEditor()
{
    if (!animationEditor_) {
        // The cast is unchecked. It relies on root_ having the same vertical layout that the other
        // builders received as rootLayout.
        buildAnimationEditor(static_cast<QVBoxLayout*>(root_->layout()));
        logStartupStage(QStringLiteral("animation_editor_built"));
    }
    return animationEditor_;
}

void Workbench::buildCommandBox(QVBoxLayout* rootLayout)
{
    commandBox_ = new QWidget(root_);
    commandBox_->setObjectName(QStringLiteral("WorkbenchCommandBox"));
    commandBox_->setFixedHeight(36);
    QHBoxLayout* layout = makeRowLayout(commandBox_, 0);
    layout->addWidget(new QLabel(translateText(QStringLiteral("命令框:")), commandBox_));
    commandInput_ = new QLineEdit(commandBox_);
    commandInput_->setObjectName(QStringLiteral("WorkbenchCommandInput"));
    commandInput_->setPlaceholderText(translateText(QStringLiteral("输入命令…")));
    layout->addWidget(commandInput_);
    rootLayout->addWidget(commandBox_);
    // Passes the text as typed; trimming, if wanted, and clearing the field are not done here.
    connectGuarded(commandInput_, &QLineEdit::returnPressed, [this] { runCommand(commandInput_->text()); });
    commandInput_->installEventFilter(this); // undo and redo keys while it is empty
}

void Workbench::buildFooter(QVBoxLayout* rootLayout)
{
    footer_ = new QWidget(root_);
    footer_->setObjectName(QStringLiteral("WorkbenchFooter"));
    // One row; a second one while a condition stands beside the message.
    footer_->setMinimumHeight(32);
    // Fixed means the height follows the size hint: the footer grows when its content needs a
    // second row but takes no spare height.
    footer_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QHBoxLayout* layout = makeRowLayout(footer_, 0);
    for (const ActionEntry& entry : {ActionEntry{"设计", 100}, {"动画", 101}, {"综合", 102}})
        layout->addWidget(makeActionButton(footer_, text(entry.caption), entry.code, false));
    statusLabel_ = new QLabel(translateText(QStringLiteral("中键平移；滚轮缩放")), footer_);
    statusLabel_->setObjectName(QStringLiteral("WorkbenchStatus"));
    // Status texts carry paths, names and messages from files: never read as markup.
    statusLabel_->setTextFormat(Qt::PlainText);
    // A long message wraps onto another row of the footer rather than pushing the window wider.
    statusLabel_->setWordWrap(true);
    statusLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(statusLabel_, 1);

    // The position in this array is what applyGridSetting receives: 0 for snapping, 1 for
    // orthogonal moves, 2 for the grid. Reordering the entries would swap their effects.
    const struct {
        const char* caption;
        const char* objectName;
        bool checked;
    } toggles[] = {{"网格捕捉", "WorkbenchSnap", false}, {"正交移动", "WorkbenchOrtho", false},
                   {"辅助网格", "WorkbenchGrid", true}};
    for (int index = 0; index < 3; ++index) {
        auto* box = new QCheckBox(translateText(text(toggles[index].caption)), footer_);
        box->setObjectName(QString::fromLatin1(toggles[index].objectName));
        // Done before the connection, so the starting states do not run through applyGridSetting.
        box->setChecked(toggles[index].checked);
        connectGuarded(box, &QCheckBox::toggled,
                       [this, box, index](bool checked) { applyGridSetting(box, index, checked); });
        layout->addWidget(box);
    }
    layout->addWidget(new QLabel(translateText(QStringLiteral("网格间距")), footer_));
    gridSpacing_ = new QLineEdit(QStringLiteral("20"), footer_);
    gridSpacing_->setObjectName(QStringLiteral("WorkbenchGridSpacing"));
    gridSpacing_->setFixedWidth(64);
    // editingFinished comes on Enter or when the field loses focus, so half-typed numbers are not
    // applied.
    connectGuarded(gridSpacing_, &QLineEdit::editingFinished, [this] { applyGridSpacing(); });
    layout->addWidget(gridSpacing_);
    rootLayout->addWidget(footer_);
}

// Has to run after the tool bar and the sidebar are built: it uses controllerTree_ and searches
// root_ for the undo and redo buttons.
void Workbench::buildShortcuts()
{
    // With the default context, Escape works wherever the focus is in the window.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window_);
    connectGuarded(escape, &QShortcut::activated, [this] { cancelDrawing(); });
    auto* remove = new QShortcut(QKeySequence(Qt::Key_Delete), controllerTree_);
    // Limits Delete to the focus being in the tree; with a window-wide key, deleting text in a
    // field could delete lamps instead.
    remove->setContext(Qt::WidgetWithChildrenShortcut);
    // Holding the key down then deletes once, instead of going on with whatever is selected next.
    remove->setAutoRepeat(false);
    connectGuarded(remove, &QShortcut::activated, [this] { deleteSelectedLamps(); });
    // A button that is not found comes back null, and bindHistoryKeys skips it.
    bindHistoryKeys(root_->findChild<QToolButton*>(QStringLiteral("WorkbenchAction4")),
                    root_->findChild<QToolButton*>(QStringLiteral("WorkbenchAction5")));
}

void Workbench::bindHistoryKeys(QToolButton* undo, QToolButton* redo)
{
    // The undo and redo buttons take the standard keys while they are on screen; a focused text
    // field keeps them for its own text (see textFieldKeepsHistoryKeys). Redo also takes Ctrl+Y,
    // which users of design programs expect whatever the platform's own redo key is.
    const struct {
        QToolButton* button;
        QKeySequence::StandardKey standard;
        QKeySequence extra;
    } keys[] = {{undo, QKeySequence::Undo, {}}, {redo, QKeySequence::Redo, QKeySequence(Qt::CTRL | Qt::Key_Y)}};
    for (const auto& [button, standard, extra] : keys) {
        if (!button)
            continue;
        // The standard keys differ by platform. On Windows Ctrl+Y is already among those for redo,
        // hence the test that keeps it from being listed twice.
        QList<QKeySequence> sequences = QKeySequence::keyBindings(standard);
        if (!extra.isEmpty() && !sequences.contains(extra))
            sequences.append(extra);
        // The button is the shortcut's parent, and a shortcut works only while its parent is
        // visible. The workbench and the animation editor can therefore bind the same keys, as
        // long as just one pair is on screen.
        auto* shortcut = new QShortcut(button);
        shortcut->setKeys(sequences);
        // The init capture makes a plain copy of the pointer, because a structured binding cannot
        // be captured by name before C++20.
        connectGuarded(shortcut, &QShortcut::activated, [this, button = button] {
            // click() does nothing on a disabled button, so the keys follow the button's enabled
            // state without a test of their own.
            if (!textFieldKeepsHistoryKeys())
                button->click();
        });
    }
}

} // namespace orvane
