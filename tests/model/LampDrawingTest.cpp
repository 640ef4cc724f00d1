/*
 * Checks how a LampShapeSpec becomes lamps, and when it is refused. buildPathLamps turns a spec
 * into coordinates in wiring order, and addDrawnLamps puts such lamps into a document as one new
 * line, fitting the frames of existing effects to the new lamp count. Refusals are compared by
 * their exact message through errorOf. The last test goes through ProjectSession, where
 * tryAddDrawnLamps hands its refusal back to the edit, so that the session can report it and keep
 * it out of the undo history.
 */
#include "model/LampDrawing.h"
#include "model/LampIdentity.h"
#include "model/ProjectSession.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::errorOf;
using Points = std::vector<QPointF>;

LampShapeSpec lineSpec(double x2, double y2)
{
    LampShapeSpec shape;
    shape.kind = LampShapeSpec::Line;
    shape.x2 = x2;
    shape.y2 = y2;
    return shape;
}

// Two rows by three columns with the count locked, so the grid size is taken as given rather than
// worked out from corners. At the default pitch of 1 the cells lie at x 0 to 2 and y 0 to 1, which
// lets the expected lists below be read as column and row.
LampShapeSpec lockedMatrix(std::int32_t mode, std::int32_t corner)
{
    LampShapeSpec shape;
    shape.kind = LampShapeSpec::Matrix;
    shape.rows = 2;
    shape.columns = 3;
    shape.lockCount = true;
    shape.wiringMode = mode;
    shape.startCorner = corner;
    return shape;
}

TEST(LampDrawing, LineAndCircleCounts)
{
    Points points = buildPathLamps(lineSpec(10, 0));
    ASSERT_EQ(points.size(), 11u);
    EXPECT_EQ(points[10], QPointF(10, 0));

    // A locked count overrides the pitch and spreads the lamps evenly with both ends included: 10
    // / (3 - 1) = 5 apart.
    LampShapeSpec locked = lineSpec(10, 0);
    locked.lockCount = true;
    locked.count = 3;
    EXPECT_EQ(buildPathLamps(locked), (Points{{0, 0}, {5, 0}, {10, 0}}));

    // This length is 1e-10 short of ten pitches. Rounding down without the allowance would give 10
    // lamps and leave the far end bare.
    EXPECT_EQ(buildPathLamps(lineSpec(9.9999999999, 0)).size(), 11u) << "the 1e-9 allowance counts the last lamp";
    // A line of no length still yields the lamp at its start.
    EXPECT_EQ(buildPathLamps(lineSpec(0, 0)), (Points{{0, 0}}));

    LampShapeSpec circle;
    circle.kind = LampShapeSpec::Circle;
    circle.x1 = 3;
    circle.y1 = 4;
    circle.circleRadius = 10;
    points = buildPathLamps(circle);
    // The circumference is 2π × 10 ≈ 62.83, so 62 whole pitches fit. A circle is closed, so no
    // extra end lamp is added as on a line. The first lamp lies at angle 0, which is (3 + 10, 4).
    ASSERT_EQ(points.size(), 62u);
    EXPECT_NEAR(points[0].x(), 13.0, 1e-12);
    EXPECT_NEAR(points[0].y(), 4.0, 1e-12);
    EXPECT_GT(points[1].y(), 4.0) << "angles grow towards +y";
    // By circumference alone two lamps would fit (62.83 / 30 ≈ 2.09), but they could be no more
    // than 20 apart, so the result falls to one.
    circle.spacing = 29; // pitch 30 > the diameter
    EXPECT_EQ(buildPathLamps(circle).size(), 1u);
    circle.circleRadius = 0;
    EXPECT_EQ(errorOf([&] { buildPathLamps(circle); }), "圆周半径须大于零。");
}

TEST(LampDrawing, MatrixWiringModesAndCorners)
{
    // Modes 0 and 2 run along rows, 1 and 3 along columns. Modes 0 and 1 turn back at the end of a
    // run, while 2 and 3 start each run from the same side.
    EXPECT_EQ(buildPathLamps(lockedMatrix(0, 0)), (Points{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}));
    EXPECT_EQ(buildPathLamps(lockedMatrix(2, 0)), (Points{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(buildPathLamps(lockedMatrix(1, 0)), (Points{{0, 0}, {0, 1}, {1, 1}, {1, 0}, {2, 0}, {2, 1}}));
    EXPECT_EQ(buildPathLamps(lockedMatrix(3, 0)), (Points{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
    // Corner 3 starts at the largest x and y. Mode 0 still runs along the row first, so the second
    // lamp is one step back in x, not in y.
    const Points fromBottomRight = buildPathLamps(lockedMatrix(0, 3));
    EXPECT_EQ(fromBottomRight.front(), QPointF(2, 1));
    EXPECT_EQ(fromBottomRight[1], QPointF(1, 1));

    // Rows and columns on the lamps name the grid cell whatever the wiring order.
    ProjectDocument doc;
    addDrawnLamps(doc, 0, 0, lockedMatrix(0, 3));
    const auto& lamps = (*doc.graphs)[0].points;
    ASSERT_EQ(lamps.size(), 6u);
    for (const LightPoint& p : lamps) {
        EXPECT_EQ(p.column, static_cast<int>(p.x));
        EXPECT_EQ(p.row, static_cast<int>(p.y));
    }

    // The grid size comes from the rectangle: 10 / 1 + 1 = 11 columns and 4 / 1 + 1 = 5 rows.
    // Swapping the corners must change neither the lamps nor their order, so the direction in
    // which the rectangle was dragged has no effect.
    LampShapeSpec twoCorners;
    twoCorners.kind = LampShapeSpec::Matrix;
    twoCorners.twoCorners = true;
    twoCorners.x2 = 10;
    twoCorners.y2 = 4;
    const Points forward = buildPathLamps(twoCorners);
    EXPECT_EQ(normalizeLampShape(twoCorners).columns, 11);
    EXPECT_EQ(normalizeLampShape(twoCorners).rows, 5);
    std::swap(twoCorners.x1, twoCorners.x2);
    std::swap(twoCorners.y1, twoCorners.y2);
    EXPECT_EQ(buildPathLamps(twoCorners), forward);

    // One lamp over the limit. The mode and corner below are likewise the first values past their
    // valid range of 0 to 3.
    LampShapeSpec tooBig = lockedMatrix(0, 0);
    tooBig.rows = 300'001;
    tooBig.columns = 1;
    EXPECT_EQ(errorOf([&] { buildPathLamps(tooBig); }), "矩阵灯数须介于 1 与 300000 之间。");
    LampShapeSpec badMode = lockedMatrix(4, 0);
    EXPECT_EQ(errorOf([&] { buildPathLamps(badMode); }), "矩阵布线方式无效。");
    LampShapeSpec badCorner = lockedMatrix(0, 4);
    EXPECT_EQ(errorOf([&] { buildPathLamps(badCorner); }), "矩阵开始位置无效。");
}

TEST(LampDrawing, RequestRefusals)
{
    struct Case {
        const char* what;
        LampShapeSpec shape;
        const char* message;
    };
    std::vector<Case> cases;
    // The coordinate check has to come before the count check, because a line this long would also
    // break the lamp limit and report the other message.
    LampShapeSpec shape = lineSpec(1e9 + 1, 0);
    cases.push_back({"far end", shape, "坐标或参数必须是有限数值，绝对值不超过 1e9。"});
    shape = lineSpec(10, 0);
    shape.lampRadius = 0;
    cases.push_back({"lamp radius 0", shape, "灯半径须大于零，圆边间距须非负，灯心间距不能超过 1e9。"});
    shape = lineSpec(10, 0);
    shape.spacing = -1;
    cases.push_back({"negative spacing", shape, "灯半径须大于零，圆边间距须非负，灯心间距不能超过 1e9。"});
    // At pitch 1 this asks for 400,001 lamps without a locked count. The locked count of 0 below
    // reaches the same refusal from the low end.
    shape = lineSpec(400'000, 0);
    cases.push_back({"too many lamps", shape, "布灯数量须介于 1 与 300000 之间。"});
    shape = lineSpec(10, 0);
    shape.lockCount = true;
    shape.count = 0;
    cases.push_back({"locked count 0", shape, "布灯数量须介于 1 与 300000 之间。"});
    shape = LampShapeSpec{};
    shape.kind = LampShapeSpec::Path;
    shape.nodes = {{0, 0}};
    cases.push_back({"path of one node", shape, "请先绘制至少两个路径节点。"});
    shape = LampShapeSpec{};
    shape.kind = LampShapeSpec::Bezier;
    cases.push_back({"curve missing", shape, "请先绘制贝塞尔控制点。"});
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { buildPathLamps(c.shape); }), c.message) << c.what;

    // The legs measure 4 + 3 = 7. The test fixes the first lamp and a lower bound on the count,
    // not the exact spacing round the corner.
    LampShapeSpec path;
    path.kind = LampShapeSpec::Path;
    path.nodes = {{0, 0}, {4, 0}, {4, 3}};
    const Points lamps = buildPathLamps(path);
    EXPECT_EQ(lamps.front(), QPointF(0, 0));
    EXPECT_GE(lamps.size(), 7u);
}

TEST(LampDrawing, AddDrawnLampsMakesOneNewLine)
{
    ProjectDocument doc;
    // The effect exists before there are any lamps, so its frames cover none. Drawing must widen
    // them to three slots, with the new lamps black.
    doc.effects.push_back(test::heldEffect(1, 1, 2, 0));
    LampShapeSpec shape = lineSpec(2, 0);
    shape.autoWire = true;
    addDrawnLamps(doc, 0, 0, shape);
    ASSERT_EQ(doc.graphs->size(), 1u);
    const LightGraph& first = (*doc.graphs)[0];
    EXPECT_EQ(first.id, 0);
    EXPECT_EQ(first.name, "造型");
    EXPECT_EQ(first.layerId, "lamps-default");
    EXPECT_EQ(first.edges.size(), 2u);
    ASSERT_EQ(first.points.size(), 3u);
    EXPECT_EQ(first.points[0].lampId, 1u);
    EXPECT_EQ(first.points[2].id, 3u);
    EXPECT_EQ(first.points[2].color, (Color{30, 144, 255, 255, 0}));
    EXPECT_TRUE(first.points[2].label.empty());
    for (const AnimationFrame& frame : doc.effects[0].frames) {
        ASSERT_EQ(frame.payload.count(), 3u);
        EXPECT_EQ((*frame.payload.colors())[1], opaqueBlack());
    }

    shape.autoWire = false;
    addDrawnLamps(doc, 0, 0, shape);
    // The lists are read through doc again, as the second add may have replaced what `first`
    // refers to. Lamp ids run on across lines: the first line took 1 to 3, so this one starts at
    // 4.
    EXPECT_EQ((*doc.graphs)[1].id, 1);
    EXPECT_TRUE((*doc.graphs)[1].edges.empty());
    EXPECT_EQ((*doc.graphs)[1].points[0].lampId, 4u);

    EXPECT_EQ(errorOf([&] { addDrawnLamps(doc, -1, 0, shape); }), "控制器与端口编号无效。");
    // Locking the default layer, which is the active one here, must block drawing even though the
    // controller and port are valid.
    doc.editableLayerSettings().layers[0].locked = true;
    EXPECT_EQ(errorOf([&] { addDrawnLamps(doc, 0, 0, shape); }), "当前布灯图层已隐藏或锁定。");
}

TEST(LampDrawing, ProjectCapacity)
{
    ProjectDocument doc;
    // A grid of 2,000,000 lamps is still accepted, so the refusal below comes from adding to it.
    ASSERT_EQ(doc.replaceWithGrid(2'000'000, 1, 1.0, 0.25), std::nullopt);
    LampShapeSpec single;
    EXPECT_EQ(errorOf([&] { addDrawnLamps(doc, 0, 0, single); }), "工程灯数超过容量。");
}

TEST(LampDrawing, DrawingIsOneUndoableEdit)
{
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("frames", [](ProjectDocument& doc) { return doc.addEffect("e"); }));
    ASSERT_TRUE(session.captureFrame(0, 40) == false); // no lamps yet
    LampShapeSpec shape = lineSpec(4, 0);
    QString error;
    ASSERT_TRUE(session.editDocument("生成布灯", [&](ProjectDocument& doc) { return tryAddDrawnLamps(doc, 0, 0, shape); },
                                     &error))
        << error.toStdString();
    EXPECT_EQ(session.document().graphPointCount(), 5u);
    EXPECT_FALSE(session.editDocument("bad", [&](ProjectDocument& doc) { return tryAddDrawnLamps(doc, -1, 0, shape); },
                                      &error));
    EXPECT_EQ(error, "控制器与端口编号无效。");
    // The refused edit must not have left an undo step. If it had, this single undo would take
    // that back and the five lamps would remain.
    ASSERT_TRUE(session.undo());
    EXPECT_EQ(session.document().graphPointCount(), 0u);
}

} // namespace
} // namespace orvane
