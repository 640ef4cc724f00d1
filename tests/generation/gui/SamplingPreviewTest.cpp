/*
 * Tests the preview of sampled frames: zooming and fitting the views, the overlay that paints
 * lamps in their sampled colours, and the call that lays a video frame beneath them. The overlay
 * tests share one path: a document of lamps gives a LampSamplingMap for a raster size, and the
 * SamplingOverlay takes the document, the map and a raster of that same size to colour the lamps.
 * The lamps sit at whole design coordinates, so expected positions and bounds can be worked out by
 * hand.
 */
#include "generation/SamplingPreview.h"

#include "generation/LampSamplingMap.h"
#include "support/TestDocuments.h"

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionGraphicsItem>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane {
namespace {

// Four lamps of radius 0.5 at x 0..3; sampled from a 4 × 1 raster, one pixel each.
ProjectDocument fourLamps() { return test::documentWith({test::line(1, 1, 4)}); }

// Makes an image one pixel high with one pixel per colour, left to right, so pixel i is the sample
// for lamp i of fourLamps.
QImage rasterOf(std::initializer_list<QColor> colours)
{
    QImage image(static_cast<int>(colours.size()), 1, QImage::Format_RGBA8888);
    int x = 0;
    for (const QColor& colour : colours)
        image.setPixelColor(x++, 0, colour);
    return image;
}

// Sends to the viewport, since a scroll area gets its wheel input there. Only the angle delta is
// filled in; 120 is one notch of a common wheel.
void wheel(QGraphicsView& view, QPoint delta)
{
    QWheelEvent event(QPointF(10, 10), view.mapToGlobal(QPoint(10, 10)), QPoint(), delta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &event);
}

TEST(SamplingPreview, ZoomIsClampedAndNeedsSomethingToShow)
{
    SamplingPreview view;
    QGraphicsScene scene;
    view.setScene(&scene);
    zoomPreview(&view, 4.0);
    EXPECT_DOUBLE_EQ(view.transform().m11(), 1.0); // empty scene: nothing to zoom
    scene.addRect(0, 0, 10, 10);
    zoomPreview(&view, 4.0);
    EXPECT_DOUBLE_EQ(view.transform().m11(), 4.0);
    // 4 grows to 40, 400 and 4000 and then stops at 10000; the remaining steps must leave it
    // there.
    for (int i = 0; i < 20; ++i)
        zoomPreview(&view, 10.0);
    EXPECT_DOUBLE_EQ(view.transform().m11(), 10000.0);
    // From 10000, nine steps of 0.1 reach 0.00001, so the other 31 press against the lower limit.
    for (int i = 0; i < 40; ++i)
        zoomPreview(&view, 0.1);
    EXPECT_NEAR(view.transform().m11(), 1e-5, 1e-12);
}

TEST(SamplingPreview, TheWheelZoomsVerticallyAndScrollsSideways)
{
    SamplingPreview view;
    QGraphicsScene scene;
    // Far larger than the 200 pixel view, so the horizontal bar has a range to move in.
    scene.addRect(0, 0, 4000, 4000);
    view.setScene(&scene);
    view.resize(200, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    wheel(view, QPoint(0, 120));
    EXPECT_NEAR(view.transform().m11(), 1.2, 1e-9);
    wheel(view, QPoint(0, -120));
    EXPECT_NEAR(view.transform().m11(), 1.0, 1e-9);
    const int before = view.horizontalScrollBar()->value();
    wheel(view, QPoint(-120, 0));
    EXPECT_NEAR(view.transform().m11(), 1.0, 1e-9);
    EXPECT_NE(view.horizontalScrollBar()->value(), before);
}

TEST(SamplingPreview, TheNodeViewRefitsOnlyAroundARealScene)
{
    NodePreviewView view;
    QGraphicsScene scene;
    view.setScene(&scene);
    view.resize(300, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.resize(320, 220);
    EXPECT_TRUE(view.transform().isIdentity()); // an empty scene rectangle is not fitted
    scene.addRect(0, 0, 10, 10);
    // Set by hand so that exactly 10 by 10 units are fitted; a view of 300 by 200 pixels then
    // allows a scale near 20, limited by the height.
    scene.setSceneRect(0, 0, 10, 10);
    view.resize(300, 200);
    EXPECT_GT(view.transform().m11(), 5.0);
}

TEST(SamplingPreview, TheOverlayColoursEveryLampFromTheRaster)
{
    const ProjectDocument document = fourLamps();
    const LampSamplingMap map = buildLampSamplingMap(document, QSize(4, 1));
    ASSERT_FALSE(map.isEmpty());
    const QImage raster = rasterOf({Qt::red, Qt::green, Qt::blue, QColor(10, 20, 30)});
    const SamplingOverlay tight(document, map, raster, false);
    ASSERT_EQ(tight.lamps().size(), 4u);
    EXPECT_EQ(tight.lamps()[0].colour, QColor(Qt::red));
    EXPECT_EQ(tight.lamps()[3].colour, QColor(10, 20, 30));
    EXPECT_EQ(tight.lamps()[2].centre, QPointF(2, 0));
    EXPECT_EQ(tight.data(0).toString(), QStringLiteral("sampledDxfOverlay"));
    EXPECT_EQ(tight.boundingRect(), QRectF(map.areaLeft, map.areaTop, map.areaWidth, map.areaHeight));

    // Lamps outside a sampling rectangle widen the bounds only when asked.
    ProjectDocument framed = document;
    framed.samplingProfile.enabled = true;
    // Covers x from -0.5 to 1.5, which holds only lamps 0 and 1. When asked to include the rest,
    // the bounds must reach 3.5, the right edge of lamp 3, giving a width of 4.
    framed.samplingProfile.left = -0.5;
    framed.samplingProfile.top = -0.5;
    framed.samplingProfile.width = 2.0;
    framed.samplingProfile.height = 1.0;
    const LampSamplingMap framedMap = buildLampSamplingMap(framed, QSize(2, 1));
    ASSERT_FALSE(framedMap.isEmpty());
    const QImage two = rasterOf({Qt::red, Qt::green});
    EXPECT_EQ(SamplingOverlay(framed, framedMap, two, false).boundingRect(), QRectF(-0.5, -0.5, 2.0, 1.0));
    EXPECT_EQ(SamplingOverlay(framed, framedMap, two, true).boundingRect(), QRectF(-0.5, -0.5, 4.0, 1.0));
}

TEST(SamplingPreview, ALampTouchingTheExposedAreaIsPainted)
{
    const ProjectDocument document = fourLamps();
    const LampSamplingMap map = buildLampSamplingMap(document, QSize(4, 1));
    SamplingOverlay overlay(document, map, rasterOf({Qt::red, Qt::red, Qt::red, Qt::red}), false);
    QImage canvas(80, 20, QImage::Format_ARGB32);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    // Design x lands on pixel 20 * (x + 0.5), so the lamp centres 0, 1 and 3 fall on pixels 10, 30
    // and 70.
    painter.scale(20, 20);
    painter.translate(0.5, 0.5);
    QStyleOptionGraphicsItem option;
    option.exposedRect = QRectF(0.3, -0.5, 1.0, 1.0); // only the edge of lamp 0 and half of lamp 1
    overlay.paint(&painter, &option, nullptr);
    painter.end();
    EXPECT_EQ(canvas.pixelColor(10, 10), QColor(Qt::red));  // lamp 0, centre outside the area
    EXPECT_EQ(canvas.pixelColor(30, 10), QColor(Qt::red));  // lamp 1
    EXPECT_EQ(canvas.pixelColor(70, 10), QColor(Qt::black)); // lamp 3 is far from it
}

TEST(SamplingPreview, AVideoFrameLiesUnderTheLampsInDesignCoordinates)
{
    const ProjectDocument document = fourLamps();
    SamplingPreview view;
    // setScene does not take ownership, so the view is made the scene's parent.
    view.setScene(new QGraphicsScene(&view));
    view.scene()->addRect(0, 0, 1, 1); // replaced
    // Each colour becomes a block 10 pixels wide. Pixel 15 is the middle of the second block and
    // lies at -0.5 + 15 * 4 / 40 = 1.0 in the design.
    const QImage frame = rasterOf({Qt::red, Qt::green, Qt::blue, Qt::white}).scaled(40, 10);
    showSampledVideoFrame(&view, document, frame);
    // Bottom item first, so the picture has to be at index 0 and the overlay, with z value 1, at
    // index 1. A count of two also shows that the rectangle is gone.
    const QList<QGraphicsItem*> items = view.scene()->items(Qt::AscendingOrder);
    ASSERT_EQ(items.size(), 2);
    auto* picture = dynamic_cast<QGraphicsPixmapItem*>(items[0]);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->data(0).toString(), QStringLiteral("sourceVideoFrame"));
    EXPECT_EQ(picture->transformationMode(), Qt::FastTransformation);
    // The frame's pixel 10 (second lamp's column) maps onto the second lamp's x.
    EXPECT_NEAR(picture->sceneTransform().map(QPointF(15, 5)).x(), 1.0, 1e-9);
    auto* overlay = dynamic_cast<SamplingOverlay*>(items[1]);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->zValue(), 1.0);
    EXPECT_EQ(overlay->lamps()[1].colour, QColor(Qt::green));
    EXPECT_EQ(view.scene()->sceneRect(), QRectF(-0.5, -0.5, 4.0, 1.0));

    try {
        showSampledVideoFrame(&view, ProjectDocument{}, frame);
        ADD_FAILURE() << "a document without lamps was shown";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(QString::fromUtf8(failure.what()),
                  QStringLiteral("请先导入具有端口灯点的DXF或工程；背景网格不是输出灯点。"));
    }
    EXPECT_EQ(view.scene()->items().size(), 2); // unchanged
}

} // namespace
} // namespace orvane
