/*
 * Shows the composition's picture on a zoomable canvas and turns mouse gestures into layer edits.
 * Three coordinate systems meet here: layer-local with the anchor at the origin, canvas pixels,
 * and widget pixels; layerTransform and viewTransform lead from one to the next. A press copies
 * the hit layer into dragLayer_, moves rewrite that copy from the stored layer's values and
 * announce previews, and the release announces the edit. The widget does not write the edit into
 * its own document; changed content arrives through setContent.
 */
#include "animation/AnimationCanvasWidget.h"

#include "animation/DroppedFiles.h"
#include "model/ProjectLimits.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <numbers>

namespace orvane {

namespace {

constexpr double kMargin = 16.0;
// Both grab distances are radii in widget pixels, so handles are equally easy to hit at any zoom.
constexpr double kRotationGrab = 10.0;
constexpr double kHandleGrab = 8.0;
constexpr double kRotationReach = 24.0;   // widget pixels beyond the top edge
constexpr double kMinZoom = 0.1;
constexpr double kMaxZoom = 20.0;
// One usual wheel notch reports 120 eighths of a degree, so it zooms by 1.0015^120, about 1.2.
constexpr double kWheelStep = 1.0015;     // per eighth of a degree
constexpr double kShiftRotationStep = 15.0;
// Equals 4096 x 4096 device pixels; a larger widget draws the lamp reference directly instead of
// caching it.
constexpr qint64 kMaxReferencePixels = 16'777'216;

// Unit positions of the eight resize handles on the layer box, clockwise from the top left.
constexpr std::array<std::array<int, 2>, 8> kHandles{{
    {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0},
}};

const QColor kBackground(46, 53, 64);

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

QPointF rotated(QPointF vector, double degrees) { return QTransform().rotate(degrees).map(vector); }

QRectF layerBox(const AnimationLayer& layer, double width, double height)
{
    return QRectF(-width * layer.anchorX, -height * layer.anchorY, width, height).normalized();
}

} // namespace

AnimationCanvasWidget::AnimationCanvasWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("AnimationCanvas"));
    setMinimumSize(200, 180);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
}

void AnimationCanvasWidget::setContent(ProjectDocument document, const std::string& compositionId,
                                       const std::string& selectedLayerId, std::int64_t timeUs,
                                       std::optional<std::uint64_t> revision, const AnimationCanvasMapping* mapping)
{
    // Content without a revision is taken every time; with an unchanged revision the stored
    // document, mapping and lamp overlay are kept, and only composition, selection and time
    // change. Callers must therefore change the revision whenever the document changes.
    if (!revision || revision != revision_) {
        document_ = std::move(document);
        revision_ = revision;
        referenceDirty_ = true;
        overlayStale_ = true;
        try {
            // Built from document_, because the parameter has already been moved from.
            mapping_ = mapping ? *mapping : buildAnimationCanvasMapping(document_);
        } catch (const std::exception& error) {
            message_ = QString::fromStdString(error.what()); // the previous mapping stays
        }
    }
    compositionId_ = compositionId;
    selectedLayerId_ = selectedLayerId;
    timeUs_ = timeUs;
    update();
}

void AnimationCanvasWidget::setPreviewImage(const QImage& picture, const QString& message)
{
    picture_ = picture;
    // Replaces whatever message was shown, so an empty one also clears an earlier mapping or drag
    // error.
    message_ = message;
    update();
}

void AnimationCanvasWidget::setLampReference(int mode, double opacity)
{
    if (mode == referenceMode_ && opacity == referenceOpacity_)
        return;
    referenceMode_ = mode;
    referenceOpacity_ = opacity;
    referenceDirty_ = true;
    // With the reference off its cache is not drawn, so its memory is released.
    if (mode < 1)
        referenceCache_ = QImage();
    update();
}

void AnimationCanvasWidget::resetView()
{
    zoom_ = 1.0;
    pan_ = QPointF();
    update();
}

void AnimationCanvasWidget::setRecordingPreview(bool recording)
{
    recordingPreview_ = recording;
    update();
}

QTransform AnimationCanvasWidget::viewTransform() const
{
    const double canvasWidth = mapping_.canvasSize.width();
    const double canvasHeight = mapping_.canvasSize.height();
    // An unbuilt mapping has sides of -1; counting them as 1 keeps the scale positive and the
    // transform invertible.
    const double fitWidth = canvasWidth < 2.0 ? 1.0 : canvasWidth;
    const double fitHeight = canvasHeight < 2.0 ? 1.0 : canvasHeight;
    const double fit = std::min(std::max(height() - 2 * kMargin, 1.0) / fitHeight,
                                std::max(width() - 2 * kMargin, 1.0) / fitWidth);
    QTransform view;
    // Qt applies the last call first: the canvas centre goes to the origin, is scaled, then lands
    // on the widget centre plus the pan. The pan is thus in widget pixels, independent of the
    // zoom.
    view.translate(width() / 2.0 + pan_.x(), height() / 2.0 + pan_.y());
    view.scale(fit * zoom_, fit * zoom_);
    view.translate(-canvasWidth / 2.0, -canvasHeight / 2.0);
    return view;
}

const AnimationComposition* AnimationCanvasWidget::composition() const
{
    return document_.animationAuthoring ? findAnimationComposition(*document_.animationAuthoring, compositionId_)
                                        : nullptr;
}

// The pointer leads into document_, so it must not be used after setContent may have replaced the
// document.
const AnimationLayer* AnimationCanvasWidget::storedLayer(const std::string& id) const
{
    const AnimationComposition* shown = composition();
    return shown ? findAnimationLayer(*shown, id) : nullptr;
}

// During a drag the dragged copy stands in for the stored layer, so the outline and handles follow
// the pointer before the edit is stored.
const AnimationLayer* AnimationCanvasWidget::currentLayer() const
{
    if (dragLayer_)
        return &*dragLayer_;
    return selectedLayerId_.empty() ? nullptr : storedLayer(selectedLayerId_);
}

QTransform AnimationCanvasWidget::layerTransform(const AnimationLayer& layer) const
{
    const std::int64_t t = animationLayerTime(layer, timeUs_);
    QTransform transform;
    // The rotation applies before the translation, so the layer turns about its anchor, which lies
    // at x, y on the canvas.
    transform.translate(layer.x.valueAt(t), layer.y.valueAt(t));
    transform.rotate(layer.rotation.valueAt(t));
    return transform;
}

QPointF AnimationCanvasWidget::handlePoint(const AnimationLayer& layer, int handle) const
{
    const std::int64_t t = animationLayerTime(layer, timeUs_);
    const auto& unit = kHandles[static_cast<std::size_t>(handle)];
    // The unit position -1, 0 or 1 becomes 0, 0.5 or 1 of the side. For the right edge, width 100
    // and anchorX 0.5 give 100 * (1 - 0.5) = 50.
    const QPointF local(layer.width.valueAt(t) * ((unit[0] + 1) / 2.0 - layer.anchorX),
                        layer.height.valueAt(t) * ((unit[1] + 1) / 2.0 - layer.anchorY));
    return (layerTransform(layer) * viewTransform()).map(local);
}

QPointF AnimationCanvasWidget::rotationHandlePoint(const AnimationLayer& layer) const
{
    const std::int64_t t = animationLayerTime(layer, timeUs_);
    // The offset is added after the view mapping, so the knob stays 24 widget pixels from the edge
    // at any zoom. The view itself does not rotate, so the layer's own angle is enough.
    return handlePoint(layer, 1) + rotated(QPointF(0.0, -kRotationReach), layer.rotation.valueAt(t));
}

// The end is exclusive: a layer from 1000 to 2000 is in at 1999 and out at 2000.
bool AnimationCanvasWidget::inTimeSpan(const AnimationLayer& layer) const
{
    return layer.startUs <= timeUs_ && timeUs_ < animationLayerEndUs(layer);
}

void AnimationCanvasWidget::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    pressPos_ = event->position();
    // -1 means that a drag moves the layer; 0 to 7 resize it and 8 rotates it.
    activeHandle_ = -1;
    if (event->button() == Qt::MiddleButton) {
        panning_ = true;
        panStart_ = pan_;
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    // The current layer's handles are tried before any layer, because they reach outside its box
    // and may lie over another layer.
    const AnimationLayer* current = currentLayer();
    if (current && !current->locked && current->kind != AnimationLayerKind::Audio && inTimeSpan(*current) &&
        pressOnHandle(*current, pressPos_))
        return;
    pressOnLayers(pressPos_);
}

bool AnimationCanvasWidget::pressOnHandle(const AnimationLayer& layer, QPointF position)
{
    const std::int64_t t = animationLayerTime(layer, timeUs_);
    const QTransform view = viewTransform();
    // The knob is tested before the resize handles, so it wins where the grab areas overlap. For a
    // rotation fixedPoint_ is the anchor in widget pixels, unlike a resize, which keeps canvas
    // pixels there.
    if (distance(position, rotationHandlePoint(layer)) <= kRotationGrab) {
        activeHandle_ = 8;
        dragLayer_ = layer;
        fixedPoint_ = view.map(QPointF(layer.x.valueAt(t), layer.y.valueAt(t)));
        lastAngle_ = std::atan2(position.y() - fixedPoint_.y(), position.x() - fixedPoint_.x());
        rotationDelta_ = 0.0;
        return true;
    }
    for (int handle = 0; handle < static_cast<int>(kHandles.size()); ++handle) {
        if (distance(position, handlePoint(layer, handle)) > kHandleGrab)
            continue;
        const auto& unit = kHandles[static_cast<std::size_t>(handle)];
        activeHandle_ = handle;
        dragLayer_ = layer;
        // Mirrors the unit position to find the point that must stay still: the right edge (1)
        // gives 0, the left side, and a middle (0) stays at 0.5.
        const QPointF opposite(layer.width.valueAt(t) * ((1 - unit[0]) / 2.0 - layer.anchorX),
                               layer.height.valueAt(t) * ((1 - unit[1]) / 2.0 - layer.anchorY));
        fixedPoint_ = layerTransform(layer).map(opposite); // canvas pixels
        return true;
    }
    return false;
}

void AnimationCanvasWidget::pressOnLayers(QPointF position)
{
    const AnimationComposition* shown = composition();
    if (!shown)
        return;
    bool invertible = false;
    const QPointF point = viewTransform().inverted(&invertible).map(position);
    // Once one picture layer is solo, layers that are not solo cannot be hit. Audio layers have no
    // box here and do not count.
    const bool anySolo = std::any_of(shown->layers.begin(), shown->layers.end(), [](const AnimationLayer& layer) {
        return layer.kind != AnimationLayerKind::Audio && layer.solo;
    });
    // Goes from the last layer to the first and takes the first hit. If the view cannot be
    // inverted the loop is skipped, and the press counts as one on empty canvas.
    for (auto it = shown->layers.rbegin(); invertible && it != shown->layers.rend(); ++it) {
        const AnimationLayer& layer = *it;
        if (layer.kind == AnimationLayerKind::Audio || !layer.visible || !inTimeSpan(layer) || (anySolo && !layer.solo))
            continue;
        const std::int64_t t = animationLayerTime(layer, timeUs_);
        bool layerInvertible = false;
        // Testing in the layer's own coordinates makes the box follow the rotation. A layer whose
        // transform has no inverse cannot be hit.
        const QPointF local = layerTransform(layer).inverted(&layerInvertible).map(point);
        if (!layerInvertible || !layerBox(layer, layer.width.valueAt(t), layer.height.valueAt(t)).contains(local))
            continue;
        selectedLayerId_ = layer.id;
        const AnimationLayer hit = layer; // the signal's receiver may hand in a new document
        Q_EMIT layerSelected(QString::fromStdString(hit.id));
        // A locked layer can be selected but starts no drag.
        if (!hit.locked)
            dragLayer_ = hit;
        update();
        return;
    }
    // A press that hits nothing clears the selection and reports it with an empty id.
    selectedLayerId_.clear();
    Q_EMIT layerSelected(QString());
    update();
}

void AnimationCanvasWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (panning_) {
        // Computed from the pan at the press, so rounding does not build up over many moves.
        pan_ = panStart_ + (event->position() - pressPos_);
        update();
        return;
    }
    if (!dragLayer_)
        return;
    try {
        dragTo(event->position(), event->modifiers());
    } catch (const std::exception& error) {
        // A value the model refuses (not finite) leaves the drag where it was.
        message_ = QString::fromStdString(error.what());
        update();
    }
}

void AnimationCanvasWidget::dragTo(QPointF position, Qt::KeyboardModifiers modifiers)
{
    // Moves and resizes start from the stored layer and the whole distance since the press, not
    // from the previous preview. If the layer has left the document, the move is ignored.
    const AnimationLayer* original = storedLayer(dragLayer_->id);
    if (!original)
        return;
    const AnimationLayer& o = *original;
    // Works on a copy, so an exception from setKey leaves dragLayer_ without half of a change.
    AnimationLayer l = *dragLayer_;
    const std::int64_t t = animationLayerTime(o, timeUs_);
    const QTransform view = viewTransform();
    const QTransform toCanvas = view.inverted();

    if (activeHandle_ == 8) {
        // Close to the centre a tiny movement swings the angle widely, so such positions are
        // skipped.
        if (distance(position, fixedPoint_) < 2.0)
            return;
        const double angle = std::atan2(position.y() - fixedPoint_.y(), position.x() - fixedPoint_.x());
        double turn = angle - lastAngle_;
        // Takes the short way across the seam of atan2: from 179 to -179 degrees the raw
        // difference is -358, which becomes +2. Summing these turns lets a drag pass a full
        // circle.
        while (turn > std::numbers::pi)
            turn -= 2 * std::numbers::pi;
        while (turn < -std::numbers::pi)
            turn += 2 * std::numbers::pi;
        rotationDelta_ += turn * 180.0 / std::numbers::pi;
        lastAngle_ = angle;
        double value = o.rotation.valueAt(t) + rotationDelta_;
        // Shift snaps the resulting angle, not the turn: 52 becomes 45. rotationDelta_ keeps the
        // exact sum, so releasing Shift returns to the pointer's angle.
        if (modifiers & Qt::ShiftModifier)
            value = std::round(value / kShiftRotationStep) * kShiftRotationStep;
        l.rotation.setKey(t, std::clamp(value, -kMaxAnimationPlacement, kMaxAnimationPlacement));
    } else if (activeHandle_ < 0) {
        const QPointF moved = toCanvas.map(position) - toCanvas.map(pressPos_);
        l.x.setKey(t, o.x.valueAt(t) + moved.x());
        l.y.setKey(t, o.y.valueAt(t) + moved.y());
    } else {
        const auto& unit = kHandles[static_cast<std::size_t>(activeHandle_)];
        const double hx = unit[0];
        const double hy = unit[1];
        const double rotation = o.rotation.valueAt(t);
        // The pointer's distance from the fixed point, turned back into the layer's axes so that
        // its x and y measure width and height.
        const QPointF v = rotated(toCanvas.map(position) - fixedPoint_, -rotation);
        const double w0 = o.width.valueAt(t);
        const double h0 = o.height.valueAt(t);
        // The sign makes a drag away from the fixed side positive: the left handle with v.x = -80
        // gives width 80. Dragging past the fixed side stops at the minimum instead of flipping
        // the box. An edge handle leaves the other side alone.
        double width = hx != 0 ? std::max(hx * v.x(), kMinAnimationLayerSide) : w0;
        double height = hy != 0 ? std::max(hy * v.y(), kMinAnimationLayerSide) : h0;
        // A box without area has no aspect to keep.
        if (l.lockAspect && w0 > 0.0 && h0 > 0.0) {
            double k = 0.0;
            // An edge handle scales both sides by its own ratio. A corner projects the pointer
            // onto the box's diagonal: for 200 x 100 and a pointer at (300, 100), k is (60000 +
            // 10000) / 50000 = 1.4, giving 280 x 140.
            if (hx == 0)
                k = height / h0;
            else if (hy == 0)
                k = width / w0;
            else
                k = (hx * v.x() * w0 + hy * v.y() * h0) / (w0 * w0 + h0 * h0);
            // Limits the factor rather than each side, so the larger side meets the maximum and
            // the smaller the minimum without changing the proportions.
            k = std::min(k, kMaxAnimationPlacement / std::max(w0, h0));
            k = std::max(k, kMinAnimationLayerSide / std::min(w0, h0));
            width = k * w0;
            height = k * h0;
        }
        width = std::min(width, kMaxAnimationPlacement);
        height = std::min(height, kMaxAnimationPlacement);
        // The first term leads from the fixed point to the box's centre, the second from there to
        // the anchor. With hx 1, width 100 and anchorX 0.5 that is 50; with anchorX 0 it is 0, the
        // fixed side itself. Without new x and y keys the opposite side would slide as the size
        // changes.
        const QPointF anchor = fixedPoint_ + rotated(QPointF((hx / 2 + l.anchorX - 0.5) * width,
                                                             (hy / 2 + l.anchorY - 0.5) * height),
                                                     rotation);
        l.width.setKey(t, width);
        l.height.setKey(t, height);
        l.x.setKey(t, anchor.x());
        l.y.setKey(t, anchor.y());
    }
    // Stored before the signal, so a receiver that triggers a repaint already gets the new state.
    dragLayer_ = l;
    Q_EMIT layerPreview(l);
    update();
}

void AnimationCanvasWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::MiddleButton) {
        panning_ = false;
        return;
    }
    if (event->button() != Qt::LeftButton || !dragLayer_)
        return;
    const AnimationLayer dragged = std::move(*dragLayer_);
    // Moving out of the optional does not empty it. It is reset before the signal, so that
    // currentLayer shows the stored layer again, including any change the receiver makes.
    dragLayer_.reset();
    const AnimationLayer* stored = storedLayer(dragged.id);
    // A plain click changes nothing and so must not produce an edit.
    if (stored && !(*stored == dragged))
        Q_EMIT layerEdited(dragged);
    update();
}

void AnimationCanvasWidget::wheelEvent(QWheelEvent* event)
{
    const QPointF pointer = event->position();
    // Remembers the canvas point under the pointer. After the zoom the pan is shifted by however
    // far that point moved, which keeps it under the pointer; the second viewTransform must
    // therefore run after zoom_ is set.
    const QPointF underPointer = viewTransform().inverted().map(pointer);
    zoom_ = std::clamp(zoom_ * std::pow(kWheelStep, event->angleDelta().y()), kMinZoom, kMaxZoom);
    pan_ += pointer - viewTransform().map(underPointer);
    update();
    event->accept();
}

void AnimationCanvasWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        Q_EMIT deleteSelectionRequested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AnimationCanvasWidget::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void AnimationCanvasWidget::dropEvent(QDropEvent* event)
{
    // Entering accepts any URLs, but only the drop looks for local files; a drop without them is
    // left unaccepted.
    const QStringList paths = droppedLocalFiles(*event->mimeData());
    if (paths.isEmpty())
        return;
    Q_EMIT filesDropped(paths);
    event->acceptProposedAction();
}

void AnimationCanvasWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);
    painter.setRenderHint(QPainter::Antialiasing);
    // Shows the picture alone, centred on black with its proportions kept; zoom, pan, canvas
    // border, selection and message play no part.
    if (recordingPreview_) {
        painter.fillRect(rect(), Qt::black);
        if (!picture_.isNull()) {
            const QSizeF fitted = QSizeF(picture_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
            const QRectF target(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
            painter.drawImage(target, picture_);
        }
        return;
    }

    const QTransform view = viewTransform();
    const bool hasCanvas = !mapping_.canvasSize.isEmpty();
    const QRectF canvasRect =
        hasCanvas ? view.mapRect(QRectF(QPointF(0, 0), QSizeF(mapping_.canvasSize))) : QRectF();
    if (hasCanvas) {
        painter.fillRect(canvasRect, Qt::black);
        // The picture is stretched over the canvas rectangle, so its own pixel size need not equal
        // the canvas size.
        if (!picture_.isNull())
            painter.drawImage(canvasRect, picture_);
        if (referenceMode_ > 0)
            paintLampReference(painter, view, canvasRect);
        // Set again so that the border is opaque whatever opacity the painter was left with.
        painter.setOpacity(1.0);
        painter.setPen(QColor(107, 145, 162));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(canvasRect);
    }
    paintSelection(painter, view);

    if (!message_.isEmpty()) {
        painter.setTransform(QTransform());
        painter.setPen(QColor(232, 186, 133));
        painter.drawText(QRectF(rect()).adjusted(10, 8, -10, -8), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         message_);
    }
}

void AnimationCanvasWidget::paintLampReference(QPainter& painter, const QTransform& view, const QRectF& canvasRect)
{
    // Rebuilt only when the reference is actually drawn, so document changes cost nothing here
    // while it is off.
    if (overlayStale_) {
        overlay_.rebuild(document_, mapping_);
        overlayStale_ = false;
    }
    const qreal ratio = devicePixelRatioF();
    // The cache is measured in device pixels, rounded up to cover the last partial one: a width of
    // 801 at ratio 1.5 gives 1202.
    const QSize cacheSize(std::max(1, static_cast<int>(std::ceil(width() * ratio))),
                          std::max(1, static_cast<int>(std::ceil(height() * ratio))));
    const bool fits = static_cast<qint64>(cacheSize.width()) * cacheSize.height() <= kMaxReferencePixels;
    // The canvas rectangle needs no test of its own: it follows from the view and the mapping, and
    // a new mapping sets referenceDirty_. Above the size limit the cache stays null and the
    // overlay is painted directly each time.
    if (referenceDirty_ || view != referenceCacheTransform_ || referenceCache_.size() != cacheSize ||
        referenceCache_.devicePixelRatio() != ratio) {
        referenceCache_ = fits ? overlay_.render(cacheSize, ratio, view, canvasRect, referenceMode_, referenceOpacity_)
                               : QImage();
        referenceCacheTransform_ = view;
        referenceDirty_ = false;
    }
    if (!referenceCache_.isNull())
        painter.drawImage(QPointF(0, 0), referenceCache_);
    else
        overlay_.paint(painter, view, canvasRect, referenceMode_, referenceOpacity_);
}

void AnimationCanvasWidget::paintSelection(QPainter& painter, const QTransform& view)
{
    const AnimationLayer* current = currentLayer();
    if (!current || !current->visible || current->kind == AnimationLayerKind::Audio || !inTimeSpan(*current))
        return;
    const AnimationLayer& layer = *current;
    const std::int64_t t = animationLayerTime(layer, timeUs_);
    painter.save();
    painter.setTransform(layerTransform(layer) * view);
    QPen outline(QColor(155, 205, 222));
    // A cosmetic pen keeps its width in widget pixels although the box is drawn through the scaled
    // view.
    outline.setCosmetic(true);
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(layerBox(layer, layer.width.valueAt(t), layer.height.valueAt(t)));
    painter.restore();
    // A locked layer shows its outline but no handles, matching mousePressEvent, which offers none
    // to grab.
    if (layer.locked)
        return;

    painter.setPen(QColor(44, 60, 69));
    painter.setBrush(QColor(166, 207, 222));
    // Drawn after the restore, in widget pixels, so the squares stay 6 pixels wide and unrotated
    // at any zoom.
    for (int handle = 0; handle < static_cast<int>(kHandles.size()); ++handle)
        painter.drawRect(QRectF(handlePoint(layer, handle) - QPointF(3, 3), QSizeF(6, 6)));
    const QPointF top = handlePoint(layer, 1);
    const QPointF knob = rotationHandlePoint(layer);
    QPen stem(QColor(155, 205, 222));
    stem.setWidthF(1.2);
    painter.setPen(stem);
    painter.drawLine(top, knob);
    // Filled and drawn after the stem, so the knob covers the end of the line. Its radius of 5 is
    // half the distance at which it can be grabbed.
    painter.setBrush(kBackground);
    painter.drawEllipse(knob, 5.0, 5.0);
}

} // namespace orvane
