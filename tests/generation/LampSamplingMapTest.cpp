/*
 * Tests the step that assigns each lamp of a design one pixel of a video raster, and the sampling
 * that reads an image through that map into the colours of a frame. Pixels come from a stored
 * template mapping, from the profile's rectangle or, with the profile off, from the bounds of the
 * lamps themselves. The cases build a small document, call buildLampSamplingMap and compare
 * lampPixels, which follow the order of the lamps; a refusal gives an empty map and an error text.
 * The last case covers how many frames an effect may still take.
 */
#include "generation/LampSamplingMap.h"

#include "model/ProjectDocument.h"
#include "model/TemplateMapping.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace orvane {
namespace {

using test::documentWith;
using test::lamp;

// Three lamps of radius 0.5 at x = 0, 5, 10 on y = 0.
ProjectDocument threeLamps()
{
    LightGraph graph = test::line(1, 1, 0);
    for (int i = 0; i < 3; ++i)
        graph.points.push_back(lamp(static_cast<std::uint64_t>(i + 1), 5.0 * i, 0.0));
    return documentWith({graph});
}

// A mapping of the document's lamps onto a picture of columns × rows, lamp i at pixel (i, i).
std::shared_ptr<const TemplateMapping> templateFor(const ProjectDocument& document, int columns, int rows)
{
    auto mapping = std::make_shared<TemplateMapping>();
    mapping->columns = columns;
    mapping->rows = rows;
    // The counter runs on from one graph to the next, so no two lamps share a pixel, and the cells
    // keep the order of graphs and points.
    double pixel = 0.0;
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points)
            mapping->cells.push_back(TemplateMappingCell{point.lampId, point.x, point.y, pixel, pixel}), ++pixel;
    return mapping;
}

void enableProfile(ProjectDocument& document, double left, double top, double width, double height)
{
    // Grid settings and the template mapping are left alone, so a second call on the same document
    // replaces just the rectangle.
    SamplingProfile& profile = document.samplingProfile;
    profile.enabled = true;
    profile.left = left;
    profile.top = top;
    profile.width = width;
    profile.height = height;
}

QImage rgbaImage(QSize size, QColor fill)
{
    // A new QImage holds uninitialised pixels, so it has to be filled before it is sampled.
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(fill);
    return image;
}

TEST(LampSamplingMap, TemplateAcceptsOnlyItsOwnProportions)
{
    ProjectDocument document = threeLamps();
    enableProfile(document, -1, -1, 12, 2);
    document.samplingProfile.templateMapping = templateFor(document, 1920, 1080);
    // The template's proportion is 1920/1080 = 1.778, which 1280 × 720 shares. Two more rows give
    // 1280/722 = 1.773, and that is already refused.
    const struct {
        QSize raster;
        QString error;
    } cases[] = {
        {QSize(1280, 720), QString()},
        {QSize(1920, 1080), QString()},
        {QSize(1280, 722), QStringLiteral("视频比例与底图不一致，请按底图比例导出视频。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raster.height());
        // Starting from a non-empty text proves that a successful build clears the caller's
        // string.
        QString error = QStringLiteral("stale");
        const LampSamplingMap map = buildLampSamplingMap(document, c.raster, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(map.isEmpty(), !c.error.isEmpty());
    }

    // Continuous pixel coordinates scale with the raster: pixel 2 of 1920 is 1.33 of 1280.
    const LampSamplingMap map = buildLampSamplingMap(document, QSize(1280, 720));
    // Template pixels 0, 1 and 2 scale to 0, 0.67 and 1.33 and are rounded down to 0, 0 and 1;
    // rounding to the nearest would put the second lamp on 1.
    EXPECT_EQ(map.lampPixels, (std::vector<LampPixel>{{0, 0}, {0, 0}, {1, 1}}));
    EXPECT_EQ(map.frameCache, document.frameCache);
    EXPECT_DOUBLE_EQ(map.areaWidth, 12.0);

    // Whole-pixel templates sample the centre of their cell.
    auto wholeCells = std::make_shared<TemplateMapping>(*document.samplingProfile.templateMapping);
    wholeCells->kind = TemplateMapping::WholeCells;
    document.samplingProfile.templateMapping = wholeCells;
    // Half a cell is added before scaling. At half size the centres 0.5, 1.5 and 2.5 become 0.25,
    // 0.75 and 1.25, so pixels 0, 0 and 1.
    EXPECT_EQ(buildLampSamplingMap(document, QSize(960, 540)).lampPixels,
              (std::vector<LampPixel>{{0, 0}, {0, 0}, {1, 1}}));
    // At double size the same centres become 1, 3 and 5, where continuous coordinates would give
    // 0, 2 and 4. This is the size that tells the two kinds apart.
    EXPECT_EQ(buildLampSamplingMap(document, QSize(3840, 2160)).lampPixels,
              (std::vector<LampPixel>{{1, 1}, {3, 3}, {5, 5}}));
}

TEST(LampSamplingMap, TemplateRefusesAChangedLayout)
{
    // The template and the raster used below are both 100 × 100, so the proportion check passes
    // and each refusal comes from the single change made to a copy.
    const ProjectDocument original = [] {
        ProjectDocument document = threeLamps();
        enableProfile(document, -1, -1, 12, 2);
        document.samplingProfile.templateMapping = templateFor(document, 100, 100);
        return document;
    }();
    const QString moved = QStringLiteral("布灯位置或灯序已改变，请重新导出底图或加载匹配的映射配置。");
    ProjectDocument nudged = original;
    nudged.editableGraph(0).points.editable(1).x += 0.00001;
    // The lamp stays where it was, so matching positions are not enough: the ids have to agree as
    // well.
    ProjectDocument renumbered = original;
    renumbered.editableGraph(0).points.editable(2).lampId = 99;
    ProjectDocument grown = original;
    grown.editableGraph(0).points.push_back(lamp(4, 15, 0));
    // A zero width is reported with a text of its own when a template is present; without one, a
    // bad rectangle gives the general parameter error tested further down.
    ProjectDocument broken = original;
    broken.samplingProfile.width = 0.0;
    const struct {
        const char* name;
        const ProjectDocument& document;
        QString error;
    } cases[] = {
        {"lamp moved by 0.00001", nudged, moved},
        {"lamp identity changed", renumbered, moved},
        {"lamp added", grown, QStringLiteral("灯点数量已改变，请重新导出底图或加载匹配的映射配置。")},
        {"profile invalid", broken, QStringLiteral("底图映射配置无效，请重新导出底图。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_TRUE(buildLampSamplingMap(c.document, QSize(100, 100), &error).isEmpty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(LampSamplingMap, ProfileRectangleLeavesLampsOnOrPastItsEdgeBlack)
{
    ProjectDocument document = threeLamps();
    // The rectangle ends exactly at the last lamp's centre: u equals the raster width there.
    enableProfile(document, 0, -1, 10, 2);
    const LampSamplingMap map = buildLampSamplingMap(document, QSize(10, 2));
    ASSERT_FALSE(map.isEmpty());
    // One design unit is one pixel here. Lamps at x = 0 and 5 fall in columns 0 and 5, and y = 0
    // lies 1 below the top edge of -1, so in row 1. x = 10 gives column 10, past the last column
    // 9, and the pair -1, -1 marks a lamp without a pixel.
    EXPECT_EQ(map.lampPixels, (std::vector<LampPixel>{{0, 1}, {5, 1}, {-1, -1}}));
    const AnimationFrame frame = map.sampleImage(rgbaImage(QSize(10, 2), Qt::white), 40);
    const SharedColors colors = frame.payload.colors();
    EXPECT_EQ((*colors)[1], (Color{255, 255, 255, 255, 0}));
    // The image is white all over, so black can come only from the missing pixel.
    EXPECT_EQ((*colors)[2], opaqueBlack());

    // A rectangle smaller than the layout leaves the lamps outside it black too.
    enableProfile(document, 4, -1, 2, 2);
    // The scale is 10 / 2 = 5, so the middle lamp lands at (5 - 4) × 5 = 5 in x and (0 + 1) × 5 =
    // 5 in y. The outer lamps would land at -20 and 30, outside the raster.
    EXPECT_EQ(buildLampSamplingMap(document, QSize(10, 10)).lampPixels,
              (std::vector<LampPixel>{{-1, -1}, {5, 5}, {-1, -1}}));

    // With the profile off the lamps' bounds, radii included, hold every lamp.
    document.samplingProfile.enabled = false;
    const LampSamplingMap bounds = buildLampSamplingMap(document, QSize(11, 1));
    // The bounds run from -0.5 to 10.5, which is 11 units over 11 pixels. The lamp centres lie at
    // 0.5, 5.5 and 10.5 from the left edge and are rounded down to 0, 5 and 10.
    EXPECT_EQ(bounds.lampPixels, (std::vector<LampPixel>{{0, 0}, {5, 0}, {10, 0}}));
    EXPECT_DOUBLE_EQ(bounds.areaLeft, -0.5);
    EXPECT_DOUBLE_EQ(bounds.areaWidth, 11.0);
}

TEST(LampSamplingMap, GridCentringSnapsLampsOfOneCellToOnePixel)
{
    LightGraph graph = test::line(1, 1, 0);
    graph.points.push_back(lamp(1, 1.0, 1.0));
    graph.points.push_back(lamp(2, 8.0, 9.0));
    graph.points.push_back(lamp(3, 11.0, 1.0));
    ProjectDocument document = documentWith({graph});
    enableProfile(document, 0, 0, 20, 20);
    document.samplingProfile.gridStep = 10.0;
    document.samplingProfile.gridCenter = true;
    // With a step of 10, (1, 1) and (8, 9) share the first cell and move to its centre (5, 5),
    // while (11, 1) belongs to the next column and moves to (15, 5). The area is 20 units over 20
    // pixels, so these are pixel numbers too.
    EXPECT_EQ(buildLampSamplingMap(document, QSize(20, 20)).lampPixels,
              (std::vector<LampPixel>{{5, 5}, {5, 5}, {15, 5}}));
}

TEST(LampSamplingMap, RefusalsLeaveTheMapEmptyWithTheirText)
{
    const ProjectDocument good = threeLamps();
    ProjectDocument noLamps = good;
    noLamps.editableGraphs().clear();
    noLamps.editableBackgroundPoints().push_back(lamp(7, 0, 0)); // background lamps are not output
    ProjectDocument zeroRadius = good;
    zeroRadius.editableGraph(0).points.editable(0).radius = 0.0;
    ProjectDocument infinite = good;
    infinite.editableGraph(0).points.editable(2).y = std::numeric_limits<double>::infinity();
    ProjectDocument badProfile = good;
    enableProfile(badProfile, 0, 0, -5, 10);
    // The width is above zero, unlike the one before, so it gets as far as the scale: 10 pixels
    // over 1e-320 is about 1e321, more than a double can hold.
    ProjectDocument tinyProfile = good;
    enableProfile(tinyProfile, 1e12, 0, 1e-320, 10); // a subnormal width: the scale overflows
    const QString sizeText = QStringLiteral("采样尺寸须为1至8192，总像素不超过16,777,216。");
    // 4097 × 4097 is 16,785,409 pixels, over the limit of 16,777,216 although both sides are well
    // below 8192. The square of 4096 after the loop meets the limit exactly and is accepted.
    const struct {
        const char* name;
        const ProjectDocument& document;
        QSize raster;
        QString error;
    } cases[] = {
        {"empty raster", good, QSize(0, 10), sizeText},
        {"raster too wide", good, QSize(8193, 1), sizeText},
        {"raster too many pixels", good, QSize(4097, 4097), sizeText},
        {"no line lamps", noLamps, QSize(10, 10),
         QStringLiteral("请先导入具有端口灯点的DXF或工程；背景网格不是输出灯点。")},
        {"zero radius", zeroRadius, QSize(10, 10), QStringLiteral("灯点坐标或半径无效。")},
        {"infinite coordinate", infinite, QSize(10, 10), QStringLiteral("灯点坐标或半径无效。")},
        {"invalid profile", badProfile, QSize(10, 10), QStringLiteral("采样映射参数无效。")},
        {"overflowing scale", tinyProfile, QSize(10, 10), QStringLiteral("设计坐标到视频像素的变换不可逆。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const LampSamplingMap map = buildLampSamplingMap(c.document, c.raster, &error);
        EXPECT_TRUE(map.isEmpty());
        EXPECT_FALSE(map.rasterSize.isValid());
        EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(buildLampSamplingMap(good, QSize(4096, 4096)).lampPixels.size() == 3);
}

TEST(LampSamplingMap, SampleImagePremultipliesByAlpha)
{
    ProjectDocument document = threeLamps();
    const LampSamplingMap map = buildLampSamplingMap(document, QSize(3, 1));
    // The bounds are 11 units over 3 pixels, so the centres at 0.5, 5.5 and 10.5 scale to 0.14,
    // 1.5 and 2.86: one pixel for each lamp.
    ASSERT_EQ(map.lampPixels, (std::vector<LampPixel>{{0, 0}, {1, 0}, {2, 0}}));
    QImage image(3, 1, QImage::Format_RGBA8888);
    image.setPixelColor(0, 0, QColor(255, 0, 0, 128));
    image.setPixelColor(1, 0, QColor(255, 255, 255, 0));
    image.setPixelColor(2, 0, QColor(10, 20, 30, 255));
    // 60000 ms is the longest duration accepted; the table below shows 60001 and 0 being refused.
    const AnimationFrame frame = map.sampleImage(image, 60000);
    EXPECT_EQ(frame.id, 0u);
    EXPECT_EQ(frame.durationMs, 60000);
    ASSERT_TRUE(frame.payload.heldColors);
    // Each channel becomes value × alpha / 255 and the result is opaque: red 255 at alpha 128
    // gives 128, and white at alpha 0 gives black.
    EXPECT_EQ(*frame.payload.heldColors,
              (ColorList{{128, 0, 0, 255, 0}, {0, 0, 0, 255, 0}, {10, 20, 30, 255, 0}}));

    // A premultiplied image has its alpha applied already, and sampling would apply it a second
    // time, so the format is refused rather than converted.
    const struct {
        const char* name;
        QImage image;
        std::uint32_t duration;
    } refused[] = {
        {"wrong size", rgbaImage(QSize(3, 2), Qt::red), 40},
        {"premultiplied", image.convertToFormat(QImage::Format_RGBA8888_Premultiplied), 40},
        {"duration 0", image, 0},
        {"duration above a minute", image, 60001},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(map.sampleImage(c.image, c.duration), std::invalid_argument);
    }
    // A default map has no lamps and throws too, instead of returning a frame without colours.
    EXPECT_THROW(LampSamplingMap{}.sampleImage(QImage(), 40), std::invalid_argument);
}

TEST(LampSamplingMap, StoredFrameMapEqualsTurningEveryFrame)
{
    // Lamps on a 5 × 4 grid, so every edge and corner of the picture is read.
    LightGraph graph = test::line(1, 1, 0);
    std::uint64_t lampId = 1;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 5; ++column)
            graph.points.push_back(lamp(lampId++, 3.0 * column, 2.0 * row));
    const ProjectDocument document = documentWith({graph});
    // The sides differ, so a quarter turn changes the size to 5 × 7. Red follows the column and
    // green the row, which makes a swapped or mirrored axis visible in the colours.
    QImage stored(7, 5, QImage::Format_RGBA8888);
    for (int y = 0; y < stored.height(); ++y)
        for (int x = 0; x < stored.width(); ++x)
            stored.setPixelColor(x, y, QColor(x * 30, y * 40, (x * 7 + y * 13) % 256));

    for (const int rotation : {0, 90, 180, 270, -90, -180, -270}) {
        SCOPED_TRACE(rotation);
        const QImage shown = stored.transformed(QTransform().rotate(rotation));
        const LampSamplingMap displayMap = buildLampSamplingMap(document, shown.size());
        ASSERT_FALSE(displayMap.isEmpty());
        // The turn is applied once to the lamp pixels, so the stored frames can be read as they
        // are. Both routes have to give the same colours in the same lamp order.
        const LampSamplingMap storedMap = samplingMapForStoredFrames(displayMap, rotation);
        EXPECT_EQ(storedMap.rasterSize, stored.size());
        EXPECT_EQ(*storedMap.sampleImage(stored, 40).payload.colors(), *displayMap.sampleImage(shown, 40).payload.colors());
    }
    // Only at multiples of 90 degrees do whole pixels land on whole pixels, so 45 is refused.
    EXPECT_THROW(samplingMapForStoredFrames(buildLampSamplingMap(document, stored.size()), 45), std::invalid_argument);
}

TEST(EffectFrameCapacity, BoundsByEffectAndByAllColourSamples)
{
    // A million lamps: the project's 16e9 colour samples allow 16,000 frames, not 100,000.
    LightGraph large = test::line(1, 1, 0);
    for (int i = 0; i < 1'000'000; ++i)
        large.points.push_back(lamp(static_cast<std::uint64_t>(i + 1), i, 0));
    EXPECT_EQ(effectFrameCapacity(documentWith({large}), -1), 16'000u);

    // With four lamps the sample limit would allow far more, so the limit of 100,000 frames per
    // effect applies. Index -1 asks for a new effect; index 0 already holds 30 frames and has
    // 99,970 left; index 1 names no effect and gets 0.
    ProjectDocument document = documentWith({test::line(1, 1, 4)});
    document.effects.push_back(test::heldEffect(1, 1, 30, 4));
    EXPECT_EQ(effectFrameCapacity(document, -1), 100'000u);
    EXPECT_EQ(effectFrameCapacity(document, 0), 99'970u);
    EXPECT_EQ(effectFrameCapacity(document, 1), 0u);
    EXPECT_EQ(effectFrameCapacity(documentWith({}), -1), 0u);
    // At 128 effects there is no place for a new one, yet the existing effect keeps its remaining
    // frames.
    document.effects.resize(128);
    EXPECT_EQ(effectFrameCapacity(document, -1), 0u);
    EXPECT_EQ(effectFrameCapacity(document, 0), 99'970u);
}

} // namespace
} // namespace orvane
