// Keeps the editor page in step with the project: lists, boxes, views, selection, the lamp
// reference overlay and the interface language.

#include "animation/AnimationAudioController.h"
#include "animation/AnimationCanvasWidget.h"
#include "animation/AnimationEditorWidget.h"
#include "animation/AnimationPreviewController.h"
#include "animation/AnimationTimelineWidget.h"
#include "animation/AssetList.h"
#include "animation/CaptureStatus.h"
#include "model/ProjectSession.h"
#include "model/ToolTipText.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// Brings the lists, boxes, canvas, timeline, preview and sound in line with the session's document
// and with the current composition, layer and playhead. refreshFromDocument rebuilds the lists and
// boxes and ends in syncViews, while a new playhead or layer needs just syncViews, which uses
// lastSync_ to skip what has not changed. updatingUi_ and signal blockers keep this filling of
// controls from coming back as edits. The canvas mapping is cached with the inputs it was built
// from. A change of language swaps the captions in place and then runs a full refresh.
const char* const kChineseLabelProperty = "animationChineseLabel";

// Captions built once, Chinese to English.
const QHash<QString, QString>& languageTable()
{
    // Built on the first call and kept. A key has to match the caption a widget was built with
    // character for character, spaces and punctuation included; setEnglish leaves a caption
    // without a row as it is.
    static const QHash<QString, QString> table = [] {
        const char* const rows[][2] = {
            {"＋ 动画", "＋ Animation"},
            {"导入素材", "Import media"},
            {"云视频", "Cloud video"},
            {"导出动画", "Export animation"},
            {"导出音频", "Export audio"},
            {"音量", "Volume"},
            {"启用声音", "Enable audio"},
            {"形状", "Shapes"},
            {"工程动画", "Project animations"},
            {"素材库", "Media library"},
            {"共享", "Shared"},
            {"图层属性", "Layer properties"},
            {"位置", "Position"},
            {"尺寸", "Size"},
            {"适配方式", "Fit mode"},
            {"不透明度 %", "Opacity %"},
            {"更多属性", "More properties"},
            {"灯点参照", "Lamp reference"},
            {"显示强度", "Strength"},
            {"参照灯点不参与采集", "Reference lamps are excluded from capture"},
            {"适应边界", "Fit bounds"},
            {"尚无素材。点击上方“导入素材”。", "No media yet. Use Import media above."},
            {"双击素材或拖入画布、时间轴建立图层。", "Double-click media or drag it to the canvas/timeline."},
            {"清理预览缓存", "Clear preview cache"},
            {"文字", "Text"},
            {"矩形", "Rectangle"},
            {"椭圆", "Ellipse"},
            {"纯色", "Solid"},
            {"适应画布", "Fit canvas"},
            {"采集到综合", "Capture"},
            {"工程浏览 /", "Project /"},
            {"属性参数 /", "Properties /"},
            {"复制动画", "Duplicate"},
            {"删除动画", "Delete animation"},
            {"素材库 · 拖入画布或时间轴", "Media · drag to canvas or timeline"},
            {"重定位", "Relocate"},
            {"收集素材", "Collect"},
            {"移除", "Remove"},
            {"录屏", "Screen recording"},
            {"画板", "Drawing board"},
            {"编辑颜色板", "Edit palette"},
            {"显示", "Visible"},
            {"锁定", "Locked"},
            {"独显", "Solo"},
            {"锁定比例", "Lock aspect ratio"},
            {"位置 X", "Position X"},
            {"位置 Y", "Position Y"},
            {"宽 px", "Width px"},
            {"高 px", "Height px"},
            {"旋转 °", "Rotation °"},
            {"透明度 %", "Opacity %"},
            {"入点", "In"},
            {"出点", "Out"},
            {"锚点 X/Y", "Pivot X/Y"},
            {"源偏移", "Source offset"},
            {"选择颜色", "Color"},
            {"复制", "Copy"},
            {"分割", "Split"},
            {"删除", "Delete"},
            {"向上", "Up"},
            {"向下", "Down"},
            {"时间", "Time"},
            {"关键帧", "Keyframes"},
            {"添加关键帧", "Add keyframe"},
            {"删除关键帧", "Delete keyframe"},
            {"时长", "Duration"},
            {"匹配", "Fit"},
            {"停止", "Stop"},
            {"撤销", "Undo"},
            {"重做", "Redo"},
            // The frame steps of the transport, shown as tool tips.
            {"第一帧", "First frame"},
            {"上一帧", "Previous frame"},
            {"下一帧", "Next frame"},
        };
        QHash<QString, QString> result;
        for (const auto& row : rows)
            result.insert(QString::fromUtf8(row[0]), QString::fromUtf8(row[1]));
        return result;
    }();
    return table;
}

// The caption a widget was built with, noted the first time it is asked for.
QString chineseCaption(QObject& object, const QString& current)
{
    // The caption is stored on the widget itself, so the way back from English needs no reverse
    // table. The first call has to come while the widget still shows its Chinese text, because
    // whatever it shows then becomes the key from there on.
    QString caption = object.property(kChineseLabelProperty).toString();
    if (caption.isEmpty()) {
        caption = current;
        object.setProperty(kChineseLabelProperty, caption);
    }
    return caption;
}

// Five significant digits without trailing zeros: 1,500,000 us gives 1.5 and 12,345,678 us gives
// 12.346.
QString seconds(std::int64_t us) { return QString::number(static_cast<double>(us) / 1e6, 'g', 5); }

// Renames the entries in place, which keeps the current index. Both lists have to follow the order
// of the box's entries, since other code reads the index as the mode.
void setItemTexts(QComboBox* box, std::initializer_list<const char*> chinese, std::initializer_list<const char*> english,
                  bool inEnglish)
{
    const auto& texts = inEnglish ? english : chinese;
    int index = 0;
    for (const char* text : texts)
        box->setItemText(index++, QString::fromUtf8(text));
}

} // namespace

// Returns the mapping from the cache, or throws the reason why there is none. The reference holds
// until a call finds changed inputs and builds the mapping anew.
const AnimationCanvasMapping& AnimationEditorWidget::canvasMapping()
{
    const ProjectDocument& document = session_->document();
    const SamplingProfile& profile = document.samplingProfile;
    const SamplingProfile& built = mapping_.profile;
    // Compares the inputs one by one. Whatever else buildAnimationCanvasMapping comes to read from
    // the document has to be added here, or an old mapping would be taken for a current one.
    const bool same = mapping_.valid && mapping_.graphs == document.graphs && mapping_.width == document.width
                      && mapping_.height == document.height && built.enabled == profile.enabled
                      && built.gridCenter == profile.gridCenter && built.left == profile.left
                      && built.top == profile.top && built.width == profile.width && built.height == profile.height
                      && built.gridOriginX == profile.gridOriginX && built.gridOriginY == profile.gridOriginY
                      && built.gridStep == profile.gridStep && built.templateMapping == profile.templateMapping;
    if (!same) {
        // The inputs are stored before the build, so a failure is cached too: later calls throw
        // the same error without building again until one of the inputs changes.
        mapping_ = MappingCache{true, document.graphs, profile, document.width, document.height, std::nullopt, {}};
        try {
            mapping_.mapping = buildAnimationCanvasMapping(document);
        } catch (const std::exception& failure) {
            mapping_.error = failure.what();
        }
    }
    if (!mapping_.mapping)
        throw std::runtime_error(mapping_.error);
    return *mapping_.mapping;
}

// For callers that can go on without a mapping, such as syncViews and the summary line. The reason
// for the failure is lost here; canvasMapping gives it.
const AnimationCanvasMapping* AnimationEditorWidget::canvasMappingOrNull()
{
    try {
        return &canvasMapping();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Ties the message to the revision at the time of the call, so it has to come after the edit it
// reports. Shown at revision 7, it stays through refreshes at 7 and goes with the first one that
// finds 8.
void AnimationEditorWidget::showActionMessage(const QString& text)
{
    showMessage(text);
    actionMessage_ = text;
    actionMessageRevision_ = session_->revision();
}

// Forgets the message once the revision has moved on, even if another text has replaced it on the
// line, so that it is not compared again.
void AnimationEditorWidget::dropOutdatedActionMessage()
{
    if (actionMessage_.isEmpty() || actionMessageRevision_ == session_->revision())
        return;
    // A message shown since then stays.
    if (message() == actionMessage_)
        showMessage(QString());
    actionMessage_.clear();
}

void AnimationEditorWidget::refreshFromDocument()
{
    dropOutdatedActionMessage();
    // Filling the controls can lead back here, and a nested run would clear the lists that the
    // outer one is still filling.
    if (updatingUi_)
        return;
    updatingUi_ = true;
    const AnimationAuthoring& animation = authoring();
    // The current composition can vanish through a deletion or an undo. The first one left takes
    // its place, or an empty id if there is none, and the layer and playhead are reset because
    // they belonged to the old one.
    if (!findAnimationComposition(animation, currentCompositionId_)) {
        currentCompositionId_ = animation.compositions.empty() ? std::string() : animation.compositions.front().id;
        currentLayerId_.clear();
        playheadUs_ = 0;
    }

    // Clearing and refilling moves the current entry several times, and none of these moves is a
    // choice by the user. Both blockers last until the function returns.
    const QSignalBlocker chooserBlocker(compositionChoice_);
    const QSignalBlocker listBlocker(compositionList_);
    compositionChoice_->clear();
    compositionList_->clear();
    for (const AnimationComposition& composition : animation.compositions) {
        const QString name = QString::fromStdString(composition.name);
        const QString id = QString::fromStdString(composition.id);
        compositionChoice_->addItem(name, id);
        if (composition.id == currentCompositionId_)
            compositionChoice_->setCurrentIndex(compositionChoice_->count() - 1);
        // Built with the list as its parent, the item is added to the list at once and belongs to
        // it; the next clear deletes it.
        auto* item = new QListWidgetItem(compositionIcon_,
                                         name + QLatin1Char('\n') + seconds(composition.durationUs)
                                             + uiText(" 秒 · ", " s · ") + QString::number(composition.fps)
                                             + QStringLiteral(" FPS"),
                                         compositionList_);
        item->setData(Qt::UserRole, id);
        item->setSizeHint(QSize(0, 48));
        if (composition.id == currentCompositionId_)
            compositionList_->setCurrentItem(item);
    }

    emptyLibraryHint_->setVisible(animation.assets.empty());
    rebuildMediaLibrary();

    if (const AnimationComposition* composition = currentComposition()) {
        // The composition may have become shorter: a playhead at 4 s moves to 2,999,999 us when
        // the duration is cut to 3 s. The duration has to be at least 1 us, as clamp needs its
        // lower bound not to exceed the upper one.
        playheadUs_ = std::clamp(playheadUs_, std::int64_t{0}, composition->durationUs - 1);
        durationBox_->setValue(static_cast<double>(composition->durationUs) / 1e6);
        const QString fps = QString::number(composition->fps) + QStringLiteral(" FPS");
        // A rate that the box does not offer is added to it, so that the next line can select it.
        if (fpsBox_->findText(fps, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            fpsBox_->addItem(fps);
        fpsBox_->setCurrentText(fps);
    } else {
        // Without a composition there is nothing to play, so the timer and the sound are stopped.
        pausePlayback();
    }
    updateSummaryLine();

    updatingUi_ = false;
    refreshPropertyPanel();
    syncViews();
}

void AnimationEditorWidget::rebuildMediaLibrary()
{
    const AnimationAuthoring& animation = authoring();
    const QListWidgetItem* current = assetList_->currentItem();
    // The selection is remembered by id, because clear deletes the items and leaves the pointer to
    // the current one dangling. If the asset is gone, nothing is selected again.
    const QString remembered = current ? current->data(AssetList::kAssetIdRole).toString() : QString();
    const QSignalBlocker blocker(assetList_);
    assetList_->clear();
    for (const AnimationMediaAsset& asset : animation.assets) {
        const QString path = QString::fromStdString(asset.path);
        QString detail;
        if (asset.kind == AnimationLayerKind::Video)
            detail = uiText("视频 · ", "Video · ") + seconds(asset.durationUs) + uiText(" 秒", " s");
        else if (asset.kind == AnimationLayerKind::Audio)
            detail = uiText("音频 · ", "Audio · ") + seconds(asset.durationUs) + uiText(" 秒", " s");
        else
            detail = uiText("图片 · ", "Image · ") + QStringLiteral("%1 × %2").arg(asset.width).arg(asset.height);
        // The disk is asked on each rebuild, so the mark shows how things stood at the last
        // refresh and does not follow a file that disappears later.
        const QString offline = QFileInfo::exists(path) ? QString() : uiText("离线 · ", "Offline · ");
        auto* item = new QListWidgetItem(asset.kind == AnimationLayerKind::Video ? videoIcon_ : mediaIcon_,
                                         offline + QString::fromStdString(asset.name) + QLatin1Char('\n') + detail,
                                         assetList_);
        const QString id = QString::fromStdString(asset.id);
        item->setData(AssetList::kAssetIdRole, id);
        item->setData(AssetList::kAssetPathRole, path);
        item->setToolTip(plainToolTip(path));
        item->setSizeHint(QSize(0, 52));
        if (!remembered.isEmpty() && id == remembered)
            assetList_->setCurrentItem(item);
    }
}

void AnimationEditorWidget::updateSummaryLine()
{
    const ProjectDocument& document = session_->document();
    QStringList entries;
    // The outer optional tells whether the signature has been looked up, the inner one whether
    // there is a mapping to take it from. A mapping that cannot be built is thus asked for once
    // and not for each effect.
    std::optional<std::optional<std::string>> signature; // built once, only when a capture asks
    for (const TimelineEffect& effect : document.effects) {
        // The test for an empty id matters when the project has no composition: an effect whose
        // source id is empty would match it otherwise.
        if (!effect.animationSource || effect.animationSource->compositionId != currentCompositionId_
            || currentCompositionId_.empty())
            continue;
        if (!signature) {
            const AnimationCanvasMapping* mapping = canvasMappingOrNull();
            // Both branches give an optional string, so even an empty one fills the outer
            // optional. Assigning a bare nullopt would empty the outer one instead, and the
            // *signature below would have nothing to read.
            signature = mapping ? std::optional<std::string>(mapping->signature) : std::nullopt;
        }
        entries.push_back(QString::fromStdString(effect.name) + QStringLiteral(" · ")
                          + describeCaptureStatus(document, effect, english_, *signature));
    }
    summaryLine_->setText(entries.join(QStringLiteral("    ")));
}

// Called for each playback tick as well as after edits, so the costly steps run just when the
// revision or the composition differs from the last sync, or when lastSync_ was marked invalid.
// Playheads and selections are passed on in either case.
void AnimationEditorWidget::syncViews()
{
    if (recording_)
        return;
    const std::uint64_t revision = session_->revision();
    const bool fresh = !lastSync_.valid || lastSync_.revision != revision || lastSync_.compositionId != currentCompositionId_;
    const ProjectDocument& document = session_->document();
    // The mapping is handed over when something has changed. Null therefore means either that
    // nothing has changed or that no mapping could be built.
    canvas_->setContent(document, currentCompositionId_, currentLayerId_, playheadUs_, revision,
                        fresh ? canvasMappingOrNull() : nullptr);
    // The audio learns here whether to play, so the playback timer has to be started or stopped
    // before this call.
    audio_->sync(document, currentCompositionId_, playheadUs_, isPlaying());
    if (fresh)
        timeline_->setAssets(authoring().assets);
    if (const AnimationComposition* composition = currentComposition()) {
        if (fresh)
            timeline_->setComposition(*composition, currentLayerId_, playheadUs_);
        else
            timeline_->setSelectedLayerAndTime(currentLayerId_, playheadUs_);
        preview_->requestFrame(document, currentCompositionId_, playheadUs_, revision * 2, isPlaying());
    } else {
        preview_->clearCache();
        // An empty composition takes the layers of the last one off the timeline.
        timeline_->setComposition(AnimationComposition{}, std::string(), 0);
        canvas_->setPreviewImage(QImage(), uiText("新建动画或拖入素材开始制作。", "Create an animation or drop media to start."));
    }
    if (fresh) {
        const QSize size = canvas_->mapping().canvasSize;
        infoLine_->setText(QStringLiteral("%1 × %2 · %3").arg(size.width()).arg(size.height()).arg(document.graphPointCount())
                           + uiText(" 灯", " lamps"));
        // Noted at the end, so if a step above throws, the next call does the full update again.
        lastSync_ = ViewState{true, revision, currentCompositionId_};
    }
    // updatingUi_ is not set here, so without the blocker the box's own slot would pause playback
    // on a tick and call moveTo, which leads back into this method.
    const QSignalBlocker blocker(playheadBox_);
    playheadBox_->setValue(static_cast<double>(playheadUs_) / 1e6);
}

// Pauses first, since the running clock counts in the old composition. The id is not checked here:
// refreshFromDocument falls back to the first composition if it finds no match.
void AnimationEditorWidget::selectComposition(const std::string& compositionId)
{
    pausePlayback();
    currentCompositionId_ = compositionId;
    currentLayerId_.clear();
    playheadUs_ = 0;
    canvas_->resetView();
    refreshFromDocument();
}

// An empty id clears the selection and leaves the side page as it is; otherwise the page at index
// 1 comes to the front.
void AnimationEditorWidget::selectLayer(const QString& layerId)
{
    currentLayerId_ = layerId.toStdString();
    if (!currentLayerId_.empty())
        sideStack_->setCurrentIndex(1);
    refreshPropertyPanel();
    syncViews();
}

void AnimationEditorWidget::applyReferenceOverlay()
{
    const bool enabled = referenceCheck_->isChecked();
    // Without the tick the mode is 0 whatever the box shows, and 0 is also what gets saved, while
    // the box keeps its entry for the next time.
    const int mode = enabled ? referenceModeBox_->currentIndex() : 0;
    const int strength = referenceSlider_->value();
    // The slider holds percent and the canvas takes a fraction: 40 becomes 0.4.
    canvas_->setLampReference(mode, strength / 100.0);
    referenceLabel_->setText(QString::number(strength) + QLatin1Char('%'));
    referenceModeBox_->setEnabled(enabled);
    referenceSlider_->setEnabled(enabled);
    QSettings settings;
    settings.setValue(QStringLiteral("animation/referenceMode"), mode);
    settings.setValue(QStringLiteral("animation/referenceOpacity"), strength);
}

void AnimationEditorWidget::setEnglish(bool english)
{
    english_ = english;
    timeline_->setEnglish(english);
    // The lamp count on the info line is worded by language, yet a new language does not change
    // the revision. Without this, syncViews would find nothing new and keep the old wording.
    lastSync_.valid = false;
    // Set by hand, since this text has no row in the table. A button of this name has to exist, as
    // the result is used without a null test.
    findChild<QToolButton*>(QStringLiteral("AnimationLastFrame"))->setToolTip(uiText("末帧", "Last frame"));
    newCompositionButton_->setToolTip(uiText("新建动画", "New animation"));
    playButton_->setToolTip(isPlaying() ? uiText("暂停", "Pause") : uiText("播放", "Play"));

    const QHash<QString, QString>& table = languageTable();
    // An empty result means that the caption has no row and has to stay, which keeps labels that
    // show data, such as a percentage, from being replaced.
    const auto translated = [&](QObject& object, const QString& current) -> std::optional<QString> {
        const QString caption = chineseCaption(object, current);
        const auto row = table.constFind(caption);
        if (row == table.constEnd())
            return std::nullopt;
        return english ? *row : caption;
    };
    for (QWidget* widget : findChildren<QWidget*>()) {
        // The recording panel keeps the captions of its own subsystem.
        if (recordingPanel_ && (widget == recordingPanel_ || recordingPanel_->isAncestorOf(widget)))
            continue;
        if (auto* button = qobject_cast<QToolButton*>(widget)) {
            if (const auto text = translated(*button, button->text())) {
                button->setText(*text);
                // The caption also becomes the tool tip, replacing the one a button with a
                // translated caption had before.
                button->setToolTip(*text);
            }
        } else if (auto* caption = qobject_cast<QLabel*>(widget)) {
            if (const auto text = translated(*caption, caption->text()))
                caption->setText(*text);
        } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
            if (const auto text = translated(*box, box->text()))
                box->setText(*text);
        }
    }
    // Menu entries are actions and not widgets, so the loop above does not reach them.
    for (QMenu* menu : findChildren<QMenu*>())
        for (QAction* action : menu->actions())
            if (const auto text = translated(*action, action->text()))
                action->setText(*text);

    // New wording for the entries is not a choice of mode, so the boxes stay silent while they are
    // renamed.
    const QSignalBlocker fitBlocker(fitModeBox_);
    const QSignalBlocker referenceBlocker(referenceModeBox_);
    const QSignalBlocker interpolationBlocker(interpolationBox_);
    setItemTexts(fitModeBox_, {"自由变换", "适应边界", "铺满边界", "拉伸到边界"},
                 {"Free transform", "Fit bounds", "Fill bounds", "Stretch bounds"}, english);
    // The order is fixed by the slots of this box: index 0 clears the tick, and index 1 is taken
    // when the overlay is switched on with nothing chosen.
    setItemTexts(referenceModeBox_, {"隐藏灯点", "灯圆轮廓", "圆心 Mark", "半透明灯圆"},
                 {"Hide lamps", "Lamp outlines", "Center marks", "Translucent lamps"}, english);
    setItemTexts(interpolationBox_, {"线性", "缓入缓出", "保持"}, {"Linear", "Ease in/out", "Hold"}, english);
    sampleRateBox_->setToolTip(uiText("动画导出的音频采样率，与视频FPS独立。素材声音按此采样率混音。",
                                      "Audio sample rate for animation export, independent of video FPS. Sources are "
                                      "mixed at this rate."));
    textEdit_->setPlaceholderText(uiText("文字内容", "Text content"));
    fontEdit_->setPlaceholderText(uiText("字体名称", "Font family"));
    // Units, media kinds and the summary line get their wording when they are filled in, so they
    // are built again in the new language.
    refreshFromDocument();
}

} // namespace orvane
