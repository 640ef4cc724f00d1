// Effect, frame, playback and project file commands of the main window.

#include "shell/MainWindow.h"
#include "shell/ProjectOpenProgress.h"

#include "animation/AsyncFrameLoader.h"
#include "animation/PlaybackReadAhead.h"
#include "cloud/CloudClient.h"
#include "cloud/ProjectSaveDialog.h"
#include "model/ControllerCatalog.h"
#include "model/PerformanceTrace.h"
#include "model/ProjectLimits.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "model/Prompter.h"
#include "storage/FrameFileStore.h"
#include "storage/LocalSave.h"
#include "storage/ProjectFile.h"
#include "storage/RecoveryCopy.h"
#include "workbench/Workbench.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace orvane {

namespace {


// Frames stored in one block are fetched once: the key names the block (or the buffer).
std::pair<const void*, std::uint64_t> frameBlockKey(const FramePayload& payload)
{
    // Frames that share a block in the file store give the same key: if frames 4 and 5 both lie in
    // block 2, each yields {store, 2}, so a set of keys keeps one of them and the block is asked
    // for once.
    if (const auto* store = dynamic_cast<const FrameFileStore*>(payload.source.get())) {
        // The index is checked before it is used on the store's frame table; a payload pointing
        // past the end throws instead of reading outside it.
        if (payload.index >= store->frames().size())
            throw std::out_of_range("Frame index is out of range.");
        return {store, store->frames()[payload.index].block};
    }
    // For another kind of source nothing is known about blocks, so the index itself is the second
    // half of the key and different indexes count as separate fetches.
    if (payload.source)
        return {payload.source.get(), payload.index};
    // Colours held in memory have no source; the buffer's address tells them apart, so frames
    // sharing one buffer also share a key.
    return {payload.heldColors.get(), 0};
}

QString folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

// The .vdx path a save writes for `path`: a missing suffix is appended, another one replaced.
QString withProjectSuffix(const QString& path)
{
    // Only the part after the last dot counts as the suffix: "plan.dxf" becomes "plan.vdx" in the
    // same folder, "show.v2.dxf" becomes "show.v2.vdx", and "show" becomes "show.vdx". A name
    // ending in ".VDX" is returned unchanged because the comparison ignores case.
    const QFileInfo info(path);
    if (info.suffix().isEmpty())
        return path + QStringLiteral(".vdx");
    if (info.suffix().compare(QLatin1String("vdx"), Qt::CaseInsensitive) != 0)
        return info.dir().filePath(info.completeBaseName() + QStringLiteral(".vdx"));
    return path;
}

} // namespace

// --- lists and controls --------------------------------------------------------------------

void MainWindow::refreshTimelineLists(int effectIndex, int frameRow)
{
    // Playback goes first: the read-ahead was started with the payloads of the old frame list, and
    // its row numbers mean nothing once the list is rebuilt.
    stopPlayback();
    MainWindowUi& ui = *form_;
    refreshing_ = true;
    // Clearing and filling the two widgets would send a current-row or current-index signal for
    // half-built states. The earlier blocking state is remembered and put back at the end, so a
    // caller that had already blocked them stays blocked.
    const bool comboBlocked = ui.effectComboBox->blockSignals(true);
    const bool listBlocked = ui.frameListWidget->blockSignals(true);

    const auto& effects = project_.document().effects;
    ui.effectComboBox->clear();
    for (const TimelineEffect& effect : effects)
        ui.effectComboBox->addItem(QString::fromStdString(effect.name));
    // The wanted index may be out of date after a removal: with 3 effects, 5 becomes 2 and -1
    // becomes 0. Without effects the clamp would have no valid range, hence the check before it.
    if (!effects.empty())
        ui.effectComboBox->setCurrentIndex(std::clamp(effectIndex, 0, static_cast<int>(effects.size()) - 1));

    ui.frameListWidget->clear();
    // Read back from the combo box, so it is the clamped index, or -1 when there are no effects.
    const int current = ui.effectComboBox->currentIndex();
    if (current < 0) {
        ui.frameCountLabel->setText(tr("0 帧"));
    } else {
        const auto& frames = effects[static_cast<std::size_t>(current)].frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto* item = new QListWidgetItem(tr("%1\n%2 ms").arg(i).arg(frames[i].durationMs));
            item->setTextAlignment(Qt::AlignCenter);
            item->setSizeHint(QSize(72, 52));
            ui.frameListWidget->addItem(item);
        }
        ui.frameCountLabel->setText(tr("%1 帧").arg(frames.size()));
        if (!frames.empty()) {
            // Callers may pass -1 or a row that no longer exists; -1 selects the first frame, and
            // a row past the end selects the last one.
            const int row = std::clamp(frameRow, 0, static_cast<int>(frames.size()) - 1);
            ui.frameListWidget->setCurrentRow(row);
            ui.frameListWidget->item(row)->setSelected(true);
        }
    }
    refreshing_ = false;

    // Signals are still blocked here, so selecting the row above has told nobody. The canvas and
    // the buttons are brought up to date by direct calls; with an empty list the row is -1, which
    // clears the canvas.
    showCurrentFrame(ui.frameListWidget->currentRow());
    updateFrameControls();
    if (workbench_)
        workbench_->syncTimelineRuler();
    ui.effectComboBox->blockSignals(comboBlocked);
    ui.frameListWidget->blockSignals(listBlocked);
}

void MainWindow::updateFrameControls()
{
    // The enabled states are worked out from the lists, the document and the frame clipboard at
    // the moment of the call, so a command that changes one of these without rebuilding the lists
    // has to call this afterwards.
    MainWindowUi& ui = *form_;
    const int effect = ui.effectComboBox->currentIndex();
    // The combo box can briefly hold an index the document no longer has, so both ends are checked
    // before the effect counts as present.
    const bool effectOk = effect >= 0 && static_cast<std::size_t>(effect) < project_.document().effects.size();
    const int count = ui.frameListWidget->count();
    const int row = ui.frameListWidget->currentRow();
    const bool rowOk = effectOk && row >= 0 && row < count;
    // A selection with gaps is not a valid range, which disables copying, duplicating and deleting
    // together.
    const bool rangeOk = selectedFrameRange().valid;

    ui.removeEffectButton->setEnabled(effectOk);
    ui.captureFrameButton->setEnabled(effectOk && project_.document().graphPointCount() > 0);
    ui.copyFramesButton->setEnabled(rangeOk);
    ui.duplicateFramesButton->setEnabled(rangeOk);
    ui.deleteFramesButton->setEnabled(rangeOk);
    ui.pasteFramesButton->setEnabled(effectOk && !project_.frameClipboard().empty());
    ui.frameDurationSpinBox->setEnabled(rowOk);
    ui.firstFrameButton->setEnabled(count > 0);
    ui.lastFrameButton->setEnabled(count > 0);
    ui.playPauseButton->setEnabled(count > 0);
    ui.previousFrameButton->setEnabled(rowOk && row > 0);
    // Previous and next stop at the ends of the list: with 5 frames, row 4 has no next one. Only
    // playback wraps around.
    ui.nextFrameButton->setEnabled(rowOk && row + 1 < count);
}

MainWindow::FrameRange MainWindow::selectedFrameRange() const
{
    const QListWidget* list = form_->frameListWidget;
    // The list reports selected items in no promised order, while a set is sorted and free of
    // duplicates: items picked as 4, 2, 3 are walked as 2, 3, 4.
    std::set<int> rows;
    for (const QListWidgetItem* item : list->selectedItems())
        rows.insert(list->row(item));
    if (rows.empty()) {
        // With nothing selected the current row stands in as a range of one frame; without a
        // current row the result is the default one, whose `valid` is false.
        if (list->currentRow() < 0)
            return {};
        rows.insert(list->currentRow());
    }
    // Starting one below the smallest row lets the first comparison pass. Rows 2, 3, 4 then give
    // {2, 4, true}, while 2 and 4 alone fail at 4, because 3 was expected.
    int previous = *rows.begin() - 1;
    for (int row : rows) {
        if (row != previous + 1)
            return {};
        previous = row;
    }
    return FrameRange{*rows.begin(), *rows.rbegin(), true};
}

// --- grid and effect commands --------------------------------------------------------------

void MainWindow::generateGrid()
{
    MainWindowUi& ui = *form_;
    // The factors are widened before multiplying, so a product too large for a 32-bit int, such as
    // 100000 by 100000, still reaches the limit check with its true value.
    const std::int64_t rows = ui.rowsSpinBox->value();
    const std::int64_t columns = ui.columnsSpinBox->value();
    const std::int64_t lamps = rows * columns;
    if (lamps > static_cast<std::int64_t>(kMaxProjectLamps)) {
        prompter_->warning(this, tr("网格过大"),
                           tr("请求了%1个灯点，当前安全上限为%2。").arg(lamps).arg(static_cast<std::int64_t>(kMaxProjectLamps)));
        return;
    }
    // The question is asked only when there are lamps to lose; an empty project gets its grid at
    // once.
    if (project_.document().pointCount() > 0
        && !prompter_->confirm(this, tr("替换当前灯点"), tr("生成新网格会替换当前灯点和图形，是否继续？")))
        return;
    // The form holds a diameter but the session gets half of it: a diameter of 8 is passed as 4.
    // The narrowing casts lose nothing, as both values came from int spin boxes.
    QString error;
    if (!project_.replaceWithGrid(static_cast<int>(rows), static_cast<int>(columns), ui.spacingSpinBox->value(),
                                  ui.diameterSpinBox->value() / 2.0, &error)) {
        prompter_->critical(this, tr("生成失败"), error);
        return;
    }
    // Frames copied before the grid was replaced are dropped with it. The controls are updated
    // after this because the paste button depends on the clipboard.
    project_.clearFrameClipboard();
    updateFrameControls();
    fitCanvasSoon();
    showStatusMessage(interfaceText(QStringLiteral("已生成%1个灯点。")).arg(lamps));
}

void MainWindow::addEffect()
{
    const QString defaultName = tr("Effect %1").arg(project_.document().effects.size() + 1);
    const std::optional<QString> entered = prompter_->inputText(this, tr("添加效果"), tr("效果名称"), defaultName);
    // Only a cancelled prompt ends the command. An empty or blank name goes on to the session, and
    // the status message then shows the proposed name in its place.
    if (!entered)
        return;
    const QString name = entered->trimmed();
    QString error;
    if (!project_.addEffect(name, &error)) {
        prompter_->critical(this, tr("添加效果失败"), error);
        return;
    }
    // The last effect is made current, for example index 2 once there are 3; the row of -1 is
    // clamped to the first frame if there is one.
    refreshTimelineLists(static_cast<int>(project_.document().effects.size()) - 1, -1);
    showStatusMessage(interfaceText(QStringLiteral("已添加效果：%1")).arg(name.isEmpty() ? defaultName : name));
}

void MainWindow::removeEffect()
{
    const int index = form_->effectComboBox->currentIndex();
    const auto& effects = project_.document().effects;
    if (index < 0 || static_cast<std::size_t>(index) >= effects.size())
        return;
    // This refers into the document and is usable only up to the removal, so the name and the
    // frame count are read for the question beforehand.
    const TimelineEffect& effect = effects[static_cast<std::size_t>(index)];
    if (!prompter_->confirm(this, tr("删除效果"),
                            tr("确定删除“%1”及其%2帧吗？").arg(QString::fromStdString(effect.name)).arg(effect.frames.size())))
        return;
    QString error;
    if (project_.removeEffect(index, &error)) {
        // The frame clipboard does not outlive a removed effect, and the paste button has to be
        // disabled to match. A declined or failed removal leaves both as they were.
        project_.clearFrameClipboard();
        updateFrameControls();
    } else {
        prompter_->critical(this, tr("删除效果失败"), error);
    }
}

void MainWindow::captureFrame()
{
    const int effect = form_->effectComboBox->currentIndex();
    QString error;
    // The effect index goes in unchecked and may be -1 when there is no effect; the indexing
    // further down relies on this call failing in that case.
    if (!project_.captureFrame(effect, form_->frameDurationSpinBox->value(), &error)) {
        prompter_->critical(this, tr("捕获帧失败"), error);
        return;
    }
    const auto& frames = project_.document().effects[static_cast<std::size_t>(effect)].frames;
    // The last row is selected so that the new frame becomes current: with 5 frames after the
    // capture that is row 4.
    refreshTimelineLists(effect, static_cast<int>(frames.size()) - 1);
    showStatusMessage(interfaceText(QStringLiteral("已捕获当前图形颜色为新帧。")));
}

void MainWindow::copyFrames()
{
    // The range is worked out afresh from the list and not taken from the button's enabled state,
    // so the command refuses a selection with gaps however it was started.
    const FrameRange range = selectedFrameRange();
    if (!range.valid) {
        prompter_->information(this, tr("复制帧"), tr("请选择连续的帧范围。"));
        return;
    }
    QString error;
    if (!project_.copyFrames(form_->effectComboBox->currentIndex(), range.first, range.last, &error)) {
        prompter_->critical(this, tr("复制帧失败"), error);
        return;
    }
    // Copying changes neither list, so nothing else would enable the paste button.
    updateFrameControls();
    // Both ends belong to the range: rows 2 to 4 are 3 frames.
    showStatusMessage(interfaceText(QStringLiteral("已复制%1帧。")).arg(range.last - range.first + 1));
}

void MainWindow::pasteFrames()
{
    const int effect = form_->effectComboBox->currentIndex();
    const int row = form_->frameListWidget->currentRow();
    // Pasted frames go after the current one, so row 3 gives position 4. Without a current row the
    // position is the frame count, which is the end of the list.
    const int position = row < 0 ? form_->frameListWidget->count() : row + 1;
    QString error;
    if (!project_.pasteFrames(effect, position, &error)) {
        prompter_->critical(this, tr("粘贴帧失败"), error);
        return;
    }
    // The position of the first pasted frame is passed as the row, which leaves that frame current
    // after the rebuild.
    refreshTimelineLists(effect, position);
}

void MainWindow::duplicateFrames()
{
    const FrameRange range = selectedFrameRange();
    if (!range.valid) {
        prompter_->information(this, tr("倍帧"), tr("请选择连续的帧范围。"));
        return;
    }
    const std::optional<int> copies =
        prompter_->inputInteger(this, tr("倍帧"), tr("每个选定范围增加的副本次数"), 1, 1, 100, 1);
    // Cancelling gives no number and changes nothing; the question asks how many copies to add,
    // not how many there should be in total.
    if (!copies)
        return;
    QString error;
    if (!project_.duplicateFrameRange(form_->effectComboBox->currentIndex(), range.first, range.last, *copies, &error))
        prompter_->critical(this, tr("倍帧失败"), error);
}

void MainWindow::deleteFrames()
{
    const FrameRange range = selectedFrameRange();
    if (!range.valid) {
        prompter_->information(this, tr("删除帧"), tr("请选择连续的帧范围。"));
        return;
    }
    // Rows start at 0 but the question counts from 1, so rows 0 to 2 are shown as 1 to 3. The
    // session gets the rows unshifted.
    if (!prompter_->confirm(this, tr("删除帧"), tr("确定删除第%1至第%2帧吗？").arg(range.first + 1).arg(range.last + 1)))
        return;
    QString error;
    if (!project_.deleteFrameRange(form_->effectComboBox->currentIndex(), range.first, range.last, &error))
        prompter_->critical(this, tr("删除帧失败"), error);
}

void MainWindow::applyFrameDuration()
{
    const int effect = form_->effectComboBox->currentIndex();
    const int row = form_->frameListWidget->currentRow();
    const auto& effects = project_.document().effects;
    // Both indexes are checked against the document and not only the widgets, since the frame is
    // read directly from it below.
    if (effect < 0 || static_cast<std::size_t>(effect) >= effects.size() || row < 0
        || static_cast<std::size_t>(row) >= effects[static_cast<std::size_t>(effect)].frames.size())
        return;
    const int value = form_->frameDurationSpinBox->value();
    // An unchanged value must not reach the session as an edit.
    if (effects[static_cast<std::size_t>(effect)].frames[static_cast<std::size_t>(row)].durationMs == value)
        return;
    QString error;
    if (!project_.setFrameDuration(effect, row, value, &error))
        prompter_->critical(this, tr("修改帧时长失败"), error);
}

// --- frame display and playback ------------------------------------------------------------

bool MainWindow::framesShown() const
{
    // Without a workbench this is false, so until one exists showCurrentFrame clears the canvas
    // instead of asking for a frame.
    return workbench_ && workbench_->workspaceMode() == CompositeWorkspace;
}

void MainWindow::refreshFromDocument()
{
    stopPlayback();
    // The canvas gets the document before the lists are rebuilt, because the rebuild ends by
    // showing a frame and so sets colours on the canvas.
    form_->canvasWidget->setDocument(&project_.document());
    form_->pointValue->setText(QString::number(project_.document().pointCount()));
    form_->selectedValue->setText(QStringLiteral("0"));
    // The effect and the row the user was on are kept as far as they still exist; the rebuild
    // clamps them to the new sizes.
    refreshTimelineLists(form_->effectComboBox->currentIndex(), form_->frameListWidget->currentRow());
    updateProjectLabels();
}

void MainWindow::showCurrentFrame(int row)
{
    // This is where a row becomes a picture, in one of three ways: through the read-ahead while
    // playing, through the loader with a prefetch when still, or as a cleared canvas when frames
    // are not shown.
    const int effectIndex = form_->effectComboBox->currentIndex();
    const auto& effects = project_.document().effects;
    if (effectIndex < 0 || static_cast<std::size_t>(effectIndex) >= effects.size() || row < 0
        || static_cast<std::size_t>(row) >= effects[static_cast<std::size_t>(effectIndex)].frames.size()) {
        // With no such frame the pending request is dropped and the remembered ids are zeroed, so
        // a result already on its way does not match and the cleared canvas stays clear.
        frameLoader_->cancelPending();
        requestedEffectId_ = requestedFrameId_ = 0;
        form_->canvasWidget->setFrameColors(std::vector<Color>{});
        return;
    }
    const TimelineEffect& effect = effects[static_cast<std::size_t>(effectIndex)];
    const auto& frames = effect.frames;
    const AnimationFrame& frame = frames[static_cast<std::size_t>(row)];
    // The deadline belonged to the frame shown before. If the user picks another row during
    // playback, it would otherwise fire early on the new frame; the playing path sets a new one.
    playbackTimer_->stop();
    if (framesShown() && form_->playPauseButton->isChecked()) {
        showPlayingFrame(effect, row);
    } else if (framesShown()) {
        // The shown frame's own block is entered first, so later frames in the same block are not
        // prefetched: they come with the frame itself.
        std::set<std::pair<const void*, std::uint64_t>> keys{frameBlockKey(frame.payload)};
        std::vector<FramePayload> prefetch;
        // The walk goes forward from the row and wraps at the end: with 10 frames and row 8 it
        // visits 9, 0, 1 and so on. It ends after one round or when the prefetch list is full, and
        // frames whose block is already listed take no place in it.
        for (std::size_t i = 1; i < frames.size() && prefetch.size() < AsyncFrameLoader::kMaxPrefetch; ++i) {
            const AnimationFrame& ahead = frames[(static_cast<std::size_t>(row) + i) % frames.size()];
            if (keys.insert(frameBlockKey(ahead.payload)).second)
                prefetch.push_back(ahead.payload);
        }
        // The ids are noted before the request goes out, because onFrameReady accepts a result
        // only if they match the current effect and frame.
        requestedEffectId_ = effect.id;
        requestedFrameId_ = frame.id;
        frameLoader_->requestFrame(row, frame.payload, std::move(prefetch), project_.document().frameCache);
    } else {
        frameLoader_->cancelPending();
        form_->canvasWidget->setFrameColors(std::vector<Color>{});
    }
    // The spin box only displays the frame's duration here. Blocking its signals keeps that from
    // looking like a value the user entered.
    const bool blocked = form_->frameDurationSpinBox->blockSignals(true);
    form_->frameDurationSpinBox->setValue(frame.durationMs);
    form_->frameDurationSpinBox->blockSignals(blocked);
}

void MainWindow::onFrameReady(int frameIndex, SharedColors colors)
{
    // A result may arrive after the workspace or the row has changed; it is then dropped, as the
    // change has already led to its own request or to a cleared canvas.
    if (!framesShown() || frameIndex != form_->frameListWidget->currentRow())
        return;
    const int effectIndex = form_->effectComboBox->currentIndex();
    const auto& effects = project_.document().effects;
    if (effectIndex < 0 || static_cast<std::size_t>(effectIndex) >= effects.size())
        return;
    const TimelineEffect& effect = effects[static_cast<std::size_t>(effectIndex)];
    if (frameIndex < 0 || static_cast<std::size_t>(frameIndex) >= effect.frames.size())
        return;
    const AnimationFrame& frame = effect.frames[static_cast<std::size_t>(frameIndex)];
    // A result for another effect or frame that happens to share the row is not this frame.
    if (effect.id != requestedEffectId_ || frame.id != requestedFrameId_)
        return;
    form_->canvasWidget->setFrameColors(std::move(colors));
}

void MainWindow::showPlayingFrame(const TimelineEffect& effect, int row)
{
    // A still frame asked for before may not land over the playing ones.
    frameLoader_->cancelPending();
    // A running read-ahead is kept from frame to frame and rebuilt only for another effect. After
    // an edit it is rebuilt as well, since rebuilding the lists stops it, so it does not go on
    // with old payloads.
    if (!readAhead_->isRunning() || playingEffectId_ != effect.id) {
        std::vector<FramePayload> payloads;
        payloads.reserve(effect.frames.size());
        // Payloads are added in frame order, so a row of the list is also the index used to take
        // the frame from the read-ahead.
        for (const AnimationFrame& frame : effect.frames)
            payloads.push_back(frame.payload);
        // The document may have no cache. The limit is then a quarter of the default size instead
        // of a quarter of the cache's budget; a budget of 400 MB would give 100 MB.
        const std::shared_ptr<FrameReadCache>& cache = project_.document().frameCache;
        // A quarter of the frame cache: the blocks the frames lie in stay in it while they wait.
        readAhead_->start(std::move(payloads), static_cast<std::size_t>(row),
                          cache ? cache->budgetBytes() / 4 : kFrameReadCacheBytes / 4);
        playingEffectId_ = effect.id;
    }
    requestedEffectId_ = effect.id;
    requestedFrameId_ = effect.frames[static_cast<std::size_t>(row)].id;
    // Set before the attempt to show it: if the frame has not been read yet, this is the record of
    // which row playback is waiting for.
    waitingRow_ = row;
    presentPlayingFrame(row);
}

void MainWindow::presentPlayingFrame(int row)
{
    // Called for a frame when it falls due and again when a missing one has been read.
    PlaybackReadAhead::Taken taken = readAhead_->take(static_cast<std::size_t>(row));
    // No timer is started while waiting, so playback stands at the previous picture and its clock
    // goes on only once this frame is shown.
    if (!taken.ready) {
        ++waitedFrames_;
        return; // frameReady comes back here
    }
    waitingRow_ = -1;
    ++playedFrames_;
    // A frame that could not be read ends playback. It has been counted above by then, so it is
    // part of the trace record written on stopping.
    if (!taken.error.isEmpty()) {
        onFrameFailed(taken.error);
        return;
    }
    form_->canvasWidget->setFrameColors(std::move(taken.colors));
    // Only the row is passed in, so the duration is looked up again. If the effect or the frame is
    // gone, no next frame is scheduled.
    const int effectIndex = form_->effectComboBox->currentIndex();
    const auto& effects = project_.document().effects;
    if (effectIndex < 0 || static_cast<std::size_t>(effectIndex) >= effects.size()
        || static_cast<std::size_t>(row) >= effects[static_cast<std::size_t>(effectIndex)].frames.size())
        return;
    scheduleNextFrame(effects[static_cast<std::size_t>(effectIndex)].frames[static_cast<std::size_t>(row)].durationMs);
}

void MainWindow::scheduleNextFrame(int durationMs)
{
    const qint64 now = playbackClock_.elapsed();
    // On time, the next frame is due a duration after this one was due. A frame shown late is still
    // held for its duration but for a few milliseconds: the clock makes up small delays and moves on
    // past larger ones rather than hurrying the frames after them.
    constexpr qint64 kMadeUpMs = 5;
    // Suppose frames of 40 ms, the first shown at 12: the next is due at 52. Shown at 54, it gives
    // max(92, 89) = 92, so the 2 ms are made up. Shown at 70 instead, it gives max(92, 105) = 105,
    // which holds it for 35 ms and shifts the later frames.
    frameDueMs_ = frameDueMs_ < 0 ? now + durationMs
                                  : std::max(frameDueMs_ + durationMs, now + durationMs - kMadeUpMs);
    // For durations under 5 ms the due time can lie before now: 3 ms gives as little as -2. A
    // timer must not get a negative interval, so such a frame is followed at once.
    playbackTimer_->start(static_cast<int>(std::max<qint64>(0, frameDueMs_ - now)));
}

void MainWindow::onFrameFailed(const QString& error)
{
    // Stopping comes before clearing, so neither the timer nor the read-ahead is left to bring up
    // another frame over the empty canvas.
    stopPlayback();
    form_->canvasWidget->setFrameColors(std::vector<Color>{});
    showStatusMessage(error);
}

void MainWindow::onPlaybackTimeout()
{
    QListWidget* list = form_->frameListWidget;
    // The list may have been emptied or the button released since the timer was started.
    if (!form_->playPauseButton->isChecked() || list->count() == 0) {
        stopPlayback();
        return;
    }
    const int current = list->currentRow();
    // Playback loops: with 10 frames row 9 is followed by row 0. A current row of -1 also leads to
    // 0.
    const int next = (current + 1) % list->count();
    // Changing the row makes the list announce it, which shows the frame. With a single frame the
    // row stays the same and nothing is announced, so the frame is shown directly; otherwise
    // playback would end after one turn.
    if (next != current)
        list->setCurrentRow(next, QItemSelectionModel::ClearAndSelect);
    else
        showCurrentFrame(next);
}

void MainWindow::onPlayToggled(bool checked)
{
    QListWidget* list = form_->frameListWidget;
    // Stopping also releases the button, so pressing play on an empty list does not leave it
    // pressed.
    if (!checked || list->count() == 0) {
        stopPlayback();
        return;
    }
    form_->playPauseButton->setText(tr("暂停"));
    // Clock, due time and counters are reset before the first frame is shown, because showing it
    // may already schedule the next one from them.
    playbackClock_.start();
    frameDueMs_ = -1;
    playedFrames_ = waitedFrames_ = 0;
    // Selecting row 0 brings up the frame through the list's signal; a row that is already current
    // sends none and is shown by hand.
    if (list->currentRow() < 0)
        list->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    else
        showCurrentFrame(list->currentRow());
}

void MainWindow::stopPlayback()
{
    // Many paths end here, some when nothing is playing, so each step has to do no harm when
    // repeated.
    playbackTimer_->stop();
    readAhead_->stop();
    waitingRow_ = -1;
    // A record is written only for a run that showed something. The counters are zeroed below, so
    // a second call in a row does not log the same run twice.
    if (playedFrames_ > 0 && performanceTraceEnabled()) {
        const qint64 ms = playbackClock_.elapsed();
        // 50 frames in 2000 ms give 25 fps; a run too short for the clock to measure is logged as
        // 0 instead of dividing by zero.
        const double fps = ms > 0 ? 1000.0 * playedFrames_ / static_cast<double>(ms) : 0.0;
        logPerformanceRecord(QJsonObject{{QStringLiteral("stage"), QStringLiteral("playback")},
                                         {QStringLiteral("frames"), playedFrames_},
                                         {QStringLiteral("frames_waited_for"), waitedFrames_},
                                         {QStringLiteral("total_ms"), ms},
                                         {QStringLiteral("fps"), fps}});
    }
    playedFrames_ = waitedFrames_ = 0;
    QToolButton* button = form_->playPauseButton;
    // Releasing the button with its signals on would report a toggle and lead back into this
    // method.
    const bool blocked = button->blockSignals(true);
    button->setChecked(false);
    button->setText(tr("播放"));
    button->blockSignals(blocked);
}

// Navigation makes the target frame current and selects it alone: with the list's extended
// selection a plain setCurrentRow would add it to the frames selected before.
void MainWindow::showFirstFrame()
{
    if (form_->frameListWidget->count() > 0)
        form_->frameListWidget->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
}

void MainWindow::showPreviousFrame()
{
    QListWidget* list = form_->frameListWidget;
    // With no current row, -1 - 1 is raised to 0, so the first frame is selected; on the first
    // frame it stays there.
    if (list->count() > 0)
        list->setCurrentRow(std::max(list->currentRow() - 1, 0), QItemSelectionModel::ClearAndSelect);
}

void MainWindow::showNextFrame()
{
    QListWidget* list = form_->frameListWidget;
    // The row is held at the last frame, and a current row of -1 leads to the first one.
    if (list->count() > 0)
        list->setCurrentRow(std::min(list->currentRow() + 1, list->count() - 1), QItemSelectionModel::ClearAndSelect);
}

void MainWindow::showLastFrame()
{
    QListWidget* list = form_->frameListWidget;
    if (list->count() > 0)
        list->setCurrentRow(list->count() - 1, QItemSelectionModel::ClearAndSelect);
}

// --- project file commands -----------------------------------------------------------------

bool MainWindow::refuseWhilePeerShown(const QString& title, const QString& text)
{
    // True means refused and already explained to the user, so callers simply stop.
    if (!project_.inPeerMode())
        return false;
    prompter_->critical(this, title, text);
    return true;
}

bool MainWindow::refuseOpenWhilePeerShown(const QString& title)
{
    return refuseWhilePeerShown(title, interfaceText(QStringLiteral("正在显示对方的作品，断开连接后才能打开其他工程。")));
}

void MainWindow::openProject()
{
    if (refuseOpenWhilePeerShown(tr("打开失败")) || !maybeSave())
        return;
    QSettings settings;
    const QString path = prompter_->openFileName(
        this, tr("打开Orvane工程"), settings.value(QStringLiteral("paths/lastProjectDirectory")).toString(),
        tr("Orvane工程 (*.vdx *.vd);;旧Qt工程 (*.orvane *.zki *.json);;所有文件 (*.*)"));
    if (path.isEmpty())
        return;
    // The unsaved changes were settled above, so the question is turned off here; asking again
    // would show it twice for one command.
    openProjectFile(path, false);
}

QString MainWindow::interfaceText(const QString& chinese) const
{
    // The Chinese text serves as the key for the translation and is itself shown as long as there
    // is no workbench.
    return workbench_ ? workbench_->translateText(chinese) : chinese;
}

std::optional<ProjectLoadResult> MainWindow::loadWithProgress(const QString& path)
{
    QString error;
    // Asked before the file is read, so that a project which cannot be replaced now does not cost
    // the user the wait.
    if (!project_.ensureEditable(&error)) {
        prompter_->critical(this, tr("打开失败"), error);
        return std::nullopt;
    }
    ProjectLoadResult loaded =
        loadProjectWithProgress(path, this, [this](const QString& text) { return interfaceText(text); },
                                openProgressDelayMs_);
    // Only cancelling is sorted out here. Any other result goes back to the caller, and the step
    // that adopts it reports what is wrong.
    if (loaded.cancelled) {
        showStatusMessage(interfaceText(QStringLiteral("已取消打开工程。")));
        return std::nullopt;
    }
    return loaded;
}

bool MainWindow::openProjectFile(const QString& path, bool askToSave)
{
    if (refuseOpenWhilePeerShown(tr("打开失败")) || (askToSave && !maybeSave()))
        return false;
    std::optional<ProjectLoadResult> loaded = loadWithProgress(path);
    if (!loaded)
        return false;
    QString error;
    QList<QString> notes;
    // The loaded project is moved in and must not be used afterwards. On failure the method ends
    // before the folder is remembered or the view is fitted.
    if (!project_.adoptLoadedProject(std::move(*loaded), path, &error, &notes, false)) {
        prompter_->critical(this, tr("打开失败"), error);
        return false;
    }
    QSettings().setValue(QStringLiteral("paths/lastProjectDirectory"), folderOf(path));
    fitCanvasSoon();
    if (!notes.isEmpty())
        prompter_->warning(this, tr("工程导入提示"), notes.join(QLatin1Char('\n')));
    showStatusMessage(interfaceText(QStringLiteral("工程加载完成：%1个灯点")).arg(project_.document().pointCount()));
    return true;
}

bool MainWindow::openCloudProjectCopy(const QString& path)
{
    if (refuseOpenWhilePeerShown(tr("打开云端工程失败")) || !maybeSave())
        return false;
    std::optional<ProjectLoadResult> loaded = loadWithProgress(path);
    if (!loaded)
        return false;
    QString error;
    QList<QString> notes;
    // The last argument is the difference from an ordinary open, which passes false. The folder of
    // this copy is not remembered either, so the file dialogs do not start there later.
    if (!project_.adoptLoadedProject(std::move(*loaded), path, &error, &notes, true)) {
        prompter_->critical(this, tr("打开云端工程失败"), error);
        return false;
    }
    if (workbench_)
        workbench_->setWorkspaceMode(0);
    fitCanvasSoon();
    if (!notes.isEmpty()) {
        // The box gives just the number of notes and puts their full text in the details, where
        // openProjectFile lists them in the warning itself.
        prompter_->message(this, MessageRequest{PromptIcon::Warning, tr("工程导入提示"),
                                                tr("工程已载入，有 %1 条导入提示。请展开详细信息，确认内容完整后再保存本地副本。")
                                                    .arg(notes.size()),
                                                notes.join(QLatin1Char('\n')), PromptButton::Ok, PromptButton::Ok, {}});
    }
    showStatusMessage(interfaceText(QStringLiteral("已打开云端工程副本：%1 个灯点。保存时请选择本地位置。"))
                          .arg(project_.document().pointCount()));
    return true;
}

void MainWindow::offerRecoveredWork(RecoveryKeeper& keeper, const QString& folder)
{
    for (const std::unique_ptr<OrphanedRecovery>& orphan : takeOrphanedRecoveries(folder)) {
        // One project is open at a time: further copies wait for a later start.
        if (project_.isModified())
            break;
        const RecoveryCopyInfo& info = orphan->info();
        const QString name = info.projectName.isEmpty() ? interfaceText(QStringLiteral("未命名工程")) : info.projectName;
        const auto shownTime = [](const QDateTime& time) {
            return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        };
        QString text = interfaceText(QStringLiteral("工程“%1”有未保存的更改，恢复副本保存于 %2。是否恢复？"))
                           .arg(name, shownTime(info.savedAt));
        // What the copy lacks or what could not be read of it is said where the user decides.
        if (info.unkeptChangeAt.isValid())
            text += QStringLiteral("\n\n")
                    + interfaceText(QStringLiteral("注意：这份副本比当时的工作旧，其后的更改（最后一次在 %1）未能写入副本，恢复后不会包含这些更改。"))
                          .arg(shownTime(info.unkeptChangeAt));
        if (!info.described)
            text += QStringLiteral("\n\n")
                    + interfaceText(QStringLiteral("这份副本的说明无法读取：时间取自副本文件，工程的名称和位置可能缺失。"));
        // The project's path, if known, goes into the details, which helps to tell apart projects
        // of the same name.
        MessageRequest offer{PromptIcon::Question, interfaceText(QStringLiteral("恢复未保存的更改…")), text,
                             info.projectPath.isEmpty() ? QString() : info.projectPath,
                             PromptButton::Yes | PromptButton::No, PromptButton::Yes, {}};
        // Escape or closing the box decides nothing: the copy waits for the next start.
        offer.escapeAnswersNone = true;
        const PromptButton answer = prompter_->message(this, offer);
        // Declining leads to a second question whose default is No. The copy is removed only on a
        // clear Yes there; No or Escape keeps it, and the next copy is offered.
        if (answer == PromptButton::No) {
            MessageRequest sure{PromptIcon::Warning, interfaceText(QStringLiteral("删除恢复副本…")),
                                interfaceText(QStringLiteral("确定删除工程“%1”的恢复副本吗？其中未保存的更改将无法找回。")).arg(name),
                                {}, PromptButton::Yes | PromptButton::No, PromptButton::No, {}};
            sure.escapeAnswersNone = true;
            if (prompter_->message(this, sure) == PromptButton::Yes)
                orphan->remove();
            continue;
        }
        if (answer != PromptButton::Yes)
            continue;
        // A cancelled or refused read leaves the copy in place and goes on to the next one.
        std::optional<ProjectLoadResult> loaded = loadWithProgress(info.copyPath);
        if (!loaded)
            continue;
        QString error;
        // The keeper does the restoring, not the session directly, because it has to take over the
        // copy along with the work. Once this leaves the project modified, the check at the top of
        // the loop ends the offers.
        if (!keeper.restore(*orphan, std::move(*loaded), &error)) {
            prompter_->critical(this, interfaceText(QStringLiteral("恢复未保存的更改…")), error);
            continue;
        }
        fitCanvasSoon();
        showStatusMessage(interfaceText(QStringLiteral("已恢复未保存的更改：%1")).arg(name));
    }
}

void MainWindow::showRecoveryCopyFailure(const QString& reason)
{
    if (workbench_)
        workbench_->showStatusCondition(
            QStringLiteral("recovery-copy"),
            interfaceText(QStringLiteral("恢复副本未能写入：%1。稍后会自动重试。")).arg(reason));
}

void MainWindow::clearRecoveryCopyFailure()
{
    if (workbench_)
        workbench_->endStatusCondition(QStringLiteral("recovery-copy"));
}

void MainWindow::importDxf()
{
    if (!maybeSave())
        return;
    const bool english = workbench_ && workbench_->isEnglish();
    // The import's own texts follow the workbench's language.
    const auto text = [this](const char* chinese) {
        // The literals are UTF-8 bytes and are decoded explicitly before they serve as translation
        // keys.
        const QString source = QString::fromUtf8(chinese);
        return workbench_ ? workbench_->translateText(source) : source;
    };
    QSettings settings;
    const QString path =
        prompter_->openFileName(this, text("导入 DXF"),
                                settings.value(QStringLiteral("paths/lastDxfDirectory")).toString(),
                                text("DXF图形 (*.dxf);;所有文件 (*.*)"));
    if (path.isEmpty())
        return;
    const QStringList modes{text("灯点导入（圆心为灯点）"), text("几何采样（按间距生成灯点）")};
    std::optional<ControllerRecord> controllerTemplate;
    QString templateError;
    // The controller is only needed for importing lamps. A failure here is therefore kept as text
    // and not shown at once, so geometry sampling can still be chosen without one.
    if (workbench_) {
        try {
            controllerTemplate = workbench_->newControllerFromSelection();
        } catch (const std::exception& failure) {
            templateError = QString::fromUtf8(failure.what());
        }
    }
    QString label = text("灯点图请选择灯点导入；普通轮廓图请选择几何采样。");
    if (controllerTemplate)
        label += QStringLiteral("\n%1 · %2 · %3")
                     .arg(QString::fromStdString(controllerTemplate->modelName),
                          QString::fromStdString(controllerTemplate->chipName),
                          english ? QStringLiteral("C = controller, P = port") : QStringLiteral("C为控制器，P为端口"));
    const std::optional<QString> choice = prompter_->inputItem(
        this,
        ItemRequest{QStringLiteral("DxfImportModeDialog"), text("DXF导入模式"), label, modes, text("确定"), text("取消")});
    if (!choice)
        return;
    // The answer comes back as the displayed text, so it has to be compared with the entry from
    // this same translated list.
    const bool lampMode = *choice == modes.front();
    if (lampMode && !controllerTemplate) {
        prompter_->message(this, MessageRequest{PromptIcon::Critical, text("DXF导入失败"), templateError, {},
                                                PromptButton::Ok, PromptButton::Ok, text("确定")});
        return;
    }
    QString error;
    QList<QString> report;
    // The template is passed in either mode when there is one, and as null otherwise; the pointer
    // refers to the local object, which outlives the call.
    const bool imported = project_.importDxf(
        path, form_->spacingSpinBox->value(), form_->diameterSpinBox->value() / 2.0, &error, &report,
        lampMode ? DxfImportMode::Lamps : DxfImportMode::GeometrySampling, english,
        controllerTemplate ? &*controllerTemplate : nullptr);
    if (!imported) {
        prompter_->message(this, MessageRequest{PromptIcon::Critical, text("DXF导入失败"), error, {}, PromptButton::Ok,
                                                PromptButton::Ok, text("确定")});
        return;
    }
    // Reached only after a successful import, so a failed one does not change where the dialog
    // starts next time.
    settings.setValue(QStringLiteral("paths/lastDxfDirectory"), folderOf(path));
    fitCanvasSoon();
    if (!report.isEmpty())
        prompter_->message(this, MessageRequest{PromptIcon::Information, text("DXF导入报告"),
                                                report.join(QLatin1Char('\n')), {}, PromptButton::Ok, PromptButton::Ok,
                                                text("确定")});
    showStatusMessage(text("DXF导入完成：%1个灯点。").arg(project_.document().pointCount()));
}

// A new project, a new grid, an opened project or an imported drawing is shown whole, already
// behind the boxes that tell about it (their event loop runs the fit); ordinary edits keep the
// view where the user put it.
void MainWindow::fitCanvasSoon()
{
    // A zero delay runs the fit on the next turn of the event loop, after the current command has
    // finished its changes. The canvas is the context object, so the call is dropped if the canvas
    // is destroyed first.
    QTimer::singleShot(0, form_->canvasWidget, &LightCanvasWidget::fitToContent);
}

void MainWindow::exportLegacyProject()
{
    QString path = prompter_->saveFileName(this, tr("导出旧版兼容工程"), QString(), tr("旧版工程 (*.vd)"));
    if (path.isEmpty())
        return;
    // The suffix is appended and not exchanged, unlike in withProjectSuffix: "show" becomes
    // "show.vd" and "show.vdx" becomes "show.vdx.vd". A name already ending in ".vd" in either
    // case is kept.
    if (!path.endsWith(QLatin1String(".vd"), Qt::CaseInsensitive)) {
        path += QStringLiteral(".vd");
        // The file dialog confirmed only the name as typed; the completed name may be another file.
        if (QFileInfo::exists(path)
            && !prompter_->confirm(this, tr("确认覆盖"), tr("目标文件已存在：\n%1\n\n是否覆盖？").arg(path)))
            return;
    }
    // Must come before the document is read below, or edits still being worked on would be missing
    // from the exported file.
    awaitPendingEdits(project_, this);
    const ProjectSaveResult result = saveProjectFile(path, project_.document(), QJsonObject());
    if (result.ok)
        showStatusMessage(interfaceText(QStringLiteral("已导出旧版兼容工程：%1")).arg(path));
    else
        prompter_->warning(this, tr("导出失败"), result.error);
}

bool MainWindow::save(bool saveAs)
{
    const std::shared_ptr<CloudClient> client = workbench_ ? workbench_->cloudClient() : nullptr;
    // A logged-in user chooses the destination in a dialog first. A cloud save ends inside this
    // block, while a local one falls through to the path handling below.
    if (client && client->isLoggedIn()) {
        // The frame rate is found by the control's object name, so renaming the control would
        // silently bring in the fallback of 25.
        const auto* rate = findChild<QDoubleSpinBox*>(QStringLiteral("WorkbenchPlaybackFps"));
        ProjectSaveDialog dialog(&project_, client, rate ? rate->value() : 25.0, saveAs, this);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        if (dialog.destination() == ProjectSaveDestination::Cloud) {
            showStatusMessage(interfaceText(QStringLiteral("Orvane 工程已保存到云端，可在“我的内容”中查看。")));
            return true;
        }
    }
    QString target = project_.projectPath();
    // Remembers whether the user picked the path this time, because only then is its folder stored
    // after the save.
    const bool chosen = saveAs || target.isEmpty();
    if (chosen) {
        target = chooseSavePath();
        if (target.isEmpty())
            return false;
    }
    QString error;
    if (!saveLocalProjectWithProgress(project_, target, this, &error)) {
        prompter_->critical(this, tr("保存失败"), error);
        return false;
    }
    // Only a folder a save succeeded in is offered again: a failed one may be any place typed,
    // even one the file dialog cannot list without hanging.
    if (chosen)
        QSettings().setValue(QStringLiteral("paths/lastProjectDirectory"), folderOf(target));
    // Saving under another name cuts the tie to the cloud project, but only after the file is
    // written; a failed attempt keeps the link. A plain save keeps it as well.
    if (saveAs)
        project_.clearCloudLink();
    showStatusMessage(interfaceText(QStringLiteral("工程已原子保存到 %1")).arg(target));
    return true;
}

QString MainWindow::chooseSavePath()
{
    QSettings settings;
    // An imported drawing or converted project is proposed under the name the save will write,
    // so the dialog never offers to replace the source file itself.
    QString start = project_.sourcePath();
    if (start.isEmpty())
        start = settings.value(QStringLiteral("paths/lastProjectDirectory")).toString();
    else
        start = withProjectSuffix(start);
    const QString chosen = prompter_->saveFileName(this, tr("保存Orvane工程"), start, tr("Orvane工程 (*.vdx)"));
    if (chosen.isEmpty())
        return {};
    // The dialog asked about replacing the name as typed. If "show" becomes "show.vdx" and that
    // file exists, the user has not yet agreed to overwrite it, so a second question follows;
    // declining returns an empty path, which the caller treats as cancelled.
    const QString target = withProjectSuffix(chosen);
    if (target != chosen && QFileInfo::exists(target)
        && !prompter_->confirm(this, tr("确认覆盖"), tr("目标 .vdx 工程已存在：\n%1\n\n是否覆盖？").arg(target)))
        return {};
    return target;
}

void MainWindow::saveAndClose()
{
    // A save that reports success is not enough to close: if the project still counts as modified
    // afterwards, the window stays open.
    if (save(false) && !project_.isModified())
        closeWindow();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // When the flag is set the question is skipped entirely, since the condition stops at its
    // first half. Otherwise a cancelled question, or a save that failed, keeps the window open.
    if (!skipCloseGuard_ && !maybeSave()) {
        event->ignore();
        return;
    }
    // The flag is good for one close only; if the window is shown again, the next close asks about
    // unsaved changes as usual.
    skipCloseGuard_ = false;
    event->accept();
}

} // namespace orvane
