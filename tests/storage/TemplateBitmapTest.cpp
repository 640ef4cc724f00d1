/*
 * Checks the export of a layout as a BMP template with a JSON mapping beside it, from choosing a
 * picture height to loading the pair back. The tests build a small layout with known lamp bounds,
 * export it into a temporary directory, then compare the returned profile, the configuration text
 * and single pixels with values worked out by hand. Further tests go through the refusals in
 * Chinese and English, the file names that are accepted, and the checksum that ties a
 * configuration to its picture.
 */
#include "storage/TemplateBitmap.h"

#include "model/TemplateMapping.h"
#include "storage/FrameBlockCodec.h"
#include "storage/TemplateMappingFile.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::lamp;

// One line whose two lamps touch opposite corners of a w × h lamp bounds.
ProjectDocument cornerLayout(double w, double h, double radius)
{
    // Each center lies one radius in from its corner. The bounds take in the radii, so they run
    // from 0,0 to w,h exactly, and the scales in the tests come out as round numbers.
    LightGraph graph;
    graph.id = 1;
    graph.layerId = kDefaultLampLayerId;
    graph.points.push_back(lamp(1, radius, radius, radius));
    graph.points.push_back(lamp(2, w - radius, h - radius, radius));
    graph.rebuildChainEdges();
    return test::documentWith({graph});
}

class TemplateExport : public ::testing::Test {
protected:
    // Only joins the name to the directory and creates nothing, so a test can pass "missing/a.bmp"
    // and get a path whose folder does not exist.
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }

    // Exports and expects success.
    SamplingProfile exported(const ProjectDocument& document, const QString& name, QSize size, int margin)
    {
        // Starts non-empty, so the check below fails unless a successful export clears the text
        // itself.
        QString error = "stale";
        const std::optional<SamplingProfile> profile = exportTemplateBitmap(document, path(name), size, margin, &error);
        // An ASSERT cannot be used in a function that returns a value. After a failure the caller
        // goes on with a default profile, so tests check templateMapping for null before they read
        // through it.
        EXPECT_TRUE(profile.has_value()) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        return profile.value_or(SamplingProfile{});
    }

    // GoogleTest builds a new fixture for each test, so no test sees the files of another, and the
    // directory goes with the fixture.
    QTemporaryDir dir;
};

TEST(TemplateHeight, FollowsTheLampProportionWithinThePictureLimits)
{
    struct Case {
        const char* what;
        LampBounds bounds;
        int width;
        int margin;
        int height;
    };
    // The margin is taken off both sides before scaling and added back after. In the first case
    // (2048 - 48) / 200 gives scale 10, and 100 * 10 + 48 is 1048. The second would be 20480 and
    // is cut to the limit of 8192. The third is 0.1, rounds down to 0 and is raised to 1. Bounds
    // without width have no scale to divide by and also give 1.
    const Case cases[] = {
        {"margins around a 2:1 area", {0, 0, 200, 100}, 2048, 24, 1048},
        {"ten times as tall as wide", {0, 0, 100, 1000}, 2048, 0, 8192},
        {"a flat layout rounds to 0", {0, 0, 1000, 1}, 100, 0, 1},
        {"rounded down: the last lamps lie past the edge", {0, 0, 1000, 502.15}, 2048, 0, 1028},
        {"bounds without width", {5, 5, 5, 5}, 2048, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fitTemplateHeight(c.bounds, c.width, c.margin), c.height) << c.what;
}

// Only the last suffix is dropped, and the ending "bmpconfig.json" stays lower case whatever the
// picture's suffix looks like.
TEST(TemplatePaths, ConfigurationIsNamedAfterThePicture)
{
    EXPECT_EQ(templateConfigPath("/x/site.bmp"), "/x/sitebmpconfig.json");
    EXPECT_EQ(templateConfigPath("/x/site.v2.BMP"), "/x/site.v2bmpconfig.json");
}

TEST_F(TemplateExport, WritesPictureAndConfigurationThatLoadBack)
{
    ProjectDocument document = cornerLayout(200, 100, 0.5);
    // A double near 2^60 moves in steps of 256, so this LampId would lose its 3 if the
    // configuration stored it as a plain JSON number.
    document.editableGraph(0).points.push_back(lamp((std::uint64_t{1} << 60) + 3, 50.25, 20.75));
    const SamplingProfile profile = exported(document, "site.bmp", QSize(2048, 1048), 24);

    ASSERT_TRUE(QFile::exists(path("site.bmp")));
    const QByteArray text = test::readAll(path("sitebmpconfig.json"));
    EXPECT_FALSE(text.contains('\n')); // compact
    const QJsonObject config = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(config.value("format").toString(), "OrvaneTemplateMapping");
    EXPECT_EQ(config.value("version").toInt(), 2);
    EXPECT_EQ(config.value("bitmap").toString(), "site.bmp");
    // The checksum is written as lower-case hexadecimal without leading zeros, so a comparison has
    // to format it the same way.
    EXPECT_EQ(config.value("bitmapCrc32").toString(), QString::number(*fileCrc32(path("site.bmp")), 16));
    EXPECT_EQ(config.value("marginPixels").toInt(), 24);
    EXPECT_EQ(config.value("yDirection").toString(), "down");
    EXPECT_EQ(config.value("rounding").toString(), "floor-at-sampling");

    // Scale 10: the 24-pixel margin is 2.4 design units on every side.
    EXPECT_TRUE(profile.enabled);
    EXPECT_FALSE(profile.gridCenter);
    EXPECT_DOUBLE_EQ(profile.left, -2.4);
    EXPECT_DOUBLE_EQ(profile.top, -2.4);
    // The area covers the whole picture, margins included: 2048 / 10 and 1048 / 10.
    EXPECT_DOUBLE_EQ(profile.width, 204.8);
    EXPECT_DOUBLE_EQ(profile.height, 104.8);
    EXPECT_EQ(profile.gridStep, 20.0);
    EXPECT_EQ(config.value("left").toDouble(), profile.left);
    EXPECT_EQ(config.value("height").toDouble(), profile.height);
    ASSERT_NE(profile.templateMapping, nullptr);
    const TemplateMapping& mapping = *profile.templateMapping;
    EXPECT_EQ(mapping.kind, TemplateMapping::Continuous);
    EXPECT_EQ(mapping.columns, 2048);
    EXPECT_EQ(mapping.rows, 1048);
    ASSERT_EQ(mapping.cells.size(), 3u);
    EXPECT_EQ(mapping.cells[2].lampId, (std::uint64_t{1} << 60) + 3);
    // Margin offset first, then scale: (50.25 + 2.4) * 10 is 526.5, and for the row (20.75 + 2.4)
    // * 10 is 231.5.
    EXPECT_DOUBLE_EQ(mapping.cells[2].column, 526.5); // stored unrounded
    EXPECT_DOUBLE_EQ(mapping.cells[2].row, 231.5);

    QString error;
    const std::optional<SamplingProfile> loaded = loadTemplateMappingFile(document, path("sitebmpconfig.json"), &error);
    ASSERT_TRUE(loaded.has_value()) << error.toStdString();
    ASSERT_NE(loaded->templateMapping, nullptr);
    // Compared exactly, not within a tolerance: the positions must come back from the JSON text as
    // the same doubles.
    EXPECT_EQ(*loaded->templateMapping, mapping);
    EXPECT_EQ(loaded->left, profile.left);
    EXPECT_EQ(loaded->top, profile.top);
    EXPECT_EQ(loaded->width, profile.width);
    EXPECT_EQ(loaded->height, profile.height);
}

TEST_F(TemplateExport, HeightMustKeepTheLampProportion)
{
    const ProjectDocument document = cornerLayout(1000, 500, 0.5);
    for (const int height : {999, 1000, 1001}) {
        QString error;
        // The scale is 2000 / 1000, so only 500 * 2 fits, and a single pixel either way is
        // refused. Without the last argument the message is Chinese.
        const bool written = exportTemplateBitmap(document, path("p.bmp"), QSize(2000, height), 0, &error).has_value();
        EXPECT_EQ(written, height == 1000) << height;
        EXPECT_EQ(error.toStdString(), height == 1000 ? "" : "底图宽高必须保持灯点边框比例。") << height;
    }
}

// The dialog's first proposal rounds 1028.4 down to 1028, which leaves the bottom lamp at row
// 1028.2, past the last row but within the rounding.
TEST_F(TemplateExport, LampsTheRoundedHeightLeavesPastTheEdgeSitOnTheLastRow)
{
    ProjectDocument document = cornerLayout(1000, 502.15, 0.1);
    // Point 1 is the bottom lamp; a color of its own makes it recognizable in the picture.
    document.editableGraph(0).points.editable(1).color = Color{0, 128, 255, 255, 0};
    const int height = fitTemplateHeight(*computeLampBounds(document), 2048, 0);
    ASSERT_EQ(height, 1028);
    const SamplingProfile profile = exported(document, "edge.bmp", QSize(2048, height), 0);
    ASSERT_NE(profile.templateMapping, nullptr);
    const TemplateMappingCell& bottom = profile.templateMapping->cells.at(1);
    // The row is held just below 1028 because sampling rounds down: 1027.9999 gives row 1027, the
    // last one, while 1028 would lie outside the picture.
    EXPECT_LT(bottom.row, 1028.0);
    EXPECT_GT(bottom.row, 1027.999);
    EXPECT_TRUE(profile.isValid());

    const QImage picture(path("edge.bmp"));
    EXPECT_EQ(picture.pixel(static_cast<int>(bottom.column), 1027), qRgb(0, 128, 255)); // drawn on the last row

    QString error;
    const std::optional<SamplingProfile> loaded = loadTemplateMappingFile(document, path("edgebmpconfig.json"), &error);
    ASSERT_TRUE(loaded.has_value()) << error.toStdString();
    EXPECT_EQ(*loaded->templateMapping, *profile.templateMapping);
}

TEST_F(TemplateExport, DrawsFrameSmallLampsAsPixelsAndLargeOnesAsCircles)
{
    // Bounds 20 × 10 at 200 × 100 pixels: scale 10.
    ProjectDocument document = cornerLayout(20, 10, 0.5);
    // The added lamps lie within the corner lamps, so bounds and scale stay as they are. Their
    // centers, 52.5 and 152.5 in pixels, fall on columns 52 and 152, both in row 52.
    LightPoint small = lamp(3, 5.25, 5.25, 0.19); // 1.9 pixels
    small.color = Color{200, 10, 20, 7, 99};
    document.editableGraph(0).points.push_back(small);
    document.editableGraph(0).points.push_back(lamp(4, 15.25, 5.25, 0.2)); // 2.0 pixels
    exported(document, "draw.bmp", QSize(200, 100), 0);

    const QImage picture(path("draw.bmp"));
    ASSERT_EQ(picture.size(), QSize(200, 100));
    const QRgb black = qRgb(0, 0, 0);
    const QRgb white = qRgb(255, 255, 255);
    for (const QPoint corner : {QPoint(0, 0), QPoint(199, 0), QPoint(0, 99), QPoint(199, 99), QPoint(100, 99)})
        EXPECT_EQ(picture.pixel(corner), black) << corner.x() << "," << corner.y();
    // One pixel in from the corner is background again, so the frame is one pixel wide.
    EXPECT_EQ(picture.pixel(1, 1), white);

    EXPECT_EQ(picture.pixel(52, 52), qRgb(200, 10, 20)); // white and alpha are not drawn
    for (const QPoint near : {QPoint(51, 52), QPoint(53, 52), QPoint(52, 51), QPoint(52, 53)})
        EXPECT_EQ(picture.pixel(near), white);

    EXPECT_EQ(picture.pixel(152, 52), white); // an outline, not a disc
    // Two pixels from the center in each direction, the lamp's radius at this scale.
    for (const QPoint rim : {QPoint(150, 52), QPoint(154, 52), QPoint(152, 50), QPoint(152, 54)})
        EXPECT_EQ(picture.pixel(rim), black) << rim.x() << "," << rim.y();
}

TEST_F(TemplateExport, RefusalsSpeakTheInterfaceLanguage)
{
    const ProjectDocument empty;
    const ProjectDocument good = cornerLayout(200, 100, 0.5);
    ProjectDocument withoutLampId = good;
    withoutLampId.editableGraph(0).points.editable(1).lampId = 0;
    ProjectDocument invalid = good;
    invalid.editableGraph(0).points.editable(1).id = 1; // repeated point identity
    // Keeps the 2:1 proportion of the 200 × 100 picture, so that only the size of the bounds can
    // be the reason for the refusal.
    const ProjectDocument farAway = cornerLayout(2e12, 1e12, 0.5);
    ASSERT_TRUE(QDir(dir.path()).mkdir("sitebmpconfig.json")); // a folder where the configuration goes

    struct Case {
        const char* what;
        // A reference, so the documents above must outlive the table.
        const ProjectDocument& document;
        QString name;
        QSize size;
        int margin;
        const char* chinese;
        const char* english;
    };
    const char* noFile[] = {"请指定 BMP 底图文件。", "Choose a BMP template file."};
    const char* noLayout[] = {"请先布灯或导入有效的灯点图。", "Create or import a valid light layout first."};
    const char* badSize[] = {"底图尺寸或边距无效，总像素不能超过 16,777,216。",
                             "Invalid template dimensions or margin. Total pixels must not exceed 16,777,216."};
    // 8192 × 2049 keeps both sides within the limit and exceeds only the total, which is 8192 ×
    // 2048. A margin of 50 on both sides uses up the whole height of 100. Some of these sizes also
    // break the lamp proportion, yet the size message is expected, so that check has to come
    // first.
    const Case cases[] = {
        {"a folder for a file", good, "folder/", {200, 100}, 0, noFile[0], noFile[1]},
        {"another suffix", good, "t.png", {200, 100}, 0, noFile[0], noFile[1]},
        {"no suffix", good, "t", {200, 100}, 0, noFile[0], noFile[1]},
        {"no lamps", empty, "a.bmp", {200, 100}, 0, noLayout[0], noLayout[1]},
        {"a lamp without LampId", withoutLampId, "a.bmp", {200, 100}, 0, noLayout[0], noLayout[1]},
        {"a project that does not validate", invalid, "a.bmp", {200, 100}, 0, noLayout[0], noLayout[1]},
        {"width 0", good, "a.bmp", {0, 100}, 0, badSize[0], badSize[1]},
        {"width past 8192", good, "a.bmp", {8193, 100}, 0, badSize[0], badSize[1]},
        {"more than 16,777,216 pixels", good, "a.bmp", {8192, 2049}, 0, badSize[0], badSize[1]},
        {"negative margin", good, "a.bmp", {200, 100}, -1, badSize[0], badSize[1]},
        {"margin half the smaller side", good, "a.bmp", {200, 100}, 50, badSize[0], badSize[1]},
        {"bounds past the placement limit", farAway, "a.bmp", {200, 100}, 0, "灯点边界无效。", "Invalid light bounds."},
        {"a missing folder", good, "missing/a.bmp", {200, 100}, 0, "底图保存失败，请检查目标目录和磁盘空间。",
         "Cannot save the template. Check the destination and free disk space."},
        {"the configuration cannot be written", good, "site.bmp", {200, 100}, 0,
         "映射配置保存失败，请重新导出底图以生成配套配置。",
         "Cannot save the mapping. Export the template again to create a matching configuration."},
    };
    for (const Case& c : cases) {
        // In the last case the second round exports over the picture the first one left.
        for (const bool english : {false, true}) {
            QString error;
            EXPECT_FALSE(exportTemplateBitmap(c.document, path(c.name), c.size, c.margin, &error, english).has_value())
                << c.what;
            EXPECT_EQ(error.toStdString(), english ? c.english : c.chinese) << c.what;
        }
    }
    EXPECT_TRUE(QFile::exists(path("site.bmp"))); // the picture stays without its configuration
    EXPECT_FALSE(exportTemplateBitmap(good, QString(), QSize(200, 100), 0).has_value()); // no error wanted
}

TEST_F(TemplateExport, WritesOnlyTheBmpNameItIsGiven)
{
    const ProjectDocument document = cornerLayout(200, 100, 0.5);
    // Only the last suffix counts, so "t.bmp.png" is refused too.
    for (const char* name : {"t.png", "t", "t.bmp.png"})
        EXPECT_FALSE(exportTemplateBitmap(document, path(name), QSize(200, 100), 0).has_value()) << name;
    // Must come before the export below: a refused name leaves neither a picture nor a
    // configuration behind.
    EXPECT_TRUE(QDir(dir.path()).isEmpty()) << QDir(dir.path()).entryList(QDir::Files).join(' ').toStdString();

    // The suffix in any letter case; the name is used as given, not completed.
    exported(document, "SITE.BMP", QSize(200, 100), 0);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), (QStringList{"SITE.BMP", "SITEbmpconfig.json"}));
}

TEST(FileCrc32, ChecksWholeFilesInPieces)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath("empty");
    const QString large = dir.filePath("large");
    test::writeAll(empty, {});
    // The 5 extra bytes leave a short last piece for any power-of-two piece size from 8 bytes up.
    QByteArray bytes(3 * 1'048'576 + 5, '\0');
    // The cast keeps the low 8 bits: index 37 gives 259, stored as 3. As 7 is odd, each run of 256
    // bytes holds every byte value once.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    test::writeAll(large, bytes);

    // 0 is the true checksum of an empty file, which is why failure is reported as nullopt and not
    // as 0.
    EXPECT_EQ(fileCrc32(empty), std::optional<std::uint32_t>(0));
    EXPECT_EQ(fileCrc32(large), std::optional<std::uint32_t>(crc32(bytes)));
    EXPECT_EQ(fileCrc32(dir.filePath("missing")), std::nullopt);
    // A folder exists but cannot be read as a file, and counts as a failure like a missing one.
    EXPECT_EQ(fileCrc32(dir.path()), std::nullopt);
}

} // namespace
} // namespace orvane
