/*
 * Shows in a graphics view how lamps sample a picture, and handles zooming and fitting of such
 * views. A frame is shown by building a sampling map from the document, placing the frame under
 * the lamps with the inverse of that map, and adding an overlay that colours each lamp from the
 * same map. Frame, overlay and scene rectangle therefore share design coordinates.
 */
#include "generation/SamplingPreview.h"

#include "generation/LampSamplingMap.h"
#include "model/ProjectDocument.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPixmap>
#include <QStyleOptionGraphicsItem>
#include <QWheelEvent>

#include <algorithm>

#include <stdexcept>

namespace orvane {

namespace {

constexpr double kMinPreviewScale = 1e-5;
constexpr double kMaxPreviewScale = 10000.0;
constexpr double kWheelZoom = 1.2;
constexpr std::uint32_t kOverlaySampleDurationMs = 40;

} // namespace

void zoomPreview(QGraphicsView* view, double factor)
{
    if (!view || !view->scene() || view->scene()->items().isEmpty())
        return;
    // The horizontal scale stands for the whole zoom, which holds while the view is scaled evenly
    // and not rotated.
    const double current = view->transform().m11();
    if (!(current > 0.0))
        return;
    // Scaling by the ratio lands exactly on the limit: from 9000 a factor of 1.2 is cut to 10000 /
    // 9000. At the limit the ratio is 1.
    const double target = std::clamp(current * factor, kMinPreviewScale, kMaxPreviewScale);
    view->scale(target / current, target / current);
}

void SamplingPreview::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    // A purely sideways scroll has no vertical part and keeps the normal scrolling.
    if (delta == 0) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    zoomPreview(this, delta > 0 ? kWheelZoom : 1.0 / kWheelZoom);
    event->accept();
}

void NodePreviewView::resizeEvent(QResizeEvent* event)
{
    // The base class goes first so the fit uses the new viewport.
    QGraphicsView::resizeEvent(event);
    if (scene() && scene()->sceneRect().width() > 0.0 && scene()->sceneRect().height() > 0.0)
        fitInView(scene()->sceneRect(), Qt::KeepAspectRatio);
}

SamplingOverlay::SamplingOverlay(const ProjectDocument& document, const LampSamplingMap& map, const QImage& image,
                                 bool growBounds)
    : bounds_(map.areaLeft, map.areaTop, map.areaWidth, map.areaHeight)
{
    // Without this flag Qt passes the whole bounding rectangle as exposedRect, and the culling in
    // paint would skip nothing.
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption);
    setData(0, QStringLiteral("sampledDxfOverlay"));
    lamps_.reserve(map.lampPixels.size());
    const QImage raster =
        image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
    const SharedColors colors = map.sampleImage(raster, kOverlaySampleDurationMs).payload.colors();
    // Colours form one flat list, matched to lamps by walking graphs and points in document order.
    std::size_t index = 0;
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& lamp : graph.points) {
            // When colours run out, the lamps gathered so far stay and the rest are left out.
            if (!colors || index >= colors->size())
                return;
            const Color& sampled = (*colors)[index++];
            lamps_.push_back(OverlayLamp{QPointF(lamp.x, lamp.y), lamp.radius, QColor(sampled.r, sampled.g, sampled.b)});
            if (growBounds)
                bounds_ |= QRectF(lamp.x - lamp.radius, lamp.y - lamp.radius, 2 * lamp.radius, 2 * lamp.radius);
        }
}

void SamplingOverlay::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*)
{
    QPen pen(Qt::white, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    // A cosmetic pen keeps the outline one pixel wide at any zoom.
    pen.setCosmetic(true);
    painter->setPen(pen);
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QRectF exposed = option ? option->exposedRect : boundingRect();
    for (const OverlayLamp& lamp : lamps_) {
        const QRectF square(lamp.centre.x() - lamp.radius, lamp.centre.y() - lamp.radius, 2 * lamp.radius,
                            2 * lamp.radius);
        if (!square.intersects(exposed))
            continue;
        painter->setBrush(lamp.colour);
        painter->drawEllipse(lamp.centre, lamp.radius, lamp.radius);
    }
}

void showSampledVideoFrame(QGraphicsView* view, const ProjectDocument& document, const QImage& frame)
{
    QString error;
    // Mapping and inversion come before the clear, so a failure leaves the old scene in place.
    const LampSamplingMap map = buildLampSamplingMap(document, frame.size(), &error);
    if (map.lampPixels.empty())
        throw std::runtime_error(error.toStdString());
    bool invertible = false;
    const QTransform rasterToDesign = map.designToRaster.inverted(&invertible);
    if (!invertible)
        throw std::runtime_error("Video mapping is not invertible");
    QGraphicsScene* scene = view->scene();
    // Deletes the old items; pointers to them held elsewhere become invalid.
    scene->clear();
    auto* picture = scene->addPixmap(QPixmap::fromImage(frame));
    picture->setData(0, QStringLiteral("sourceVideoFrame"));
    picture->setTransformationMode(Qt::FastTransformation);
    picture->setTransform(rasterToDesign);
    auto* overlay = new SamplingOverlay(document, map, frame, false);
    overlay->setZValue(1);
    // The scene takes ownership of the overlay.
    scene->addItem(overlay);
    scene->setSceneRect(map.areaLeft, map.areaTop, map.areaWidth, map.areaHeight);
    view->fitInView(scene->sceneRect(), Qt::KeepAspectRatio);
}

} // namespace orvane
