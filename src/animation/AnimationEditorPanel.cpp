// The layer properties page: filled from the selected layer at the playhead, and its editors.

#include "animation/AnimationEditorWidget.h"
#include "animation/AnimationPreviewController.h"
#include "model/AnimationEditing.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "model/Prompter.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <bit>
#include <cmath>

namespace orvane {

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;
// Split needs more than this much of the layer on either side of the playhead.
constexpr std::int64_t kSplitMarginUs = 1000;

// The stored value while the box still shows it at its precision, so that leaving a box
// unedited keeps the value exactly; else the box's value divided by `scale`.
double boxValue(double stored, double scale, const QDoubleSpinBox& box)
{
    // Example with scale 100 and one decimal: a stored 0.33333 shows as 33.3, which is 0.033 from
    // 33.333 and within the precision of 0.05, so 0.33333 comes back and not 0.333. Typing 40.0 is
    // outside it and gives 0.4.
    const double shown = box.value();
    const double precision = 0.5 * std::pow(10.0, -box.decimals());
    return std::abs(shown - stored * scale) <= precision ? stored : shown / scale;
}

void setValueSilently(QDoubleSpinBox* box, double value)
{
    // updatingUi_ alone would not do: finishFieldEdit, which is wired to the property boxes'
    // valueChanged, does not test it, and previewOpacity fills its box outside a refresh.
    const QSignalBlocker blocker(box);
    box->setValue(value);
}

} // namespace

// Looks the layer up by id on each call and gives null without a composition, without a selection
// or when the id is gone. Callers copy the layer before they change it and ask again after
// anything that runs an event loop.
const AnimationLayer* AnimationEditorWidget::currentLayer() const
{
    const AnimationComposition* composition = currentComposition();
    return composition && !currentLayerId_.empty() ? findAnimationLayer(*composition, currentLayerId_) : nullptr;
}

// Wires the fields so that the panel knows which one holds an unfinished edit. noteFieldEdit marks
// the field, finishFieldEdit releases it, and holdsField uses the mark to stop a refresh, for
// instance one from a moving playhead, from overwriting what is being typed.
void AnimationEditorWidget::trackFieldEdits()
{
    const auto track = [this](QWidget* field, QLineEdit* edit) {
        // textEdited reports only the user's typing, not setText, so filling the field in a
        // refresh does not count as an edit.
        connect(edit, &QLineEdit::textEdited, this, [this, field] { noteFieldEdit(field); });
    };
    for (QLineEdit* edit : {layerNameEdit_, textEdit_, fontEdit_}) {
        track(edit, edit);
        connect(edit, &QLineEdit::editingFinished, this, [this] { finishFieldEdit(); });
    }
    // A spin box hides its line edit; typing shows only there while keyboard tracking is off.
    for (QDoubleSpinBox* box : {volumeBox_, inBox_, outBox_, offsetBox_, pivotXBox_, pivotYBox_, fontSizeBox_}) {
        // The box is recorded rather than its inner line edit, because the box is what the refresh
        // passes to holdsField.
        track(box, box->findChild<QLineEdit*>());
        // A step (arrow, key, wheel) waits for the finished edit too.
        connect(box, &QDoubleSpinBox::valueChanged, this, [this, box] { noteFieldEdit(box); });
        connect(box, &QDoubleSpinBox::editingFinished, this, [this] { finishFieldEdit(); });
    }
    // A property box applies every value it reports at once; nothing applies when it finishes,
    // so it shows the value at the playhead again right then.
    for (QDoubleSpinBox* box : propertyBoxes_) {
        track(box, box->findChild<QLineEdit*>());
        connect(box, &QDoubleSpinBox::valueChanged, this, [this] { finishFieldEdit(); });
        connect(box, &QDoubleSpinBox::editingFinished, this, [this] {
            // The edit must be released first. After Enter the box still has the focus, and the
            // refresh would otherwise leave its text alone.
            finishFieldEdit();
            guarded([this] { refreshPropertyPanel(); });
        });
    }
}

void AnimationEditorWidget::noteFieldEdit(QWidget* field)
{
    // Value changes caused by a running refresh are not edits.
    if (updatingUi_)
        return;
    editedField_ = field;
    // The layer is kept with the field: if another layer is selected while the field still has the
    // focus, text typed for the first must not stay on show for the second.
    editedFieldLayerId_ = currentLayerId_;
}

void AnimationEditorWidget::finishFieldEdit()
{
    // holdsField has two grounds for keeping a focused field, the edit mark and the record of the
    // last refresh. Both have to go for the next refresh to fill it.
    editedField_ = nullptr;
    shownFields_.valid = false; // the finished field shows the stored value again, focused or not
}

// Tells whether a refresh must leave the field alone. Without focus it is filled in any case. With
// an unfinished edit it is kept as long as the same layer is selected, even if the project's
// revision has moved on.
bool AnimationEditorWidget::holdsField(const QWidget* field) const
{
    if (!field->hasFocus())
        return false;
    if (field == editedField_)
        return editedFieldLayerId_ == currentLayerId_;
    // Focused without an edit: left alone while only the playhead moved since the last refresh.
    return shownFields_.valid && shownFields_.layerId == currentLayerId_
           && shownFields_.revision == session_->revision();
}

// Brings the whole page in line with the selected layer at the playhead, and copes with no layer
// and no composition. It only reads the project. Fields go through showValue and showText so that
// a field in use survives, which relies on shownFields_ still describing the previous refresh
// until the very end.
void AnimationEditorWidget::refreshPropertyPanel()
{
    // The flag makes handlers such as applyTextProperties return while widgets are being filled;
    // otherwise showing a value could write it back. The earlier value is restored at the end, so
    // a nested refresh does not lower the flag for the outer one.
    const bool wasUpdating = updatingUi_;
    updatingUi_ = true;
    // A field the user is in keeps its text, cursor and selection; one filled anew drops its edit.
    const auto showValue = [this](QDoubleSpinBox* box, double value) {
        if (holdsField(box))
            return;
        if (box == editedField_)
            editedField_ = nullptr;
        setValueSilently(box, value);
    };
    const auto showText = [this](QLineEdit* edit, const std::string& text) {
        if (holdsField(edit))
            return;
        if (edit == editedField_)
            editedField_ = nullptr;
        edit->setText(QString::fromStdString(text));
    };
    const AnimationLayer* layer = currentLayer();
    const AnimationComposition* composition = currentComposition();
    const bool editable = layer && !layer->locked;
    const bool roomForLayer = composition && composition->layers.size() < kMaxAnimationLayers;

    for (QToolButton* action : layerActions_)
        action->setEnabled(editable);
    // Overrides the loop above: this action needs room for one more layer but is also offered on a
    // locked one.
    layerActions_[0]->setEnabled(layer && roomForLayer);
    if (layer) {
        // Example: in a layer 5000 microseconds long, action 1 is enabled from 1000 to 3999 after
        // the layer's start. At 4000 only 1000 would remain to the right, which is not enough.
        const std::int64_t into = playheadUs_ - layer->startUs;
        layerActions_[1]->setEnabled(editable && roomForLayer && into > kSplitMarginUs - 1
                                     && into < layer->durationUs - kSplitMarginUs);
        // The last layer in the vector is the top one and the first is the bottom one. The test
        // compares addresses, so `layer` has to point into this composition's vector and not at a
        // copy. A layer implies a composition, so the pointer is not null here.
        const bool top = &composition->layers.back() == layer;
        const bool bottom = &composition->layers.front() == layer;
        layerActions_[3]->setEnabled(editable && !top);
        layerActions_[4]->setEnabled(editable && !bottom);
    }

    const bool sound = layer && layer->kind == AnimationLayerKind::Audio;
    transformGroup_->setVisible(!sound);
    pivotRow_->setVisible(!sound);

    const AnimationAuthoring& animation = authoring();
    const AnimationMediaAsset* asset = layer ? findAnimationAsset(animation, layer->assetId) : nullptr;
    // Depends on the asset and not on the layer's kind, so a video with a sound track gets the
    // audio controls too. It also implies a layer, which is why the lines below may read
    // `layer->locked`.
    const bool audible = asset && asset->hasAudio;
    audioCheck_->setVisible(audible);
    volumeBox_->setVisible(audible);
    volumeLabel_->setVisible(audible);
    audioCheck_->setEnabled(audible && !layer->locked);
    volumeBox_->setEnabled(audible && !layer->locked);
    if (audible) {
        audioCheck_->setChecked(layer->audioEnabled);
        showValue(volumeBox_, layer->audioVolume * 100.0);
    }
    volumeBox_->setToolTip(uiText("声音音量", "Audio volume"));

    // The name field stays enabled on a locked layer, unlike the fields set from `editable`.
    layerNameEdit_->setEnabled(layer != nullptr);
    for (std::size_t i = 0; i < kAnimationPropertyCount; ++i) {
        propertyBoxes_[i]->setEnabled(editable);
        keyToggles_[i]->setEnabled(editable);
        keyDiamonds_[i]->setEnabled(editable);
        addKeyActions_[i]->setEnabled(editable);
        // Off for now; it is switched on below only for a property with a key at exactly this
        // time.
        deleteKeyActions_[i]->setEnabled(false);
        keyToggles_[i]->setToolTip(uiText("启用 / 关闭属性动画", "Enable / disable property animation"));
        keyDiamonds_[i]->setToolTip(uiText("添加 / 更新当前时间关键帧", "Add / update keyframe at the current time"));
    }
    keyframeMenuButton_->setEnabled(editable);
    for (QWidget* widget : std::initializer_list<QWidget*>{inBox_, outBox_, offsetBox_, lockAspectCheck_, fitModeBox_})
        widget->setEnabled(editable);
    const bool text = layer && layer->kind == AnimationLayerKind::Text;
    textEdit_->setVisible(text);
    fontEdit_->setVisible(text);
    fontSizeBox_->setVisible(text);

    std::size_t keyCount = 0;
    if (layer) {
        // Keys are stored in the layer's own time, so they are compared with `t` and not with the
        // playhead.
        const std::int64_t t = layerTime(*layer);
        showText(layerNameEdit_, layer->name);
        visibleCheck_->setChecked(layer->visible);
        lockedCheck_->setChecked(layer->locked);
        soloCheck_->setChecked(layer->solo);
        lockAspectCheck_->setChecked(layer->lockAspect);
        for (int i = 0; i < kAnimationPropertyCount; ++i) {
            const auto index = static_cast<std::size_t>(i);
            const AnimatedProperty& property = animationProperty(*layer, i);
            const double value = property.valueAt(t);
            // Opacity is stored as a fraction and shown in percent: 0.5 appears as 50. The other
            // properties are shown as stored.
            showValue(propertyBoxes_[index], i == kAnimationPropertyOpacity ? value * 100.0 : value);
            // The times must be equal to the microsecond. A key right beside the playhead leaves
            // the diamond unfilled and its delete action off.
            const bool keyHere = std::any_of(property.keys.begin(), property.keys.end(),
                                             [t](const AnimationKeyframe& key) { return key.timeUs == t; });
            // The toggle reflects whether the property has keys at all, while the diamond speaks
            // for the current time only.
            keyToggles_[index]->setChecked(!property.keys.empty());
            keyDiamonds_[index]->setIcon(makeKeyframeIcon(false, keyHere));
            deleteKeyActions_[index]->setEnabled(keyHere && !layer->locked);
            keyCount += property.keys.size();
        }
        showValue(inBox_, static_cast<double>(layer->startUs) / 1e6);
        // The out box holds the layer's end on the composition's timeline, not its length.
        showValue(outBox_, static_cast<double>(animationLayerEndUs(*layer)) / 1e6);
        showValue(offsetBox_, static_cast<double>(layer->sourceOffsetUs) / 1e6);
        showText(textEdit_, layer->text);
        showText(fontEdit_, layer->fontFamily);
        showValue(fontSizeBox_, layer->fontSize);
        opacitySlider_->setEnabled(!layer->locked);
        const QSignalBlocker blocker(opacitySlider_);
        // Rounded to whole percent for the slider; the opacity box shows the finer value.
        opacitySlider_->setValue(static_cast<int>(std::lround(layer->opacity.valueAt(t) * 100.0)));
    } else {
        // Without a layer only the toggles, icons and name are reset. The number boxes are
        // disabled and keep the last layer's figures.
        for (std::size_t i = 0; i < kAnimationPropertyCount; ++i) {
            keyToggles_[i]->setChecked(false);
            keyDiamonds_[i]->setIcon(makeKeyframeIcon(false, false));
        }
        layerNameEdit_->clear();
        opacitySlider_->setEnabled(false);
    }
    if (layer)
        keyInfoLabel_->setText(keyCount == 0 ? uiText("固定值", "Constant")
                                             : QString::number(keyCount) + uiText(" 个关键帧", " keys"));
    else
        keyInfoLabel_->clear();

    pivotXBox_->setEnabled(editable);
    pivotYBox_->setEnabled(editable);
    if (layer) {
        showValue(pivotXBox_, layer->anchorX * 100.0);
        showValue(pivotYBox_, layer->anchorY * 100.0);
    }

    // The button is offered only when there are layers and their latest end differs from the
    // present duration, so pressing it would change something.
    const std::int64_t latestEnd = composition ? std::max<std::int64_t>(0, animationLayersEndUs(*composition)) : 0;
    fitDurationButton_->setEnabled(composition && !composition->layers.empty()
                                   && latestEnd != composition->durationUs);
    fitDurationButton_->setToolTip(uiText("匹配全部图层的最晚结束时间", "Fit duration to the latest end of all layers"));

    {
        const QSignalBlocker blocker(timeSlider_);
        // Rounded up so that a partial last frame counts: 30 fps over 1,010,000 microseconds is
        // 30.3 and becomes 31 frames, giving a slider range of 0 to 30.
        const std::int64_t frames =
            composition ? (composition->fps * composition->durationUs + kMicrosecondsPerSecond - 1) / kMicrosecondsPerSecond
                        : 0;
        const int last = frames > 0 ? static_cast<int>(frames - 1) : 0;
        timeSlider_->setRange(0, last);
        timeSlider_->setPageStep(composition && composition->fps > 1 ? composition->fps : 1);
        timeSlider_->setEnabled(frames > 1);
        // Rounded to the nearest frame: at 30 fps, 50,000 microseconds is 1.5 and becomes frame 2.
        // The clamp below matters at the end, where one second at 30 fps gives 30 although the
        // last frame is 29.
        const std::int64_t frame =
            composition ? (composition->fps * playheadUs_ + kMicrosecondsPerSecond / 2) / kMicrosecondsPerSecond : 0;
        timeSlider_->setValue(static_cast<int>(std::clamp<std::int64_t>(frame, 0, last)));
        timeSlider_->setToolTip(uiText("拖动预览时间；左右方向键逐帧移动", "Drag to scrub; left/right arrows step one frame"));
    }
    const double shownSeconds = composition ? static_cast<double>(playheadUs_) / 1e6 : 0.0;
    timeReadout_->setText(QString::number(shownSeconds, 'f', 2) + uiText(" 秒", " s"));
    setValueSilently(playheadBox_, static_cast<double>(playheadUs_) / 1e6);
    // Recorded last, since holdsField needed the previous record during the filling above. It now
    // names the layer and revision on show, so a refresh after a mere playhead move leaves a
    // focused field alone.
    shownFields_ = ShownFields{true, currentLayerId_, session_->revision()};
    updatingUi_ = wasUpdating;
}

// Commits all three text fields together as one edit of a copied layer. The font size goes through
// boxValue, so changing only the text does not round the stored size to what the box displays.
void AnimationEditorWidget::applyTextProperties()
{
    const AnimationLayer* layer = currentLayer();
    if (updatingUi_ || !layer)
        return;
    AnimationLayer edited = *layer;
    edited.text = textEdit_->text().toStdString();
    edited.fontFamily = fontEdit_->text().toStdString();
    edited.fontSize = boxValue(layer->fontSize, 1.0, *fontSizeBox_);
    editLayer(std::move(edited), uiText("文字属性", "Text properties"));
}

void AnimationEditorWidget::chooseLayerColor()
{
    const AnimationLayer* layer = currentLayer();
    if (!layer)
        return;
    // The layer keeps its colour as RRGGBBAA and Qt as AARRGGBB. Rotating right by 8 turns
    // 0x112233FF into 0xFF112233, and the opposite rotation below turns it back.
    const QColor initial = QColor::fromRgba(std::rotr(layer->rgba, 8));
    const std::optional<QColor> chosen =
        prompter().chooseColor(this, initial, uiText("图层颜色", "Layer color"), true);
    // Closing the dialog without a choice leaves the layer untouched.
    if (!chosen || !chosen->isValid())
        return;
    layer = currentLayer(); // the dialog ran an event loop
    if (!layer)
        return;
    AnimationLayer edited = *layer;
    edited.rgba = std::rotl(static_cast<std::uint32_t>(chosen->rgba()), 8);
    editLayer(std::move(edited), uiText("图层颜色", "Layer color"));
}

void AnimationEditorWidget::applyLayerName()
{
    const AnimationLayer* layer = currentLayer();
    if (updatingUi_ || !layer)
        return;
    AnimationLayer edited = *layer;
    edited.name = layerNameEdit_->text().trimmed().toStdString();
    editLayer(std::move(edited), uiText("图层名称", "Layer name"));
}

// While the slider is held down, only a preview is rendered from a changed copy of the document,
// so a drag does not fill the project with edits. A change without the handle held, such as a key
// press, is committed at once.
void AnimationEditorWidget::previewOpacity(int value)
{
    const AnimationLayer* layer = currentLayer();
    if (updatingUi_ || !layer || layer->locked)
        return;
    if (!opacitySlider_->isSliderDown()) {
        // Passed in percent, whereas the preview below divides by 100 itself.
        setLayerProperty(kAnimationPropertyOpacity, value);
        return;
    }
    setValueSilently(propertyBoxes_[kAnimationPropertyOpacity], value);
    ProjectDocument copy = session_->document();
    AnimationComposition* composition =
        findAnimationComposition(copy.editableAnimationAuthoring(), currentCompositionId_);
    if (!composition)
        return;
    for (AnimationLayer& candidate : composition->layers) {
        if (candidate.id == currentLayerId_) {
            // The key is placed at the playhead in layer time, so the frame shows exactly the
            // slider's value: 40 becomes 0.4. The key exists in the copy only.
            candidate.opacity.setKey(animationLayerTime(candidate, playheadUs_), value / 100.0);
            break;
        }
    }
    // Each request gets a number of its own: counts 1 and 2 are sent as ~1 and ~2, so two previews
    // of the same moment can still be told apart.
    ++previewCounter_;
    preview_->requestFrame(std::move(copy), currentCompositionId_, playheadUs_, ~previewCounter_, isPlaying());
}

// The same preview for a whole changed layer. The layer is put into a copy of the document, and no
// frame is requested if it could not be replaced there. The session's document stays as it was.
void AnimationEditorWidget::previewLayer(const AnimationLayer& layer)
{
    ProjectDocument copy = session_->document();
    AnimationComposition* composition =
        findAnimationComposition(copy.editableAnimationAuthoring(), currentCompositionId_);
    if (!composition || !replaceAnimationLayer(*composition, layer))
        return;
    ++previewCounter_;
    preview_->requestFrame(std::move(copy), currentCompositionId_, playheadUs_, ~previewCounter_, isPlaying());
}

// Writes the three check boxes together. It does not turn back on a locked layer, because this is
// also the way to unlock one.
void AnimationEditorWidget::applyLayerState()
{
    const AnimationLayer* layer = currentLayer();
    if (!layer)
        return;
    AnimationLayer edited = *layer;
    edited.visible = visibleCheck_->isChecked();
    edited.locked = lockedCheck_->isChecked();
    edited.solo = soloCheck_->isChecked();
    editLayer(std::move(edited), uiText("图层状态", "Layer state"));
}

void AnimationEditorWidget::applyAudioProperties()
{
    const AnimationLayer* layer = currentLayer();
    if (updatingUi_ || !layer || layer->locked)
        return;
    AnimationLayer edited = *layer;
    edited.audioEnabled = audioCheck_->isChecked();
    // Volume is shown in percent and stored as a fraction, so 50 is written as 0.5. An untouched
    // box keeps the stored value when only the check box changed.
    edited.audioVolume = boxValue(layer->audioVolume, 100.0, *volumeBox_);
    editLayer(std::move(edited), uiText("声音属性", "Audio properties"));
}

// Takes the boxes' seconds and applies all three to a copy of the layer that still holds its
// stored times, then commits that as a single trim.
void AnimationEditorWidget::applyLayerTimes()
{
    const AnimationLayer* layer = currentLayer();
    if (updatingUi_ || !layer)
        return;
    AnimationLayer edited = *layer;
    applyAnimationLayerTimes(edited, inBox_->value(), outBox_->value(), offsetBox_->value());
    editLayer(std::move(edited), uiText("裁剪图层", "Trim layer"));
}

void AnimationEditorWidget::applyPivot()
{
    const AnimationLayer* layer = currentLayer();
    if (updatingUi_ || !layer)
        return;
    AnimationLayer edited = *layer;
    // Each axis is tested separately, so moving one leaves the other at its exact stored value.
    edited.anchorX = boxValue(layer->anchorX, 100.0, *pivotXBox_);
    edited.anchorY = boxValue(layer->anchorY, 100.0, *pivotYBox_);
    editLayer(std::move(edited), uiText("图层锚点", "Layer pivot"));
}

// The index is cast straight to the enum, so the order of the choices must match that of
// AnimationInterpolation. An index of -1, which a combo box reports for no choice, is dropped by
// the range check.
void AnimationEditorWidget::applyInterpolation(int index)
{
    const AnimationLayer* layer = currentLayer();
    if (!layer || index < 0 || index > 2)
        return;
    AnimationLayer edited = *layer;
    // When the call reports false, nothing is committed, so no empty edit is made.
    if (!setAnimationKeyInterpolation(edited, playheadUs_, static_cast<AnimationInterpolation>(index)))
        return;
    editLayer(std::move(edited), uiText("关键帧插值", "Keyframe interpolation"));
}

} // namespace orvane
