/*
 * Checks the planning of point arrays: which lamps form the group to copy, which lines can serve
 * as a path, and what a preview reports or refuses. Most tests build a small document, take the
 * group from selected lamp ids, adjust the dialog defaults and hand all of it to
 * previewPointArray. Preview points run copy by copy, and lamp by lamp within a copy, with the
 * original as copy 0. The capacity tests sit exactly on a limit and then take the smallest step
 * past it.
 */
#include "tools/PointArrayPlanning.h"

#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

using test::documentWith;
using test::errorOf;
using test::lampIds;
using test::line;

constexpr double kPi = 3.141592653589793;

// Rows and columns count the original too, so 1 by 100001 means 100,000 new copies. One spacing
// serves both axes, and the other fields keep their dialog defaults.
PointArrayParameters rectangular(std::int32_t rows, std::int32_t columns, double spacing = 5.0)
{
    PointArrayParameters parameters = arrayDialogDefaults(PointArrayKind::Rectangular);
    parameters.rows = rows;
    parameters.columns = columns;
    parameters.columnSpacing = spacing;
    parameters.rowSpacing = spacing;
    return parameters;
}

TEST(PointArrayPlanning, DialogDefaultsSetEveryField)
{
    const PointArrayParameters parameters = arrayDialogDefaults(PointArrayKind::Circular);
    EXPECT_EQ(parameters.kind, PointArrayKind::Circular);
    EXPECT_EQ(parameters.originX, 0.0);
    EXPECT_EQ(parameters.originY, 0.0);
    EXPECT_EQ(parameters.centerX, 0.0);
    EXPECT_EQ(parameters.centerY, 0.0);
    EXPECT_EQ(parameters.rows, 2);
    EXPECT_EQ(parameters.columns, 2);
    EXPECT_EQ(parameters.copies, 6);
    EXPECT_EQ(parameters.columnSpacing, 10.0);
    EXPECT_EQ(parameters.rowSpacing, 10.0);
    EXPECT_EQ(parameters.angle, 0.0);
    EXPECT_EQ(parameters.fillAngle, 360.0);
    EXPECT_TRUE(parameters.rotateCopies);
    EXPECT_TRUE(parameters.pathNodes.empty());
    EXPECT_FALSE(parameters.closedPath);
    EXPECT_EQ(parameters.pathMode, 0);
    EXPECT_EQ(parameters.pathSpacing, 10.0);
}

TEST(PointArrayPlanning, SourceGroupTakesSelectedLineLampsInDocumentOrder)
{
    ProjectDocument document = documentWith({line(0, 1, 3), line(1, 10, 3, 0.0, 5.0)});
    document.editableBackgroundPoints().push_back(test::lamp(20, 50, 50));
    // Lamp 20 is a background point and no lamp has id 99, so both drop out. The group follows
    // document order rather than selection order, which puts 2 ahead of 11.
    const std::vector<LightPoint> group = arraySourceGroup(document, {11, 2, 20, 99});
    ASSERT_EQ(group.size(), 2u);
    EXPECT_EQ(group[0].lampId, 2u);
    EXPECT_EQ(group[1].lampId, 11u);

    const LampBounds bounds = arrayGroupBounds(group);
    EXPECT_EQ(bounds.minX, 0.5); // lamp 2 at x 1, radius 0.5
    EXPECT_EQ(bounds.maxX, 1.5);
    EXPECT_EQ(bounds.minY, -0.5);
    EXPECT_EQ(bounds.maxY, 5.5);
    EXPECT_EQ(arrayGroupBounds({}).maxX, 0.0);
}

TEST(PointArrayPlanning, PathChoicesSkipTheGroupSingleLampsAndHiddenLayers)
{
    LightGraph hidden = line(3, 30, 4);
    hidden.layerId = "hidden";
    LightGraph missingLayer = line(4, 40, 4);
    missingLayer.layerId = "gone";
    LightGraph named = line(5, 50, 3);
    named.name = "<b>弧</b>";
    ProjectDocument document = documentWith({line(0, 1, 3), line(1, 10, 1), hidden, missingLayer, named});
    DesignLayer layer = DesignLayer::defaultLampLayer();
    layer.id = "hidden";
    layer.visible = false;
    document.editableLayerSettings().layers.push_back(layer);

    const std::vector<ArrayPathChoice> choices = arrayPathChoices(document, arraySourceGroup(document, {2}));
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].lineId, 5);
    // The name appears exactly as entered, so its angle brackets must survive as plain characters.
    EXPECT_EQ(choices[0].text, QStringLiteral("G5 · <b>弧</b> · 3节点"));
}

TEST(PointArrayPlanning, PathNodesFromLampsOrFromTheCurve)
{
    LightGraph curve = line(2, 20, 3);
    curve.bezier = BezierPath{};
    curve.bezier->closed = true;
    // All three coordinate pairs of a node are the same corner, which gives the curve straight
    // sides.
    for (const QPointF corner : {QPointF(0, 0), QPointF(10, 0), QPointF(10, 10)})
        curve.bezier->nodes.push_back({corner.x(), corner.y(), corner.x(), corner.y(), corner.x(), corner.y(), 0});
    const ProjectDocument document = documentWith({line(1, 10, 3, 0.0, 7.0), curve});

    PointArrayParameters parameters = arrayDialogDefaults(PointArrayKind::Path);
    setArrayPath(parameters, document, 1, false);
    // A line without a curve offers its lamp positions as path nodes, and the last argument
    // decides whether the path is closed.
    EXPECT_EQ(parameters.pathNodes, (std::vector<QPointF>{{0, 7}, {1, 7}, {2, 7}}));
    EXPECT_FALSE(parameters.closedPath);
    setArrayPath(parameters, document, 1, true);
    EXPECT_TRUE(parameters.closedPath);

    setArrayPath(parameters, document, 2, false);
    EXPECT_TRUE(parameters.closedPath); // the curve is closed
    ASSERT_GE(parameters.pathNodes.size(), 3u);
    EXPECT_EQ(parameters.pathNodes.front(), QPointF(0, 0));

    EXPECT_EQ(errorOf([&] { setArrayPath(parameters, document, 9, false); }), "所选路径已不存在。");
}

TEST(PointArrayPlanning, PreviewSummaryAndPoints)
{
    const ProjectDocument document = documentWith({line(0, 1, 2)});
    const std::vector<LightPoint> group = arraySourceGroup(document, lampIds(1, 2));
    PointArrayParameters parameters = rectangular(2, 3);
    // The origin does not shift a rectangular array: point 0 below is still the first lamp's own
    // position.
    parameters.originX = 0.5;

    const ArrayPreview preview = previewPointArray(document, group, parameters);
    EXPECT_EQ(preview.placements, 6u);
    EXPECT_EQ(preview.total, 12u);
    // Copy 0 is the existing group, so 12 - 2 = 10 lamps are new.
    EXPECT_EQ(preview.added, 10u);
    EXPECT_EQ(preview.summary, QStringLiteral("6份 × 2节点 = 12节点；新增10节点。预览不写入工程，生成后可整体撤销。"));
    ASSERT_EQ(preview.points.size(), 12u);
    EXPECT_EQ(preview.points[0], QPointF(0, 0));  // the group itself
    // A point's index is copy times group size plus lamp. Index 3 = 1 x 2 + 1 is the lamp at x 1
    // moved by 5, and index 11 = 5 x 2 + 1 is the same lamp moved by 10 across and 5 up in y.
    EXPECT_EQ(preview.points[3], QPointF(6, 0));  // second lamp, second column
    EXPECT_EQ(preview.points[11], QPointF(11, 5)); // second lamp, last column of the second row
    EXPECT_FALSE(preview.showCentre);
    EXPECT_TRUE(preview.path.empty());
}

TEST(PointArrayPlanning, PreviewSamplesAboutSixThousandPoints)
{
    const ProjectDocument document = documentWith({line(0, 1, 3)});
    const std::vector<LightPoint> group = arraySourceGroup(document, lampIds(1, 3));
    // The preview keeps lamps 0, 51, 102 and so on, and 300003 / 51 rounded up gives 5883 points.
    // The reported totals still count every lamp.
    const ArrayPreview preview = previewPointArray(document, group, rectangular(1, 100001));
    EXPECT_EQ(preview.added, 300000u);
    // Every 51st lamp of 300003 (ceil(300003 / 6000) = 51).
    EXPECT_EQ(preview.points.size(), 5883u);
    EXPECT_EQ(preview.points[1], QPointF(0 + 17 * 5.0, 0)); // lamp 51: first lamp of copy 17
}

TEST(PointArrayPlanning, CircularPreviewShowsItsCentreAndTurnsTheGroup)
{
    const ProjectDocument document = documentWith({line(0, 1, 1, 10.0, 0.0)});
    PointArrayParameters parameters = arrayDialogDefaults(PointArrayKind::Circular);
    parameters.originX = 10.0;
    // Over a full turn the step is 360 / 4 = 90 degrees, since a further copy at 360 would land on
    // the original. Copy 1 therefore takes the lamp from (10, 0) to (0, 10).
    parameters.copies = 4;
    const ArrayPreview preview = previewPointArray(document, arraySourceGroup(document, {1}), parameters);
    EXPECT_TRUE(preview.showCentre);
    EXPECT_EQ(preview.centre, QPointF(0, 0));
    ASSERT_EQ(preview.points.size(), 4u);
    EXPECT_NEAR(preview.points[1].x(), 0.0, 1e-9);
    EXPECT_NEAR(preview.points[1].y(), 10.0, 1e-9);
}

TEST(PointArrayPlanning, ClosedPathRepeatsItsStart)
{
    const ProjectDocument document = documentWith({line(0, 1, 1)});
    PointArrayParameters parameters = arrayDialogDefaults(PointArrayKind::Path);
    // The corners are listed once and the flag closes the loop. The preview appends the first
    // corner so that its outline includes the last side.
    parameters.pathNodes = {{0, 0}, {10, 0}, {10, 10}};
    parameters.closedPath = true;
    const ArrayPreview preview = previewPointArray(document, arraySourceGroup(document, {1}), parameters);
    EXPECT_EQ(preview.path, (std::vector<QPointF>{{0, 0}, {10, 0}, {10, 10}, {0, 0}}));
}

TEST(PointArrayPlanning, CapacityRefusals)
{
    ProjectDocument document = documentWith({line(0, 1, 3)});
    const std::vector<LightPoint> group = arraySourceGroup(document, lampIds(1, 3));
    EXPECT_EQ(errorOf([&] { previewPointArray(document, {}, rectangular(1, 2)); }), "请先选择要阵列的节点。");
    // 100001 copies of 3 lamps add exactly 300,000, which is still accepted. One more copy makes
    // it 300,003.
    EXPECT_EQ(errorOf([&] { previewPointArray(document, group, rectangular(1, 100001)); }), "");
    EXPECT_EQ(errorOf([&] { previewPointArray(document, group, rectangular(1, 100002)); }),
              "新增节点超过300000，请减少阵列份数。");
    EXPECT_EQ(errorOf([&] { previewPointArray(document, group, rectangular(1, 1)); }),
              "矩形阵列至少需要两份（含原件）。");

    // 1,700,000 lamps already: 300,000 more would pass the project's 2,000,000.
    document.editableBackgroundPoints().resize(1'699'997);
    // The 3 line lamps count as well, so the array ends at exactly 2,000,000 lamps. The single
    // lamp pushed next tips it over.
    EXPECT_EQ(errorOf([&] { previewPointArray(document, group, rectangular(1, 100001)); }), "");
    document.editableBackgroundPoints().push_back({});
    EXPECT_EQ(errorOf([&] { previewPointArray(document, group, rectangular(1, 100001)); }),
              "阵列将超过工程灯数容量。");
    // Emptied so that the project's lamp limit cannot refuse the array while the colour limit is
    // being tested.
    document.editableBackgroundPoints().clear();

    // 16e9 colours over 300,003 line lamps leave room for 53,332 frames.
    TimelineEffect effect;
    // 300,003 x 53,332 = 15,999,759,996 colours still fit, and one more frame makes
    // 16,000,059,999.
    effect.frames.resize(53'332);
    document.effects.push_back(effect);
    EXPECT_EQ(errorOf([&] { previewPointArray(document, group, rectangular(1, 100001)); }), "");
    document.effects[0].frames.emplace_back();
    EXPECT_EQ(errorOf([&] { previewPointArray(document, group, rectangular(1, 100001)); }),
              "阵列将超过动画颜色容量。");
}

TEST(PointArrayPlanning, CircularSpacing)
{
    const ProjectDocument document = documentWith({line(0, 1, 1, 10.0, 0.0)});
    PointArrayParameters parameters = arrayDialogDefaults(PointArrayKind::Circular);
    parameters.originX = 10.0;
    // On a partial turn the last copy lies on the end angle, so 6 copies have 5 gaps of 180 / 5 =
    // 36 degrees. A full turn divides by the number of copies instead.
    parameters.fillAngle = 180.0;
    const ArrayPreview preview = previewPointArray(document, arraySourceGroup(document, {1}), parameters);
    ASSERT_EQ(preview.points.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        // The last copy lies at 180 degrees, where a tiny rounding error in y can make atan2
        // return -180, so the sign is dropped before comparing.
        const double angle = std::atan2(preview.points[k].y(), preview.points[k].x()) * 180.0 / kPi;
        EXPECT_NEAR(std::fabs(angle), 36.0 * static_cast<double>(k), 1e-9) << k;
    }
}

} // namespace
} // namespace orvane
