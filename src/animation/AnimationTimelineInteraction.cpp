// Mouse, wheel, keyboard and drop handling of the layer timeline.

#include "animation/AnimationTimelineWidget.h"

#include "animation/DroppedFiles.h"
#include "model/ProjectLimits.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// Right edges, in viewport pixels, of the switch zones on a layer row. mousePressEvent tests them
// in rising order, so each value is the first pixel past its zone. paintLayerBar draws the symbols
// at fixed positions inside these zones (the eye spans 22 to 42, with kEyeEnd at 46), so the two
// have to change together.
constexpr int kExpandEnd = 20;
constexpr int kEyeEnd = 46;
constexpr int kLockEnd = 64;
constexpr int kSoloEnd = 84;
constexpr int kSoundEnd = 106;
constexpr int kGripStart = 108;
// Compared with a strict less-than on both sides of an edge: a press 5 pixels outside the bar
// still grabs it, one at 6 does not.
constexpr double kBarEdgeGrab = 6.0;
constexpr double kWheelStep = 1.0015; // per eighth of a degree
// Pixels per tick of autoScrollTimer_; at its 40 ms interval this comes to about 350 pixels a
// second.
constexpr int kAutoScrollStep = 14;

// These kinds start playing at a position inside their media, so trimming the start has to move
// sourceOffsetUs by the same amount.
bool hasSourceOffset(const AnimationLayer& layer)
{
    return layer.kind == AnimationLayerKind::Video || layer.kind == AnimationLayerKind::Audio;
}

} // namespace

// Ends a drag without emitting anything and drops the press and preview copies, so the stored
// layer is painted again. A caller that still needs pressLayer_, previewLayer_ or targetIndex_
// must copy them first, as mouseReleaseEvent does.
void AnimationTimelineWidget::cancelDrag()
{
    autoScrollTimer_->stop();
    reordering_ = false;
    targetIndex_ = -1;
    indicatorRow_ = -1;
    pressLayer_.reset();
    previewLayer_.reset();
    dragMode_ = None;
    viewport()->unsetCursor();
    viewport()->update();
}

// Turns the press position into a drag mode or an immediate action. pressLayer_ keeps the layer as
// it was and previewLayer_ takes the changes of a drag. composition_ is not touched here: edits
// leave as signals and show up once setComposition brings them back.
void AnimationTimelineWidget::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    // A press of another button during a drag also lands here, so the old drag is dropped before
    // the new position is recorded.
    cancelDrag();
    const QPoint position = event->position().toPoint();
    pressPos_ = position;
    dragProperty_ = -1;
    keySelection_.reset();
    selectedProperty_ = -1;
    if (event->button() != Qt::LeftButton)
        return;
    const int x = position.x();
    if (position.y() < kRulerHeight) {
        Q_EMIT timeRequested(xToTime(x));
        dragMode_ = Scrub;
        return;
    }
    const std::optional<Row> row = rowAt(position.y());
    if (!row)
        return;
    // A copy, not a reference: a slot connected to the signals below may call setComposition,
    // which replaces composition_. The switches also need a layer they can change and send out.
    AnimationLayer layer = composition_.layers[static_cast<std::size_t>(row->layer)];
    // Stored before the signal, so an owner that passes the same id straight back finds no change
    // of layer.
    selectedLayerId_ = layer.id;
    Q_EMIT layerSelected(QString::fromStdString(layer.id));

    if (row->property < 0 && x < kSoundEnd) {
        if (x < kExpandEnd) {
            if (layer.kind != AnimationLayerKind::Audio) {
                // erase returns 0 when the layer was collapsed, which makes this pair of lines a
                // toggle.
                if (!expanded_.erase(layer.id))
                    expanded_.insert(layer.id);
                // Opening or closing a layer changes the number of rows, and with it the vertical
                // range.
                updateScrollRanges();
            }
            viewport()->update();
            return;
        }
        if (x < kSoloEnd) {
            // These three switches work on locked layers too.
            bool& flag = x < kEyeEnd ? layer.visible : x < kLockEnd ? layer.locked : layer.solo;
            flag = !flag;
            Q_EMIT layerEdited(layer);
            return;
        }
        // Unlike the three switches above, the sound switch obeys the lock. A refused press has
        // still changed the selection, hence the repaint in the other branch.
        if (!layer.locked && hasSound(layer)) {
            layer.audioEnabled = !layer.audioEnabled;
            Q_EMIT layerEdited(layer);
        } else {
            viewport()->update();
        }
        return;
    }
    // Is -1 on a layer row. keyPressEvent relies on this to tell a selected layer from a selected
    // property row.
    selectedProperty_ = row->property;

    // Reordering sets pressLayer_ but no previewLayer_, because the layer's own values do not
    // change. The drag proper starts in mouseMoveEvent after the minimum distance.
    if (row->property < 0 && x >= kGripStart && x < kHeaderWidth && !layer.locked) {
        pressLayer_ = layer;
        dragMode_ = Reorder;
        viewport()->update();
        return;
    }
    if (x >= kHeaderWidth && !layer.locked) {
        if (row->property >= 0) {
            if (const AnimationKeyframe* key = keyNear(layer, row->property, x)) {
                pressLayer_ = layer;
                previewLayer_ = layer;
                dragMode_ = MoveKey;
                dragProperty_ = row->property;
                // The original time finds the key again in pressLayer_ on each move; the current
                // time follows the drag and becomes the selection on release.
                keyOriginalTime_ = keyCurrentTime_ = key->timeUs;
                keySelection_ = KeySelection{layer.id, row->property, key->timeUs};
                // Key times count from the layer's start: a key at 500000 in a layer starting at
                // 2000000 puts the playhead at 2500000.
                Q_EMIT timeRequested(layer.startUs + key->timeUs);
                viewport()->update();
            } else {
                Q_EMIT timeRequested(xToTime(x));
            }
            return;
        }
        const double x0 = timeToX(layer.startUs);
        const double x1 = timeToX(animationLayerEndUs(layer));
        int mode = None;
        // The start edge is tested first and wins on very short bars. With a bar from 300 to 308,
        // a press at 304 trims the start although the end is just as near; from 306 on it trims
        // the end.
        if (std::fabs(x - x0) < kBarEdgeGrab)
            mode = TrimStart;
        else if (std::fabs(x - x1) < kBarEdgeGrab)
            mode = TrimEnd;
        else if (x0 < x && x < x1)
            mode = Move;
        if (mode == None) {
            Q_EMIT timeRequested(xToTime(x));
            return;
        }
        pressLayer_ = layer;
        previewLayer_ = layer;
        dragMode_ = mode;
        return;
    }
    viewport()->update();
}

// Adds a keyframe, or selects the one under the pointer, on a property row. Qt sends this event in
// place of the second press, so the first click has already run through mousePressEvent.
void AnimationTimelineWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    if (event->button() != Qt::LeftButton || position.y() < kRulerHeight)
        return;
    const std::optional<Row> row = rowAt(position.y());
    if (!row || row->property < 0)
        return;
    const AnimationLayer layer = composition_.layers[static_cast<std::size_t>(row->layer)];
    if (layer.locked)
        return;
    dragMode_ = None;
    dragProperty_ = -1;
    pressLayer_.reset();
    previewLayer_.reset();
    selectedLayerId_ = layer.id;
    Q_EMIT layerSelected(QString::fromStdString(layer.id));
    selectedProperty_ = row->property;
    event->accept();

    const int x = position.x();
    if (x >= kHeaderWidth) {
        if (const AnimationKeyframe* key = keyNear(layer, row->property, x)) {
            keySelection_ = KeySelection{layer.id, row->property, key->timeUs};
            Q_EMIT timeRequested(layer.startUs + key->timeUs);
            viewport()->update();
            return;
        }
    }
    // A double click on the property's label adds the key at the playhead, one in the time area
    // adds it under the pointer.
    const std::int64_t t = x >= kHeaderWidth ? xToTime(x) : timeUs_;
    if (layer.startUs <= t && t < animationLayerEndUs(layer)) {
        Q_EMIT keyAdditionRequested(row->property, t);
        // Selected in layer time, ahead of any confirmation; setComposition drops the selection if
        // the new composition has no key there.
        keySelection_ = KeySelection{layer.id, row->property, t - layer.startUs};
        viewport()->update();
    }
}

void AnimationTimelineWidget::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    if (dragMode_ == Reorder && pressLayer_) {
        // The button is up although no release ended the drag, so the reorder is given up without
        // a request.
        if (!(event->buttons() & Qt::LeftButton)) {
            cancelDrag();
            return;
        }
        // Kept for autoScroll, which runs from the timer and has no mouse event to ask.
        lastPos_ = position;
        if (!reordering_) {
            // Below the platform's drag distance the press still counts as a click on the grip,
            // and the order stays as it is.
            if ((position - pressPos_).manhattanLength() < QApplication::startDragDistance())
                return;
            reordering_ = true;
            viewport()->setCursor(Qt::ClosedHandCursor);
            autoScrollTimer_->start();
        }
        updateReorderTarget();
        return;
    }
    if (dragMode_ == None && event->buttons() == Qt::NoButton) {
        hover(position);
        return;
    }
    if (dragMode_ == Scrub) {
        Q_EMIT timeRequested(xToTime(position.x()));
        return;
    }
    if (pressLayer_ && previewLayer_)
        dragBarOrKey(position);
}

void AnimationTimelineWidget::hover(QPoint position)
{
    QString tip;
    bool grip = false;
    if (position.y() >= kRulerHeight) {
        const std::optional<Row> row = rowAt(position.y());
        if (row && row->property < 0) {
            const AnimationLayer& layer = composition_.layers[static_cast<std::size_t>(row->layer)];
            grip = position.x() >= kGripStart && position.x() < kHeaderWidth && !layer.locked;
            if (position.x() >= kSoloEnd && position.x() < kSoundEnd && hasSound(layer)) {
                tip = layer.locked         ? text("轨道已锁定", "Track locked")
                      : layer.audioEnabled ? text("静音轨道", "Mute track")
                                           : text("取消轨道静音", "Unmute track");
            }
        }
    }
    if (grip)
        viewport()->setCursor(Qt::OpenHandCursor);
    else
        viewport()->unsetCursor();
    viewport()->setToolTip(tip);
}

// Recomputes the preview from pressLayer_ and the whole distance since the press, not from the
// last preview. Rounding and limits therefore do not add up, and dragging back restores the
// earlier values. Nothing is emitted before the release.
void AnimationTimelineWidget::dragBarOrKey(QPoint position)
{
    AnimationLayer layer = *pressLayer_;
    // 50 pixels at 100 pixels per second make 500000 microseconds.
    const auto delta = static_cast<std::int64_t>(std::llround((position.x() - pressPos_.x()) * 1e6 / pixelsPerSecond_));
    switch (dragMode_) {
    case Move:
        // The lower limit is applied last, so the start is 0 even if the duration exceeds the
        // maximum time.
        layer.startUs = std::max<std::int64_t>(std::min(layer.startUs + delta, kMaxAnimationTimeUs - layer.durationUs), 0);
        break;
    case TrimEnd:
        layer.durationUs = std::clamp(layer.durationUs + delta, kMinAnimationDurationUs, kMaxAnimationTimeUs);
        break;
    case TrimStart: {
        // The end stays in place while start and duration move against each other. The shift may
        // not undercut the minimum duration, pass time 0 or reach before the media's beginning.
        // With a start of 1000000 and an offset of 400000, dragging left by 700000 gives d =
        // -400000: the start becomes 600000, the offset 0, and the layer grows by 400000.
        std::int64_t d = std::min(delta, layer.durationUs - kMinAnimationDurationUs);
        d = std::max(d, -layer.startUs);
        if (hasSourceOffset(layer))
            d = std::max(d, -layer.sourceOffsetUs);
        layer.startUs += d;
        layer.durationUs -= d;
        if (hasSourceOffset(layer))
            layer.sourceOffsetUs += d;
        try {
            trimAnimationLayer(layer, d); // keys keep their place on the composition's timeline
        } catch (const std::exception&) {
            return; // a shift out of the supported range: this move changes nothing
        }
        break;
    }
    case MoveKey: {
        std::vector<AnimationKeyframe>& keys = animationProperty(layer, dragProperty_).keys;
        const auto found = std::find_if(keys.begin(), keys.end(), [this](const AnimationKeyframe& key) {
            return key.timeUs == keyOriginalTime_;
        });
        if (found == keys.end())
            return;
        // Copied before the erase, which invalidates the iterator.
        AnimationKeyframe moved = *found;
        keys.erase(found);
        moved.timeUs = std::clamp<std::int64_t>(moved.timeUs + delta, 0, kMaxAnimationTimeUs);
        // Key times stay unique: a key at the target time gives way to the moved one. It returns
        // if the drag goes on, because the next move starts from pressLayer_ again.
        std::erase_if(keys, [&moved](const AnimationKeyframe& key) { return key.timeUs == moved.timeUs; });
        keys.push_back(moved);
        // push_back put the moved key last, whatever its time; sorting restores the time order.
        std::sort(keys.begin(), keys.end(),
                  [](const AnimationKeyframe& a, const AnimationKeyframe& b) { return a.timeUs < b.timeUs; });
        keyCurrentTime_ = moved.timeUs;
        break;
    }
    default:
        return;
    }
    previewLayer_ = std::move(layer);
    viewport()->update();
}

void AnimationTimelineWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (dragMode_ == Reorder) {
        const QPoint position = event->position().toPoint();
        // Worked out before cancelDrag clears the state it reads. A release on the ruler, outside
        // the viewport or of another button leaves the order unchanged.
        const bool counts = reordering_ && pressLayer_ && targetIndex_ >= 0 && event->button() == Qt::LeftButton &&
                            position.y() >= kRulerHeight && viewport()->rect().contains(position);
        const QString id = pressLayer_ ? QString::fromStdString(pressLayer_->id) : QString();
        const int target = targetIndex_;
        cancelDrag();
        if (counts)
            Q_EMIT layerReorderRequested(id, target);
        return;
    }
    std::optional<AnimationLayer> edited;
    // A press without an effective move leaves both copies equal, so a plain click on a bar or key
    // reports no edit.
    if (pressLayer_ && previewLayer_ && dragMode_ > None && !(*previewLayer_ == *pressLayer_)) {
        if (dragMode_ == MoveKey) {
            keyOriginalTime_ = keyCurrentTime_;
            // Moved to the new time before layerEdited goes out, so that setComposition finds the
            // key there and keeps it selected.
            keySelection_ = KeySelection{previewLayer_->id, dragProperty_, keyCurrentTime_};
        }
        edited = previewLayer_;
    }
    // The drag ends before the signal, so a slot that calls setComposition meets no leftover
    // preview; edited holds its own copy.
    cancelDrag();
    if (edited)
        Q_EMIT layerEdited(*edited);
}

// Finds the gap nearest to the pointer and stores it twice: as a layer index for the request and
// as a row for the indicator line. The dragged layer is looked up by id because its index may have
// changed since the press.
void AnimationTimelineWidget::updateReorderTarget()
{
    if (!pressLayer_) {
        cancelDrag();
        return;
    }
    const auto& layers = composition_.layers;
    const auto found = std::find_if(layers.begin(), layers.end(),
                                    [this](const AnimationLayer& layer) { return layer.id == pressLayer_->id; });
    if (found == layers.end()) {
        cancelDrag();
        return;
    }
    const auto index = static_cast<int>(found - layers.begin());
    // From viewport to content coordinates, where row i starts at i * kRowHeight.
    const int y = lastPos_.y() - kRulerHeight + verticalScrollBar()->value();
    const std::vector<Row> list = rows();
    int target = 0;
    int indicator = static_cast<int>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Property rows offer no gap, so a layer cannot land between another layer and its open
        // properties. Above the middle of a layer row means on top of that layer, which is one
        // index higher because rows run from the last layer down.
        if (list[i].property < 0 && y < static_cast<int>(i) * kRowHeight + kRowHeight / 2) {
            target = list[i].layer + 1;
            indicator = static_cast<int>(i);
            break;
        }
    }
    // The index counts with the dragged layer already taken out. Of three collapsed layers,
    // dragging layer 0 above the top row gives a gap of 3 and a target of 2. Below the last layer
    // row's middle both are 0.
    targetIndex_ = index < target ? target - 1 : target;
    indicatorRow_ = indicator;
    viewport()->update();
}

// Scrolls while the pointer rests near the top or bottom edge, where no move events arrive to do
// it.
void AnimationTimelineWidget::autoScroll()
{
    if (!reordering_ || lastPos_.x() < 0 || lastPos_.x() > viewport()->width())
        return;
    QScrollBar* bar = verticalScrollBar();
    const int before = bar->value();
    if (lastPos_.y() < kRulerHeight + 16)
        bar->setValue(before - kAutoScrollStep);
    else if (lastPos_.y() > viewport()->height() - 16)
        bar->setValue(before + kAutoScrollStep);
    // The scroll bar stops at its limits; if it moved, other rows lie under the resting pointer
    // and the target has to be found again.
    if (bar->value() != before)
        updateReorderTarget();
}

void AnimationTimelineWidget::wheelEvent(QWheelEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        // One usual wheel notch is 120 units, so it zooms by about 1.2; the opposite notch divides
        // by the same factor.
        setPixelsPerSecond(pixelsPerSecond_ * std::pow(kWheelStep, event->angleDelta().y()));
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void AnimationTimelineWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && dragMode_ == Reorder) {
        cancelDrag();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        // A selected key goes first. On a property row without a selected key the press is
        // swallowed, so that it does not delete the whole layer.
        if (keySelection_)
            Q_EMIT keyDeletionRequested(keySelection_->property, keySelection_->timeUs);
        else if (selectedProperty_ == -1)
            Q_EMIT deleteSelectionRequested();
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void AnimationTimelineWidget::dragEnterEvent(QDragEnterEvent* event)
{
    // Accepts on the presence of URLs alone; dropEvent does the finer check and ignores a drop
    // that yields no paths.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void AnimationTimelineWidget::dropEvent(QDropEvent* event)
{
    const QStringList paths = droppedLocalFiles(*event->mimeData());
    if (paths.isEmpty())
        return;
    Q_EMIT filesDropped(paths, xToTime(event->position().x()));
    event->acceptProposedAction();
}

} // namespace orvane
