#include "workbench/WorkbenchIcons.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include <cstdlib>
#include <vector>

namespace orvane {
namespace {

const QColor kToolColor(0xbf, 0xc3, 0xcb);

// The icon's one pixmap in device pixels, unscaled.
QImage deviceImage(const QIcon& icon)
{
    const QSize size = icon.availableSizes().value(0);
    return icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool inked(const QImage& image, int x, int y)
{
    return qAlpha(image.pixel(x, y)) > 100;
}

bool transparentAt(const QImage& image, int x, int y)
{
    return qAlpha(image.pixel(x, y)) == 0;
}

bool hasColor(const QImage& image, int x, int y, const QColor& expected)
{
    const QColor actual = image.pixelColor(x, y);
    return actual.alpha() > 200 && std::abs(actual.red() - expected.red()) <= 3
           && std::abs(actual.green() - expected.green()) <= 3 && std::abs(actual.blue() - expected.blue()) <= 3;
}

// Largest alpha difference between two images of the same size.
int alphaDistance(const QImage& a, const QImage& b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x)
            largest = std::max(largest, std::abs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))));
    }
    return largest;
}

TEST(PaintToolIcon, CanvasEdgeDependsOnSizeAndId)
{
    struct Case {
        int id;
        int size;
        int edge;
    };
    const Case cases[] = {
        {12, 32, 64}, {11, 32, 32}, {11, 40, 80}, {12, 40, 80}, {11, 16, 32},
        {150, 32, 80}, {150, 40, 80}, {43, 16, 80},
    };
    for (const Case& c : cases) {
        const QIcon icon = paintToolIcon(c.id, c.size);
        ASSERT_FALSE(icon.isNull()) << c.id;
        EXPECT_EQ(icon.availableSizes(), QList<QSize>{QSize(c.edge, c.edge)}) << c.id << " at " << c.size;
    }
}

TEST(PaintToolIcon, DrawingFillsTheLogicalSquareAtEachRatio)
{
    // Single lamp: circle (1,1,22,22) and a point at the grid centre, shifted by 4.
    const QImage small = deviceImage(paintToolIcon(11, 32));
    EXPECT_TRUE(inked(small, 16, 5));
    EXPECT_TRUE(inked(small, 16, 16));
    EXPECT_TRUE(transparentAt(small, 16, 10));

    // At size 40 the 32-square is scaled by 1.25 and drawn at ratio 2: the centre moves to 40
    // device pixels, the circle's top to 12.5.
    const QImage large = deviceImage(paintToolIcon(11, 40));
    EXPECT_TRUE(hasColor(large, 40, 12, kToolColor));
    EXPECT_TRUE(hasColor(large, 40, 40, kToolColor));
    EXPECT_TRUE(transparentAt(large, 31, 31));
    EXPECT_TRUE(transparentAt(large, 40, 26));

    // Generate layout is always drawn at ratio 2: its check mark reaches (28,12) logical.
    const QImage layout = deviceImage(paintToolIcon(12, 32));
    EXPECT_TRUE(inked(layout, 55, 24));
    // Its dots are filled, not rings.
    EXPECT_TRUE(hasColor(layout, 13, 13, kToolColor));
}

TEST(PaintToolIcon, IdsWithoutAPictureGiveNullIcons)
{
    for (const int id : {0, -1, 124, 130, 148, 187, 1000})
        EXPECT_TRUE(paintToolIcon(id, 32).isNull()) << id;
    for (const int id : {0, 11, 151})
        EXPECT_TRUE(paintPlaybackIcon(id).isNull()) << id;
}

TEST(PaintToolIcon, EveryIndexTheAnimationEditorAsksForHasAPicture)
{
    // The workbench hands the editor paintToolIcon(index, 40) as its icon source.
    for (const int id : {1, 22, 23, 40, 41, 43, 44, 45, 46, 54, 55, 56, 150, 151, 155, 183, 184, 185, 186}) {
        const QIcon icon = paintToolIcon(id, 40);
        ASSERT_FALSE(icon.isNull()) << id;
        const QImage image = deviceImage(icon);
        QImage blank(image.size(), QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        EXPECT_GT(alphaDistance(image, blank), 100) << id;
    }
}

TEST(PaintToolIcon, IdsWithoutTheirOwnEntryDrawTheGenericPage)
{
    const QImage page = deviceImage(paintToolIcon(7, 40));
    for (const int id : {33, 35, 100, 119})
        EXPECT_EQ(deviceImage(paintToolIcon(id, 40)), page) << id;
    EXPECT_NE(deviceImage(paintToolIcon(123, 40)), page);

    // The page's first text line lies at y 12 of the 32-square (device 30 at size 40).
    EXPECT_TRUE(hasColor(page, 40, 29, kToolColor));
    EXPECT_TRUE(transparentAt(page, 40, 36));
}

TEST(PaintToolIcon, CharacteristicStrokes)
{
    // Points in the 32-square at size 40, that is 2.5 device pixels per unit.
    struct Probe {
        int id;
        double x;
        double y;
        bool ink;
    };
    const Probe probes[] = {
        {1, 6, 11, true},     // folder corner
        {1, 21, 18, true},    // arrow tip
        {3, 17, 20, true},    // "DXF" text in the page
        {3, 15, 9, false},    // empty page above the text
        {6, 17, 19, true},    // plus sign instead of text
        {13, 16, 7, true},    // vertical arm of the move cross
        {13, 14, 8, false},   // no arrow head at its top
        {13, 8, 14, true},    // but one at its left end
        {16, 7.5, 16, false}, // triangles are outlines
        {113, 6.5, 6.5, false}, // matrix squares are outlines
        {186, 16, 16, true},  // solid colour: the inner square is filled
        {186, 8, 16, false},
    };
    for (const Probe& probe : probes) {
        const QImage image = deviceImage(paintToolIcon(probe.id, 40));
        const int x = static_cast<int>(probe.x * 2.5);
        const int y = static_cast<int>(probe.y * 2.5);
        EXPECT_EQ(inked(image, x, y), probe.ink) << probe.id << " at " << probe.x << "," << probe.y;
    }
}

TEST(PaintToolIcon, RedoIsTheMirroredUndo)
{
    const QImage undo = deviceImage(paintToolIcon(4, 40));
    const QImage redo = deviceImage(paintToolIcon(5, 40));
    EXPECT_LE(alphaDistance(undo.mirrored(true, false), redo), 8);
    EXPECT_GT(alphaDistance(undo, redo), 100);
}

TEST(PaintToolIcon, PlaybackIdsIgnoreTheSize)
{
    for (const int id : {43, 44, 45, 46, 55, 56, 150}) {
        const QImage playback = deviceImage(paintPlaybackIcon(id));
        EXPECT_EQ(deviceImage(paintToolIcon(id, 32)), playback) << id;
        EXPECT_EQ(deviceImage(paintToolIcon(id, 40)), playback) << id;
    }
}

TEST(PaintPlaybackIcon, DrawingShrinksAboutTheCentre)
{
    // Stop: the square's left edge at 5 of 40 ends up at 8.75 (device 17.5) after the shrink.
    const QImage stop = deviceImage(paintPlaybackIcon(44));
    EXPECT_EQ(stop.size(), QSize(80, 80));
    EXPECT_TRUE(hasColor(stop, 17, 40, kToolColor));
    EXPECT_TRUE(transparentAt(stop, 10, 40));
    EXPECT_TRUE(transparentAt(stop, 40, 40));

    // Pause: two outlined bars, empty between and inside them.
    const QImage pause = deviceImage(paintPlaybackIcon(150));
    EXPECT_TRUE(inked(pause, 19, 40));
    EXPECT_TRUE(transparentAt(pause, 26, 40));
    EXPECT_TRUE(transparentAt(pause, 40, 40));
}

TEST(PaintNamedIcon, AliasesShareOnePicture)
{
    const QColor color(0xd6, 0xe4, 0xee);
    const std::vector<std::vector<const char*>> groups = {
        {"contacts", "profileCard", "profile"},
        {"team", "grants"},
    };
    for (const auto& group : groups) {
        const QImage first = deviceImage(paintNamedIcon(QString::fromLatin1(group.front()), color));
        for (const char* name : group)
            EXPECT_EQ(deviceImage(paintNamedIcon(QString::fromLatin1(name), color)), first) << name;
    }
    EXPECT_NE(deviceImage(paintNamedIcon(QStringLiteral("orders"), color)),
              deviceImage(paintNamedIcon(QStringLiteral("audit"), color)));
}

TEST(PaintNamedIcon, UnknownNamesDrawTheCircledPlusInTheGivenColour)
{
    const QColor color(0xd6, 0xe4, 0xee);
    const QIcon fallback = paintNamedIcon(QStringLiteral("no such icon"), color);
    const QImage plus = deviceImage(fallback);
    EXPECT_EQ(plus.size(), QSize(48, 48));
    EXPECT_TRUE(hasColor(plus, 24, 24, color));  // crossing of the plus
    EXPECT_TRUE(hasColor(plus, 8, 24, color));   // the circle's left side
    EXPECT_TRUE(transparentAt(plus, 18, 18));

    for (const QString& name : {QStringLiteral("Chat"), QString(), QStringLiteral(" chat")})
        EXPECT_EQ(deviceImage(paintNamedIcon(name, color)), plus) << name.toStdString();
    EXPECT_NE(deviceImage(paintNamedIcon(QStringLiteral("chat"), color)), plus);
}

TEST(PaintNamedIcon, LockedAndUnlockedDifferOnlyInTheShackle)
{
    const QImage locked = deviceImage(paintNamedIcon(QStringLiteral("locked"), Qt::white));
    const QImage unlocked = deviceImage(paintNamedIcon(QStringLiteral("unlocked"), Qt::white));
    // The shackle ends at y 10.75 (device 21.5); body and keyhole lie below.
    EXPECT_EQ(locked.copy(0, 22, 48, 26), unlocked.copy(0, 22, 48, 26));
    EXPECT_NE(locked.copy(0, 0, 48, 22), unlocked.copy(0, 0, 48, 22));
}

TEST(PaintAccountAndMenuIcons, CanvasAndStrokes)
{
    const QImage account = deviceImage(paintAccountIcon());
    EXPECT_EQ(account.size(), QSize(64, 64));
    EXPECT_TRUE(hasColor(account, 3, 32, kToolColor)); // outer circle, logical x 1.5
    EXPECT_TRUE(transparentAt(account, 0, 0));

    const QImage menu = deviceImage(paintMenuIcon());
    EXPECT_EQ(menu.size(), QSize(32, 32));
    for (const int y : {6, 16, 26})
        EXPECT_TRUE(inked(menu, 16, y)) << y;
    EXPECT_TRUE(transparentAt(menu, 16, 11));
    EXPECT_TRUE(transparentAt(menu, 3, 16));
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

TEST(PaintedIcons, TheSameIconIsPaintedOnceAndSharedOthersAreNot)
{
    EXPECT_EQ(paintToolIcon(11, 32).cacheKey(), paintToolIcon(11, 32).cacheKey());
    EXPECT_NE(paintToolIcon(11, 32).cacheKey(), paintToolIcon(11, 40).cacheKey());
    EXPECT_NE(paintToolIcon(11, 32).cacheKey(), paintToolIcon(111, 32).cacheKey());
    EXPECT_EQ(paintPlaybackIcon(43).cacheKey(), paintToolIcon(43, 32).cacheKey());
    const QColor white(Qt::white);
    EXPECT_EQ(paintNamedIcon(QStringLiteral("chat"), white).cacheKey(),
              paintNamedIcon(QStringLiteral("chat"), white).cacheKey());
    EXPECT_NE(paintNamedIcon(QStringLiteral("chat"), white).cacheKey(),
              paintNamedIcon(QStringLiteral("chat"), QColor(Qt::red)).cacheKey());
    EXPECT_NE(paintNamedIcon(QStringLiteral("chat"), white).cacheKey(),
              paintNamedIcon(QStringLiteral("folder"), white).cacheKey());
    EXPECT_EQ(paintAccountIcon().cacheKey(), paintAccountIcon().cacheKey());
    EXPECT_EQ(paintMenuIcon().cacheKey(), paintMenuIcon().cacheKey());
}

} // namespace
} // namespace orvane
