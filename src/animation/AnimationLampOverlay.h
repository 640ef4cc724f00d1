#pragma once

#include "animation/AnimationCanvasMapping.h"

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QTransform>

#include <cstddef>
#include <vector>

class QPainter;

namespace orvane {

// The project's lamps as the animation canvas shows them for reference. Their canvas positions
// are gathered once per document and mapping; a view change then redraws them from that batch,
// stamping one pre-drawn lamp picture per lamp instead of asking the painter for each ellipse,
// so a million lamps stay interactive while the user zooms and pans.
class AnimationLampOverlay {
public:
    enum Mode : int { Hidden = 0, Outlines = 1, CentreMarks = 2, Filled = 3 };

    static QColor penColor() { return QColor(157, 194, 207); }

    // Every line lamp in lamp order, at ((x - left) * W / width, (y - top) * H / height) on the
    // canvas, or at the column and row of the template mapping's cell of the same rank while
    // there is one. Nothing when the sampling rectangle or the canvas size is empty.
    void rebuild(const ProjectDocument& document, const AnimationCanvasMapping& mapping);
    void clear() { lamps_.clear(); }
    std::size_t size() const { return lamps_.size(); }

    // A transparent premultiplied picture of `deviceSize` pixels at `ratio` holding the lamps.
    // `view` maps canvas pixels to widget pixels by scaling and moving only (the canvas view
    // never rotates); lamps are clipped to `clip` (widget pixels).
    QImage render(QSize deviceSize, qreal ratio, const QTransform& view, const QRectF& clip, int mode,
                  double opacity) const;
    // The same lamps drawn one painter call at a time, for a target too large for a picture.
    void paint(QPainter& painter, const QTransform& view, const QRectF& clip, int mode, double opacity) const;

private:
    struct Lamp {
        float x;
        float y;
        float rx; // radii in canvas pixels
        float ry;
    };

    std::vector<Lamp> lamps_;
};

} // namespace orvane
