/*
 * Draws the layer timeline and holds its state: composition, assets, selection, playhead, zoom and
 * scroll ranges. The owner pushes data in through the setters, which store it and schedule a
 * repaint; those that affect the content's size also refresh the scroll ranges. rows() derives the
 * visible row list from composition_ and expanded_, and hit testing, painting and reordering share
 * it, so the picture and the mouse agree. timeToX and xToTime link microseconds to viewport pixels
 * through the zoom and the horizontal scroll position. During a bar or key drag, painting swaps in
 * previewLayer_ for the stored layer with the same id.
 */
#include "animation/AnimationTimelineWidget.h"

#include "model/ProjectLimits.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane {

namespace {

// The lower limit must stay above zero, because xToTime, the ruler and the drag code divide by the
// zoom.
constexpr double kMinPixelsPerSecond = 5.0;
constexpr double kMaxPixelsPerSecond = 5000.0;
// Far outside any viewport, yet small enough for the painter's fixed-point arithmetic.
constexpr double kPaintReach = 100'000.0;

// Indexed by property number, as is the English table below; both need the same order as
// animationProperty.
const char* const kChinesePropertyLabels[kAnimationPropertyCount] = {
    "位置 X", "位置 Y", "宽度 / 缩放 X", "高度 / 缩放 Y", "旋转", "透明度",
};
const char* const kEnglishPropertyLabels[kAnimationPropertyCount] = {
    "X", "Y", "Width / scale X", "Height / scale Y", "Rotation", "Opacity",
};

const QColor kTextColor(201, 209, 222);

double paintable(double x) { return std::clamp(x, -kPaintReach, kPaintReach); }

} // namespace

AnimationTimelineWidget::AnimationTimelineWidget(QWidget* parent) : QAbstractScrollArea(parent)
{
    setObjectName(QStringLiteral("AnimationLayerTimeline"));
    setMinimumHeight(140);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    // Without tracking, Qt sends moves only while a button is down, and the grip cursor and sound
    // tips of hover() would not appear.
    viewport()->setMouseTracking(true);
    horizontalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setSingleStep(kRowHeight / 2);
    // Scrolling has to repaint the whole viewport, since the ruler, header and playhead do not
    // move along with the rows.
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
    // Runs only during a reorder: mouseMoveEvent starts it and cancelDrag stops it.
    autoScrollTimer_ = new QTimer(this);
    autoScrollTimer_->setInterval(40);
    connect(autoScrollTimer_, &QTimer::timeout, this, &AnimationTimelineWidget::autoScroll);
    updateScrollRanges();
}

// Replaces the data and keeps as much of the interaction as still fits. The comparisons with the
// old composition have to come before the assignment.
void AnimationTimelineWidget::setComposition(AnimationComposition composition, const std::string& selectedLayerId,
                                             std::int64_t timeUs)
{
    const bool otherComposition = composition.id != composition_.id;
    const bool otherLayer = selectedLayerId != selectedLayerId_;
    // A reorder target is an index into the old layer order, so another revision, composition or
    // selected layer makes it meaningless.
    if (dragMode_ == Reorder && (otherComposition || composition.revision != composition_.revision || otherLayer))
        cancelDrag();
    if (otherComposition || otherLayer) {
        keySelection_.reset();
        selectedProperty_ = -1;
    }
    composition_ = std::move(composition);
    selectedLayerId_ = selectedLayerId;
    // The key selection is a layer id, property and time rather than a pointer, so it survives the
    // swap. It is kept if a key with exactly that time still exists.
    if (keySelection_) {
        const AnimationLayer* layer = findAnimationLayer(composition_, keySelection_->layerId);
        bool stillThere = false;
        if (layer)
            for (const AnimationKeyframe& key : animationProperty(*layer, keySelection_->property).keys)
                stillThere = stillThere || key.timeUs == keySelection_->timeUs;
        if (!stillThere)
            keySelection_.reset();
    }
    timeUs_ = timeUs;
    updateScrollRanges();
    viewport()->update();
}

// The light path for a moving playhead or a new selection: the composition is not copied, and the
// scroll ranges stay because neither value affects them.
void AnimationTimelineWidget::setSelectedLayerAndTime(const std::string& selectedLayerId, std::int64_t timeUs)
{
    if (selectedLayerId != selectedLayerId_) {
        if (dragMode_ == Reorder)
            cancelDrag();
        keySelection_.reset();
        selectedProperty_ = -1;
    }
    selectedLayerId_ = selectedLayerId;
    timeUs_ = timeUs;
    viewport()->update();
}

void AnimationTimelineWidget::setAssets(std::vector<AnimationMediaAsset> assets)
{
    // Pointers returned by assetOf before this point are no longer valid.
    assets_ = std::move(assets);
    viewport()->update();
}

void AnimationTimelineWidget::setPixelsPerSecond(double pixelsPerSecond)
{
    // std::clamp would let NaN through, and it would then spread into positions and scroll ranges.
    // Infinite values are simply clamped.
    if (std::isnan(pixelsPerSecond))
        return;
    pixelsPerSecond_ = std::clamp(pixelsPerSecond, kMinPixelsPerSecond, kMaxPixelsPerSecond);
    updateScrollRanges();
    viewport()->update();
}

void AnimationTimelineWidget::setEnglish(bool english)
{
    english_ = english;
    viewport()->update();
}

// The result is not clamped and may lie under the header or outside the viewport. At 100 pixels
// per second and a scroll value of 50, time 2000000 lands 150 pixels right of the header.
double AnimationTimelineWidget::timeToX(std::int64_t timeUs) const
{
    return static_cast<double>(timeUs) * pixelsPerSecond_ / 1e6 + kHeaderWidth - horizontalScrollBar()->value();
}

// Reverses timeToX but stays within the composition, whose end is exclusive: with a duration of
// 5000000 the largest result is 4999999. An empty composition gives 0.
std::int64_t AnimationTimelineWidget::xToTime(double x) const
{
    const double last = static_cast<double>(std::max<std::int64_t>(composition_.durationUs - 1, 0));
    const double t = (horizontalScrollBar()->value() + x - kHeaderWidth) * 1e6 / pixelsPerSecond_;
    // Clamped while still a double, so a far-off position cannot overflow the integer conversion.
    return std::llround(std::clamp(std::round(t), 0.0, last));
}

// Lists rows from top to bottom. The last layer in the vector comes first, and property -1 marks
// the layer's own row. With two layers and layer 1 expanded, the list is {1, -1}, then {1, 0}, {1,
// 1} and so on, then {0, -1}. Audio layers have no property rows, even if their id is in
// expanded_.
std::vector<AnimationTimelineWidget::Row> AnimationTimelineWidget::rows() const
{
    std::vector<Row> list;
    for (int index = static_cast<int>(composition_.layers.size()) - 1; index >= 0; --index) {
        const AnimationLayer& layer = composition_.layers[static_cast<std::size_t>(index)];
        list.push_back(Row{index, -1});
        if (layer.kind != AnimationLayerKind::Audio && expanded_.count(layer.id))
            for (int property = 0; property < kAnimationPropertyCount; ++property)
                list.push_back(Row{index, property});
    }
    return list;
}

// Widens the step as the zoom shrinks, so that labels have room: within the zoom limits ticks are
// at least 50 pixels apart, reached at 5 pixels per second with a step of 10.
int AnimationTimelineWidget::rulerStepSeconds(double pixelsPerSecond)
{
    if (pixelsPerSecond >= 60.0)
        return 1;
    return pixelsPerSecond >= 20.0 ? 5 : 10;
}

std::optional<AnimationTimelineWidget::Row> AnimationTimelineWidget::rowAt(int y) const
{
    const int offset = verticalScrollBar()->value() + y - kRulerHeight;
    // Checked before dividing, because integer division rounds toward zero and a point just above
    // the first row would otherwise count as row 0.
    if (offset < 0)
        return std::nullopt;
    const std::vector<Row> list = rows();
    const auto index = static_cast<std::size_t>(offset / kRowHeight);
    if (index >= list.size())
        return std::nullopt;
    return list[index];
}

// Null when no asset has the layer's id. The pointer leads into assets_ and lasts until the next
// setAssets.
const AnimationMediaAsset* AnimationTimelineWidget::assetOf(const AnimationLayer& layer) const
{
    for (const AnimationMediaAsset& asset : assets_)
        if (asset.id == layer.assetId)
            return &asset;
    return nullptr;
}

bool AnimationTimelineWidget::hasSound(const AnimationLayer& layer) const
{
    const AnimationMediaAsset* asset = assetOf(layer);
    return asset && asset->hasAudio;
}

// Returns the first key in list order within 9 pixels, not the nearest one. The reach is 2 pixels
// more than the drawn diamond's half width. The pointer belongs to the layer passed in and must
// not outlive it.
const AnimationKeyframe* AnimationTimelineWidget::keyNear(const AnimationLayer& layer, int property, double x) const
{
    for (const AnimationKeyframe& key : animationProperty(layer, property).keys)
        if (std::fabs(timeToX(layer.startUs + key.timeUs) - x) <= 9.0)
            return &key;
    return nullptr;
}

QString AnimationTimelineWidget::text(const char* chinese, const char* english) const
{
    return QString::fromUtf8(english_ ? english : chinese);
}

// Has to run after a change of duration, zoom, row count or viewport size. Qt pulls the current
// scroll values into the new ranges.
void AnimationTimelineWidget::updateScrollRanges()
{
    const int viewportWidth = viewport()->width();
    const int viewportHeight = viewport()->height();
    const double span = std::trunc(static_cast<double>(composition_.durationUs) * pixelsPerSecond_ / 1e6);
    // Computed in double and limited to int at the end, since a long composition at high zoom can
    // exceed it. 10 seconds at 100 pixels per second in an 800 pixel viewport give 200 + 1000 -
    // 800 = 400.
    const double horizontal = std::clamp(200.0 + span - viewportWidth, 0.0,
                                         static_cast<double>(std::numeric_limits<int>::max()));
    horizontalScrollBar()->setRange(0, static_cast<int>(horizontal));
    // Kept at 1 or more for a viewport narrower than the header.
    horizontalScrollBar()->setPageStep(std::max(viewportWidth - kHeaderWidth, 1));
    const int rowCount = static_cast<int>(rows().size());
    verticalScrollBar()->setRange(0, std::max(0, rowCount * kRowHeight - viewportHeight + kRulerHeight));
    verticalScrollBar()->setPageStep(viewportHeight);
}

void AnimationTimelineWidget::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRanges();
}

// Paints in layers: background, ruler and grid, rows, drop indicator, header corner, playhead.
// Later steps cover earlier ones, so the order decides what stays visible.
void AnimationTimelineWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(QFont(QStringLiteral("Segoe UI"), 9));
    const int viewportWidth = viewport()->width();
    const int viewportHeight = viewport()->height();
    painter.fillRect(viewport()->rect(), QColor(47, 55, 67));

    paintRuler(painter, viewportWidth, viewportHeight);

    painter.save();
    // Keeps a row that is scrolled partly under the ruler from painting over it; restore() lifts
    // the clip for the parts that follow.
    painter.setClipRect(QRect(0, kRulerHeight, viewportWidth, std::max(viewportHeight - kRulerHeight, 0)));
    const std::vector<Row> list = rows();
    const int scroll = verticalScrollBar()->value();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int top = static_cast<int>(i) * kRowHeight + kRulerHeight - scroll;
        // Skips rows outside the visible band before the costlier bar and waveform work.
        if (top + kRowHeight < kRulerHeight || top > viewportHeight)
            continue;
        const Row& row = list[i];
        const AnimationLayer& stored = composition_.layers[static_cast<std::size_t>(row.layer)];
        // Shows a running drag before anything is reported. Row count and order still come from
        // the stored composition.
        const AnimationLayer& layer = previewLayer_ && previewLayer_->id == stored.id ? *previewLayer_ : stored;
        if (layer.id == selectedLayerId_)
            painter.fillRect(QRect(0, top, viewportWidth, kRowHeight), QColor(57, 73, 89));
        painter.setPen(row.property < 0 ? QColor(102, 119, 135) : QColor(82, 96, 111));
        painter.drawLine(QPointF(0, top + kRowHeight), QPointF(viewportWidth, top + kRowHeight));
        painter.setPen(kTextColor);
        if (row.property < 0)
            paintLayerBar(painter, layer, top, viewportWidth);
        else
            paintPropertyRow(painter, layer, row.property, top, viewportWidth);
    }
    painter.restore();

    if (reordering_ && targetIndex_ >= 0) {
        // The line lies on the upper edge of the indicator row. For a drop at the very bottom the
        // index equals the row count, which puts it under the last row.
        const double y = indicatorRow_ * kRowHeight - scroll + kRulerHeight;
        const QColor indicator(QStringLiteral("#a1d0e2"));
        painter.setPen(QPen(indicator, 2));
        painter.drawLine(QPointF(6, y), QPointF(viewportWidth - 6, y));
        painter.setPen(Qt::NoPen);
        painter.setBrush(indicator);
        painter.drawPolygon(QPolygonF({QPointF(3, y - 4), QPointF(10, y), QPointF(3, y + 4)}));
    }

    painter.fillRect(QRect(0, 0, kHeaderWidth, kRulerHeight), QColor(54, 64, 79));
    painter.setPen(QColor(193, 204, 219));
    painter.drawText(QRect(8, 0, 178, kRulerHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     text("图层与关键帧", "Layers / keyframes"));

    const double playhead = timeToX(timeUs_);
    // Hidden when scrolled under the header, where it would cross the switches and names.
    if (playhead >= kHeaderWidth && playhead <= viewportWidth) {
        const QColor color(175, 218, 235);
        painter.setPen(color);
        painter.drawLine(QPointF(playhead, 0), QPointF(playhead, viewportHeight));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPolygon(
            QPolygonF({QPointF(playhead - 4, 0), QPointF(playhead + 4, 0), QPointF(playhead, 6)}));
    }
}

// Draws second marks whose lines run down the full viewport. Rows are painted afterwards and fill
// their background only when selected, so the grid shows through the others.
void AnimationTimelineWidget::paintRuler(QPainter& painter, int viewportWidth, int viewportHeight) const
{
    painter.save();
    painter.setClipRect(QRect(kHeaderWidth, 0, std::max(viewportWidth - kHeaderWidth, 0), viewportHeight));
    const int step = rulerStepSeconds(pixelsPerSecond_);
    const double lastSecond = static_cast<double>(composition_.durationUs) / 1e6;
    // Ticks left of the time area are skipped without walking through them.
    const double firstVisible = horizontalScrollBar()->value() / pixelsPerSecond_;
    // Starts at the last multiple of the step at or before the left edge. At 50 pixels per second
    // and a scroll value of 700, the edge is second 14 and the loop begins at 10; that tick is
    // skipped as hidden, and 15 is the first one drawn, 50 pixels right of the header.
    for (double s = std::floor(firstVisible / step) * step; s <= lastSecond; s += step) {
        const double x = timeToX(std::llround(s * 1e6));
        if (x > viewportWidth)
            break;
        if (x < kHeaderWidth)
            continue;
        painter.setPen(QColor(68, 78, 94));
        painter.drawLine(QPointF(x, kRulerHeight), QPointF(x, viewportHeight));
        painter.setPen(QColor(176, 190, 205));
        painter.drawText(QPointF(x + 3, 17), QString::number(s, 'g', 5) + QLatin1Char('s'));
    }
    painter.restore();
}

// Draws one layer row: switches and name in the header, then bar and waveform in the time area.
// The fixed x positions on the left have to stay within the zones that mousePressEvent tests.
void AnimationTimelineWidget::paintLayerBar(QPainter& painter, const AnimationLayer& layer, int top,
                                            int viewportWidth) const
{
    const double c = top + kRowHeight / 2.0;
    painter.save();
    if (layer.kind != AnimationLayerKind::Audio) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(kTextColor);
        if (expanded_.count(layer.id))
            painter.drawPolygon(QPolygonF({QPointF(5, c - 4), QPointF(17, c - 4), QPointF(11, c + 4)}));
        else
            painter.drawPolygon(QPolygonF({QPointF(7, c - 6), QPointF(7, c + 6), QPointF(15, c)}));
    }

    QPainterPath eye;
    eye.moveTo(22, c);
    eye.quadTo(32, c - 11, 42, c);
    eye.quadTo(32, c + 11, 22, c);
    eye.addEllipse(QPointF(32, c), 2.5, 2.5);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(layer.visible ? kTextColor : QColor(135, 148, 163), 1.3));
    painter.drawPath(eye);
    if (!layer.visible)
        painter.drawLine(QPointF(23, c + 6), QPointF(41, c - 6));

    painter.setPen(kTextColor);
    if (layer.locked)
        painter.drawText(QRectF(47, top, 16, kRowHeight), Qt::AlignCenter, QStringLiteral("L"));
    if (layer.solo)
        painter.drawText(QRectF(65, top, 18, kRowHeight), Qt::AlignCenter, QStringLiteral("S"));

    const AnimationMediaAsset* asset = assetOf(layer);
    if (asset && asset->hasAudio) {
        const QColor speaker = layer.locked         ? QColor(102, 115, 128)
                               : layer.audioEnabled ? QColor(159, 214, 193)
                                                    : QColor(135, 148, 163);
        painter.setPen(QPen(speaker, 1.3));
        painter.drawPolygon(QPolygonF({QPointF(86, c - 3), QPointF(90, c - 3), QPointF(95, c - 7), QPointF(95, c + 7),
                                       QPointF(90, c + 3), QPointF(86, c + 3)}));
        if (layer.audioEnabled) {
            // Qt counts arc angles in sixteenths of a degree, so this runs from -65 over 130
            // degrees and bulges to the right.
            painter.drawArc(QRectF(95, c - 6, 8, 12), -65 * 16, 130 * 16);
        } else {
            painter.drawLine(QPointF(98, c - 3), QPointF(104, c + 3));
            painter.drawLine(QPointF(98, c + 3), QPointF(104, c - 3));
        }
    }

    const QString name = QString::fromStdString(layer.name);
    painter.setPen(kTextColor);
    painter.drawText(QRectF(108, top, 77, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(name, Qt::ElideRight, 77));

    // Intersecting keeps the clip set by paintEvent; replacing it would let a half-hidden row draw
    // into the ruler.
    painter.setClipRect(QRect(kHeaderWidth, top, std::max(viewportWidth - kHeaderWidth, 0), kRowHeight),
                        Qt::IntersectClip);
    const double x0 = timeToX(layer.startUs);
    const double x1 = timeToX(animationLayerEndUs(layer));
    // The clamped ends serve the rectangle and its label. The waveform below needs the true x0,
    // because it derives media times from the distance to it.
    const double left = paintable(x0);
    const double right = paintable(x1);
    painter.setPen(QColor(172, 204, 216));
    painter.setBrush(QColor(82, 108, 130));
    // At least 2 pixels wide, so a very short layer can still be seen at low zoom.
    painter.drawRect(QRectF(left, top + 4, std::max(right - left, 2.0), 20));
    if (x1 - x0 > 32) {
        painter.setPen(QColor(220, 229, 238));
        const QRectF label(left + 5, top + 4, right - left - 10, 20);
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(name, Qt::ElideRight, static_cast<int>(label.width())));
    }

    // The index calculation divides by the duration and needs at least one sample for its upper
    // limit.
    if (asset && asset->hasAudio && !asset->waveform.empty() && asset->durationUs > 0) {
        painter.setPen(layer.audioEnabled ? QColor(159, 214, 193) : QColor(104, 117, 131));
        const auto count = static_cast<std::int64_t>(asset->waveform.size());
        const double end = std::min(x1, static_cast<double>(viewportWidth));
        // Walks the visible part of the bar in steps of 2 pixels, so the cost depends on the
        // viewport's width and not on the layer's length.
        for (double x = std::max(x0, static_cast<double>(kHeaderWidth)); x < end; x += 2.0) {
            const double along = std::round((x - x0) * 1e6 / pixelsPerSecond_);
            // Clamped before the integer step so that unchecked offsets cannot overflow it.
            const double mediaTime = std::clamp(static_cast<double>(layer.sourceOffsetUs) + along, 0.0,
                                                static_cast<double>(asset->durationUs));
            // Scales media time to a sample: with 1000 samples over 10000000 microseconds, time
            // 2500000 gives index 250. At the full duration the quotient equals count, so the
            // upper clamp picks the last sample.
            const std::int64_t index = std::clamp<std::int64_t>(
                static_cast<std::int64_t>(mediaTime) * count / asset->durationUs, 0, count - 1);
            // A sample of 1.0 reaches 9 pixels up and down; the minimum of half a pixel leaves a
            // thin line during silence.
            const double half = std::max(asset->waveform[static_cast<std::size_t>(index)] * 18.0 * 0.5, 0.5);
            painter.drawLine(QPointF(x, c - half), QPointF(x, c + half));
        }
    }
    painter.restore();
}

// Draws the label and one diamond per key. The layer passed in may be the drag preview, so a
// dragged key shows at its new place at once.
void AnimationTimelineWidget::paintPropertyRow(QPainter& painter, const AnimationLayer& layer, int property, int top,
                                               int viewportWidth) const
{
    const double c = top + kRowHeight / 2.0;
    painter.save();
    painter.setPen(kTextColor);
    const auto index = static_cast<std::size_t>(property);
    painter.drawText(QRectF(24, top, 162, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     text(kChinesePropertyLabels[index], kEnglishPropertyLabels[index]));

    painter.setClipRect(QRect(kHeaderWidth, top, std::max(viewportWidth - kHeaderWidth, 0), kRowHeight),
                        Qt::IntersectClip);
    for (const AnimationKeyframe& key : animationProperty(layer, property).keys) {
        const double x = timeToX(layer.startUs + key.timeUs);
        // The margin exceeds the diamond's half width of 7 pixels, so keys cut by an edge are
        // still drawn and the clip trims them.
        if (x < kHeaderWidth - 8 || x > viewportWidth + 8)
            continue;
        // Layer, property and time must match together, since different properties may well have
        // keys at the same time.
        const bool selected = keySelection_ && keySelection_->layerId == layer.id &&
                              keySelection_->property == property && keySelection_->timeUs == key.timeUs;
        if (selected)
            painter.setPen(QPen(QColor(230, 246, 255), 1.5));
        else
            painter.setPen(Qt::NoPen);
        painter.setBrush(selected ? QColor(87, 176, 212) : QColor(161, 208, 226));
        painter.drawPolygon(
            QPolygonF({QPointF(x, c - 7), QPointF(x + 7, c), QPointF(x, c + 7), QPointF(x - 7, c)}));
    }
    painter.restore();
}

} // namespace orvane
