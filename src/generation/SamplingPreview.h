#pragma once

#include <QColor>
#include <QGraphicsItem>
#include <QGraphicsView>
#include <QImage>
#include <QPointF>
#include <QRectF>

#include <vector>

namespace orvane {

class ProjectDocument;
struct LampSamplingMap;

// The video preview of the frame generation dialog: the wheel zooms (clamped), a drag pans.
class SamplingPreview : public QGraphicsView {
public:
    using QGraphicsView::QGraphicsView;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// The lamp preview of the text kind: keeps the whole scene in view as it resizes.
class NodePreviewView : public QGraphicsView {
public:
    using QGraphicsView::QGraphicsView;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

// One lamp of the overlay, in design coordinates.
struct OverlayLamp {
    QPointF centre;
    double radius = 0.0;
    QColor colour;
};

// Every lamp of the document's lines as a circle filled with the colour it samples from `image`
// through `map`, outlined in white where the real lamp stands.
class SamplingOverlay : public QGraphicsItem {
public:
    // `image` is a raster of the map's size. `growBounds` widens the bounds to every lamp.
    SamplingOverlay(const ProjectDocument& document, const LampSamplingMap& map, const QImage& image,
                    bool growBounds);

    QRectF boundingRect() const override { return bounds_; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    std::vector<OverlayLamp>& lamps() { return lamps_; }
    const std::vector<OverlayLamp>& lamps() const { return lamps_; }

private:
    QRectF bounds_;
    std::vector<OverlayLamp> lamps_;
};

// Scales the view by `factor`, keeping its scale within 1e-5..10000; nothing on an empty scene.
void zoomPreview(QGraphicsView* view, double factor);

// Replaces the view's scene content by the video frame laid under the lamps in design
// coordinates and the lamps in the colours they sample from it. Throws std::runtime_error when
// the lamps cannot be mapped onto the frame.
void showSampledVideoFrame(QGraphicsView* view, const ProjectDocument& document, const QImage& frame);

} // namespace orvane
