// The composition, layer, property and keyframe commands: each builds the new state and hands it
// to the session as one undoable step.

#include "animation/AnimationEditorWidget.h"
#include "model/AnimationEditing.h"
#include "model/AnimationPropertyEditing.h"
#include "model/ProjectSession.h"
#include "model/Prompter.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QStackedWidget>

#include <algorithm>
#include <utility>

namespace orvane {

namespace {

// The view carries its own length and need not end in a null character, so the size is passed
// along.
QString textOf(const AnimationEditorText& text, bool english)
{
    const std::string_view chosen = text.in(english);
    return QString::fromUtf8(chosen.data(), static_cast<qsizetype>(chosen.size()));
}

} // namespace

// Every document change made by the commands below passes through here, so each one becomes a
// labelled step of the session. The callback works on the document it is handed and returns
// nullopt once its change is made.
bool AnimationEditorWidget::editDocument(const QString& label,
                                         const std::function<std::optional<std::string>(ProjectDocument&)>& edit,
                                         QString* error)
{
    return session_->editDocument(label, edit, error, true);
}

// Applies a change to the selected composition, found by id inside the document being edited.
// Without a selection it returns false and shows nothing; when the session refuses, the message is
// shown and the panel refreshed so that its widgets drop the rejected value. Callers pass
// raiseRevision as false for the name and the aspect lock, and true for frame rate, duration and
// layer order.
bool AnimationEditorWidget::editComposition(const QString& label,
                                            const std::function<void(AnimationComposition&)>& change,
                                            bool raiseRevision)
{
    if (!currentComposition())
        return false;
    const std::string id = currentCompositionId_;
    QString error;
    // The callback holds references to locals and to the caller's change, so it has to run before
    // editDocument returns and must not be stored.
    const bool done = editDocument(
        label,
        [&](ProjectDocument& document) {
            return editAnimationComposition(document.editableAnimationAuthoring(), id, change, raiseRevision);
        },
        &error);
    if (!done) {
        showMessage(error);
        refreshPropertyPanel();
    }
    return done;
}

// Takes a complete edited copy of a layer and lets the plan sort it into refused, unchanged or
// changed. The property and keyframe commands end here, so they need no check of their own for a
// value that equals the stored one.
void AnimationEditorWidget::editLayer(AnimationLayer layer, const QString& label)
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    const AnimationLayerEditPlan plan = planAnimationLayerEdit(*composition, layer);
    if (plan.refused) {
        showMessage(textOf(kAnimationLayerLockedText, english_));
        refreshPropertyPanel();
        return;
    }
    if (!plan.changed) {
        refreshPropertyPanel(); // the widgets show the stored layer again
        return;
    }
    // A layer edit can alter the length of the composition; playback is stopped before that
    // happens and left running otherwise.
    if (plan.durationUs != composition->durationUs)
        pausePlayback();
    const std::int64_t duration = plan.durationUs;
    // The layer and the resulting duration are stored in one edit, so a single undo brings both
    // back.
    editComposition(
        label,
        [&layer, duration](AnimationComposition& stored) {
            replaceAnimationLayer(stored, layer);
            stored.durationUs = duration;
        },
        plan.raiseRevision);
}

// Unlike editComposition this works with no composition selected, as when the first one is made.
// The caller fills in the id beforehand and selects the composition only after this returns true,
// when the document really contains it.
bool AnimationEditorWidget::appendComposition(const QString& label, AnimationComposition composition)
{
    QString error;
    const bool done = editDocument(
        label,
        [&](ProjectDocument& document) -> std::optional<std::string> {
            document.editableAnimationAuthoring().compositions.push_back(composition);
            return std::nullopt;
        },
        &error);
    if (!done)
        showMessage(error);
    return done;
}

// True means refused, with the reason already shown, so callers simply return. It is meant to run
// before a prompt, which spares the user a question whose answer could not be used.
bool AnimationEditorWidget::refuseWhileNotEditable()
{
    QString refusal;
    if (session_->ensureEditable(&refusal))
        return false;
    showMessage(refusal);
    return true;
}

void AnimationEditorWidget::newComposition()
{
    // Refused before the name is asked for, not after.
    if (refuseWhileNotEditable())
        return;
    // The proposal is the count plus one, so two compositions give "Animation 3". After a deletion
    // it can repeat an existing name, which does no harm to the selection because that goes by id.
    const std::size_t count = authoring().compositions.size();
    const QString proposed = uiText("动画 ", "Animation ") + QString::number(count + 1);
    const std::optional<QString> answer =
        prompter().inputText(this, uiText("新建动画", "New animation"), uiText("名称", "Name"), proposed);
    // A cancelled prompt gives nullopt and is told apart from an empty entry, but both end without
    // an edit.
    if (!answer)
        return;
    const QString name = answer->trimmed();
    if (name.isEmpty())
        return;
    AnimationComposition composition;
    composition.id = newAnimationId();
    composition.name = name.toStdString();
    if (appendComposition(uiText("新建动画", "New animation"), composition))
        selectComposition(composition.id);
}

void AnimationEditorWidget::duplicateComposition()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    // The copy is complete before the edit starts, because composition points into the document
    // that the edit is about to change.
    const AnimationComposition copy = duplicateAnimationComposition(*composition);
    if (appendComposition(uiText("复制动画", "Duplicate animation"), copy))
        selectComposition(copy.id);
}

void AnimationEditorWidget::deleteComposition()
{
    if (!currentComposition() || refuseWhileNotEditable())
        return;
    if (!prompter().confirm(this, QStringLiteral("Orvane"),
                            uiText("删除此动画？已有综合结果会保留。",
                                   "Delete this animation? Captured results will be kept.")))
        return;
    // The id is taken after the question has been answered, and no composition pointer is kept
    // across the prompt.
    const std::string id = currentCompositionId_;
    QString error;
    if (!editDocument(
            uiText("删除动画", "Delete animation"),
            [&id](ProjectDocument& document) -> std::optional<std::string> {
                removeAnimationCompositions(document.editableAnimationAuthoring(), id);
                return std::nullopt;
            },
            &error))
        showMessage(error);
}

void AnimationEditorWidget::renameComposition()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    const QString name = compositionChoice_->currentText().trimmed();
    // A blank or unchanged name makes no undo step; the refresh puts the stored name back in the
    // box. Since the entry is trimmed, adding spaces around the old name counts as unchanged.
    if (name.isEmpty() || name.toStdString() == composition->name) {
        refreshFromDocument();
        return;
    }
    const std::string stored = name.toStdString();
    editComposition(
        uiText("动画名称", "Animation name"), [&stored](AnimationComposition& edited) { edited.name = stored; }, false);
}

void AnimationEditorWidget::applyFrameRateEntry()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    bool number = false;
    // Only the text before the first space is read: "30 fps" gives 30, while "30fps" or a word is
    // no number and becomes 0.
    int fps = fpsBox_->currentText().section(QLatin1Char(' '), 0, 0).toInt(&number);
    if (!number)
        fps = 0;
    // Picking the entry already shown is no edit: it would stale every capture and wipe redo.
    if (fps == composition->fps)
        return;
    editComposition(
        uiText("动画帧率", "Animation FPS"), [fps](AnimationComposition& edited) { edited.fps = fps; }, true);
}

void AnimationEditorWidget::applyDuration()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    // Leaving the box as it was shown keeps the stored duration and makes no edit.
    const std::int64_t duration = animationBoxTimeUs(composition->durationUs, durationBox_->value());
    if (duration == composition->durationUs)
        return;
    editComposition(
        uiText("动画时长", "Animation duration"),
        [duration](AnimationComposition& edited) { edited.durationUs = duration; }, true);
}

// The fit is tried on a copy, and only the duration found there goes into the edit. When the fit
// reports no change, playback keeps running and no undo step is made.
void AnimationEditorWidget::fitDurationToLayers()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    AnimationComposition fitted = *composition;
    if (!fitAnimationCompositionDuration(fitted))
        return;
    pausePlayback();
    const std::int64_t duration = fitted.durationUs;
    editComposition(
        uiText("匹配图层时长", "Fit duration to layers"),
        [duration](AnimationComposition& edited) { edited.durationUs = duration; }, true);
}

// Goes straight to editComposition instead of editLayer, so the layer's locked flag is not
// consulted here. The layer is looked up by id in the composition being edited, because the
// pointer from currentLayer does not belong to the callback's document.
void AnimationEditorWidget::setAspectLock(bool locked)
{
    if (!currentLayer())
        return;
    const std::string id = currentLayerId_;
    editComposition(
        uiText("锁定比例", "Lock aspect ratio"),
        [&id, locked](AnimationComposition& edited) {
            for (AnimationLayer& layer : edited.layers)
                if (layer.id == id)
                    layer.lockAspect = locked;
        },
        false);
}

void AnimationEditorWidget::addAssetLayer(const std::string& assetId)
{
    // Checked before a composition is made, so an unknown asset id does not leave an empty
    // composition behind.
    if (!findAnimationAsset(authoring(), assetId))
        return;
    // Here the composition gets a numbered name without a prompt. It is appended by an edit of its
    // own, so undoing the new layer leaves the composition in place.
    if (!currentComposition()) {
        AnimationComposition composition;
        composition.id = newAnimationId();
        composition.name = (uiText("动画 ", "Animation ")
                            + QString::number(authoring().compositions.size() + 1))
                               .toStdString();
        if (!appendComposition(uiText("新建动画", "New animation"), composition))
            return;
        selectComposition(composition.id);
    }
    // Looked up only now, since appending a composition edits the document and an earlier pointer
    // might no longer hold.
    const AnimationMediaAsset* asset = findAnimationAsset(authoring(), assetId);
    const AnimationComposition* composition = currentComposition();
    if (!asset || !composition)
        return;
    const QSize canvas = canvasMapping().canvasSize;
    // The command works on a full copy, which then replaces the stored composition as a whole.
    // Anything the helper adjusts besides the layer list is therefore kept in the same step.
    AnimationComposition edited = *composition;
    const AnimationCommandResult result =
        addAnimationAssetLayer(edited, *asset, playheadUs_, canvas.width(), canvas.height());
    // The selection moves before the edit, so a refresh that happens during it already looks for
    // the new layer.
    currentLayerId_ = result.layerId;
    editComposition(
        uiText("添加素材图层", "Add media layer"), [&edited](AnimationComposition& stored) { stored = edited; },
        result.raiseRevision);
    sideStack_->setCurrentIndex(1);
}

// With nothing selected this goes through newComposition and its name prompt. If the user cancels
// there, the second lookup finds no composition and no layer is added.
void AnimationEditorWidget::addBuiltin(AnimationLayerKind kind)
{
    if (!currentComposition())
        newComposition();
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    const QSize canvas = canvasMapping().canvasSize;
    AnimationComposition edited = *composition;
    const AnimationCommandResult result =
        addAnimationBuiltinLayer(edited, kind, playheadUs_, canvas.width(), canvas.height(), english_);
    currentLayerId_ = result.layerId;
    editComposition(
        uiText("添加图层", "Add layer"), [&edited](AnimationComposition& stored) { stored = edited; }, true);
    sideStack_->setCurrentIndex(1);
}

// The helper has three outcomes: a refusal is shown to the user, no change ends silently, and only
// a real deletion reaches the document.
void AnimationEditorWidget::deleteLayer()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition || !currentLayer())
        return;
    AnimationComposition edited = *composition;
    const AnimationCommandResult result = deleteAnimationLayer(edited, currentLayerId_);
    if (result.refusal) {
        showMessage(textOf(*result.refusal, english_));
        return;
    }
    if (!result.changed)
        return;
    // Deleting a layer can shorten the composition, and playback is stopped only in that case. The
    // comparison has to come before the edit, while composition still describes the old state.
    if (edited.durationUs < composition->durationUs)
        pausePlayback();
    // The old id would name a layer that is about to vanish, so the selection is emptied first.
    currentLayerId_.clear();
    editComposition(
        uiText("删除图层", "Delete layer"), [&edited](AnimationComposition& stored) { stored = edited; },
        result.raiseRevision);
}

void AnimationEditorWidget::duplicateLayer()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition || !currentLayer())
        return;
    AnimationComposition edited = *composition;
    const AnimationCommandResult result = duplicateAnimationLayer(edited, currentLayerId_);
    // The copy becomes the selected layer, so the next command acts on it and not on the original.
    currentLayerId_ = result.layerId;
    editComposition(
        uiText("复制图层", "Duplicate layer"), [&edited](AnimationComposition& stored) { stored = edited; }, true);
}

// Moves any layer of the composition, selected or not, and selects it. layerId may refer to
// currentLayerId_ itself, as it does when moveSelectedLayer calls, so that member must not be
// cleared before layerId has been used for the last time.
void AnimationEditorWidget::moveLayerTo(const std::string& layerId, int targetIndex)
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    AnimationComposition edited = *composition;
    // A move that the helper turns down leaves playback, selection and undo history untouched.
    if (!moveAnimationLayerTo(edited, layerId, targetIndex))
        return;
    pausePlayback();
    currentLayerId_ = layerId;
    editComposition(
        uiText("图层顺序", "Layer order"), [&edited](AnimationComposition& stored) { stored = edited; }, true);
}

void AnimationEditorWidget::moveSelectedLayer(int delta)
{
    const AnimationComposition* composition = currentComposition();
    const AnimationLayer* layer = currentLayer();
    if (!composition || !layer)
        return;
    // The subtraction gives the position only because currentLayer points into this composition's
    // own layer array. For the third layer it is 2, so a delta of -1 asks for position 1. The sum
    // is not clamped here: from the first layer the same delta passes on -1.
    const auto index = static_cast<int>(layer - composition->layers.data());
    moveLayerTo(currentLayerId_, index + delta);
}

// Cuts the selected layer at the playhead. A locked layer is ignored without a message, while a
// refusal from the helper is shown.
void AnimationEditorWidget::splitLayer()
{
    const AnimationComposition* composition = currentComposition();
    const AnimationLayer* layer = currentLayer();
    if (!composition || !layer || layer->locked)
        return;
    AnimationComposition edited = *composition;
    const AnimationCommandResult result = splitAnimationLayer(edited, currentLayerId_, playheadUs_);
    if (result.refusal) {
        showMessage(textOf(*result.refusal, english_));
        return;
    }
    if (!result.changed)
        return;
    // The new part is selected only once the edit has succeeded, so after a failure the selection
    // stays on the uncut layer.
    if (editComposition(
            uiText("分割图层", "Split layer"), [&edited](AnimationComposition& stored) { stored = edited; }, true))
        selectLayer(QString::fromStdString(result.layerId));
}

// --- properties and keyframes of the selected layer

void AnimationEditorWidget::setLayerProperty(unsigned property, double value)
{
    const AnimationLayer* layer = currentLayer();
    // As property is unsigned, this one comparison also catches a negative number converted by the
    // caller, and the cast to int below stays in range.
    if (!layer || layer->locked || property >= kAnimationPropertyCount)
        return;
    AnimationLayer edited = *layer;
    const int index = static_cast<int>(property);
    // Opacity arrives in percent and is stored as a fraction, so 50 becomes 0.5; the other
    // properties are passed on unchanged.
    if (index == kAnimationPropertyOpacity)
        value /= 100.0;
    setAnimationLayerValue(edited, index, value, layerTime(*layer));
    editLayer(std::move(edited), uiText("素材属性", "Material property"));
}

void AnimationEditorWidget::togglePropertyAnimation(unsigned property)
{
    const AnimationLayer* layer = currentLayer();
    if (!layer || layer->locked || property >= kAnimationPropertyCount)
        return;
    const int index = static_cast<int>(property);
    // Only a property that already has keys is asked about, since switching it off discards them.
    // Switching on loses nothing and goes ahead at once.
    if (!animationProperty(*layer, index).keys.empty()) {
        const bool yes = prompter().confirm(
            this, QStringLiteral("Orvane"),
            uiText("关闭此属性动画并移除关键帧？可撤销。",
                   "Disable this property animation and remove its keys? This can be undone."));
        layer = currentLayer(); // the question ran an event loop
        if (!yes || !layer || layer->locked) {
            // The refresh sets the switch back to the stored state after the click has been
            // declined or overtaken.
            refreshPropertyPanel();
            return;
        }
    }
    // Copied after the question, from the pointer fetched again, so changes made while the prompt
    // was open are not overwritten with old values.
    AnimationLayer edited = *layer;
    toggleAnimationProperty(edited, index, layerTime(*layer));
    editLayer(std::move(edited), uiText("属性动画开关", "Toggle property animation"));
}

void AnimationEditorWidget::addKeyframe(unsigned property)
{
    const AnimationLayer* layer = currentLayer();
    if (!layer || layer->locked || property >= kAnimationPropertyCount)
        return;
    AnimationLayer edited = *layer;
    // The box index is used directly as the enum value, so the entries have to keep the order of
    // AnimationInterpolation. An empty box reports -1, which is clamped to 0.
    const auto interpolation = static_cast<AnimationInterpolation>(std::clamp(interpolationBox_->currentIndex(), 0, 2));
    addAnimationKeyframe(edited, static_cast<int>(property), layerTime(*layer), interpolation);
    editLayer(std::move(edited), uiText("添加关键帧", "Add keyframe"));
}

void AnimationEditorWidget::deleteKeyframe(unsigned property, std::int64_t timeUs)
{
    const AnimationLayer* layer = currentLayer();
    if (!layer || layer->locked || property >= kAnimationPropertyCount)
        return;
    AnimationLayer edited = *layer;
    // timeUs is handed on as it is, unlike the commands that go through layerTime, so the caller
    // passes the key's own time. When no key is removed there is no edit.
    if (!deleteAnimationKeyframe(edited, static_cast<int>(property), timeUs))
        return;
    editLayer(std::move(edited), uiText("删除关键帧", "Delete keyframe"));
}

void AnimationEditorWidget::fitMaterial(int mode)
{
    const AnimationLayer* layer = currentLayer();
    // Modes count from 1, so 0 and the -1 of a chooser without a selection do nothing.
    if (mode < 1 || !layer || layer->locked)
        return;
    const QSize canvas = canvasMapping().canvasSize;
    // One time serves both the content size and the fit, so the scale is worked out for the same
    // moment at which it is written.
    const std::int64_t t = layerTime(*layer);
    const AnimationSize content = animationLayerContentSize(authoring(), *layer, t);
    AnimationLayer edited = *layer;
    fitAnimationLayer(edited, mode, canvas.width(), canvas.height(), content.width, content.height, t);
    editLayer(std::move(edited), uiText("素材适配", "Fit material"));
}

} // namespace orvane
