/*
 * Exercises the array dialog in its rectangular, path and circular kinds, and paints its preview
 * widget on its own. Opening a dialog computes summary, preview and button state at once, while
 * later edits of the array fields pass through a debounced refresh, so tests wait for a new
 * summary or new preview geometry before checking the rest. Wiring changes and parameters() take
 * effect without that wait. Creation needs both a valid array and a workable wiring plan, and the
 * two report in separate labels. Expected figures follow from small lamp groups whose positions
 * are known.
 */
#include "tools/PointArrayDialog.h"

#include "tools/CopiedWiringWidget.h"
#include "tools/PointArrayPreview.h"

#include "support/ErrorText.h"
#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <cmath>
#include <memory>

namespace orvane {
namespace {

using test::controller;
using test::documentWith;
using test::errorOf;
using test::lampIds;
using test::line;
using test::namedChild;
using test::waitFor;

constexpr double kPi = 3.141592653589793;
// The same sentence is expected in the summary label and as the text of the error that
// parameters() throws.
const QString kNoPath = QStringLiteral("请先绘制另一条路径，再选择节点执行路径阵列。");

// This is the array's own summary; the wiring plan has a separate label named CopiedWiringSummary.
QString summaryOf(const PointArrayDialog& dialog) { return namedChild<QLabel>(dialog, "ArraySummary")->text(); }
QPushButton* createButton(const PointArrayDialog& dialog) { return namedChild<QPushButton>(dialog, "ArrayCreate"); }
// Hands out the live widget, not a snapshot: points and path read through it change with the next
// refresh, so read them after waiting.
const PointArrayPreview& previewOf(const PointArrayDialog& dialog)
{
    return *namedChild<PointArrayPreview>(dialog, "ArrayPreview");
}

// Waits for the debounced refresh to show `text`.
::testing::AssertionResult showsSummary(const PointArrayDialog& dialog, const QString& text)
{
    // Polls because a field edit does not update the label at once. On a timeout the failure shows
    // the text that was there instead, which tells a late refresh from a wrong one.
    if (waitFor([&] { return summaryOf(dialog) == text; }, 5000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "summary: " << summaryOf(dialog).toStdString();
}

QString arraySummary(int placements, int lamps)
{
    // The original counts as one placement, so 4 placements of 3 lamps give 12 lamps of which 9
    // are new.
    return QStringLiteral("%1份 × %2节点 = %3节点；新增%4节点。预览不写入工程，生成后可整体撤销。")
        .arg(placements)
        .arg(lamps)
        .arg(placements * lamps)
        .arg((placements - 1) * lamps);
}

// New lamps go onto new controllers of a model that holds 524,280 lamps.
ControllerRecord largeModel() { return controller("", 8, 65535); }

// Starts with wiring on new controllers, so the wiring plan does not refuse creation by itself and
// a disabled button points to the array. The caller's document is passed by reference and the
// tests keep or destroy it as they need.
std::unique_ptr<PointArrayDialog> openDialog(const ProjectDocument& document, const std::vector<std::uint64_t>& lamps,
                                             PointArrayKind kind)
{
    return std::make_unique<PointArrayDialog>(document, lamps, kind, nullptr,
                                              test::wiringOptions(CopiedWiringOptions::NewControllers), largeModel());
}

// Angles of the preview points about the origin, in degrees.
std::vector<double> anglesOf(const std::vector<QPointF>& points)
{
    // atan2 yields angles from -180 to 180, so neighbouring points can differ by a whole turn.
    // Callers fold the differences with std::remainder before comparing them.
    std::vector<double> angles;
    for (const QPointF& p : points)
        angles.push_back(std::atan2(p.y(), p.x()) * 180.0 / kPi);
    return angles;
}

TEST(PointArrayDialog, RectangularLayoutAndStart)
{
    const ProjectDocument document = documentWith({line(0, 1, 3, 10.0, 20.0)});
    const auto dialog = openDialog(document, lampIds(1, 3), PointArrayKind::Rectangular);
    EXPECT_EQ(dialog->objectName(), QStringLiteral("PointArrayDialog"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("矩形阵列"));
    EXPECT_EQ(dialog->minimumSize(), QSize(780, 650));
    bool header = false;
    // The header is found by its text, as any label of the dialog may carry it.
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        header = header || label->text() == QStringLiteral("矩形阵列 · 已选择3个节点");
    EXPECT_TRUE(header);

    EXPECT_EQ(namedChild<QSpinBox>(*dialog, "ArrayRows")->value(), 2);
    // One lamp with the limit of 300000 new ones makes 300001 placements, the original included;
    // larger groups reach the limit sooner.
    EXPECT_EQ(namedChild<QSpinBox>(*dialog, "ArrayColumns")->maximum(), 300001);
    // The default spacing puts copies edge to edge: 2 between the outer lamp centres plus a radius
    // of 0.5 on both sides gives 3. The rows have no extent of their own, so their spacing is just
    // the diameter, 1.
    EXPECT_EQ(namedChild<QDoubleSpinBox>(*dialog, "ArrayColumnSpacing")->value(), 3.0); // lamps 10..12, radius 0.5
    EXPECT_EQ(namedChild<QDoubleSpinBox>(*dialog, "ArrayRowSpacing")->value(), 1.0);
    EXPECT_EQ(namedChild<QDoubleSpinBox>(*dialog, "ArrayAxisAngle")->suffix(), QStringLiteral(" °"));
    // isHidden() tells whether the field itself was hidden. isVisible() would be false for every
    // field here, since the dialog is never shown.
    EXPECT_TRUE(namedChild<QDoubleSpinBox>(*dialog, "ArrayBaseX")->isHidden());
    // For the rectangular kind the rotation box is not merely hidden; it does not exist.
    EXPECT_EQ(dialog->findChild<QWidget*>(QStringLiteral("ArrayRotateItems")), nullptr);
    // Needs no waiting: the first computation is done by the time the constructor returns. Two
    // rows by two columns of 3 lamps give the 12 preview points below.
    EXPECT_EQ(summaryOf(*dialog), arraySummary(4, 3));
    EXPECT_TRUE(createButton(*dialog)->isEnabled());
    EXPECT_TRUE(createButton(*dialog)->isDefault());
    EXPECT_EQ(createButton(*dialog)->text(), QStringLiteral("生成阵列"));
    EXPECT_EQ(createButton(*dialog)->minimumHeight(), 32);
    EXPECT_EQ(previewOf(*dialog).points.size(), 12u);

    const PointArrayParameters parameters = dialog->parameters();
    EXPECT_EQ(parameters.kind, PointArrayKind::Rectangular);
    // The origin is the middle of the group: lamps from x = 10 to 12 at y = 20 give (11, 20).
    EXPECT_EQ(parameters.originX, 11.0);
    EXPECT_EQ(parameters.originY, 20.0);
    EXPECT_EQ(parameters.rows, 2);
    EXPECT_EQ(parameters.columns, 2);
    EXPECT_EQ(parameters.columnSpacing, 3.0);
    EXPECT_EQ(parameters.rowSpacing, 1.0);
    EXPECT_EQ(parameters.angle, 0.0);
    EXPECT_EQ(parameters.copies, 6);        // untouched fields keep the dialog's defaults
    EXPECT_EQ(parameters.pathSpacing, 10.0);
    EXPECT_TRUE(parameters.rotateCopies);
}

TEST(PointArrayDialog, ThreeLampsTakeAtMostThreeHundredThousandNewOnes)
{
    const ProjectDocument document = documentWith({line(0, 1, 3)});
    const auto dialog = openDialog(document, lampIds(1, 3), PointArrayKind::Rectangular);
    namedChild<QSpinBox>(*dialog, "ArrayRows")->setValue(1);
    // 100001 placements of 3 lamps are 300003 in all and exactly 300000 new ones, which is still
    // allowed.
    namedChild<QSpinBox>(*dialog, "ArrayColumns")->setValue(100001);
    ASSERT_TRUE(showsSummary(*dialog, arraySummary(100001, 3)));
    EXPECT_TRUE(createButton(*dialog)->isEnabled());
    // The preview shows a reduced set of points for large arrays, so its size cannot be used to
    // count lamps.
    EXPECT_LE(previewOf(*dialog).points.size(), 6000u);
    // The first port is filled to its 65535 places before the plan moves on. The 300000 new lamps
    // fit on one controller of this model.
    EXPECT_NE(namedChild<QLabel>(*dialog, "CopiedWiringSummary")->text().indexOf(QStringLiteral("C1/P1 +65535灯")), -1);

    // One more column makes 300003 new lamps, past the limit. The refusal also empties the
    // preview, so no outdated picture stays behind.
    namedChild<QSpinBox>(*dialog, "ArrayColumns")->setValue(100002);
    ASSERT_TRUE(showsSummary(*dialog, QStringLiteral("新增节点超过300000，请减少阵列份数。")));
    EXPECT_FALSE(createButton(*dialog)->isEnabled());
    EXPECT_TRUE(previewOf(*dialog).points.empty());
}

TEST(PointArrayDialog, OneByOneIsRefused)
{
    const ProjectDocument document = documentWith({line(0, 1, 3)});
    const auto dialog = openDialog(document, lampIds(1, 3), PointArrayKind::Rectangular);
    // Both fields accept 1, so a single placement is caught by the check of the whole array and
    // not by the range of a field.
    namedChild<QSpinBox>(*dialog, "ArrayRows")->setValue(1);
    namedChild<QSpinBox>(*dialog, "ArrayColumns")->setValue(1);
    ASSERT_TRUE(showsSummary(*dialog, QStringLiteral("矩形阵列至少需要两份（含原件）。")));
    EXPECT_FALSE(createButton(*dialog)->isEnabled());
}

TEST(PointArrayDialog, PathKindWithoutAnotherLine)
{
    // The only other line has a single lamp, so it is no path.
    const ProjectDocument document = documentWith({line(0, 1, 3), line(1, 10, 1)});
    const auto dialog = openDialog(document, lampIds(1, 3), PointArrayKind::Path);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("路径阵列"));
    EXPECT_EQ(namedChild<QComboBox>(*dialog, "ArrayPath")->count(), 0);
    // With no path to choose, parameters() throws instead of returning a half-filled result, so
    // callers must not ask for it while creation is disabled.
    EXPECT_EQ(errorOf([&] { dialog->parameters(); }), kNoPath.toStdString());
    EXPECT_EQ(summaryOf(*dialog), kNoPath);
    EXPECT_FALSE(createButton(*dialog)->isEnabled());
}

TEST(PointArrayDialog, PathKindFollowsAnotherLine)
{
    // The edits below spread the three points to x = 0, 10 and 20 at y = 10, a straight path of
    // length 20. The lengths and counts in this test build on that.
    LightGraph path = line(7, 10, 3, 0.0, 10.0);
    path.name = "<b>rail</b>";
    path.points.editable(1).x = 10.0;
    path.points.editable(2).x = 20.0;
    const ProjectDocument document = documentWith({line(0, 1, 3), path});
    const auto dialog = openDialog(document, lampIds(1, 3), PointArrayKind::Path);
    auto* paths = namedChild<QComboBox>(*dialog, "ArrayPath");
    ASSERT_EQ(paths->count(), 1);
    EXPECT_EQ(paths->itemText(0), QStringLiteral("G7 · <b>rail</b> · 3节点"));
    EXPECT_EQ(namedChild<QSpinBox>(*dialog, "ArrayItems")->value(), 6);
    EXPECT_EQ(namedChild<QDoubleSpinBox>(*dialog, "ArrayPathSpacing")->value(), 3.0);
    EXPECT_TRUE(namedChild<QCheckBox>(*dialog, "ArrayRotateItems")->isChecked());
    EXPECT_EQ(namedChild<QCheckBox>(*dialog, "ArrayRotateItems")->text(), QStringLiteral("沿路径方向旋转节点组"));
    EXPECT_EQ(summaryOf(*dialog), arraySummary(6, 3));
    // The group's base point (1, 0) lands on the path's start.
    ASSERT_FALSE(previewOf(*dialog).points.empty());
    // The first lamp lies 1 to the left of the base point and the path runs along x without
    // turning the group, so it lands 1 left of the path's start (0, 10).
    EXPECT_EQ(previewOf(*dialog).points[0], QPointF(-1, 10));
    EXPECT_EQ(previewOf(*dialog).path.size(), 3u);

    PointArrayParameters parameters = dialog->parameters();
    EXPECT_EQ(parameters.kind, PointArrayKind::Path);
    EXPECT_EQ(parameters.pathNodes, (std::vector<QPointF>{{0, 10}, {10, 10}, {20, 10}}));
    EXPECT_FALSE(parameters.closedPath);
    EXPECT_EQ(parameters.pathMode, 0);

    // Measure: the count gives way to the spacing.
    auto* items = namedChild<QSpinBox>(*dialog, "ArrayItems");
    auto* spacing = namedChild<QDoubleSpinBox>(*dialog, "ArrayPathSpacing");
    EXPECT_TRUE(items->isEnabled());
    EXPECT_FALSE(spacing->isEnabled());
    // Index 1 is the measuring method, index 0 the one that starts out and divides by count. The
    // switch also swaps which of the two fields can be edited.
    namedChild<QComboBox>(*dialog, "ArrayPathMethod")->setCurrentIndex(1);
    spacing->setValue(5.0);
    // Spacing 5 on a length of 20 gives 4 intervals and so 5 placements, both ends included. The 6
    // in the count field no longer matters.
    ASSERT_TRUE(showsSummary(*dialog, arraySummary(5, 3)));
    EXPECT_FALSE(items->isEnabled());
    EXPECT_TRUE(spacing->isEnabled());
    parameters = dialog->parameters();
    EXPECT_EQ(parameters.pathMode, 1);
    EXPECT_EQ(parameters.pathSpacing, 5.0);

    namedChild<QCheckBox>(*dialog, "ArrayPathClosed")->setChecked(true);
    // parameters() reads the controls directly and sees the change at once; the preview needs the
    // wait below.
    EXPECT_TRUE(dialog->parameters().closedPath);
    // Closing adds the first node again at the end of the drawn path, 3 nodes plus 1, whereas a
    // test for the node count alone would not show where it closes.
    ASSERT_TRUE(waitFor([&] { return previewOf(*dialog).path.size() == 4u; }));
    EXPECT_EQ(previewOf(*dialog).path.back(), QPointF(0, 10));
}

TEST(PointArrayDialog, CircularCopiesAreEvenlySpread)
{
    // One lamp at (10, 0): the centre starts 10 to its left, at the origin.
    const ProjectDocument document = documentWith({line(0, 1, 1, 10.0, 0.0)});
    const auto dialog = openDialog(document, {1}, PointArrayKind::Circular);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("环形阵列"));
    EXPECT_EQ(namedChild<QDoubleSpinBox>(*dialog, "ArrayCenterX")->value(), 0.0);
    EXPECT_EQ(namedChild<QDoubleSpinBox>(*dialog, "ArrayCenterY")->value(), 0.0);
    // A circle with fewer than two items cannot be entered, so the field's range does the work
    // that a check does for the rectangular kind.
    EXPECT_EQ(namedChild<QSpinBox>(*dialog, "ArrayItems")->minimum(), 2);
    EXPECT_EQ(namedChild<QDoubleSpinBox>(*dialog, "ArrayFillAngle")->value(), 360.0);
    EXPECT_EQ(namedChild<QCheckBox>(*dialog, "ArrayRotateItems")->text(), QStringLiteral("随环形阵列旋转节点组"));
    EXPECT_TRUE(previewOf(*dialog).showCentre);
    EXPECT_EQ(summaryOf(*dialog), arraySummary(6, 1));

    std::vector<double> angles = anglesOf(previewOf(*dialog).points);
    ASSERT_EQ(angles.size(), 6u);
    for (std::size_t k = 1; k < 6; ++k) {
        // A full circle is divided by the number of items, 360 / 6 = 60, so the last copy does not
        // fall on the first. Folding matters at the jump: from 180 to -120 the plain difference is
        // -300, and the remainder is 60.
        const double step = std::remainder(angles[k] - angles[k - 1], 360.0);
        EXPECT_NEAR(step, 60.0, 1e-9) << k;
    }

    namedChild<QDoubleSpinBox>(*dialog, "ArrayFillAngle")->setValue(180.0);
    // The summary stays at 6 placements of 1 lamp, so it cannot show that the refresh has run. The
    // last point can: it moves from x = 5 to x = -10.
    ASSERT_TRUE(waitFor([&] {
        const auto& points = previewOf(*dialog).points;
        return points.size() == 6u && std::fabs(points.back().x() + 10.0) < 1e-9;
    }));
    angles = anglesOf(previewOf(*dialog).points);
    // An open arc includes both ends, so 6 items have 5 gaps of 180 / 5 = 36 degrees.
    for (std::size_t k = 1; k < 6; ++k)
        EXPECT_NEAR(std::remainder(angles[k] - angles[k - 1], 360.0), 36.0, 1e-9) << k;
    // Rounding can put the last point just below the axis, where atan2 gives about -180, hence the
    // absolute value.
    EXPECT_NEAR(std::fabs(angles.back()), 180.0, 1e-9);

    const PointArrayParameters parameters = dialog->parameters();
    EXPECT_EQ(parameters.kind, PointArrayKind::Circular);
    EXPECT_EQ(parameters.fillAngle, 180.0);
    EXPECT_EQ(parameters.copies, 6);
    // The origin is the lamp itself at x = 10, not the centre of the circle, which is at 0.
    EXPECT_EQ(parameters.originX, 10.0);
    EXPECT_TRUE(parameters.rotateCopies);
    // The placements computed from the returned parameters must agree with the preview: the last
    // copy is turned by the whole fill angle.
    const std::vector<ArrayPlacement> placements = computeArrayPlacements(parameters);
    ASSERT_EQ(placements.size(), 6u);
    EXPECT_NEAR(placements.back().rotation, 180.0, 1e-9);
}

TEST(PointArrayDialog, RefusedWiringDisablesCreationOnly)
{
    const ProjectDocument document = documentWith({line(0, 1, 3)});
    const auto dialog = openDialog(document, lampIds(1, 3), PointArrayKind::Rectangular);
    ASSERT_TRUE(createButton(*dialog)->isEnabled());
    // There is no controller to start from, so the wiring plan fails. The button follows at once,
    // while the array summary keeps its valid text.
    namedChild<QRadioButton>(*dialog, "CopiedWiringNextPort")->setChecked(true);
    EXPECT_FALSE(createButton(*dialog)->isEnabled());
    EXPECT_EQ(summaryOf(*dialog), arraySummary(4, 3));
    EXPECT_EQ(namedChild<QLabel>(*dialog, "CopiedWiringSummary")->text(),
              QStringLiteral("工程尚无控制器，请选择“新建控制器”。"));
    EXPECT_EQ(dialog->wiringOptions().mode, CopiedWiringOptions::NextFreePort);

    namedChild<QCheckBox>(*dialog, "CopiedWiringEnabled")->setChecked(false);
    // Without wiring there is no plan left that could fail, and the valid array alone is enough.
    EXPECT_TRUE(createButton(*dialog)->isEnabled());
    EXPECT_EQ(dialog->wiringWidget()->options().mode, CopiedWiringOptions::NoWiring);
}

TEST(PointArrayDialog, EmptySelectionIsRefused)
{
    const ProjectDocument document = documentWith({line(0, 1, 3)});
    // The document has lamps 1 to 3 only, so the id 99 matches nothing and counts as an empty
    // selection.
    const auto dialog = openDialog(document, {99}, PointArrayKind::Rectangular);
    EXPECT_EQ(summaryOf(*dialog), QStringLiteral("请先选择要阵列的节点。"));
    EXPECT_FALSE(createButton(*dialog)->isEnabled());
}

TEST(PointArrayDialog, KeepsItsOwnDocumentWhenTheCallersIsReplaced)
{
    const LightGraph path = line(7, 10, 3, 0.0, 10.0);
    auto session = std::make_unique<ProjectDocument>(documentWith({line(0, 1, 3), path}));
    const auto dialog = openDialog(*session, lampIds(1, 3), PointArrayKind::Path);
    // The session replaces its document while the dialog is open; the old one is gone.
    *session = documentWith({});
    session.reset();

    // The refresh this starts runs after the caller's document is gone, so lamps and path must
    // both come from the dialog's own copy.
    namedChild<QSpinBox>(*dialog, "ArrayItems")->setValue(3);
    ASSERT_TRUE(showsSummary(*dialog, arraySummary(3, 3)));
    EXPECT_TRUE(createButton(*dialog)->isEnabled());
    EXPECT_EQ(dialog->parameters().pathNodes.size(), 3u);
}

TEST(PointArrayPreview, PaintsDotsPathAndCentre)
{
    PointArrayPreview preview;
    // The fixed size matters: the pixel positions below are worked out for 400 by 300.
    preview.resize(400, 300);
    EXPECT_EQ(preview.grab().toImage().pixelColor(200, 150), QColor(0x25, 0x2d, 0x38)); // nothing but background

    // Bounds -10..10 by -5..5 (the centre included), scaled by min(260 / 10, 360 / 20) = 18 about (200, 150).
    preview.points = {{10, 0}, {-10, 0}};
    preview.path = {{-10, 5}, {10, 5}};
    preview.centre = QPointF(0, -5);
    preview.showCentre = true;
    const QImage image = preview.grab().toImage();
    EXPECT_EQ(image.pixelColor(2, 2), QColor(0x25, 0x2d, 0x38));
    // With scale 18 the points at x = 10 and -10 lie 180 pixels from the middle, at 380 and 20.
    EXPECT_EQ(image.pixelColor(380, 150), QColor(0x91, 0xc9, 0xed));
    EXPECT_EQ(image.pixelColor(20, 150), QColor(0x91, 0xc9, 0xed));
    // The centre's cross at (200, 60) and the dashed path along y = 240, blended by antialiasing.
    const QColor cross = image.pixelColor(200, 55);
    // Five pixels above the centre the sample hits the upright arm of the cross. Blending makes
    // the exact colour uncertain, so only the order of its channels is compared.
    EXPECT_GT(cross.red(), cross.green());
    EXPECT_GT(cross.green(), cross.blue());
    // The path is dashed and may fall between two pixel rows, so a single bright pixel in row 239
    // or 240 is enough. The threshold 0x40 lies above the background's red of 0x25.
    bool pathDrawn = false;
    for (int x = 30; x < 370; ++x)
        pathDrawn = pathDrawn || image.pixelColor(x, 239).red() > 0x40 || image.pixelColor(x, 240).red() > 0x40;
    EXPECT_TRUE(pathDrawn);

    // The centre keeps its position and only the flag changes, so the flag alone must decide
    // whether the cross is painted.
    preview.showCentre = false;
    const QImage plain = preview.grab().toImage();
    EXPECT_EQ(plain.pixelColor(200, 55), QColor(0x25, 0x2d, 0x38));
}

} // namespace
} // namespace orvane
