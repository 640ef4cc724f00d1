#include "tools/PointArrayIcon.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

namespace orvane {
namespace {

QImage deviceImage(const QIcon& icon)
{
    return icon.pixmap(icon.availableSizes().value(0)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Opaque pixel of the given colour (drawn at ratio 2: one logical unit is two pixels).
bool opaqueColor(const QImage& image, double x, double y, const QColor& color)
{
    const QColor actual = image.pixelColor(static_cast<int>(x * 2), static_cast<int>(y * 2));
    return actual.alpha() == 255 && actual.rgb() == color.rgb();
}

const QColor kStroke(0xb9, 0xd4, 0xe9);
const QColor kDotFill(0x38, 0x42, 0x52);

TEST(PointArrayIcon, EachKindHasItsPicture)
{
    const QImage rectangular = deviceImage(makePointArrayIcon(0));
    ASSERT_EQ(rectangular.size(), QSize(64, 64));
    EXPECT_TRUE(opaqueColor(rectangular, 8.5, 4, kStroke));    // top edge of the first square
    EXPECT_EQ(qAlpha(rectangular.pixel(17, 17)), 0);          // squares are outlines

    const QImage path = deviceImage(makePointArrayIcon(1));
    EXPECT_TRUE(opaqueColor(path, 14, 18, kDotFill));           // a filled point on the curve
    EXPECT_TRUE(opaqueColor(path, 14 + 3, 18, kStroke));       // its outline

    const QImage polar = deviceImage(makePointArrayIcon(2));
    EXPECT_TRUE(opaqueColor(polar, 27, 16, kDotFill));          // the point at 0 degrees
    EXPECT_TRUE(opaqueColor(polar, 16 - 5.5, 16 + 9.5, kDotFill)); // the point at 120 degrees
    EXPECT_EQ(qAlpha(polar.pixel(32, 32)), 0);                  // nothing at the centre
}

TEST(PointArrayIcon, UnknownKindsArePolar)
{
    const QImage polar = deviceImage(makePointArrayIcon(2));
    for (const int kind : {-1, 3, 99})
        EXPECT_EQ(deviceImage(makePointArrayIcon(kind)), polar) << kind;
    EXPECT_NE(deviceImage(makePointArrayIcon(0)), polar);
    EXPECT_NE(deviceImage(makePointArrayIcon(1)), polar);
}

} // namespace
} // namespace orvane
