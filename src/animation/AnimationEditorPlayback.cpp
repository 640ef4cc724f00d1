// The editor's connections, the playback cycle and the transport.

#include "animation/AnimationAudioController.h"
#include "animation/AnimationCanvasWidget.h"
#include "animation/AnimationEditorWidget.h"
#include "animation/AnimationPreviewController.h"
#include "animation/AnimationTimelineWidget.h"
#include "animation/AssetList.h"
#include "model/AnimationEditing.h"
#include "model/ProjectSession.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace orvane {

namespace {

// Connects the editor's controls, canvas, timeline, preview and audio to the editing methods, and
// moves the playhead, either by hand or from a timer. While the timer runs, tick works out the
// time from playStartUs_ plus what playClock_ has measured, so the two have to be set together.
// Sound leads the picture: tick first lets waitForSound hold it, then corrects it by the offset
// the audio controller reports. Jumps by hand pause playback first and then go through moveTo,
// which stores playheadUs_ and refreshes the property panel and the views. Work that may throw
// runs inside guarded, and updatingUi_ marks changes the program makes to its own controls.
constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;
// The longest the picture waits for sound that is about to start.
constexpr qint64 kSoundStartWaitMs = 3'000;
// How far the picture may be off the sound before it moves to it: less than a frame at the usual
// rates, more than the sound server's clock wavers by.
constexpr std::int64_t kFollowSoundUs = 20'000;

// The frame grid of a composition, in integer microseconds.
std::int64_t frameCount(const AnimationComposition& composition)
{
    // Rounds up, so a last partial frame counts as a frame: 30 fps over 1,010,000 us is 30.3
    // frames and gives 31. A zero rate or a zero duration gives 0, which callers test before they
    // use the last frame.
    return (composition.fps * composition.durationUs + 999'999) / kMicrosecondsPerSecond;
}

std::int64_t frameTime(const AnimationComposition& composition, std::int64_t frame)
{
    // Rounds down to a whole microsecond: frame 1 at 30 fps starts at 33,333. A rate of zero gives
    // time 0 instead of a division by zero.
    return composition.fps > 0 ? frame * kMicrosecondsPerSecond / composition.fps : 0;
}

std::int64_t frameUnder(const AnimationComposition& composition, std::int64_t timeUs)
{
    // Rounds down to the frame that is showing at timeUs. Because frameTime rounds down as well,
    // this is not its exact inverse: 33,333 us at 30 fps gives 999,990 / 1,000,000, which is frame
    // 0.
    return composition.fps * timeUs / kMicrosecondsPerSecond;
}

} // namespace

// Runs the body of a slot and ends its exceptions here, since Qt does not support exceptions that
// leave a slot through the signal that called it. The body runs before guarded returns, which is
// why slots may capture their arguments by reference. When calls are nested, the inner one shows
// the message and the outer one carries on.
void AnimationEditorWidget::guarded(const std::function<void()>& body)
{
    if (!body)
        return;
    try {
        body();
    } catch (const std::exception& failure) {
        showMessage(QString::fromUtf8(failure.what()));
    } catch (...) {
        showMessage(uiText("发生未知错误。", "An unknown error occurred."));
    }
}

void AnimationEditorWidget::showMessage(const QString& text) { messageLine_->setText(text); }

// Keeps a copy of the text, so that the outputBack slot can take back this message and leave alone
// one shown after it.
void AnimationEditorWidget::showOutputMessage(const QString& text)
{
    outputMessage_ = text;
    showMessage(text);
}

QString AnimationEditorWidget::message() const { return messageLine_->text(); }

QString AnimationEditorWidget::uiText(const char* chinese, const char* english) const
{
    return QString::fromUtf8(english_ ? english : chinese);
}

bool AnimationEditorWidget::isPlaying() const { return playbackTimer_->isActive(); }

// Gives a shared empty object when the project has no animation data, so callers can loop and
// search without a null test. Otherwise the reference leads into the session's document and should
// not be kept across an edit.
const AnimationAuthoring& AnimationEditorWidget::authoring() const
{
    static const AnimationAuthoring none;
    const auto& stored = session_->document().animationAuthoring;
    return stored ? *stored : none;
}

// Looked up by id on each call, so an edit leaves no stale pointer behind in the editor. The
// result is null when the project has no compositions, and callers have to test for it.
const AnimationComposition* AnimationEditorWidget::currentComposition() const
{
    return findAnimationComposition(authoring(), currentCompositionId_);
}

std::int64_t AnimationEditorWidget::layerTime(const AnimationLayer& layer) const
{
    return animationLayerTime(layer, playheadUs_);
}

// Needs the widgets, the session and the controllers to exist already. Call it once: Qt does not
// merge repeated connections to lambdas, so a second call would run each slot twice.
void AnimationEditorWidget::connectSignals()
{
    connect(playbackTimer_, &QTimer::timeout, this, [this] { guarded([this] { tick(); }); });

    connect(timeSlider_, &QSlider::sliderPressed, this, [this] {
        guarded([this] {
            // Read before the pause, which stops the timer that isPlaying looks at. The flag is
            // set after the pause for the same reason: pausePlayback clears it.
            const bool wasPlaying = isPlaying();
            pausePlayback();
            resumeAfterScrub_ = wasPlaying;
        });
    });
    connect(timeSlider_, &QSlider::valueChanged, this, [this](int value) {
        guarded([this, value] {
            const AnimationComposition* composition = currentComposition();
            // The slider counts frames. With no frames, the cap on the next lines would be frame
            // -1, so such a composition is left alone.
            if (updatingUi_ || !composition || frameCount(*composition) == 0)
                return;
            // During a drag the press has already paused playback, and pausing again would clear
            // resumeAfterScrub_, so the release would not play on. Keys, the wheel and clicks
            // beside the handle come without a drag and pause here.
            if (!timeSlider_->isSliderDown())
                pausePlayback();
            // Caps the value at the last frame: with 31 frames at 30 fps, a value of 40 becomes
            // frame 30, at 1,000,000 us.
            moveTo(frameTime(*composition, std::min<std::int64_t>(frameCount(*composition) - 1, value)));
        });
    });
    connect(timeSlider_, &QSlider::sliderReleased, this, [this] {
        guarded([this] {
            if (!resumeAfterScrub_)
                return;
            resumeAfterScrub_ = false;
            startPlayback();
        });
    });
    connect(playheadBox_, &QDoubleSpinBox::valueChanged, this, [this](double seconds) {
        guarded([this, seconds] {
            const AnimationComposition* composition = currentComposition();
            if (updatingUi_ || !composition)
                return;
            pausePlayback();
            // The end of a composition is exclusive, so the last time allowed is one microsecond
            // before it: 5 s typed into a 2 s composition becomes 1,999,999 us.
            moveTo(std::clamp(animationSecondsToUs(seconds), std::int64_t{0}, composition->durationUs - 1));
        });
    });
    connect(durationBox_, &QDoubleSpinBox::editingFinished, this, [this] {
        guarded([this] {
            if (!updatingUi_)
                applyDuration();
        });
    });
    // activated is sent for a choice by the user and not when code sets the box, so this slot
    // needs no updatingUi_ test.
    connect(fpsBox_, &QComboBox::activated, this, [this](int) { guarded([this] { applyFrameRateEntry(); }); });

    connect(compositionChoice_, &QComboBox::currentIndexChanged, this, [this](int index) {
        guarded([this, index] {
            // An index of -1 means the box has no current entry, as after it is cleared.
            if (!updatingUi_ && index >= 0)
                selectComposition(compositionChoice_->itemData(index).toString().toStdString());
        });
    });
    // The box has to be editable by now, since lineEdit() is null otherwise. editingFinished also
    // comes when the field loses the focus, so a rename can be asked for without a changed name.
    connect(compositionChoice_->lineEdit(), &QLineEdit::editingFinished, this, [this] {
        guarded([this] {
            if (!updatingUi_)
                renameComposition();
        });
    });
    connect(compositionList_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        guarded([this, item] {
            // The item is null when the list loses its current row, for instance while it is
            // cleared.
            if (!updatingUi_ && item)
                selectComposition(item->data(Qt::UserRole).toString().toStdString());
        });
    });
    connect(assetList_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        guarded([this, item] { addAssetLayer(item->data(Qt::UserRole).toString().toStdString()); });
    });
    // Follows the stack rather than the tab buttons, so the right tab is also marked when
    // selectLayer switches the page.
    connect(sideStack_, &QStackedWidget::currentChanged, this, [this](int index) {
        tabs_[0]->setChecked(index == 0);
        tabs_[1]->setChecked(index == 1);
    });

    connectPropertyPage();
    connectViews();

    connect(session_, &ProjectSession::documentChanged, this, [this] { guarded([this] { refreshFromDocument(); }); });
    // The refusal made while a peer's work was shown says nothing true once editing is allowed again.
    connect(session_, &ProjectSession::stateChanged, this, [this] {
        // The text is compared so that another message shown in the meantime is not wiped.
        if (session_->ensureEditable() && message() == QString::fromUtf8(ProjectSession::kPeerModeMessage))
            showMessage(QString());
    });

    connect(referenceCheck_, &QCheckBox::toggled, this, [this](bool on) {
        guarded([this, on] {
            // Mode 0 hides the lamps, so ticking the box with that mode chosen would show nothing.
            // Mode 1 is taken instead.
            if (on && referenceModeBox_->currentIndex() == 0)
                referenceModeBox_->setCurrentIndex(1);
            applyReferenceOverlay();
        });
    });
    connect(referenceModeBox_, &QComboBox::currentIndexChanged, this, [this](int index) {
        guarded([this, index] {
            if (index == 0) {
                // Without the blocker, clearing the tick would run the toggled slot and apply the
                // overlay a second time.
                const QSignalBlocker blocker(referenceCheck_);
                referenceCheck_->setChecked(false);
            }
            applyReferenceOverlay();
        });
    });
    connect(referenceSlider_, &QSlider::valueChanged, this, [this](int) { guarded([this] { applyReferenceOverlay(); }); });
    connect(sampleRateBox_, &QComboBox::activated, this, [this](int) {
        // Kept in the user's settings and not in the project, so a change here makes no document
        // edit.
        QSettings().setValue(QStringLiteral("animation/audioSampleRate"), sampleRateBox_->currentData().toInt());
    });
}

void AnimationEditorWidget::connectPropertyPage()
{
    trackFieldEdits(); // first, so that a finished edit ends before it is applied
    // clicked, unlike toggled, is not sent when code sets the box, so showing another layer's
    // state does not write it back as an edit.
    for (QCheckBox* box : {visibleCheck_, lockedCheck_, soloCheck_})
        connect(box, &QCheckBox::clicked, this, [this] { guarded([this] { applyLayerState(); }); });
    connect(audioCheck_, &QCheckBox::clicked, this, [this] { guarded([this] { applyAudioProperties(); }); });
    connect(volumeBox_, &QDoubleSpinBox::editingFinished, this, [this] { guarded([this] { applyAudioProperties(); }); });
    for (QDoubleSpinBox* box : {inBox_, outBox_, offsetBox_})
        connect(box, &QDoubleSpinBox::editingFinished, this, [this] { guarded([this] { applyLayerTimes(); }); });
    for (QDoubleSpinBox* box : {pivotXBox_, pivotYBox_})
        connect(box, &QDoubleSpinBox::editingFinished, this, [this] { guarded([this] { applyPivot(); }); });
    connect(interpolationBox_, &QComboBox::activated, this,
            [this](int index) { guarded([this, index] { applyInterpolation(index); }); });
    connect(lockAspectCheck_, &QCheckBox::clicked, this,
            [this](bool checked) { guarded([this, checked] { setAspectLock(checked); }); });
    connect(layerNameEdit_, &QLineEdit::editingFinished, this, [this] { guarded([this] { applyLayerName(); }); });
    for (QLineEdit* edit : {textEdit_, fontEdit_})
        connect(edit, &QLineEdit::editingFinished, this, [this] { guarded([this] { applyTextProperties(); }); });
    connect(fontSizeBox_, &QDoubleSpinBox::editingFinished, this, [this] { guarded([this] { applyTextProperties(); }); });
    for (int i = 0; i < kAnimationPropertyCount; ++i) {
        // A copy for the lambdas to capture by value, since they are called long after the loop
        // has ended.
        const auto property = static_cast<unsigned>(i);
        connect(propertyBoxes_[property], &QDoubleSpinBox::valueChanged, this, [this, property](double value) {
            guarded([this, property, value] {
                // valueChanged is also sent when code fills the box. Without this test, showing a
                // layer's value would count as editing it.
                if (!updatingUi_)
                    setLayerProperty(property, value);
            });
        });
        connect(addKeyActions_[property], &QAction::triggered, this,
                [this, property] { guarded([this, property] { addKeyframe(property); }); });
        connect(deleteKeyActions_[property], &QAction::triggered, this, [this, property] {
            guarded([this, property] {
                // Does nothing without a selected layer. Keys are found by the layer's own time,
                // so the playhead is converted first.
                if (const AnimationLayer* layer = currentLayer())
                    deleteKeyframe(property, layerTime(*layer));
            });
        });
    }
    connect(fitModeBox_, &QComboBox::activated, this, [this](int mode) { guarded([this, mode] { fitMaterial(mode); }); });
    // Moving the slider gives a preview, and the value is set on the layer when the handle is
    // released, so one drag makes one call to setLayerProperty.
    connect(opacitySlider_, &QSlider::valueChanged, this, [this](int value) { guarded([this, value] { previewOpacity(value); }); });
    connect(opacitySlider_, &QSlider::sliderReleased, this, [this] {
        guarded([this] { setLayerProperty(kAnimationPropertyOpacity, opacitySlider_->value()); });
    });
    connect(advancedToggle_, &QToolButton::toggled, this, [this](bool shown) {
        advancedProperties_->setVisible(shown);
        advancedToggle_->setIcon(makeEditorGlyphIcon(shown ? kGlyphExpanded : kGlyphCollapsed));
    });
}

// The slots capture ids, layers and paths by reference. That holds because guarded runs its body
// at once, while the signal's arguments still exist; work put off until later would need copies.
void AnimationEditorWidget::connectViews()
{
    connect(canvas_, &AnimationCanvasWidget::layerSelected, this,
            [this](const QString& id) { guarded([this, &id] { selectLayer(id); }); });
    connect(canvas_, &AnimationCanvasWidget::layerEdited, this, [this](const AnimationLayer& layer) {
        guarded([this, &layer] { editLayer(layer, uiText("素材变换", "Transform material")); });
    });
    connect(canvas_, &AnimationCanvasWidget::layerPreview, this,
            [this](const AnimationLayer& layer) { guarded([this, &layer] { previewLayer(layer); }); });
    // A drop on the canvas carries no time, so -1 goes where a drop on the timeline passes its
    // start time.
    connect(canvas_, &AnimationCanvasWidget::filesDropped, this,
            [this](const QStringList& paths) { guarded([this, &paths] { importFiles(paths, true, -1); }); });
    connect(canvas_, &AnimationCanvasWidget::deleteSelectionRequested, this,
            [this] { guarded([this] { deleteLayer(); }); });

    connect(timeline_, &AnimationTimelineWidget::timeRequested, this, [this](std::int64_t timeUs) {
        guarded([this, timeUs] {
            pausePlayback();
            moveTo(timeUs);
        });
    });
    connect(timeline_, &AnimationTimelineWidget::layerSelected, this,
            [this](const QString& id) { guarded([this, &id] { selectLayer(id); }); });
    connect(timeline_, &AnimationTimelineWidget::layerEdited, this, [this](const AnimationLayer& layer) {
        guarded([this, &layer] { editLayer(layer, uiText("图层时间轴", "Layer timeline")); });
    });
    connect(timeline_, &AnimationTimelineWidget::layerReorderRequested, this, [this](const QString& id, int index) {
        guarded([this, &id, index] { moveLayerTo(id.toStdString(), index); });
    });
    connect(timeline_, &AnimationTimelineWidget::filesDropped, this,
            [this](const QStringList& paths, std::int64_t startUs) {
                guarded([this, &paths, startUs] { importFiles(paths, true, startUs); });
            });
    connect(timeline_, &AnimationTimelineWidget::deleteSelectionRequested, this,
            [this] { guarded([this] { deleteLayer(); }); });
    connect(timeline_, &AnimationTimelineWidget::keyDeletionRequested, this, [this](int property, std::int64_t timeUs) {
        guarded([this, property, timeUs] {
            // A negative property is ignored, because the cast would turn -1 into a huge index.
            if (property >= 0)
                deleteKeyframe(static_cast<unsigned>(property), timeUs);
        });
    });
    connect(timeline_, &AnimationTimelineWidget::keyAdditionRequested, this,
            [this](int property, std::int64_t globalTimeUs) {
                // addKeyframe is given no time, so the playhead has to stand at the requested time
                // before the call. The views are refreshed after it, to show the new key together
                // with the new playhead.
                guarded([this, property, globalTimeUs] {
                    pausePlayback();
                    playheadUs_ = globalTimeUs;
                    if (property >= 0)
                        addKeyframe(static_cast<unsigned>(property));
                    refreshPropertyPanel();
                    syncViews();
                });
            });

    connect(preview_, &AnimationPreviewController::frameReady, this,
            [this](const QImage& image, const QString& error) {
                // A frame asked for before the recording began can still arrive during it and
                // would cover the canvas that onRecordingChanged has emptied.
                if (!recording_)
                    canvas_->setPreviewImage(image, error);
            });
    connect(audio_, &AnimationAudioController::errorOccurred, this, [this](const QString& error) { showMessage(error); });
    connect(audio_, &AnimationAudioController::outputUnavailable, this, [this] {
        showOutputMessage(uiText("未找到可用的音频输出设备，预览将静音播放。",
                                 "No audio output device was found. The preview plays without sound."));
    });
    connect(audio_, &AnimationAudioController::outputFailed, this, [this] {
        // The controller plays on by itself once the sound server answers again.
        showOutputMessage(uiText("音频输出中断，预览暂时静音播放；音频输出恢复后声音会自动继续。",
                                 "The audio output failed. The preview plays without sound for now; the sound "
                                 "comes back by itself once the audio output is back."));
    });
    // A message about the output says nothing true once sound plays again.
    connect(audio_, &AnimationAudioController::outputBack, this, [this] {
        if (!outputMessage_.isEmpty() && message() == outputMessage_)
            showMessage(QString());
        outputMessage_.clear();
    });
    // syncViews asks again for the frame under the playhead, which the cleared cache can no longer
    // supply.
    connect(preview_, &AnimationPreviewController::cacheCleared, this, [this] {
        guarded([this] {
            syncViews();
            showMessage(uiText("预览缓存已释放，素材和综合结果保留。",
                               "Preview cache released. Media and captured results are retained."));
        });
    });
}

// Playback stops and the old picture goes before recording_ is set. While it is set, syncViews and
// startPlayback return at once. At the end it is cleared before syncViews, which could not bring
// the views up to date otherwise.
void AnimationEditorWidget::onRecordingChanged(bool active)
{
    if (active) {
        pausePlayback();
        preview_->clearCache();
        canvas_->setPreviewImage(QImage(), QString());
    }
    recording_ = active;
    canvas_->setRecordingPreview(active);
    mainSplitter_->setEnabled(!active);
    if (!active)
        syncViews();
}

// Adds to a queue that one import at a time empties. If B and C arrive while A is being imported,
// they wait, and the callback after A takes both in one call by passing an empty list. The
// callback has to run however the import ends, since importingRecordings_ stays set without it and
// holds back both the queue and a waiting close.
void AnimationEditorWidget::importRecordings(const QStringList& paths)
{
    recordingsToImport_ += paths;
    // One at a time: each import is checked against the project as it found it.
    if (importingRecordings_ || recordingsToImport_.isEmpty())
        return;
    importingRecordings_ = true;
    // The exchange empties the queue before the import starts, so what the callback finds in it
    // has arrived since.
    importFiles(
        std::exchange(recordingsToImport_, {}), false, -1,
        [this] {
            importingRecordings_ = false;
            if (recordingsToImport_.isEmpty())
                resumeWindowClose();
            else
                importRecordings({});
        },
        true);
}

// Carries out a close that was put off for the imports, once none is running and none is queued.
// The flag is cleared first, so one request closes the window once.
void AnimationEditorWidget::resumeWindowClose()
{
    if (!closeAfterRecordingImports_ || importingRecordings_ || !recordingsToImport_.isEmpty())
        return;
    closeAfterRecordingImports_ = false;
    // From the event loop: the close may ask about unsaved changes in a box of its own.
    QWidget* top = window();
    // With the window as the timer's context, the call is dropped if the window is destroyed
    // before the event loop reaches it.
    QTimer::singleShot(0, top, [top] { top->close(); });
}

// Neither limits the time nor touches the playback clock. Callers pass a time inside the
// composition and pause first, since a running tick would go back to the time it counts from
// playStartUs_.
void AnimationEditorWidget::moveTo(std::int64_t timeUs)
{
    playheadUs_ = timeUs;
    refreshPropertyPanel();
    syncViews();
}

// Takes the time from the clock rather than counting ticks, so a late timer skips frames and does
// not slow playback down.
void AnimationEditorWidget::tick()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition) {
        pausePlayback();
        return;
    }
    if (waitForSound())
        return;
    const std::int64_t elapsed = playClock_.nsecsElapsed() / 1000;
    // Wraps at the end, so playback loops: a start at 1.9 s with 0.25 s elapsed in a 2 s
    // composition gives 0.15 s.
    std::int64_t time = (playStartUs_ + elapsed) % composition->durationUs;
    // The picture goes by the sound it shows, whose clock is the sound server's: a voice that is
    // heard a little early or late moves the picture, not the voice, which would be heard jumping.
    if (const std::optional<std::int64_t> offset = audio_->soundOffsetUs(time);
        offset && std::llabs(*offset) > kFollowSoundUs) {
        // Adding the duration and wrapping again keeps the result from going negative. In a
        // 2,000,000 us composition, time 10,000 with offset -50,000 gives -40,000 and then
        // 1,960,000.
        time = ((time + *offset) % composition->durationUs + composition->durationUs) % composition->durationUs;
        // The clock starts anew from the corrected time, or the next tick would count from the old
        // start and lose the correction.
        playStartUs_ = time;
        playClock_.restart();
    }
    // Moves to the start of the frame that is showing: at 25 fps, 150,000 us lies in frame 3, so
    // the playhead goes to 120,000.
    moveTo(frameTime(*composition, frameUnder(*composition, time)));
}

// Sound about to start holds the picture where it stands, so that both start together, however
// long the output takes to begin; once it sounds, the picture goes on from what is heard. Sound that
// does not start within kSoundStartWaitMs of its output having something to play (a stalled
// server) lets the picture go on alone; a file still being read (its decoder slow to start on a
// busy machine) holds the picture until its decoder delivers or gives up, or the sound would start
// past its beginning, put where the picture went meanwhile.
bool AnimationEditorWidget::waitForSound()
{
    // Worked out before soundWait_ is changed below, because the last step needs to know whether a
    // wait was still running when this tick came. isValid comes first, as an invalid timer has no
    // elapsed time to compare.
    const bool waiting = soundWait_.isValid() && soundWait_.elapsed() < kSoundStartWaitMs;
    if (audio_->awaitingSound()) {
        if (!soundWait_.isValid() || audio_->loadingSound()) {
            // Started again on each tick while a file is being read, so the limit counts from the
            // end of the reading.
            soundWait_.start();
        } else if (!waiting) {
            // soundWait_ is left running past its limit. Clearing it would begin another wait on
            // the next tick and stop the picture again.
            return false;
        }
        // Moves the start along on each held tick, so the time spent waiting does not count as
        // played and the picture does not jump when it goes on.
        playStartUs_ = playheadUs_;
        playClock_.restart();
        return true;
    }
    soundWait_.invalidate();
    if (waiting) {
        // The sound began since the last tick, perhaps well before the server said so: the
        // picture goes on from where it is heard, not from the last tick.
        playStartUs_ = audio_->startedSoundTimeUs().value_or(playheadUs_);
        playClock_.restart();
    }
    return false;
}

// Plays from the playhead; from the last frame it soon wraps to the start. It is refused during a
// recording or without a composition.
void AnimationEditorWidget::startPlayback()
{
    const AnimationComposition* composition = currentComposition();
    if (recording_ || !composition)
        return;
    playStartUs_ = playheadUs_;
    playClock_.restart();
    // Drops a wait left over from earlier playback, which could already be past its limit and deny
    // the new sound its time.
    soundWait_.invalidate();
    // The interval sets how often tick runs, not how fast time passes: 30 fps gives 33 ms. The
    // inner max prevents a division by zero, the outer one an interval of 0 at rates above 1000.
    playbackTimer_->start(std::max(1, 1000 / std::max(1, composition->fps)));
    playButton_->setIcon(pauseIcon_);
    playButton_->setToolTip(uiText("暂停", "Pause"));
    // Comes after the timer has started, because syncViews passes isPlaying() on to the audio and
    // the preview.
    syncViews();
}

// Also copes with a missing audio controller and with playback that is already paused. It cancels
// a pending resume after a scrub, so a caller that wants one sets the flag afterwards. The views
// are left to the caller.
void AnimationEditorWidget::pausePlayback()
{
    if (audio_)
        audio_->pauseAll();
    resumeAfterScrub_ = false;
    playbackTimer_->stop();
    playButton_->setIcon(playIcon_);
    playButton_->setToolTip(uiText("播放", "Play"));
    refreshPropertyPanel();
}

void AnimationEditorWidget::togglePlayback()
{
    if (isPlaying())
        pausePlayback();
    else
        startPlayback();
}

void AnimationEditorWidget::goToFirstFrame()
{
    pausePlayback();
    moveTo(0);
}

void AnimationEditorWidget::goToPreviousFrame()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    pausePlayback();
    // Steps by the length of a frame from where the playhead stands, not to the frame grid: at 30
    // fps, 50,000 us goes to 16,667. The rate has to be above zero.
    const std::int64_t back = playheadUs_ - kMicrosecondsPerSecond / composition->fps;
    moveTo(back < 1 ? 0 : back);
}

void AnimationEditorWidget::goToNextFrame()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    pausePlayback();
    // Stops at the last microsecond and does not wrap: in a 2 s composition at 30 fps, 1,980,000
    // us goes to 1,999,999.
    moveTo(std::min(playheadUs_ + kMicrosecondsPerSecond / composition->fps, composition->durationUs - 1));
}

void AnimationEditorWidget::goToLastFrame()
{
    const AnimationComposition* composition = currentComposition();
    if (!composition)
        return;
    const std::int64_t frames = frameCount(*composition);
    // Would lead to a negative time below. A zero rate also gives no frames, so this return guards
    // the division too.
    if (frames == 0)
        return;
    pausePlayback();
    // The start of the last frame, which may be a partial one: 31 frames at 30 fps give 30,000,000
    // / 30, or 1,000,000 us.
    moveTo((frames * kMicrosecondsPerSecond - kMicrosecondsPerSecond) / composition->fps);
}

void AnimationEditorWidget::setPlayhead(std::int64_t timeUs) { moveTo(timeUs); }

} // namespace orvane
