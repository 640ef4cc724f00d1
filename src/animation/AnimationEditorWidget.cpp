/*
 * Builds the animation editor page from plain Qt widgets and wires its buttons to the editor's
 * commands. The constructor runs the build methods from top to bottom; they create the controls,
 * store in members those that are needed later, and set starting values, some of them read from
 * QSettings. Only then does it create the preview and audio controllers and the playback timer,
 * connect signals and fill the page from the document. Commands wired here run through guarded(),
 * either by way of makeButton() or in an explicit wrapper. Several builders rely on earlier ones,
 * above all the property rows, which need transformGroup_ to exist. Background jobs are reached
 * through a shared list of weak handles, which cancelJobs() walks when the page is destroyed or
 * the program ends.
 */
#include "animation/AnimationEditorWidget.h"

#include "animation/AnimationAudioController.h"
#include "animation/AnimationCanvasWidget.h"
#include "animation/AnimationPreviewController.h"
#include "animation/AnimationTimelineWidget.h"
#include "animation/AssetList.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace orvane {

namespace {

// Every selector hangs on the object name AnimationEditor or AnimationToolbar, so the sheet styles
// nothing outside this page and stops working if either name changes. Order matters too: the
// QWidget rule paints a background on all descendants, and the later QLabel rule of equal weight
// makes labels transparent again.
const char* const kPageStyle =
    "#AnimationEditor {background:#394352;color:#d2dae5;} "
    "#AnimationEditor QWidget {font-size:13px;background:#394352;color:#d2dae5;} "
    "#AnimationEditor QLabel {background:transparent;} "
    "#AnimationEditor QLineEdit,#AnimationEditor QDoubleSpinBox,#AnimationEditor QComboBox "
    "{min-height:21px;background:#4b576a;color:#e0e6ef;border:1px solid #69768a;} "
    "#AnimationEditor QToolButton {padding:2px 5px;border:0;background:transparent;color:#d2dae5;} "
    "#AnimationEditor QToolButton:hover {background:#4b576a;} "
    "#AnimationEditor QToolButton:checked {background:#526479;color:#a2d4e8;} "
    "#AnimationEditor QListWidget {background:#2e3541;border:0;} "
    "#AnimationEditor QScrollArea {border:0;} "
    "#AnimationEditor QSlider::groove:horizontal "
    "{height:5px;background:#303744;border:1px solid #667583;border-radius:3px;} "
    "#AnimationEditor QSlider::sub-page:horizontal {background:#9ebfce;border-radius:3px;} "
    "#AnimationEditor QSlider::handle:horizontal "
    "{width:14px;margin:-5px 0;background:#b8d4df;border:1px solid #8baab9;border-radius:7px;} "
    "#AnimationToolbar QToolButton::menu-indicator "
    "{width:7px;height:5px;subcontrol-position:bottom right;bottom:13px;right:4px;} "
    "#AnimationToolbar QToolButton::menu-button {width:14px;border:0;background:transparent;} "
    "#AnimationToolbar QToolButton::menu-arrow {width:7px;height:5px;}";

// Set on the layer action buttons themselves, where it takes precedence over the page sheet. It
// brings back the border that the page sheet removes from tool buttons and adds a dimmed look for
// disabled ones.
const char* const kLayerActionStyle =
    "QToolButton {border:1px solid #526071;border-radius:3px;padding:2px 4px;} "
    "QToolButton:hover {background:#4b576a;border-color:#758ba0;} "
    "QToolButton:disabled {color:#8492a4;border-color:#465363;}";

const char* const kSeparatorStyle = "background:#526071;border:0;";

// The key menu's captions of the six properties.
constexpr std::array<const char*, kAnimationPropertyCount> kPropertyMenuCaptions{
    "位置 X", "位置 Y", "宽 px", "高 px", "旋转 °", "不透明度 %"};

// Position and rotation boxes reach as far as a layer may be placed.
constexpr double kPropertyBoxLimit = kMaxAnimationPlacement;

// Captions are narrow literals with Chinese text, so they must be decoded as UTF-8; a Latin-1
// conversion would garble them. Object names in this code are plain ASCII, which is why those go
// through fromLatin1() instead.
QString utf8(const char* text) { return QString::fromUtf8(text); }

// Creates a layout and installs it on the widget, which then owns it. A widget holds one layout at
// a time, so call this once for a given widget.
template <typename Layout>
Layout* boxOn(QWidget* widget, int left, int top, int right, int bottom, int spacing)
{
    auto* layout = new Layout(widget);
    layout->setContentsMargins(left, top, right, bottom);
    // A negative spacing means "keep the style's default", while 0 is a real value that packs the
    // items together. Callers pass -1 for the first case.
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

QLabel* label(QWidget* parent, const char* caption)
{
    auto* result = new QLabel(utf8(caption), parent);
    return result;
}

// The rule is a frame one pixel high whose background colour is the visible line; it has no border
// of its own.
QFrame* separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(utf8(kSeparatorStyle));
    return line;
}

// Seconds with millisecond steps, from 0 to the given maximum. With keyboard tracking off, typing
// 12.5 reports one change on Enter or loss of focus, not one for each key, so half-typed times
// never reach the listeners.
QDoubleSpinBox* timeBox(QWidget* parent, double maximum)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setRange(0.0, maximum);
    box->setDecimals(3);
    box->setSuffix(QStringLiteral(" s"));
    box->setKeyboardTracking(false);
    return box;
}

// The fallback is used only when the key is absent. A stored value that is no number converts to 0
// and is then clamped like any other: with a range of 0 to 100, a stored 250 gives 100 and a
// stored word gives 0. low must not exceed high, or std::clamp is undefined.
int clampedSetting(const QSettings& settings, const char* key, int fallback, int low, int high)
{
    return std::clamp(settings.value(QString::fromLatin1(key), fallback).toInt(), low, high);
}

} // namespace

// The callables and the environment are taken by value and moved into members. They are
// initialised before the body runs, which the builders need: they ask iconSource_ for pictures and
// environment_ for the recording panel and the audio player.
AnimationEditorWidget::AnimationEditorWidget(ProjectSession* session, QWidget* parent,
                                             CloudVideoPicker cloudVideoPicker, AnimationIconSource iconSource,
                                             AnimationEditorEnvironment environment)
    : QWidget(parent), session_(session), cloudVideoPicker_(std::move(cloudVideoPicker)),
      iconSource_(std::move(iconSource)), environment_(std::move(environment))
{
    // The selectors of kPageStyle match on this name, so it has to be in place for the sheet to
    // take effect.
    setObjectName(QStringLiteral("AnimationEditor"));
    setStyleSheet(utf8(kPageStyle));

    compositionIcon_ = animationEditorIcon(iconSource_, 40, QStyle::SP_MediaPlay, style());
    mediaIcon_ = animationEditorIcon(iconSource_, 23, QStyle::SP_FileIcon, style());
    videoIcon_ = animationEditorIcon(iconSource_, 54, QStyle::SP_MediaPlay, style());

    QVBoxLayout* page = boxOn<QVBoxLayout>(this, 0, 0, 0, 0, 0);
    page->addWidget(buildToolbar());

    // The recording panel is optional twice over: the environment may carry no factory, and the
    // factory's result is tested again before it goes into the layout. Code that uses
    // recordingPanel_ must therefore expect null.
    if (environment_.makeRecordingPanel) {
        // These callbacks read members when they run, not when they are made. canvas_ is created
        // further down by buildWorkArea(), and recordingPanel_ is assigned only once the factory
        // returns, so the panel must not fire them while it is being built.
        AnimationRecordingEvents events;
        events.previewReady = [this](const QImage& picture) {
            guarded([&] { canvas_->setPreviewImage(picture, QString()); });
        };
        // A finished recording is handed on as a list with one path, because importRecordings()
        // takes a list.
        events.saved = [this](const QString& path) { guarded([&] { importRecordings({path}); }); };
        events.recordingChanged = [this](bool active) { guarded([&] { onRecordingChanged(active); }); };
        events.closeRequested = [this] { guarded([&] { recordingPanel_->hide(); }); };
        // The flag is raised before resumeWindowClose() is called, so that call already sees it.
        // Swapping the two lines would let it run with the old value.
        events.windowCloseResumed = [this] {
            guarded([&] {
                closeAfterRecordingImports_ = true;
                resumeWindowClose();
            });
        };
        recordingPanel_ = environment_.makeRecordingPanel(this, std::move(events));
    }
    // The panel takes its place between the toolbar and the splitter but starts hidden, so it uses
    // no height until it is shown.
    if (recordingPanel_) {
        page->addWidget(recordingPanel_);
        recordingPanel_->hide();
    }

    // Side panel first, work area second: the stretch factors and sizes below go by this order.
    // Neither pane can be dragged down to nothing, because collapsing is switched off.
    mainSplitter_ = new QSplitter(Qt::Horizontal, this);
    mainSplitter_->setChildrenCollapsible(false);
    mainSplitter_->addWidget(buildSidePanel());
    mainSplitter_->addWidget(buildWorkArea());
    // With factors 0 and 1, extra width from enlarging the window goes to the work area. The side
    // panel starts near 280 pixels, inside the limits of 260 to 320 that buildSidePanel() sets.
    mainSplitter_->setStretchFactor(0, 0);
    mainSplitter_->setStretchFactor(1, 1);
    mainSplitter_->setSizes({280, 900});
    page->addWidget(mainSplitter_, 1);

    summaryLine_ = new QLabel(this);
    summaryLine_->setObjectName(QStringLiteral("AnimationSummaryLine"));
    // Plain text keeps Qt from guessing the format: a name or message that contains something like
    // a tag is shown literally and not rendered as rich text.
    summaryLine_->setTextFormat(Qt::PlainText);
    summaryLine_->setContentsMargins(5, 2, 5, 2);
    page->addWidget(summaryLine_);
    messageLine_ = new QLabel(this);
    messageLine_->setObjectName(QStringLiteral("AnimationMessageLine"));
    messageLine_->setTextFormat(Qt::PlainText);
    messageLine_->setContentsMargins(5, 0, 5, 2);
    // Long messages wrap onto more lines; without this, a long text would raise the minimum width
    // of the whole page.
    messageLine_->setWordWrap(true);
    page->addWidget(messageLine_);

    // Both controllers are children of the page and are deleted with it. They are created after
    // the widgets, so no control may rely on them before this point.
    preview_ = new AnimationPreviewController(this);
    audio_ = new AnimationAudioController(this, environment_.makeAudioPlayer);
    playbackTimer_ = new QTimer(this);
    // Qt's default coarse timer may be off by about five percent, while a precise one aims at the
    // millisecond. At 100 FPS, the highest rate offered, a frame lasts only 10 ms.
    playbackTimer_->setTimerType(Qt::PreciseTimer);

    // This comes after the builders have set starting values such as the reference mode, the
    // duration and the FPS, so those changes do not arrive as user edits. The overlay and the
    // document are applied last, when the widgets and controllers they may touch exist.
    connectSignals();
    applyReferenceOverlay();
    refreshFromDocument();
    // A media import still probing its file when the program is asked to end gives up at once: its
    // result would find no window, and the end would wait for its tools.
    endJobsAtExit_ = std::make_unique<PoolShutdownHook>([this] { cancelJobs(); });
}

AnimationEditorWidget::~AnimationEditorWidget()
{
    // Jobs under way stop at their next poll; their results find no page.
    cancelJobs();
}

// Asks the jobs to stop and returns without waiting for them. The list holds weak pointers, so a
// job that has already ended fails to lock and is skipped; one that locks is kept alive while its
// flag is set. A second call does no harm, since it only sets the flag again.
void AnimationEditorWidget::cancelJobs()
{
    for (const std::weak_ptr<GenerationControl>& job : jobs_)
        if (const std::shared_ptr<GenerationControl> control = job.lock())
            control->cancelled.exchange(true);
}

// The action is moved into the closure, so the caller's temporary may go away. Wrapping it here
// means that a command handed to makeButton() needs no guarded() of its own. The closure holds
// this, so buttons made here must belong to the page's widget tree.
QToolButton* AnimationEditorWidget::makeButton(QWidget* parent, const char* caption, std::function<void()> action)
{
    return makeEditorToolButton(parent, utf8(caption), [this, action = std::move(action)] { guarded(action); });
}

// Buttons appear from left to right in the order of the calls. The toolbar is built before the
// canvas, which works because the actions capture this and look up canvas_ on the click.
QWidget* AnimationEditorWidget::buildToolbar()
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("AnimationToolbar"));
    QHBoxLayout* row = boxOn<QHBoxLayout>(bar, 6, 2, 6, 2, 3);

    // Captures the local bar and row by reference, so it may be used only inside this method. It
    // returns the button so that the import and shape entries can attach a menu.
    const auto toolbarButton = [&](const char* caption, const QIcon& icon, const char* name,
                                   std::function<void()> action) {
        QToolButton* button = makeButton(bar, caption, std::move(action));
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(icon);
        button->setIconSize(QSize(40, 40));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setMinimumSize(80, 80);
        row->addWidget(button);
        return button;
    };
    // Two ways to fetch an icon by number: toolbar buttons pass a standard file icon as the
    // fallback, menu entries pass none.
    const auto numbered = [&](int index) { return animationEditorIcon(iconSource_, index, QStyle::SP_FileIcon, style()); };
    const auto menuIcon = [&](int index) { return animationEditorIcon(iconSource_, index, std::nullopt, style()); };

    // A split button: a click on its face opens the import dialog, while the small arrow beside it
    // opens the menu with the collect command. The menu is a child of the button and is deleted
    // with it.
    QToolButton* import = toolbarButton("导入素材", numbered(1), "AnimationImportMedia", [this] { showImportDialog(); });
    auto* importMenu = new QMenu(import);
    QAction* collect = importMenu->addAction(utf8("收集素材"));
    // The page is the context object, so Qt drops the connection when the page is destroyed. Menu
    // actions do not pass through makeButton(), hence the explicit guarded().
    connect(collect, &QAction::triggered, this, [this] { guarded([this] { collectAssets(); }); });
    import->setMenu(importMenu);
    import->setPopupMode(QToolButton::MenuButtonPopup);

    toolbarButton("云视频", numbered(183), "AnimationCloudVideo", [this] { openCloudVideo(); });
    toolbarButton("文字", numbered(41), "AnimationAddText", [this] { addBuiltin(AnimationLayerKind::Text); });

    // No action is given, because InstantPopup opens the menu on the press and the choice is made
    // there.
    QToolButton* shapes = toolbarButton("形状", numbered(184), "AnimationShapeMenu", {});
    auto* shapeMenu = new QMenu(shapes);
    const struct {
        const char* caption;
        int icon;
        const char* name;
        AnimationLayerKind kind;
    } shapeEntries[] = {{"矩形", 184, "AnimationAddRectangle", AnimationLayerKind::Rectangle},
                        {"椭圆", 185, "AnimationAddEllipse", AnimationLayerKind::Ellipse},
                        {"纯色", 186, "AnimationAddSolid", AnimationLayerKind::Solid}};
    for (const auto& entry : shapeEntries) {
        QAction* action = shapeMenu->addAction(menuIcon(entry.icon), utf8(entry.caption));
        action->setObjectName(QString::fromLatin1(entry.name));
        // Copied because the entry lives in an array local to this method, which is gone by the
        // time the user picks the action. Capturing the loop reference would leave it dangling.
        const AnimationLayerKind kind = entry.kind;
        connect(action, &QAction::triggered, this, [this, kind] { guarded([this, kind] { addBuiltin(kind); }); });
    }
    shapes->setMenu(shapeMenu);
    shapes->setPopupMode(QToolButton::InstantPopup);

    toolbarButton("适应画布", numbered(22), "AnimationFitCanvas", [this] { canvas_->resetView(); });
    toolbarButton("清理预览缓存", numbered(155), "AnimationClearPreviewCache", [this] { clearPreviewCache(); });
    toolbarButton("画板", numbered(186), "AnimationCreatePaletteVideo", [this] { createPaletteVideo(QString()); });
    toolbarButton("录屏", makeRecordingIcon(), "AnimationScreenRecording", [this] { toggleRecordingPanel(); });
    toolbarButton("导出动画", numbered(54), "AnimationExportVideo", [this] { exportAnimation(); });
    row->addWidget(buildReferenceBlock());
    // The stretch takes the spare width and thereby pushes the capture button, added after it, to
    // the right edge.
    row->addStretch();
    toolbarButton(kCaptureCaption, numbered(151), "AnimationCaptureToComposite", [this] { captureToComposite(); });
    return bar;
}

// Restores the lamp reference choice from the settings: a mode from 0 to 3 and a strength in
// percent. Without stored values it starts with mode 1, the outline, at 35 percent. Signals are
// not connected yet, so restoring does not trigger anything.
QWidget* AnimationEditorWidget::buildReferenceBlock()
{
    const QSettings settings;
    auto* block = new QWidget(this);
    QVBoxLayout* column = boxOn<QVBoxLayout>(block, 8, 4, 8, 4, 4);

    auto* first = new QWidget(block);
    QHBoxLayout* firstRow = boxOn<QHBoxLayout>(first, 0, 0, 0, 0, 5);
    referenceCheck_ = new QCheckBox(utf8("灯点参照"), first);
    referenceCheck_->setObjectName(QStringLiteral("AnimationLampReferenceEnabled"));
    referenceModeBox_ = new QComboBox(first);
    referenceModeBox_->setObjectName(QStringLiteral("AnimationLampReference"));
    // The width is reckoned from eight characters plus the icon, not from the longest entry, which
    // keeps the box narrow in the toolbar.
    referenceModeBox_->setMinimumContentsLength(8);
    referenceModeBox_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    for (const char* item : {"隐藏灯点", "灯圆轮廓", "圆心 Mark", "半透明灯圆"})
        referenceModeBox_->addItem(utf8(item));
    // The stored number is the index in the list above, so reordering the entries would change the
    // meaning of saved settings. Out-of-range values are pulled in: 7 becomes 3, the translucent
    // circle, and -1 becomes 0.
    const int mode = clampedSetting(settings, "animation/referenceMode", 1, 0, 3);
    referenceModeBox_->setCurrentIndex(mode);
    // Mode 0 is the entry that hides the lamps, so the check box and the list must agree: index 0
    // goes with an unchecked box, 1 to 3 with a checked one.
    referenceCheck_->setChecked(mode != 0);
    firstRow->addWidget(referenceCheck_);
    firstRow->addWidget(referenceModeBox_);
    column->addWidget(first);

    auto* second = new QWidget(block);
    QHBoxLayout* secondRow = boxOn<QHBoxLayout>(second, 0, 0, 0, 0, 5);
    secondRow->addWidget(label(second, "显示强度"));
    referenceSlider_ = new QSlider(Qt::Horizontal, second);
    referenceSlider_->setObjectName(QStringLiteral("AnimationLampReferenceStrength"));
    referenceSlider_->setRange(0, 100);
    referenceSlider_->setFixedWidth(90);
    referenceSlider_->setValue(clampedSetting(settings, "animation/referenceOpacity", 35, 0, 100));
    secondRow->addWidget(referenceSlider_);
    // Built from the slider after its value is set, so the text shows the clamped strength, for
    // example "35%", and not the raw setting.
    referenceLabel_ = new QLabel(QString::number(referenceSlider_->value()) + QLatin1Char('%'), second);
    referenceLabel_->setObjectName(QStringLiteral("AnimationLampReferenceStrengthLabel"));
    referenceLabel_->setMinimumWidth(36);
    secondRow->addWidget(referenceLabel_);
    column->addWidget(second);
    return block;
}

QWidget* AnimationEditorWidget::buildSidePanel()
{
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("AnimationSidePanel"));
    panel->setMinimumWidth(260);
    panel->setMaximumWidth(320);
    QVBoxLayout* column = boxOn<QVBoxLayout>(panel, 4, 4, 4, 0, 4);

    auto* tabRow = new QWidget(panel);
    QHBoxLayout* tabLayout = boxOn<QHBoxLayout>(tabRow, 0, 0, 0, 0, -1);
    // The position in this array serves three times: as the tab's caption, as its slot in tabs_
    // and as the page number in sideStack_. The pages below must be added in the same order,
    // project browser first, properties second.
    const char* captions[] = {"工程浏览 /", "属性参数 /"};
    for (int i = 0; i < 2; ++i) {
        // sideStack_ does not exist yet at this point; the closure reads the member when the tab
        // is clicked.
        QToolButton* tab = makeButton(tabRow, captions[i], [this, i] { sideStack_->setCurrentIndex(i); });
        tab->setObjectName(i == 0 ? QStringLiteral("AnimationProjectTab") : QStringLiteral("AnimationPropertiesTab"));
        tab->setCheckable(true);
        tab->setMinimumWidth(0);
        tabLayout->addWidget(tab);
        tabs_[static_cast<std::size_t>(i)] = tab;
    }
    // The tabs are checkable but belong to no exclusive group, so the first one is checked by hand
    // to match page 0, which a new stack shows.
    tabs_[0]->setChecked(true);
    column->addWidget(tabRow);

    sideStack_ = new QStackedWidget(panel);
    sideStack_->setObjectName(QStringLiteral("AnimationSideStack"));
    sideStack_->addWidget(buildProjectBrowser());
    sideStack_->addWidget(buildLayerProperties());
    column->addWidget(sideStack_, 1);
    return panel;
}

// Holds the composition list above and the shared asset library below. The lists get stretch
// factors 1 and 2, and the composition list stops growing at 210 pixels, so in a tall window the
// further height goes to the assets.
QWidget* AnimationEditorWidget::buildProjectBrowser()
{
    auto* browser = new QWidget(this);
    QVBoxLayout* column = boxOn<QVBoxLayout>(browser, 2, 2, 2, 2, 4);

    auto* header = new QWidget(browser);
    QHBoxLayout* headerRow = boxOn<QHBoxLayout>(header, 2, 0, 2, 0, -1);
    headerRow->addWidget(label(header, "工程动画"));
    headerRow->addStretch();
    newCompositionButton_ = makeButton(header, "＋", [this] { newComposition(); });
    newCompositionButton_->setObjectName(QStringLiteral("AnimationNewComposition"));
    newCompositionButton_->setToolTip(utf8("新建动画"));
    headerRow->addWidget(newCompositionButton_);
    column->addWidget(header);

    compositionList_ = new QListWidget(browser);
    compositionList_->setObjectName(QStringLiteral("AnimationCompositionList"));
    compositionList_->setIconSize(QSize(24, 24));
    compositionList_->setMinimumHeight(104);
    compositionList_->setMaximumHeight(210);
    column->addWidget(compositionList_, 1);

    auto* compositionRow = new QWidget(browser);
    QHBoxLayout* compositionButtons = boxOn<QHBoxLayout>(compositionRow, 0, 0, 0, 0, 0);
    QToolButton* duplicate = makeButton(compositionRow, "复制动画", [this] { duplicateComposition(); });
    duplicate->setObjectName(QStringLiteral("AnimationDuplicateComposition"));
    QToolButton* remove = makeButton(compositionRow, "删除动画", [this] { deleteComposition(); });
    remove->setObjectName(QStringLiteral("AnimationDeleteComposition"));
    compositionButtons->addWidget(duplicate);
    compositionButtons->addWidget(remove);
    column->addWidget(compositionRow);

    auto* line = new QFrame(browser);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);

    auto* libraryHeader = new QWidget(browser);
    QHBoxLayout* libraryRow = boxOn<QHBoxLayout>(libraryHeader, 2, 0, 2, 0, -1);
    libraryRow->addWidget(label(libraryHeader, "素材库"));
    libraryRow->addStretch();
    libraryRow->addWidget(label(libraryHeader, "共享"));
    column->addWidget(libraryHeader);

    emptyLibraryHint_ = label(browser, "尚无素材。点击上方“导入素材”。");
    emptyLibraryHint_->setObjectName(QStringLiteral("AnimationEmptyLibraryHint"));
    emptyLibraryHint_->setWordWrap(true);
    column->addWidget(emptyLibraryHint_);

    assetList_ = new AssetList(browser);
    assetList_->setObjectName(QStringLiteral("AnimationAssetLibrary"));
    assetList_->setIconSize(QSize(28, 28));
    // The list works in both directions: its entries can be dragged out, and files dropped on it
    // are passed to importFiles().
    assetList_->setDragEnabled(true);
    assetList_->setAcceptDrops(true);
    assetList_->setFilesDroppedHandler(
        [this](const QStringList& paths) { guarded([&] { importFiles(paths, false, -1); }); });
    column->addWidget(assetList_, 2);

    QLabel* hint = label(browser, "双击素材或拖入画布、时间轴建立图层。");
    hint->setWordWrap(true);
    column->addWidget(hint);

    auto* assetRow = new QWidget(browser);
    QHBoxLayout* assetButtons = boxOn<QHBoxLayout>(assetRow, 0, 0, 0, 0, 0);
    // The three commands are member functions without arguments, so a table of member pointers is
    // enough. A new entry needs a method of the same signature.
    const struct {
        const char* caption;
        const char* name;
        void (AnimationEditorWidget::*command)();
    } assetEntries[] = {{"重定位", "AnimationRelocateAsset", &AnimationEditorWidget::relocateAsset},
                        {"收集素材", "AnimationCollectAssets", &AnimationEditorWidget::collectAssets},
                        {"移除", "AnimationRemoveAsset", &AnimationEditorWidget::removeAsset}};
    for (const auto& entry : assetEntries) {
        // The pointer is copied for the same reason as in the shape menu: the table is gone once
        // this method returns, while the button keeps its closure.
        const auto command = entry.command;
        QToolButton* button = makeButton(assetRow, entry.caption, [this, command] { (this->*command)(); });
        button->setObjectName(QString::fromLatin1(entry.name));
        assetButtons->addWidget(button);
    }
    column->addWidget(assetRow);

    QToolButton* palette = makeButton(browser, "编辑颜色板", [this] { editSelectedPalette(); });
    palette->setObjectName(QStringLiteral("AnimationEditPaletteVideo"));
    column->addWidget(palette);
    return browser;
}

// Builds the second page of the side stack. The order of creation is binding: transformGroup_
// comes before the property rows and the key row, which take it as parent, and lockAspectCheck_
// comes before the size pair, which moves it into its heading.
QWidget* AnimationEditorWidget::buildLayerProperties()
{
    auto* scroll = new QScrollArea(this);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content follows the width of the viewport and there is no horizontal bar, so the
    // controls inside must be able to shrink. That is why the spin boxes in the rows give up their
    // preferred width.
    scroll->setWidgetResizable(true);
    auto* properties = new QWidget(scroll);
    properties->setObjectName(QStringLiteral("AnimationLayerProperties"));
    QVBoxLayout* column = boxOn<QVBoxLayout>(properties, 8, 5, 8, 5, 6);

    column->addWidget(label(properties, "图层属性"));
    layerNameEdit_ = new QLineEdit(properties);
    layerNameEdit_->setObjectName(QStringLiteral("AnimationLayerName"));
    column->addWidget(layerNameEdit_);

    auto* states = new QWidget(properties);
    QHBoxLayout* stateRow = boxOn<QHBoxLayout>(states, 0, 0, 0, 0, 3);
    visibleCheck_ = new QCheckBox(utf8("显示"), states);
    visibleCheck_->setObjectName(QStringLiteral("AnimationLayerVisible"));
    lockedCheck_ = new QCheckBox(utf8("锁定"), states);
    lockedCheck_->setObjectName(QStringLiteral("AnimationLayerLocked"));
    soloCheck_ = new QCheckBox(utf8("独显"), states);
    soloCheck_->setObjectName(QStringLiteral("AnimationLayerSolo"));
    for (QCheckBox* box : {visibleCheck_, lockedCheck_, soloCheck_})
        stateRow->addWidget(box);
    column->addWidget(states);

    transformGroup_ = new QWidget(properties);
    transformGroup_->setObjectName(QStringLiteral("AnimationTransformGroup"));
    QVBoxLayout* group = boxOn<QVBoxLayout>(transformGroup_, 0, 0, 0, 0, 6);
    group->addWidget(label(transformGroup_, "适配方式"));
    fitModeBox_ = new QComboBox(transformGroup_);
    fitModeBox_->setObjectName(QStringLiteral("AnimationFitMode"));
    for (const char* item : {"自由变换", "适应边界", "铺满边界", "拉伸到边界"})
        fitModeBox_->addItem(utf8(item));
    group->addWidget(fitModeBox_);
    // Created without being placed in a layout here. The size pair below, the only one called with
    // the last argument true, puts it into its header line.
    lockAspectCheck_ = new QCheckBox(utf8("锁定比例"), transformGroup_);
    lockAspectCheck_->setObjectName(QStringLiteral("AnimationLockAspect"));
    makePropertyPair(group, utf8("位置"), kAnimationPropertyX, QStringLiteral("X"), kAnimationPropertyY,
                     QStringLiteral("Y"), false);
    makePropertyPair(group, utf8("尺寸"), kAnimationPropertyWidth, utf8("宽 px"), kAnimationPropertyHeight,
                     utf8("高 px"), true);
    group->addWidget(makePropertyRow(kAnimationPropertyRotation, utf8("旋转 °")));
    group->addWidget(makePropertyRow(kAnimationPropertyOpacity, utf8("不透明度 %")));
    // A coarse companion to the opacity box: the slider knows whole percents only, while the box
    // holds two decimals, so a value like 37.25 has no exact slider position.
    opacitySlider_ = new QSlider(Qt::Horizontal, transformGroup_);
    opacitySlider_->setObjectName(QStringLiteral("AnimationOpacitySlider"));
    opacitySlider_->setRange(0, 100);
    group->addWidget(opacitySlider_);
    group->addWidget(buildKeyRow());
    column->addWidget(transformGroup_);

    audioCheck_ = new QCheckBox(utf8("启用声音"), properties);
    audioCheck_->setObjectName(QStringLiteral("AnimationAudioEnabled"));
    column->addWidget(audioCheck_);
    volumeLabel_ = label(properties, "音量");
    column->addWidget(volumeLabel_);
    volumeBox_ = new QDoubleSpinBox(properties);
    volumeBox_->setObjectName(QStringLiteral("AnimationAudioVolume"));
    volumeBox_->setRange(0.0, 100.0);
    volumeBox_->setSuffix(QStringLiteral(" %"));
    volumeBox_->setKeyboardTracking(false);
    column->addWidget(volumeBox_);

    column->addWidget(separator(properties));
    column->addWidget(buildLayerActions());
    column->addWidget(separator(properties));

    // No action is passed; only the checkable state and the collapsed icon are set here, matching
    // the section that starts hidden below.
    advancedToggle_ = makeButton(properties, "更多属性", {});
    advancedToggle_->setObjectName(QStringLiteral("AnimationAdvancedToggle"));
    advancedToggle_->setCheckable(true);
    advancedToggle_->setIcon(makeEditorGlyphIcon(kGlyphCollapsed));
    advancedToggle_->setIconSize(QSize(16, 16));
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    column->addWidget(advancedToggle_, 0, Qt::AlignLeft);
    advancedProperties_ = buildAdvancedProperties();
    // buildAdvancedProperties() makes the section a child of the page, so it is moved under the
    // properties widget here. The explicit hide() keeps it closed when its parent is later shown.
    advancedProperties_->setParent(properties);
    advancedProperties_->hide();
    column->addWidget(advancedProperties_);
    column->addStretch();

    // Handed over last, once the layout is in place and filled. From here on the scroll area owns
    // the widget.
    scroll->setWidget(properties);
    return scroll;
}

// Builds the key information label and the menu with one add and one delete entry per property.
// The actions are only stored here, not connected; the submenus own them and the page keeps plain
// pointers.
QWidget* AnimationEditorWidget::buildKeyRow()
{
    auto* keys = new QWidget(transformGroup_);
    QHBoxLayout* row = boxOn<QHBoxLayout>(keys, 0, 0, 0, 0, 4);
    keyInfoLabel_ = new QLabel(keys);
    keyInfoLabel_->setObjectName(QStringLiteral("AnimationKeyInfo"));
    keyInfoLabel_->setStyleSheet(QStringLiteral("color:#aab8c9;"));
    row->addWidget(keyInfoLabel_);
    row->addStretch();

    keyframeMenuButton_ = makeButton(keys, "关键帧", {});
    keyframeMenuButton_->setObjectName(QStringLiteral("AnimationKeyframeMenu"));
    keyframeMenuButton_->setIcon(makeKeyframeIcon(false, false));
    keyframeMenuButton_->setIconSize(QSize(16, 16));
    keyframeMenuButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto* menu = new QMenu(keyframeMenuButton_);
    QMenu* add = menu->addMenu(utf8("添加关键帧"));
    QMenu* remove = menu->addMenu(utf8("删除关键帧"));
    // The loop number is the property index: it selects the caption, the slot in both action
    // arrays and the suffix of the object name. Property 4, for instance, gives AnimationAddKey4
    // with the rotation caption.
    for (int i = 0; i < kAnimationPropertyCount; ++i) {
        const auto index = static_cast<std::size_t>(i);
        addKeyActions_[index] = add->addAction(utf8(kPropertyMenuCaptions[index]));
        addKeyActions_[index]->setObjectName(QStringLiteral("AnimationAddKey%1").arg(i));
        deleteKeyActions_[index] = remove->addAction(utf8(kPropertyMenuCaptions[index]));
        deleteKeyActions_[index]->setObjectName(QStringLiteral("AnimationDeleteKey%1").arg(i));
    }
    keyframeMenuButton_->setMenu(menu);
    keyframeMenuButton_->setPopupMode(QToolButton::InstantPopup);
    row->addWidget(keyframeMenuButton_);
    return keys;
}

QWidget* AnimationEditorWidget::buildLayerActions()
{
    auto* actions = new QWidget(this);
    actions->setObjectName(QStringLiteral("AnimationLayerActions"));
    auto* grid = new QGridLayout(actions);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(3);
    // Six equal columns let two rows of different counts fill the same width: three buttons that
    // span two columns each, and below them two that span three.
    for (int column = 0; column < 6; ++column)
        grid->setColumnStretch(column, 1);
    // Upwards is +1 and downwards is -1 in moveSelectedLayer(). The row, column and span of an
    // entry must stay within the six-column grid.
    const struct {
        const char* caption;
        int glyph;
        const char* name;
        int row, column, span;
        std::function<void()> command;
    } entries[] = {
        {"复制", kGlyphDuplicate, "AnimationDuplicateLayer", 0, 0, 2, [this] { duplicateLayer(); }},
        {"分割", kGlyphSplit, "AnimationSplitLayer", 0, 2, 2, [this] { splitLayer(); }},
        {"删除", kGlyphDelete, "AnimationDeleteLayer", 0, 4, 2, [this] { deleteLayer(); }},
        {"向上", kGlyphUp, "AnimationMoveLayerUp", 1, 0, 3, [this] { moveSelectedLayer(1); }},
        {"向下", kGlyphDown, "AnimationMoveLayerDown", 1, 3, 3, [this] { moveSelectedLayer(-1); }},
    };
    std::size_t index = 0;
    for (const auto& entry : entries) {
        QToolButton* button = makeButton(actions, entry.caption, entry.command);
        button->setObjectName(QString::fromLatin1(entry.name));
        button->setIcon(makeEditorGlyphIcon(entry.glyph));
        button->setIconSize(QSize(16, 16));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setMinimumHeight(28);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setStyleSheet(utf8(kLayerActionStyle));
        grid->addWidget(button, entry.row, entry.column, 1, entry.span);
        // Slots follow the table: 0 duplicate, 1 split, 2 delete, 3 up, 4 down. Code that picks a
        // button from layerActions_ by number depends on this order, and a sixth entry needs a
        // sixth slot in the array.
        layerActions_[index++] = button;
    }
    return actions;
}

// Returned as a child of the page; buildLayerProperties() moves it to its final place. The time
// boxes, text and font controls are stored in members, whereas the colour button needs no member
// because it carries its command.
QWidget* AnimationEditorWidget::buildAdvancedProperties()
{
    auto* advanced = new QWidget(this);
    advanced->setObjectName(QStringLiteral("AnimationAdvancedProperties"));
    QVBoxLayout* column = boxOn<QVBoxLayout>(advanced, 0, 0, 0, 0, 5);

    interpolationBox_ = new QComboBox(advanced);
    interpolationBox_->setObjectName(QStringLiteral("AnimationInterpolation"));
    // The combo entries carry no data, so an interpolation can be told only by its position: 0
    // linear, 1 eased, 2 hold. Keep the order when adding one.
    for (const char* item : {"线性", "缓入缓出", "保持"})
        interpolationBox_->addItem(utf8(item));
    column->addWidget(interpolationBox_);

    pivotRow_ = new QWidget(advanced);
    pivotRow_->setObjectName(QStringLiteral("AnimationPivotRow"));
    auto* grid = new QGridLayout(pivotRow_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(label(pivotRow_, "锚点 X/Y"), 0, 0, 1, 2);
    // The first pass makes the X box, the second the Y box, and the conditional at the end of the
    // loop picks the member that receives it. Values are percentages, so 50 and 50 put the pivot
    // in the middle.
    for (int i = 0; i < 2; ++i) {
        auto* box = new QDoubleSpinBox(pivotRow_);
        box->setObjectName(i == 0 ? QStringLiteral("AnimationPivotX") : QStringLiteral("AnimationPivotY"));
        box->setRange(0.0, 100.0);
        box->setSuffix(QStringLiteral("%"));
        box->setValue(50.0);
        box->setKeyboardTracking(false);
        box->setMinimumWidth(0);
        // An ignored width lets both boxes share the narrow panel equally instead of demanding
        // room for their widest value.
        box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        grid->addWidget(box, 1, i);
        (i == 0 ? pivotXBox_ : pivotYBox_) = box;
    }
    column->addWidget(pivotRow_);

    // makeTimeRow() creates the box and writes it through the pointer, so the object name can be
    // set only after the call. The same holds for the two rows that follow.
    makeTimeRow(column, utf8("入点"), &inBox_);
    inBox_->setObjectName(QStringLiteral("AnimationLayerIn"));
    makeTimeRow(column, utf8("出点"), &outBox_);
    outBox_->setObjectName(QStringLiteral("AnimationLayerOut"));
    makeTimeRow(column, utf8("源偏移"), &offsetBox_);
    offsetBox_->setObjectName(QStringLiteral("AnimationLayerSourceOffset"));

    textEdit_ = new QLineEdit(advanced);
    textEdit_->setObjectName(QStringLiteral("AnimationLayerText"));
    textEdit_->setPlaceholderText(utf8("文字内容"));
    column->addWidget(textEdit_);
    fontEdit_ = new QLineEdit(advanced);
    fontEdit_->setObjectName(QStringLiteral("AnimationLayerFont"));
    fontEdit_->setPlaceholderText(utf8("字体名称"));
    column->addWidget(fontEdit_);
    fontSizeBox_ = new QDoubleSpinBox(advanced);
    fontSizeBox_->setObjectName(QStringLiteral("AnimationLayerFontSize"));
    fontSizeBox_->setRange(1.0, 4096.0);
    fontSizeBox_->setKeyboardTracking(false);
    column->addWidget(fontSizeBox_);

    QToolButton* color = makeButton(advanced, "选择颜色", [this] { chooseLayerColor(); });
    color->setObjectName(QStringLiteral("AnimationLayerColor"));
    column->addWidget(color);
    return advanced;
}

// Creates the value box and the two key buttons of one property and files them under its index in
// propertyBoxes_, keyToggles_ and keyDiamonds_. Call it once per property, since a second call
// would overwrite the stored pointers. The X, Y, width and height rows come through
// makePropertyPair(); rotation and opacity are added directly.
QWidget* AnimationEditorWidget::makePropertyRow(int property, const QString& caption)
{
    const auto index = static_cast<std::size_t>(property);
    auto* row = new QWidget(transformGroup_);
    QVBoxLayout* column = boxOn<QVBoxLayout>(row, 0, 0, 0, 0, 2);
    column->addWidget(new QLabel(caption, row));
    auto* inner = new QWidget(row);
    QHBoxLayout* line = boxOn<QHBoxLayout>(inner, 0, 0, 0, 0, 0);

    auto* box = new QDoubleSpinBox(inner);
    box->setObjectName(QStringLiteral("AnimationProperty%1").arg(property));
    // Three kinds of range: opacity is a percentage from 0 to 100, the two sizes start at the
    // smallest permitted layer side, and position and rotation are symmetric around 0. A negative
    // width can therefore never come from these boxes as long as that smallest side is positive.
    const bool size = property == kAnimationPropertyWidth || property == kAnimationPropertyHeight;
    if (property == kAnimationPropertyOpacity)
        box->setRange(0.0, 100.0);
    else if (size)
        box->setRange(kMinAnimationLayerSide, kMaxAnimationPlacement);
    else
        box->setRange(-kPropertyBoxLimit, kPropertyBoxLimit);
    box->setDecimals(2);
    // As in timeBox(), typing 1024 reports one change and not the steps 1, 10, 102 and 1024 on the
    // way.
    box->setKeyboardTracking(false);
    box->setMinimumWidth(40);
    // The box takes whatever width the row leaves, but no less than the 40 pixels set above, so
    // the two key buttons beside it keep their place.
    box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    line->addWidget(box, 1);
    propertyBoxes_[index] = box;

    // The property number is captured by value, so the button stays tied to its row. It is
    // checkable because it shows whether the property is animated; the diamond next to it is a
    // plain command without a state.
    QToolButton* toggle = makeButton(inner, "", [this, property] {
        togglePropertyAnimation(static_cast<unsigned>(property));
    });
    toggle->setObjectName(QStringLiteral("AnimationToggleKey%1").arg(property));
    toggle->setIconSize(QSize(16, 16));
    toggle->setIcon(makeKeyframeIcon(true, false));
    toggle->setCheckable(true);
    toggle->setToolTip(utf8("启用 / 关闭属性动画"));
    line->addWidget(toggle);
    keyToggles_[index] = toggle;

    QToolButton* diamond = makeButton(inner, "", [this, property] { addKeyframe(static_cast<unsigned>(property)); });
    diamond->setObjectName(QStringLiteral("AnimationKeyDiamond%1").arg(property));
    diamond->setIconSize(QSize(18, 18));
    diamond->setIcon(makeKeyframeIcon(false, false));
    diamond->setToolTip(utf8("添加 / 更新当前时间关键帧"));
    line->addWidget(diamond);
    keyDiamonds_[index] = diamond;

    column->addWidget(inner);
    return row;
}

// Lays out two property rows side by side under a common heading, optionally with the aspect lock
// at the right end of that heading.
void AnimationEditorWidget::makePropertyPair(QVBoxLayout* group, const QString& heading, int first,
                                             const QString& firstCaption, int second, const QString& secondCaption,
                                             bool withAspectLock)
{
    auto* header = new QWidget(transformGroup_);
    QHBoxLayout* headerRow = boxOn<QHBoxLayout>(header, 0, 0, 0, 0, -1);
    headerRow->addWidget(new QLabel(heading, header));
    headerRow->addStretch();
    if (withAspectLock) {
        // Moves the existing check box instead of creating one, so buildLayerProperties() must
        // have made it already, and only one pair may ask for it; a second would take it away from
        // the first.
        lockAspectCheck_->setParent(header);
        headerRow->addWidget(lockAspectCheck_);
    }
    group->addWidget(header);

    auto* pair = new QWidget(transformGroup_);
    auto* grid = new QGridLayout(pair);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    // These calls fill propertyBoxes_, which the loop below reads, so they have to come first.
    grid->addWidget(makePropertyRow(first, firstCaption), 0, 0);
    grid->addWidget(makePropertyRow(second, secondCaption), 0, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Two boxes share the panel's width with their key buttons: without step arrows a value such
    // as "1024.00" stays readable (the wheel and the arrow keys still step).
    for (const int property : {first, second})
        propertyBoxes_[static_cast<std::size_t>(property)]->setButtonSymbols(QAbstractSpinBox::NoButtons);
    group->addWidget(pair);
}

// Adds a caption and a time box to the layout and hands the box back through the pointer. The
// layout must already be installed on a widget, because parentWidget() provides the parent of the
// row. The limit of 3600 seconds is the same as for the playhead and the duration.
void AnimationEditorWidget::makeTimeRow(QVBoxLayout* layout, const QString& caption, QDoubleSpinBox** box)
{
    auto* row = new QWidget(layout->parentWidget());
    QHBoxLayout* line = boxOn<QHBoxLayout>(row, 0, 0, 0, 0, -1);
    line->addWidget(new QLabel(caption, row));
    *box = timeBox(row, 3600.0);
    (*box)->setFixedWidth(82);
    line->addWidget(*box);
    layout->addWidget(row);
}

// Stacks the canvas part over the timeline part in a vertical splitter. This is where canvas_ and
// timeline_ come into being, so actions wired earlier may use them only once the page is complete.
QWidget* AnimationEditorWidget::buildWorkArea()
{
    auto* work = new QSplitter(Qt::Vertical, this);
    work->setObjectName(QStringLiteral("AnimationWorkArea"));
    work->setChildrenCollapsible(false);

    auto* upper = new QWidget(work);
    QVBoxLayout* upperColumn = boxOn<QVBoxLayout>(upper, 0, 0, 0, 0, 0);
    auto* choiceRow = new QWidget(upper);
    QHBoxLayout* choiceLine = boxOn<QHBoxLayout>(choiceRow, 8, 2, 8, 2, -1);
    compositionChoice_ = new QComboBox(choiceRow);
    compositionChoice_->setObjectName(QStringLiteral("AnimationCompositionChoice"));
    compositionChoice_->setEditable(true);
    // The box is editable, and by default Qt would add typed text as a new entry on Enter.
    // NoInsert leaves the list as the program filled it.
    compositionChoice_->setInsertPolicy(QComboBox::NoInsert);
    compositionChoice_->setMinimumWidth(160);
    choiceLine->addWidget(compositionChoice_);
    choiceLine->addStretch();
    upperColumn->addWidget(choiceRow);

    canvas_ = new AnimationCanvasWidget(upper);
    // The stretch factor gives spare height to the canvas; the choice row above and the
    // information row below keep their natural height.
    upperColumn->addWidget(canvas_, 1);

    auto* infoRow = new QWidget(upper);
    QHBoxLayout* infoLine = boxOn<QHBoxLayout>(infoRow, 8, 2, 8, 2, -1);
    infoLine->addWidget(label(infoRow, "参照灯点不参与采集"));
    infoLine->addStretch();
    infoLine_ = new QLabel(infoRow);
    infoLine_->setObjectName(QStringLiteral("AnimationInfoLine"));
    infoLine_->setTextFormat(Qt::PlainText);
    infoLine->addWidget(infoLine_);
    infoLine->addStretch();
    // Does the same as the toolbar's fit button: both call resetView() on the canvas.
    QToolButton* fitBounds = makeButton(infoRow, "适应边界", [this] { canvas_->resetView(); });
    fitBounds->setObjectName(QStringLiteral("AnimationFitBounds"));
    infoLine->addWidget(fitBounds);
    upperColumn->addWidget(infoRow);

    auto* lower = new QWidget(work);
    QVBoxLayout* lowerColumn = boxOn<QVBoxLayout>(lower, 3, 0, 3, 0, 2);
    lowerColumn->addWidget(buildTransportRow());
    timeline_ = new AnimationTimelineWidget(lower);
    lowerColumn->addWidget(timeline_, 1);
    lowerColumn->addWidget(buildScrubBar());

    work->addWidget(upper);
    work->addWidget(lower);
    // Starting heights in the order in which the parts were added. The splitter treats them as
    // proportions when its real height differs from their sum of 710.
    work->setSizes({520, 190});
    return work;
}

// Builds the row of playback buttons, time fields, frame rate, zoom and undo. The icon number in
// the table also serves as the button's identity further down, so changing 43 or 44 there means
// changing the comparisons as well.
QWidget* AnimationEditorWidget::buildTransportRow()
{
    auto* transport = new QWidget(this);
    transport->setObjectName(QStringLiteral("AnimationTransport"));
    QHBoxLayout* row = boxOn<QHBoxLayout>(transport, 0, 0, 0, 0, 2);

    const struct {
        const char* caption;
        int icon;
        QStyle::StandardPixmap fallback;
        const char* name;
        std::function<void()> action;
    } entries[] = {
        {"第一帧", 55, QStyle::SP_MediaSkipBackward, "AnimationFirstFrame", [this] { goToFirstFrame(); }},
        {"上一帧", 45, QStyle::SP_MediaSeekBackward, "AnimationPreviousFrame", [this] { goToPreviousFrame(); }},
        {"播放", 43, QStyle::SP_MediaPlay, "AnimationPlayPause", [this] { togglePlayback(); }},
        {"下一帧", 46, QStyle::SP_MediaSeekForward, "AnimationNextFrame", [this] { goToNextFrame(); }},
        {"末帧", 56, QStyle::SP_MediaSkipForward, "AnimationLastFrame", [this] { goToLastFrame(); }},
        {"停止", 44, QStyle::SP_MediaStop, "AnimationStop", [this] { pausePlayback(); }},
    };
    for (const auto& entry : entries) {
        // The action is copied out of the table into the button's closure, so it outlives the
        // local array.
        QToolButton* button = makeButton(transport, entry.caption, entry.action);
        button->setObjectName(QString::fromLatin1(entry.name));
        button->setIcon(animationEditorIcon(iconSource_, entry.icon, entry.fallback, style()));
        button->setIconSize(QSize(24, 24));
        button->setMinimumSize(36, 34);
        button->setStyleSheet(QStringLiteral("padding:5px;"));
        button->setToolButtonStyle(entry.icon == 44 ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
        row->addWidget(button);
        // The play button is the only one the page needs to find again. Its own icon is kept next
        // to the pause icon, so the picture can be swapped without fetching either one anew.
        if (entry.icon == 43) {
            playButton_ = button;
            playIcon_ = button->icon();
            pauseIcon_ = animationEditorIcon(iconSource_, 150, QStyle::SP_MediaPause, style());
        }
    }

    playheadBox_ = timeBox(transport, 3600.0);
    playheadBox_->setObjectName(QStringLiteral("AnimationPlayhead"));
    row->addWidget(playheadBox_);
    row->addWidget(label(transport, "时长"));
    durationBox_ = timeBox(transport, 3600.0);
    durationBox_->setObjectName(QStringLiteral("AnimationDuration"));
    // timeBox() starts its range at 0, but a composition needs some length, so the minimum is
    // raised to the smallest step that three decimals can show.
    durationBox_->setMinimum(0.001);
    durationBox_->setValue(10.0);
    row->addWidget(durationBox_);

    fitDurationButton_ = makeButton(transport, "匹配", [this] { fitDurationToLayers(); });
    fitDurationButton_->setObjectName(QStringLiteral("AnimationFitDuration"));
    fitDurationButton_->setIcon(makeEditorGlyphIcon(kGlyphFitLength));
    fitDurationButton_->setIconSize(QSize(16, 16));
    fitDurationButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    row->addWidget(fitDurationButton_);

    fpsBox_ = new QComboBox(transport);
    fpsBox_->setObjectName(QStringLiteral("AnimationFps"));
    for (const char* item : {"10 FPS", "20 FPS", "24 FPS", "25 FPS", "30 FPS", "40 FPS", "50 FPS", "60 FPS", "100 FPS"})
        fpsBox_->addItem(QString::fromLatin1(item));
    // Counting from 0, index 3 is 25 FPS. The entries hold text only, without item data, so
    // inserting a rate before it would shift this default.
    fpsBox_->setCurrentIndex(3);
    row->addWidget(fpsBox_);
    row->addStretch();

    // The zoom buttons set fixed scales, 40 and 160, and do not multiply the current one, so a
    // second press asks for the same scale again. The scale flag marks them for the small square
    // size; undo and redo keep their natural width.
    const struct {
        const char* caption;
        const char* name;
        bool scale;
        std::function<void()> action;
    } tail[] = {
        {"−", "AnimationTimelineZoomOut", true, [this] { setTimelineScale(40.0); }},
        {"＋", "AnimationTimelineZoomIn", true, [this] { setTimelineScale(160.0); }},
        {"撤销", "AnimationUndo", false, [this] { undo(); }},
        {"重做", "AnimationRedo", false, [this] { redo(); }},
    };
    for (const auto& entry : tail) {
        QToolButton* button = makeButton(transport, entry.caption, entry.action);
        button->setObjectName(QString::fromLatin1(entry.name));
        if (entry.scale)
            button->setFixedSize(28, 28);
        row->addWidget(button);
    }
    return transport;
}

// Holds the export sample rate on the left and the time slider with its readout on the right. The
// slider and readout get only neutral starting values here.
QWidget* AnimationEditorWidget::buildScrubBar()
{
    const QSettings settings;
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("AnimationScrubBar"));
    QHBoxLayout* row = boxOn<QHBoxLayout>(bar, 6, 2, 6, 2, 8);
    row->addWidget(label(bar, "导出音频"));
    sampleRateBox_ = new QComboBox(bar);
    sampleRateBox_->setObjectName(QStringLiteral("AnimationAudioSampleRate"));
    // The rate in hertz travels as item data, so readers should take currentData() and not parse
    // the caption.
    sampleRateBox_->addItem(QStringLiteral("44.1 kHz"), 44100);
    sampleRateBox_->addItem(QStringLiteral("48 kHz"), 48000);
    // Only a stored 44100 selects the first entry. A missing key, unreadable text or an
    // unsupported rate such as 96000 falls through to index 1, 48 kHz.
    sampleRateBox_->setCurrentIndex(settings.value(QStringLiteral("animation/audioSampleRate"), 48000).toInt() == 44100
                                        ? 0
                                        : 1);
    sampleRateBox_->setToolTip(uiText("动画导出的音频采样率，与视频FPS独立。素材声音按此采样率混音。",
                                      "Audio sample rate for animation export, independent of video FPS. Sources are "
                                      "mixed at this rate."));
    row->addWidget(sampleRateBox_);
    row->addStretch();
    row->addWidget(label(bar, "时间"));
    timeSlider_ = new QSlider(Qt::Horizontal, bar);
    timeSlider_->setObjectName(QStringLiteral("AnimationTimeSlider"));
    // With an empty range the slider cannot move until a real range is set. The tooltip promises
    // one frame per arrow key, so with a single step of 1 its unit must be frames, not seconds.
    timeSlider_->setRange(0, 0);
    timeSlider_->setSingleStep(1);
    timeSlider_->setFixedWidth(180);
    timeSlider_->setToolTip(utf8("拖动预览时间；左右方向键逐帧移动"));
    row->addWidget(timeSlider_);
    timeReadout_ = new QLabel(utf8("0.00 秒"), bar);
    timeReadout_->setObjectName(QStringLiteral("AnimationTimeReadout"));
    // A fixed minimum width keeps the slider from shifting while short readouts change their
    // length.
    timeReadout_->setMinimumWidth(78);
    row->addWidget(timeReadout_);
    return bar;
}

} // namespace orvane
