/*
 * Checks the arithmetic that links world units and screen pixels on the canvas: zooming, fitting,
 * revealing, the dot grid, content bounds and snapping. The expectations rest on one mapping,
 * screen = world * zoom + pan, so zoom reads as pixels per world unit. Each test builds its own
 * view or document, sets its fields directly and compares the results with numbers worked out by
 * hand. View sizes are passed in as plain arguments, so no window is involved.
 */
#include "shell/CanvasView.h"

#include "shell/CanvasFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

TEST(CanvasView, WheelNotchZoomsAboutTheCursorAndStaysClamped)
{
    CanvasView view;
    view.zoom = 1.5;
    view.pan = QPointF(-30.0, 70.0);
    const QPointF cursor(123.0, 45.0);
    // Taken before the zoom changes, this world point must still map to the cursor afterwards.
    const QPointF worldUnderCursor = view.toWorld(cursor);

    view.zoomAt(cursor, 120.0);
    EXPECT_NEAR(view.zoom, 1.5 * std::pow(1.0015, 120.0), 1e-12);
    EXPECT_NEAR(view.toScreen(worldUnderCursor).x(), cursor.x(), 1e-9);
    EXPECT_NEAR(view.toScreen(worldUnderCursor).y(), cursor.y(), 1e-9);

    // One notch multiplies the zoom by about 1.197, so 200 notches run into the upper limit, and
    // the 400 back run into the lower one.
    for (int i = 0; i < 200; ++i)
        view.zoomAt(cursor, 120.0);
    EXPECT_DOUBLE_EQ(view.zoom, CanvasView::kMaxZoom);
    for (int i = 0; i < 400; ++i)
        view.zoomAt(cursor, -120.0);
    EXPECT_DOUBLE_EQ(view.zoom, CanvasView::kMinZoom);
    // A huge delta overflows the factor; the zoom still lands on its limit, finite.
    view.zoomAt(cursor, 1e7);
    EXPECT_DOUBLE_EQ(view.zoom, CanvasView::kMaxZoom);
    // An infinite factor carried into the pan would leave it infinite or NaN, and no later zoom
    // step could repair that.
    EXPECT_TRUE(std::isfinite(view.pan.x()) && std::isfinite(view.pan.y()));
}

TEST(CanvasView, StatusTextShowsWorldPointAndZoom)
{
    CanvasView view;
    view.zoom = 2.5;
    view.pan = QPointF(10.0, 20.0);
    // statusText takes a screen point, so the wanted world point goes through toScreen first: 12.5
    // * 2.5 + 10 = 41.25 and -3 * 2.5 + 20 = 12.5.
    const QPointF screen = view.toScreen(QPointF(12.5, -3.0));
    EXPECT_EQ(view.statusText(screen), QStringLiteral("X: 12.50  Y: -3.00  Zoom: 250.0%"));
}

TEST(CanvasView, HitRadiusIsSixPixelsButAtLeastAQuarterUnit)
{
    CanvasView view;
    view.zoom = 1.0;
    EXPECT_DOUBLE_EQ(view.hitRadius(), 6.0);
    view.zoom = 100.0;
    // Six pixels are only 0.06 world units here, so the lower bound of 0.25 decides.
    EXPECT_DOUBLE_EQ(view.hitRadius(), 0.25);
}

TEST(CanvasView, FitCentresTheBoundsOrFallsBackToTheHomeView)
{
    CanvasView view;
    view.zoom = 7.0;
    view.pan = QPointF(1.0, 2.0);
    view.fit(std::nullopt, QSizeF(800, 600));
    EXPECT_DOUBLE_EQ(view.zoom, 1.0);
    EXPECT_EQ(view.pan, QPointF(40.0, 40.0));

    // One lamp of radius 0: the bounds count as one unit, so zoom = min(800 - 128, 600 - 128).
    view.fit(LampBounds{5.0, 7.0, 5.0, 7.0}, QSizeF(800, 600));
    EXPECT_DOUBLE_EQ(view.zoom, 472.0);
    EXPECT_NEAR(view.toScreen(QPointF(5.0, 7.0)).x(), 400.0, 1e-9);
    EXPECT_NEAR(view.toScreen(QPointF(5.0, 7.0)).y(), 300.0, 1e-9);

    // One unit in 1000 - 128 = 872 pixels asks for a zoom of 872, which the limit cuts.
    view.fit(LampBounds{0.0, 0.0, 0.0, 0.0}, QSizeF(1000, 1000));
    EXPECT_DOUBLE_EQ(view.zoom, CanvasView::kMaxZoom);

    // The width decides: (528 - 128) / 200 = 2 against (428 - 128) / 50 = 6. The pan then puts the
    // bounds' centre (0, 25) at the view's centre (264, 214).
    view.fit(LampBounds{-100.0, 0.0, 100.0, 50.0}, QSizeF(528, 428));
    EXPECT_DOUBLE_EQ(view.zoom, 2.0);
    EXPECT_EQ(view.pan, QPointF(264.0, 214.0 - 25.0 * 2.0));
}

TEST(CanvasView, RevealMovesOnlyWhenThePointIsNearAnEdge)
{
    struct Case {
        QPointF world;
        bool moves;
    };
    // The margin is 20 pixels, with its border counted as inside: 20 and 780 of 800 stay, 19 and
    // 781 move. A point that moves goes to the centre, not just inside the margin.
    const Case cases[] = {
        {{100.0, 100.0}, false}, {{20.0, 300.0}, false}, {{19.0, 300.0}, true},
        {{780.0, 300.0}, false}, {{781.0, 300.0}, true}, {{-500.0, -500.0}, true},
    };
    for (const Case& c : cases) {
        CanvasView view;
        view.pan = QPointF(0.0, 0.0);
        view.reveal(c.world, QSizeF(800, 600));
        if (c.moves) {
            EXPECT_EQ(view.toScreen(c.world), QPointF(400.0, 300.0)) << c.world.x();
        } else {
            EXPECT_EQ(view.pan, QPointF(0.0, 0.0)) << c.world.x();
        }
    }
}

TEST(CanvasView, DotGridAppearsFromEightPixelsAndIsBounded)
{
    CanvasView view;
    view.pan = QPointF(0.0, 0.0);
    // Spacing 20 at zoom 0.39 is 7.8 pixels; at 0.4 it is exactly 8.
    view.zoom = 0.39;
    EXPECT_TRUE(dotGridPositions(view, QSizeF(400, 300), 20.0).empty());
    view.zoom = 0.4;
    const std::vector<QPointF> dots = dotGridPositions(view, QSizeF(400, 300), 20.0);
    ASSERT_FALSE(dots.empty());
    EXPECT_EQ(dots.front(), QPointF(0.0, 0.0));
    // 400 px at zoom 0.4 is 1000 world units: columns 0..1000 step 20, rows 0..750.
    EXPECT_EQ(dots.size(), std::size_t{51 * 38});

    // First dots are the first multiples of the spacing at or after the view's corner.
    view.zoom = 1.0;
    // The view's corner lies at world (35, -50), so the next multiples of 20 are 40 and -40.
    view.pan = QPointF(-35.0, 50.0);
    const std::vector<QPointF> shifted = dotGridPositions(view, QSizeF(100, 100), 20.0);
    ASSERT_FALSE(shifted.empty());
    EXPECT_EQ(shifted.front(), QPointF(40.0, -40.0));

    // More dots than the limit: the first rows are kept, in row order.
    view.pan = QPointF(0.0, 0.0);
    // 2000 pixels at zoom 8 span 250 units, so a row holds 251 dots and the full grid 63001. The
    // last kept index, 39999, falls in row 159.
    view.zoom = 8.0;
    const std::vector<QPointF> capped = dotGridPositions(view, QSizeF(2000, 2000), 1.0);
    ASSERT_EQ(capped.size(), std::size_t{40000});
    EXPECT_EQ(capped.front(), QPointF(0.0, 0.0));
    EXPECT_EQ(capped.back().y(), std::floor(39999.0 / 251.0));

    for (const double bad : {0.0, -5.0, std::nan(""), double(INFINITY)})
        EXPECT_TRUE(dotGridPositions(view, QSizeF(400, 300), bad).empty()) << bad;
    EXPECT_TRUE(dotGridPositions(view, QSizeF(0, 300), 20.0).empty());
}

TEST(CanvasView, ContentBoundsFollowLayerVisibilityAndReferenceImages)
{
    ProjectDocument document;
    auto& layers = document.editableLayerSettings();
    layers.layers.push_back(test::lampLayer("hidden", false));
    document.editableBackgroundPoints().push_back(test::lamp(1, 0.0, 0.0, 2.0));
    document.editableGraphs().push_back(test::lampLine(1, 10, {{10.0, 10.0}}, kDefaultLampLayerId, -3.0));
    document.editableGraphs().push_back(test::lampLine(2, 20, {{500.0, 500.0}}, "hidden"));

    // The second argument selects the timeline view, which also counts the lamp on the hidden
    // layer: 500 plus its radius of 0.5.
    auto design = canvasContentBounds(document, false);
    ASSERT_TRUE(design);
    EXPECT_DOUBLE_EQ(design->minX, -2.0);
    EXPECT_DOUBLE_EQ(design->maxX, 10.0); // a negative radius counts as 0
    EXPECT_DOUBLE_EQ(design->maxY, 10.0);
    auto timeline = canvasContentBounds(document, true);
    ASSERT_TRUE(timeline);
    EXPECT_DOUBLE_EQ(timeline->maxX, 500.5);

    DesignLayer image;
    image.id = "image-1";
    image.kind = DesignLayer::ReferenceImage;
    image.pixelWidth = 100;
    image.pixelHeight = 40;
    image.x = 1000.0;
    image.y = 0.0;
    image.scale = 2.0;
    image.rotation = 90.0;
    layers.layers.push_back(image);
    // Centre (1100, 40), half extents 100 x 40 turned a quarter: x 1060..1140, y -60..140.
    design = canvasContentBounds(document, false);
    EXPECT_NEAR(design->maxX, 1140.0, 1e-9);
    EXPECT_NEAR(design->minY, -60.0, 1e-9);
    EXPECT_NEAR(design->maxY, 140.0, 1e-9);
    // The timeline view takes images only when they are shown there.
    EXPECT_DOUBLE_EQ(canvasContentBounds(document, true)->maxX, 500.5);
    layers.showImagesInAnimation = true;
    EXPECT_NEAR(canvasContentBounds(document, true)->maxX, 1140.0, 1e-9);
    layers.layers.back().visible = false;
    EXPECT_DOUBLE_EQ(canvasContentBounds(document, false)->maxX, 10.0);

    EXPECT_FALSE(canvasContentBounds(ProjectDocument(), false));
}

TEST(CanvasView, SnapRoundsHalfAwayFromZeroOnlyWhenSnapping)
{
    ProjectDocument document;
    document.gridSpacing = 20.0;
    EXPECT_EQ(snapToDocumentGrid(QPointF(29.0, -10.0), document), QPointF(29.0, -10.0));
    document.snapToGrid = true;
    // 29 / 20 = 1.45 rounds to 1, and -10 / 20 = -0.5 rounds to -1, giving -20 where rounding half
    // up would give 0.
    EXPECT_EQ(snapToDocumentGrid(QPointF(29.0, -10.0), document), QPointF(20.0, -20.0));
    EXPECT_EQ(snapToDocumentGrid(QPointF(30.0, 9.9), document), QPointF(40.0, 0.0));
}

} // namespace
} // namespace orvane
