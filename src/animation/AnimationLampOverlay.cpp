/*
 * Keeps a project's lamps as canvas positions and radii and draws them for a given view, either
 * into a picture or straight onto a painter. rebuild fills the lamp list that render and paint
 * only read, so it has to run again when the document or mapping changes, while a new view needs
 * only another draw. render stamps pre-drawn coverage into an 8-bit mask, adds oversized lamps
 * with the painter, and colours the mask at the end. Views that rotate or shear go through paint
 * instead.
 */
#include "animation/AnimationLampOverlay.h"

#include "model/TemplateMapping.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace orvane {

namespace {

constexpr int kPhases = 4;                 // quarter-pixel placements of a stamp along each axis
constexpr double kMaxStampRadius = 48.0;   // device pixels; larger lamps are few on screen
constexpr double kMinStampRadius = 0.25;   // a lamp never vanishes below a dot
// Tested before a stamp is added, so the total can pass it by one stamp. With a radius of 48 and a
// one-pixel pen, a stamp is 102 x 102 pixels in 16 placements, or 166464 bytes.
constexpr std::size_t kMaxStampBytes = 64u << 20;

// One lamp picture at kPhases x kPhases sub-pixel placements, as coverage bytes. Its centre lies at
// (originX + phaseX / kPhases, originY + phaseY / kPhases).
struct Stamp {
    int width = 0;
    int height = 0;
    int originX = 0;
    int originY = 0;
    std::vector<std::uint8_t> coverage;

    // The pictures lie one after another with phaseX running fastest: phase (1, 2) is picture 2 *
    // 4 + 1 = 9.
    std::size_t offset(int phaseX, int phaseY) const
    {
        return static_cast<std::size_t>(phaseY * kPhases + phaseX) * static_cast<std::size_t>(width * height);
    }
    const std::uint8_t* picture(int phaseX, int phaseY) const { return coverage.data() + offset(phaseX, phaseY); }
};

void drawLamp(QPainter& painter, QPointF centre, double rx, double ry, int mode, double arm)
{
    if (mode == AnimationLampOverlay::CentreMarks) {
        painter.drawLine(QLineF(centre.x() - arm, centre.y(), centre.x() + arm, centre.y()));
        painter.drawLine(QLineF(centre.x(), centre.y() - arm, centre.x(), centre.y() + arm));
    } else {
        painter.drawEllipse(centre, rx, ry);
    }
}

// A cosmetic pen keeps its width whatever transform the painter carries; stamps are drawn without
// a transform and pass false.
void preparePainter(QPainter& painter, int mode, const QColor& color, double penWidth, bool cosmetic)
{
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color);
    pen.setWidthF(penWidth);
    pen.setCosmetic(cosmetic);
    painter.setPen(pen);
    painter.setBrush(mode == AnimationLampOverlay::Filled ? QBrush(color) : QBrush(Qt::NoBrush));
}

Stamp makeStamp(double rx, double ry, int mode, double penWidth, double arm)
{
    Stamp stamp;
    const double reachX = (mode == AnimationLampOverlay::CentreMarks ? arm : rx) + penWidth;
    const double reachY = (mode == AnimationLampOverlay::CentreMarks ? arm : ry) + penWidth;
    // Leaves a margin for the pen and antialiasing on both sides. With rx 3 and a pen of 1, reachX
    // is 4, originX 5 and width 12; at the largest phase the centre is 5.75 and the outline ends
    // at 9.25.
    stamp.originX = static_cast<int>(std::ceil(reachX)) + 1;
    stamp.originY = static_cast<int>(std::ceil(reachY)) + 1;
    stamp.width = 2 * stamp.originX + 2;
    stamp.height = 2 * stamp.originY + 2;
    const auto pictureBytes = static_cast<std::size_t>(stamp.width * stamp.height);
    stamp.coverage.resize(pictureBytes * kPhases * kPhases);

    QImage picture(stamp.width, stamp.height, QImage::Format_Alpha8);
    for (int phaseY = 0; phaseY < kPhases; ++phaseY) {
        for (int phaseX = 0; phaseX < kPhases; ++phaseX) {
            picture.fill(0);
            {
                // The painter lives in its own scope so that it has finished with the picture
                // before the pixels are read below.
                QPainter painter(&picture);
                preparePainter(painter, mode, QColor(0, 0, 0, 255), penWidth, false);
                const QPointF centre(stamp.originX + static_cast<double>(phaseX) / kPhases,
                                     stamp.originY + static_cast<double>(phaseY) / kPhases);
                drawLamp(painter, centre, rx, ry, mode, arm);
            }
            std::uint8_t* out = stamp.coverage.data() + stamp.offset(phaseX, phaseY);
            // Copied row by row because QImage pads its scan lines to four bytes, while the
            // stamp's rows are packed without gaps.
            for (int y = 0; y < stamp.height; ++y)
                std::copy_n(picture.constScanLine(y), stamp.width, out + y * stamp.width);
        }
    }
    return stamp;
}

// Lays the stamp's coverage over the mask (keeping the larger value), clipped to the mask.
void applyStamp(QImage& mask, const Stamp& stamp, int phaseX, int phaseY, int left, int top)
{
    const int x0 = std::max(left, 0);
    const int x1 = std::min(left + stamp.width, mask.width());
    const int y0 = std::max(top, 0);
    const int y1 = std::min(top + stamp.height, mask.height());
    if (x0 >= x1 || y0 >= y1)
        return;
    const std::uint8_t* picture = stamp.picture(phaseX, phaseY);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = mask.scanLine(y);
        // Shifted back by left so that the mask's own x indexes it: with left = -3, source[0] is
        // column 3 of the stamp.
        const std::uint8_t* source = picture + (y - top) * stamp.width - left;
        // Taking the maximum makes the result independent of lamp order, and overlapping soft
        // edges do not add up.
        for (int x = x0; x < x1; ++x)
            row[x] = std::max(row[x], source[x]);
    }
}

// The whole pixel and the quarter-pixel phase of a device coordinate.
void place(double value, int& whole, int& phase)
{
    // Rounding down, not towards zero, keeps the fraction positive: -0.3 gives whole -1 and phase
    // 3, which is -0.25.
    const double floor = std::floor(value);
    whole = static_cast<int>(floor);
    phase = static_cast<int>(std::lround((value - floor) * kPhases));
    // A fraction close to one rounds up to the next pixel: 2.9 gives phase 4, which becomes whole
    // 3 and phase 0.
    if (phase == kPhases) {
        ++whole;
        phase = 0;
    }
}

} // namespace

void AnimationLampOverlay::rebuild(const ProjectDocument& document, const AnimationCanvasMapping& mapping)
{
    lamps_.clear();
    const SamplingProfile& rect = mapping.sampling;
    // Written as a negated test so that a NaN size also stops here. The list was cleared first, so
    // an early return leaves no lamps of an earlier document.
    if (!(rect.width > 0.0 && rect.height > 0.0) || mapping.canvasSize.isEmpty() || !document.graphs)
        return;
    const double scaleX = mapping.canvasSize.width() / rect.width;
    const double scaleY = mapping.canvasSize.height() / rect.height;
    const TemplateMapping* cells = rect.templateMapping.get();
    lamps_.reserve(static_cast<std::size_t>(document.graphPointCount()));
    // Counts through all graphs without restarting, because the template cells are one flat list
    // in that order.
    std::size_t rank = 0;
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            Lamp lamp{};
            // Lamps beyond the last cell fall back to the scaled position. The radii come from the
            // scale in both cases.
            if (cells && rank < cells->cells.size()) {
                lamp.x = static_cast<float>(cells->cells[rank].column);
                lamp.y = static_cast<float>(cells->cells[rank].row);
            } else {
                lamp.x = static_cast<float>((point.x - rect.left) * scaleX);
                lamp.y = static_cast<float>((point.y - rect.top) * scaleY);
            }
            lamp.rx = static_cast<float>(point.radius * scaleX);
            lamp.ry = static_cast<float>(point.radius * scaleY);
            lamps_.push_back(lamp);
            ++rank;
        }
    }
}

QImage AnimationLampOverlay::render(QSize deviceSize, qreal ratio, const QTransform& view, const QRectF& clip,
                                    int mode, double opacity) const
{
    QImage picture(deviceSize, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    if (lamps_.empty() || mode < Outlines || mode > Filled || !(opacity > 0.0))
        return picture;
    // The stamps assume upright axes. The picture already carries its device pixel ratio, so paint
    // can work in widget pixels here.
    if (view.type() > QTransform::TxScale) {
        QPainter painter(&picture);
        paint(painter, view, clip, mode, opacity);
        return picture;
    }

    const QRectF deviceClip(clip.x() * ratio, clip.y() * ratio, clip.width() * ratio, clip.height() * ratio);
    const QRect bounds = deviceClip.toAlignedRect().intersected(picture.rect());
    if (bounds.isEmpty())
        return picture;
    // Device pixels relative to the clip's corner.
    const double ax = view.m11() * ratio;
    // Taking off the clip's corner makes positions relative to the mask. At ratio 2 with m11 1.5,
    // dx 10 and bounds.x 4, ax is 3 and bx 16, so a lamp at 20 lands on 76.
    const double bx = view.dx() * ratio - bounds.x();
    const double ay = view.m22() * ratio;
    const double by = view.dy() * ratio - bounds.y();
    const double penWidth = std::max<double>(1.0, ratio);
    const double arm = 3.0 * ratio;

    QImage mask(bounds.size(), QImage::Format_Alpha8);
    mask.fill(0);
    std::unordered_map<std::uint64_t, Stamp> stamps;
    std::size_t stampBytes = 0;
    std::uint64_t lastKey = ~std::uint64_t{0};
    // Points into the map, whose elements stay put when others are inserted. The map is cleared
    // only on a miss, after which this is set anew.
    const Stamp* last = nullptr;
    std::vector<std::size_t> large;
    const double width = mask.width();
    const double height = mask.height();

    for (std::size_t i = 0; i < lamps_.size(); ++i) {
        const Lamp& lamp = lamps_[i];
        const double x = ax * lamp.x + bx;
        const double y = ay * lamp.y + by;
        double rx = arm;
        double ry = arm;
        if (mode != CentreMarks) {
            // Uses absolute values because a mirroring view has a negative scale.
            rx = std::max(std::fabs(ax) * lamp.rx, kMinStampRadius);
            ry = std::max(std::fabs(ay) * lamp.ry, kMinStampRadius);
        }
        const double reach = std::max(rx, ry) + penWidth + 2.0;
        if (!(x > -reach && x < width + reach && y > -reach && y < height + reach))
            continue; // off the canvas, or not a number
        if (mode != CentreMarks && std::max(rx, ry) > kMaxStampRadius) {
            large.push_back(i);
            continue;
        }
        // Radii are rounded to quarter pixels so that similar lamps share a stamp: 2.6 by 1.3
        // gives 10 and 5, drawn as 2.5 by 1.25. The minimum radius keeps both parts at 1 or more.
        // Centre marks all have one size and share key 0.
        const std::uint64_t key = mode == CentreMarks
            ? 0
            : (static_cast<std::uint64_t>(std::lround(rx * kPhases)) << 32) |
                static_cast<std::uint64_t>(std::lround(ry * kPhases));
        if (key != lastKey || !last) {
            auto found = stamps.find(key);
            if (found == stamps.end()) {
                if (stampBytes > kMaxStampBytes) {
                    stamps.clear();
                    stampBytes = 0;
                }
                const double quantX = mode == CentreMarks ? rx : static_cast<double>(key >> 32) / kPhases;
                const double quantY = mode == CentreMarks ? ry : static_cast<double>(key & 0xFFFFFFFFu) / kPhases;
                found = stamps.emplace(key, makeStamp(quantX, quantY, mode, penWidth, arm)).first;
                stampBytes += found->second.coverage.size();
            }
            last = &found->second;
            lastKey = key;
        }
        int left = 0;
        int top = 0;
        int phaseX = 0;
        int phaseY = 0;
        place(x, left, phaseX);
        place(y, top, phaseY);
        // Here x and y are finite and close to the mask, as the range test above ensures, so their
        // conversion to int in place cannot overflow.
        applyStamp(mask, *last, phaseX, phaseY, left - last->originX, top - last->originY);
    }

    // Large lamps keep their exact radii and are blended over the stamped coverage, which can
    // raise a mask value but not lower it.
    if (!large.empty()) {
        QPainter painter(&mask);
        preparePainter(painter, mode, QColor(0, 0, 0, 255), penWidth, false);
        for (std::size_t i : large) {
            const Lamp& lamp = lamps_[i];
            drawLamp(painter, QPointF(ax * lamp.x + bx, ay * lamp.y + by), std::fabs(ax) * lamp.rx,
                     std::fabs(ay) * lamp.ry, mode, arm);
        }
    }

    // Coverage to the pen colour at the overlay's opacity, premultiplied.
    const QColor color = penColor();
    // One premultiplied colour per coverage value saves the arithmetic per pixel. At opacity 0.5,
    // full coverage of 255 gives alpha 128.
    std::array<QRgb, 256> shade{};
    for (int c = 0; c < 256; ++c) {
        const int alpha = static_cast<int>(std::lround(c * std::min(opacity, 1.0)));
        shade[static_cast<std::size_t>(c)] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), alpha));
    }
    for (int y = 0; y < mask.height(); ++y) {
        const std::uint8_t* coverage = mask.constScanLine(y);
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y + bounds.y())) + bounds.x();
        // Pixels can be overwritten without blending because the picture is still transparent at
        // this point.
        for (int x = 0; x < mask.width(); ++x)
            if (coverage[x])
                row[x] = shade[coverage[x]];
    }
    return picture;
}

void AnimationLampOverlay::paint(QPainter& painter, const QTransform& view, const QRectF& clip, int mode,
                                 double opacity) const
{
    if (lamps_.empty() || mode < Outlines || mode > Filled || !(opacity > 0.0))
        return;
    painter.save();
    painter.setOpacity(opacity);
    // Intersecting keeps a clip the caller has already set.
    painter.setClipRect(clip, Qt::IntersectClip);
    preparePainter(painter, mode, penColor(), 1.0, true);
    // The length of each mapped axis, so a quarter turn at scale 2, with m11 0 and m12 2, still
    // gives 2.
    const double sx = std::hypot(view.m11(), view.m12());
    const double sy = std::hypot(view.m21(), view.m22());
    // The opacity acts on each draw call, so overlapping lamps build up here, whereas render
    // applies it once to the merged mask.
    for (const Lamp& lamp : lamps_) {
        const QPointF centre = view.map(QPointF(lamp.x, lamp.y));
        const double rx = sx * lamp.rx;
        const double ry = sy * lamp.ry;
        const double reach = (mode == CentreMarks ? 3.0 : std::max(rx, ry)) + 2.0;
        if (!(centre.x() > clip.left() - reach && centre.x() < clip.right() + reach &&
              centre.y() > clip.top() - reach && centre.y() < clip.bottom() + reach))
            continue;
        drawLamp(painter, centre, rx, ry, mode, 3.0);
    }
    painter.restore();
}

} // namespace orvane
