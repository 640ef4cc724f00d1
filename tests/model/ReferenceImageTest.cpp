/*
 * Checks the path of a reference picture from a file to a placed layer. The loader tests write
 * small files to a temporary directory and look at either the new layer or the refusal text. The
 * placement tests need no file: they set a layer's size and position directly, map document points
 * to pixels and rescale the layer from two points. The size limits are tested on both sides of the
 * boundary.
 */
#include "model/ProjectDocument.h"
#include "model/ReferenceImage.h"
#include "support/ErrorText.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::errorOf;

// GoogleTest creates a new fixture for each test, so every test has its own directory and file
// names may repeat between tests.
class ReferenceImageTest : public ::testing::Test {
protected:
    // A one-bit PNG: tiny on disk and cheap to decode even at the largest accepted size.
    QString png(const QString& name, int width, int height)
    {
        QImage image(width, height, QImage::Format_Mono);
        image.fill(0);
        const QString path = dir.filePath(name);
        // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
        // function that returns a path.
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        // The file is flushed and closed when out is destroyed on return, so the caller can read
        // the path at once.
        out.write(bytes);
        return path;
    }

    QTemporaryDir dir;
    const std::vector<DesignLayer> noLayers{};
};

TEST_F(ReferenceImageTest, LoadsANewLockedLayer)
{
    // Only the last suffix decides the format and is cut from the name, so ".JPEG" stays in the
    // name here.
    const ReferenceImageLoadResult result = loadReferenceImageLayer(png("Facade.JPEG.png", 40, 20), noLayers);
    ASSERT_TRUE(result.layer) << result.error.toStdString();
    const DesignLayer& layer = *result.layer;
    EXPECT_EQ(layer.name, "Facade.JPEG");
    EXPECT_EQ(layer.kind, DesignLayer::ReferenceImage);
    EXPECT_TRUE(layer.locked);
    EXPECT_TRUE(layer.visible);
    EXPECT_EQ(layer.opacity, 0.5);
    EXPECT_EQ(layer.pixelWidth, 40);
    EXPECT_EQ(layer.pixelHeight, 20);
    EXPECT_EQ(layer.imageFormat, ".png");
    // rfind with position 0 tests for a prefix. The id is the six characters "image-" followed by
    // 36 more.
    EXPECT_EQ(layer.id.rfind("image-", 0), 0u);
    EXPECT_EQ(layer.id.size(), 6u + 36u);

    QImage jpeg(8, 8, QImage::Format_RGB32);
    jpeg.fill(Qt::red);
    // The suffix is matched without regard to case and stored as ".jpg", the spelling to keep
    // since project validation refuses ".jpeg".
    const QString jpegPath = dir.filePath("Facade.JPEG");
    ASSERT_TRUE(jpeg.save(jpegPath, "JPG"));
    const auto fromJpeg = loadReferenceImageLayer(jpegPath, noLayers);
    ASSERT_TRUE(fromJpeg.layer);
    EXPECT_EQ(fromJpeg.layer->name, "Facade");
    EXPECT_EQ(fromJpeg.layer->imageFormat, ".jpg");

    // Nothing precedes the suffix, so the layer gets a fallback name instead of an empty one.
    QFile::copy(png("a.png", 2, 2), dir.filePath(".png"));
    EXPECT_EQ(loadReferenceImageLayer(dir.filePath(".png"), noLayers).layer->name, "底图");
}

TEST_F(ReferenceImageTest, Refusals)
{
    struct Case {
        const char* what;
        QString path;
        std::vector<DesignLayer> layers;
        QString expected;
    };
    std::vector<DesignLayer> full(256);
    DesignLayer big;
    big.kind = DesignLayer::ReferenceImage;
    big.pixelWidth = 6000;
    big.pixelHeight = 10000;
    // The files are written while this table is built, before the first load. 33,554,433 bytes is
    // 32 MiB plus one. 16384 * 1954 is 32,014,336 pixels, over the limit for one image. The last
    // case adds 4,002,000 pixels to the 60,000,000 of big, passing 64 million. Content that is no
    // image gets the same message as a bad pixel size.
    const Case cases[] = {
        {"256 layers", png("ok.png", 2, 2), full, "设计图层数量已达 256 层上限。"},
        {"gif", file("a.gif", "GIF89a"), {}, "底图仅支持 PNG、JPG 和 BMP。"},
        {"no suffix", file("plain", "x"), {}, "底图仅支持 PNG、JPG 和 BMP。"},
        {"empty", file("empty.png", {}), {}, "底图文件须介于 1 字节与 32 MiB 之间。"},
        {"too large a file", file("big.bmp", QByteArray(33'554'433, 'x')), {}, "底图文件须介于 1 字节与 32 MiB 之间。"},
        {"garbage", file("junk.png", "not a png"), {}, "底图像素尺寸超过支持范围。"},
        {"1954 rows", png("tall.png", 16384, 1954), {}, "底图像素尺寸超过支持范围。"},
        {"16385 columns", png("wide.png", 16385, 1), {}, "底图像素尺寸超过支持范围。"},
        {"project pixels", png("extra.png", 2000, 2001), {big}, "工程底图总像素数超过 6400 万。"},
    };
    for (const Case& c : cases) {
        const ReferenceImageLoadResult result = loadReferenceImageLayer(c.path, c.layers);
        EXPECT_FALSE(result.layer) << c.what;
        EXPECT_EQ(result.error, c.expected) << c.what;
    }
    // The accepted side of the same limits: 60,000,000 + 4,000,000 is exactly 64 million, and
    // 16384 * 1953 is 31,997,952 pixels.
    EXPECT_TRUE(loadReferenceImageLayer(png("fits.png", 2000, 2000), {big}).layer);
    EXPECT_TRUE(loadReferenceImageLayer(png("limit.png", 16384, 1953), noLayers).layer);
    const auto missing = loadReferenceImageLayer(dir.filePath("missing.png"), noLayers);
    EXPECT_TRUE(missing.error.startsWith("无法读取底图："));

    // A file of exactly 32 MiB passes the size test (and then fails as an image).
    EXPECT_EQ(loadReferenceImageLayer(file("exact.bmp", QByteArray(33'554'432, 'x')), noLayers).error,
              "底图像素尺寸超过支持范围。");
}

// Unrotated, the picture covers x from 10 to 210 and y from 20 to 120, so its centre is at (110,
// 70).
DesignLayer placedLayer(double rotation)
{
    DesignLayer layer;
    layer.kind = DesignLayer::ReferenceImage;
    layer.pixelWidth = 200;
    layer.pixelHeight = 100;
    layer.x = 10;
    layer.y = 20;
    layer.scale = 1.0;
    layer.rotation = rotation;
    return layer;
}

TEST(ReferenceImagePlacement, DocumentToPixel)
{
    // The centre maps to pixel (100, 50) at each angle, which holds because the layer turns about
    // its centre and not its corner.
    for (double rotation : {0.0, 30.0, 90.0, 271.5}) {
        const auto centre = placedLayer(rotation).documentToPixel(110, 70);
        ASSERT_TRUE(centre) << rotation;
        EXPECT_NEAR(centre->u, 100.0, 1e-9);
        EXPECT_NEAR(centre->v, 50.0, 1e-9);
    }
    const DesignLayer layer = placedLayer(0);
    // A point just outside the edge is still accepted, to absorb rounding: 0.0005 passes and 0.01
    // does not.
    EXPECT_TRUE(layer.documentToPixel(10 - 0.0005, 20));
    EXPECT_FALSE(layer.documentToPixel(10 - 0.01, 20));
    DesignLayer lamps = layer;
    lamps.kind = DesignLayer::Lamps;
    EXPECT_FALSE(lamps.documentToPixel(110, 70));
}

TEST(ReferenceImagePlacement, Calibration)
{
    DesignLayer layer = placedLayer(30);
    const QPointF p1(60, 60);
    // p2 lies 100 units from p1, so a real distance of 50 must halve the scale. p1 is the fixed
    // point: the layer has to move as it shrinks so that the same pixel stays under p1.
    const QPointF p2 = p1 + QPointF(100 * std::cos(0.3), 100 * std::sin(0.3));
    const auto before = layer.documentToPixel(p1.x(), p1.y());
    ASSERT_TRUE(before);
    ASSERT_TRUE(layer.documentToPixel(p2.x(), p2.y()));
    calibrateReferenceImage(layer, p1, p2, 50);
    EXPECT_DOUBLE_EQ(layer.scale, 0.5);
    const auto after = layer.documentToPixel(p1.x(), p1.y());
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->u, before->u, 1e-9);
    EXPECT_NEAR(after->v, before->v, 1e-9);

    DesignLayer fresh = placedLayer(0);
    EXPECT_EQ(errorOf([&] { calibrateReferenceImage(fresh, p1, p1, 10); }), "两个标定点必须不同。");
    // The points are equal here too, so this also shows that the distance is checked before the
    // points.
    EXPECT_EQ(errorOf([&] { calibrateReferenceImage(fresh, p1, p1, 0); }), "两点实际距离必须是有效正数。");
    EXPECT_EQ(errorOf([&] { calibrateReferenceImage(fresh, p1, QPointF(1000, 1000), 10); }),
              "两个标定点必须在底图范围内。");
    // Both points are inside the picture, but 1e9 over a gap of 0.00001 asks for a scale of about
    // 1e14.
    EXPECT_EQ(errorOf([&] { calibrateReferenceImage(fresh, QPointF(10, 20), QPointF(10, 20.00001), 1e9); }),
              "标定后的底图比例超出允许范围。");
    EXPECT_EQ(fresh.scale, 1.0) << "a refused calibration leaves the layer";
}

} // namespace
} // namespace orvane
