// The capture command and the small actions of the toolbar and transport.

#include "animation/AnimationCanvasWidget.h"
#include "animation/AnimationCapture.h"
#include "animation/AnimationEditorWidget.h"
#include "animation/AnimationPreviewController.h"
#include "animation/AnimationTimelineWidget.h"
#include "model/AnimationEditing.h"
#include "model/ProjectSession.h"
#include "model/Prompter.h"
#include "storage/LocalSave.h"

#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace orvane {

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;

} // namespace

// Used for failed captures only. A cancelled job goes through showMessage alone, without the
// warning box.
void AnimationEditorWidget::captureFailure(const QString& text)
{
    showMessage(text);
    prompter().warning(this, uiText("采集未完成", "Capture failed"), text);
}

// Returns nothing when the dialog is rejected, 0 for a new effect, or the id of the effect to
// replace. The output arguments are written only after acceptance, so the caller must test the
// return value before using them.
std::optional<std::uint64_t> AnimationEditorWidget::askCaptureSettings(const AnimationComposition& composition,
                                                                       QString* name, std::int64_t* firstUs,
                                                                       std::int64_t* endUs)
{
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("AnimationCaptureSettings"));
    dialog.setWindowTitle(uiText("动画采集到综合", "Capture animation to composite"));
    auto* column = new QVBoxLayout(&dialog);

    auto* target = new QComboBox(&dialog);
    target->setObjectName(QStringLiteral("AnimationCaptureTarget"));
    // The item data carries the answer: 0 stands for a new effect, any other value is an effect
    // id. It is stored as quint64 because the return statement reads it back as that type.
    target->addItem(uiText("新增综合效果", "Create a new effect"), QVariant::fromValue<quint64>(0));
    // Only effects captured from this same composition are offered, so a capture cannot replace an
    // effect that has another source or none.
    for (const TimelineEffect& effect : session_->document().effects)
        if (effect.animationSource && effect.animationSource->compositionId == composition.id)
            target->addItem(uiText("替换：", "Replace: ") + QString::fromStdString(effect.name),
                            QVariant::fromValue<quint64>(effect.id));
    // Index 0 is the entry for a new effect, so index 1 is the first existing capture of this
    // composition. Replacing it is therefore the default as soon as one exists.
    if (target->count() > 1)
        target->setCurrentIndex(1);
    column->addWidget(target);

    auto* nameField = new QLineEdit(QString::fromStdString(composition.name), &dialog);
    nameField->setObjectName(QStringLiteral("AnimationCaptureName"));
    column->addWidget(nameField);

    auto* range = new QWidget(&dialog);
    auto* rangeRow = new QHBoxLayout(range);
    rangeRow->setContentsMargins(0, 0, 0, 0);
    const double seconds = static_cast<double>(composition.durationUs) / 1e6;
    QDoubleSpinBox* fields[2] = {};
    // Index 0 is the start and index 1 the end. The fields do not limit each other, so a start at
    // or after the end can be accepted here; captureToComposite refuses it.
    for (int i = 0; i < 2; ++i) {
        rangeRow->addWidget(new QLabel(i == 0 ? uiText("从", "From") : uiText("到", "To"), range));
        auto* field = new QDoubleSpinBox(range);
        field->setObjectName(i == 0 ? QStringLiteral("AnimationCaptureStart") : QStringLiteral("AnimationCaptureEnd"));
        // Set before the value, because the spin box rounds a value to the decimals it has at that
        // moment, two by default.
        field->setDecimals(3);
        field->setSuffix(QStringLiteral(" s"));
        field->setRange(0.0, seconds);
        // The end begins at its maximum, and an end left there is read as the composition's exact
        // duration. The field alone would be too coarse: 2345400 us shows as 2.345 s, which would
        // lose the last 400 us.
        field->setValue(i == 0 ? 0.0 : seconds);
        rangeRow->addWidget(field);
        fields[i] = field;
    }
    column->addWidget(range);

    auto* note = new QLabel(uiText("成功后才提交新结果；失败或取消会保留旧结果。参照灯圆不参与采集。",
                                   "Results are committed only after success. Failure or cancellation keeps the old "
                                   "result. Reference marks are excluded."),
                            &dialog);
    note->setWordWrap(true);
    column->addWidget(note);

    auto* buttons = new QWidget(&dialog);
    auto* buttonRow = new QHBoxLayout(buttons);
    // The buttons hold the dialog by reference. They are its descendants and are destroyed with
    // it, so the reference does not outlive its target.
    QToolButton* accept = makeEditorToolButton(buttons, uiText("采集", "Capture"), [&dialog] { dialog.accept(); });
    accept->setObjectName(QStringLiteral("AnimationCaptureAccept"));
    QToolButton* reject = makeEditorToolButton(buttons, uiText("取消", "Cancel"), [&dialog] { dialog.reject(); });
    buttonRow->addWidget(accept);
    buttonRow->addWidget(reject);
    column->addWidget(buttons);

    if (prompter().runDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    *firstUs = animationSecondsToUs(fields[0]->value());
    *endUs = fields[1]->value() == fields[1]->maximum()
                 ? composition.durationUs
                 : std::min(composition.durationUs, animationSecondsToUs(fields[1]->value()));
    *name = nameField->text().trimmed();
    return target->currentData().value<quint64>();
}

// Asks for the settings, confirms the loss of manual edits, runs the capture on a copy of the
// project and commits the frames last. Each return before commitAnimationCapture leaves the
// existing effects as they were.
void AnimationEditorWidget::captureToComposite()
{
    pausePlayback();
    const AnimationComposition* composition = currentComposition();
    // capture makes the same checks; testing here spares the user a dialog that could not lead to
    // a result.
    if (!composition || session_->document().graphPointCount() == 0) {
        captureFailure(uiText("先建立有效灯点线路并新建动画。", "Create valid light routes and an animation first."));
        return;
    }
    QString name;
    std::int64_t firstUs = 0;
    std::int64_t endUs = 0;
    const std::optional<std::uint64_t> target = askCaptureSettings(*composition, &name, &firstUs, &endUs);
    if (!target)
        return;
    // The name was trimmed, so one made of spaces counts as empty too.
    if (endUs <= firstUs || name.isEmpty()) {
        captureFailure(uiText("采集范围或名称无效。", "Invalid capture range or name."));
        return;
    }
    // Only replacing can lose manual edits, so a new effect skips the question. It is also skipped
    // when the chosen effect has no such edits.
    if (*target != 0) {
        for (const TimelineEffect& effect : session_->document().effects) {
            if (effect.id != *target || !effect.animationSource || !effect.animationSource->manuallyEdited)
                continue;
            if (!prompter().confirm(
                    this, QStringLiteral("Orvane"),
                    uiText("此结果包含手工修改。采集成功后将替换这些帧，是否继续？",
                           "This result has manual edits. A successful capture will replace those frames. Continue?")))
                return;
            break;
        }
    }

    try {
        // The pointer leads into the session's data, and an edit made during a dialog may have
        // moved or removed the composition, so it is fetched again. If the composition became
        // shorter meanwhile, capture refuses an end beyond its duration.
        composition = currentComposition(); // the dialogs ran event loops
        if (!composition) {
            captureFailure(uiText("先建立有效灯点线路并新建动画。", "Create valid light routes and an animation first."));
            return;
        }
        // The copy and the revision are taken together, with no dialog in between, so the revision
        // names exactly the state that is rendered. The commit receives it along with the frames.
        const ProjectDocument document = session_->document();
        const std::uint64_t projectRevision = session_->revision();
        const std::string compositionId = composition->id;
        // Records what the frames were made from: composition, its revision, mapping signature,
        // range and rate. The composition id stored here is what the target list in
        // askCaptureSettings later matches.
        AnimationCaptureSource source;
        source.compositionId = compositionId;
        source.mappingSignature = buildAnimationCanvasMapping(document).signature;
        source.revision = composition->revision;
        source.firstUs = firstUs;
        source.endUs = endUs;
        source.fps = composition->fps;
        // An estimate for the job's progress, rounded up. It can be one too high: 1000001 us at 30
        // fps gives 31, while capture drops the last frame and sets the total to 30 itself.
        const std::int64_t expected = ((endUs - firstUs) * composition->fps + kMicrosecondsPerSecond - 1) / kMicrosecondsPerSecond;
        // The lambda captures everything by value, so the job works on its own project copy and
        // does not read the session.
        const std::shared_ptr<GeneratedFrames> result = environment_.runFrameJob(
            this, uiText("采集完整视", "Capture full animation"), static_cast<int>(expected),
            [document, compositionId, firstUs, endUs](GenerationControl& control) {
                return captureAnimationFrames(document, compositionId, firstUs, endUs, control);
            });
        // A missing result is treated as a cancel. This comes before the error test, which needs a
        // result to look at.
        if (!result || result->cancelled) {
            showMessage(uiText("采集已取消，原结果保持不变。", "Capture canceled. The old result is unchanged."));
            return;
        }
        if (!result->error.isEmpty()) {
            captureFailure(result->error);
            return;
        }
        if (result->frames.empty()) {
            captureFailure(uiText("未生成任何灯光帧；请检查灯点线路、采集范围和素材。",
                                  "No lamp frames were generated. Check routes, capture range and media."));
            return;
        }
        QString error;
        // The frames are moved into the commit, so result no longer holds them afterwards, not
        // even when the commit fails.
        if (!session_->commitAnimationCapture(name, std::move(result->frames), source, *target, projectRevision,
                                              &error)) {
            captureFailure(error);
            return;
        }
        // A new effect has no id until the commit. It is read from the end of the list, which
        // relies on the commit appending the effect there.
        const std::uint64_t effectId = *target != 0 ? *target : session_->document().effects.back().id;
        showMessage(uiText("采集完成。", "Capture completed."));
        Q_EMIT captureCommitted(effectId);
    } catch (const std::exception& failure) {
        captureFailure(QString::fromUtf8(failure.what()));
    }
}

// The second filter admits every file, so importFiles can receive types outside the listed ones.
void AnimationEditorWidget::showImportDialog()
{
    const QStringList paths = prompter().openFileNames(
        this, uiText("导入素材", "Import media"), QString(),
        uiText("视频、音频和图片 (*.mp3 *.wav *.m4a *.aac *.flac *.ogg *.aiff *.mp4 *.mov *.mkv *.avi *.webm *.m4v *.png "
               "*.jpg *.jpeg *.bmp *.webp);;所有文件 (*.*)",
               "Video, audio and images (*.mp3 *.wav *.m4a *.aac *.flac *.ogg *.aiff *.mp4 *.mov *.mkv *.avi *.webm "
               "*.m4v *.png *.jpg *.jpeg *.bmp *.webp);;All files (*.*)"));
    importFiles(paths, false, -1);
}

// The picker is optional and may be unset. An empty path from it means there is nothing to import.
void AnimationEditorWidget::openCloudVideo()
{
    if (!cloudVideoPicker_) {
        showMessage(uiText("云视频入口暂不可用。", "Cloud video is unavailable."));
        return;
    }
    const QString path = cloudVideoPicker_(this);
    if (!path.isEmpty())
        importFiles({path}, false, -1);
}

void AnimationEditorWidget::clearPreviewCache()
{
    pausePlayback();
    preview_->clearCache();
    preview_->releaseRenderer();
}

// While recording, the result is always true, so the panel can be brought up but not hidden.
// isHidden tells whether the panel itself was hidden, even if its parent is not on screen.
void AnimationEditorWidget::toggleRecordingPanel()
{
    if (!recordingPanel_) {
        showMessage(QString::fromUtf8(kAnimationNotAvailableText));
        return;
    }
    recordingPanel_->setVisible(recordingPanel_->isHidden() || recording_);
}

void AnimationEditorWidget::exportAnimation()
{
    pausePlayback();
    if (currentComposition()) {
        if (!environment_.exportAnimation) {
            showMessage(QString::fromUtf8(kAnimationNotAvailableText));
        } else {
            // Pending edits have to be settled before the project is copied, or the export would
            // miss them.
            awaitPendingEdits(*session_, this);
            const ProjectDocument document = session_->document(); // the dialog outlives edits made meanwhile
            environment_.exportAnimation(this, document, currentCompositionId_, english_);
        }
    }
    // Runs on every path, even without a composition, so the box shows the stored rate again.
    // 44100 selects index 0; any other value, such as a missing setting's 48000, selects index 1.
    const int rate = QSettings().value(QStringLiteral("animation/audioSampleRate"), 48000).toInt();
    sampleRateBox_->setCurrentIndex(rate == 44100 ? 0 : 1);
}

void AnimationEditorWidget::setTimelineScale(double pixelsPerSecond) { timeline_->setPixelsPerSecond(pixelsPerSecond); }

// The session supplies the text when it cannot undo; it is shown as a plain message without a
// warning box. redo works the same way.
void AnimationEditorWidget::undo()
{
    QString error;
    if (!session_->undo(&error))
        showMessage(error);
}

void AnimationEditorWidget::redo()
{
    QString error;
    if (!session_->redo(&error))
        showMessage(error);
}

} // namespace orvane
