/*
 * Checks the workbench's small widgets by their measurements, clicks and painted pixels, together
 * with the layout helpers and the header's logo image. Painting is judged through renderAlone(),
 * whose transparent background lets a test tell what a widget drew from what it left untouched.
 * The tests build their own objects and share no state, so they can run in any order. Expected
 * text widths come from the widget's own font metrics rather than fixed numbers, so they follow
 * whatever font the machine has.
 */
#include "workbench/WorkbenchWidgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>
#include <cstdlib>

namespace orvane {
namespace {

// The widget alone on a transparent image, without any window background.
QImage renderAlone(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Empty flags leave out the window background and the children that render() draws by default,
    // so a pixel the widget does not paint keeps alpha 0.
    widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// Colour without alpha, allowing for rounding on partly covered pixels.
bool nearlyEqual(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3
           && std::abs(a.blue() - b.blue()) <= 3;
}

TEST(SlantedTabButton, SlantIsAQuarterOfTheWidthUpToEight)
{
    SlantedTabButton tab;
    // 31 / 4 stays 7.75, so the slant is not cut to whole pixels. 32 is the first width to reach
    // the cap, and 200 would give 50 without it.
    const struct {
        int width;
        double slant;
    } cases[] = {{8, 2}, {20, 5}, {31, 7.75}, {32, 8}, {200, 8}};
    for (const auto& c : cases) {
        tab.resize(c.width, 26);
        EXPECT_DOUBLE_EQ(tab.slant(), c.slant) << c.width;
    }
}

// QTest takes a null position for "the centre", so a click at (0,0) is sent by hand.
void clickAtOrigin(QWidget& widget)
{
    const QPointF origin(0, 0);
    const QPointF global = widget.mapToGlobal(origin);
    // `buttons` is the state after the event: the left button is held after the press and no
    // longer after the release.
    QMouseEvent press(QEvent::MouseButtonPress, origin, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, origin, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &release);
}

TEST(SlantedTabButton, ClicksInTheCutOffCornersMissIt)
{
    SlantedTabButton tab;
    tab.resize(80, 26);
    tab.show();
    QSignalSpy clicked(&tab, &QAbstractButton::clicked);

    // Top-left here and bottom-right next: both points lie inside the widget's rectangle but
    // outside the slanted shape. The count afterwards covers both clicks.
    clickAtOrigin(tab);
    QTest::mouseClick(&tab, Qt::LeftButton, {}, QPoint(79, 25));
    EXPECT_EQ(clicked.count(), 0);

    QTest::mouseClick(&tab, Qt::LeftButton, {}, QPoint(40, 13));
    EXPECT_EQ(clicked.count(), 1);

    // The slanted edges: just inside the top-left corner's cut, and just outside it.
    EXPECT_TRUE(tab.containsPoint(QPoint(8, 2)));
    // At width 80 the slant is 8. At y = 2 the left edge has barely left its full inset, so x = 4
    // is outside; at y = 24 the right edge has moved in to about 80 - 8 = 72, so 70 is inside and
    // 78 is not.
    EXPECT_FALSE(tab.containsPoint(QPoint(4, 2)));
    EXPECT_TRUE(tab.containsPoint(QPoint(70, 24)));
    EXPECT_FALSE(tab.containsPoint(QPoint(78, 24)));
}

TEST(SlantedTabButton, SizeHintFitsTheTextWithAMinimumOf68By26)
{
    SlantedTabButton tab;
    EXPECT_EQ(tab.sizeHint(), QSize(68, 26));

    tab.setText(QStringLiteral("A rather long workspace caption"));
    const int advance = tab.fontMetrics().horizontalAdvance(tab.text());
    // Makes sure the caption is wide enough for the text, not the minimum of 68, to decide the
    // width checked next.
    ASSERT_GT(advance + 28, 68);
    EXPECT_EQ(tab.sizeHint(), QSize(advance + 28, 26));
}

// Like any button, a tab shows "&&" of its caption as one ampersand.
TEST(SlantedTabButton, ShowsADoubledAmpersandOnce)
{
    SlantedTabButton tab;
    tab.setText(QStringLiteral("Modify && array"));
    tab.resize(300, 26);
    const QImage image = renderAlone(tab);
    // The columns holding the light text, away from the slanted edges.
    int left = image.width();
    int right = -1;
    for (int x = 12; x < image.width() - 12; ++x) {
        for (int y = 4; y < 22; ++y) {
            // The plain fill 0x3e4452 has a qGray of 68, so 150 separates the light text from it.
            if (qGray(image.pixel(x, y)) > 150) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    // Without any light pixel, left stays at 300 and right at -1, and the test stops here.
    ASSERT_GE(right, left);
    const int inked = right - left + 1;
    const int once = tab.fontMetrics().horizontalAdvance(QStringLiteral("Modify & array"));
    const int twice = tab.fontMetrics().horizontalAdvance(QStringLiteral("Modify && array"));
    // Inked width and advance differ slightly by the space around the glyphs, so the test asks
    // which of the two captions is nearer instead of expecting equality.
    EXPECT_LT(std::abs(inked - once), std::abs(inked - twice)) << inked << " " << once << " " << twice;
    EXPECT_EQ(tab.sizeHint(), QSize(once + 28, 26));
}

TEST(SlantedTabButton, FillAndMarkFollowTheState)
{
    struct Case {
        const char* state;
        bool enabled;
        bool checked;
        bool down;
        QColor fill;
    };
    // The pressed row is also checked, so being down outranks being checked. The disabled row is
    // checked too and still expects the plain fill, but it keeps the underline.
    const Case cases[] = {
        {"plain", true, false, false, QColor(0x3e, 0x44, 0x52)},
        {"checked", true, true, false, QColor(0x52, 0x59, 0x6d)},
        {"pressed", true, true, true, QColor(0x2c, 0x30, 0x3a)},
        {"disabled", false, true, true, QColor(0x3e, 0x44, 0x52)},
    };
    for (const Case& c : cases) {
        SlantedTabButton tab;
        // setChecked() has no effect on a button that is not checkable, so this comes first.
        tab.setCheckable(true);
        tab.resize(80, 26);
        tab.setChecked(c.checked);
        tab.setDown(c.down);
        tab.setEnabled(c.enabled);
        const QImage image = renderAlone(tab);
        EXPECT_EQ(image.pixelColor(40, 12), c.fill) << c.state;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << c.state;
        // Checked tabs are underlined below the shape; the others carry a slanted separator
        // inside its right edge.
        EXPECT_EQ(qAlpha(image.pixel(40, 25)) > 0, c.checked) << c.state;
        if (c.checked) {
            EXPECT_TRUE(nearlyEqual(image.pixelColor(40, 25), QColor(0x8e, 0xbb, 0xdb))) << c.state;
        }
        // (71, 20) lies just inside the right edge, on the separator. A checked tab must show the
        // bare fill there, an unchecked one must not.
        EXPECT_EQ(image.pixelColor(71, 20) != c.fill, !c.checked) << c.state;
    }
}

TEST(ProjectTitleButton, ElidesACopyOfTheFullTitle)
{
    ProjectTitleButton button;
    button.show(); // resize events reach hidden widgets only when they are shown
    // With this policy a layout disregards the size hint, so a long title cannot force the header
    // wider.
    EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonTextOnly);

    const QString title = QStringLiteral("Lobby facade, north wing, second revision");
    button.fullTitle = title;
    button.resize(600, 30);
    // fullTitle is a plain field: assigning it does not change the shown text by itself.
    button.updateElidedText();
    EXPECT_EQ(button.text(), title);

    // 16 pixels of the width are kept free of text, so 15 leaves no room, and the text becomes
    // empty rather than a lone ellipsis.
    button.resize(15, 30);
    EXPECT_TRUE(button.text().isEmpty());
    EXPECT_EQ(button.fullTitle, title);

    button.resize(120, 30);
    const QString partial = button.text();
    EXPECT_FALSE(partial.isEmpty());
    EXPECT_TRUE(partial.endsWith(QChar(0x2026)));
    EXPECT_LE(button.fontMetrics().horizontalAdvance(partial), 120 - 16);
    EXPECT_EQ(button.fullTitle, title);

    // Nothing but the resize asks for new text here. The whole title can return because eliding
    // starts from fullTitle, not from the shortened text.
    button.resize(600, 30);
    EXPECT_EQ(button.text(), title);
}

// The mark of unsaved changes follows the title, and eliding cuts the title, never the mark.
TEST(ProjectTitleButton, TheUnsavedMarkSurvivesEliding)
{
    ProjectTitleButton button;
    button.show();
    const QString title = QStringLiteral("Lobby facade, north wing, second revision");
    button.fullTitle = title;
    button.modified = true;
    button.resize(600, 30);
    button.updateElidedText();
    EXPECT_EQ(button.text(), title + QStringLiteral("*"));
    EXPECT_EQ(button.markedTitle(), title + QStringLiteral("*"));

    button.resize(120, 30);
    const QString partial = button.text();
    // The ellipsis stands before the mark, and both must fit into the 120 - 16 = 104 pixels.
    EXPECT_TRUE(partial.endsWith(QString(QChar(0x2026)) + QStringLiteral("*"))) << partial.toStdString();
    EXPECT_LE(button.fontMetrics().horizontalAdvance(partial), 120 - 16);

    button.modified = false;
    button.resize(600, 30);
    button.updateElidedText();
    EXPECT_EQ(button.text(), title);
    EXPECT_EQ(button.markedTitle(), title);
}

TEST(ProjectTitleButton, AFontChangeElidesAgain)
{
    ProjectTitleButton button;
    button.fullTitle = QStringLiteral("Lobby facade, north wing, second revision");
    button.resize(200, 30);
    // The resize made while hidden is delivered now and fills in the text, without a call to
    // updateElidedText().
    button.show();
    const QString before = button.text();

    QFont larger = button.font();
    larger.setPixelSize(40);
    button.setFont(larger);
    EXPECT_NE(button.text(), before);
    // The metrics are those of the 40-pixel font by now, so text elided for the old font would be
    // too wide.
    EXPECT_LE(button.fontMetrics().horizontalAdvance(button.text()), 200 - 16);
}

TEST(LeftAlignedToolButton, LabelStartsAtTheLeftEdge)
{
    QPixmap red(16, 16);
    red.fill(Qt::red);
    LeftAlignedToolButton button;
    button.setIcon(QIcon(red));
    button.setIconSize(QSize(16, 16));
    button.setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button.setText(QStringLiteral("Generate layout"));
    // Far wider than icon and text together, so a centred label would start well beyond x = 20.
    button.resize(300, 32);

    const QImage image = renderAlone(button);
    int firstRed = -1;
    for (int x = 0; x < image.width() && firstRed < 0; ++x) {
        if (image.pixelColor(x, 16) == QColor(Qt::red))
            firstRed = x;
    }
    // Also fails when no red was found, as firstRed is then still -1.
    EXPECT_GE(firstRed, 7);
    EXPECT_LT(firstRed, 20);
}

TEST(WorkbenchLayoutHelpers, PagesRowsAndScrollAreas)
{
    QStackedWidget stack;
    stack.addWidget(new QWidget);
    QWidget* page = addStackPage(&stack);
    EXPECT_EQ(page->parent(), &stack);
    EXPECT_EQ(stack.indexOf(page), 1);

    QWidget owner;
    QHBoxLayout* row = makeRowLayout(&owner, 6);
    EXPECT_EQ(owner.layout(), row);
    EXPECT_EQ(row->contentsMargins(), QMargins(6, 0, 6, 0));
    EXPECT_EQ(row->spacing(), 4);

    auto* content = new QWidget;
    QScrollArea* area = wrapInScrollArea(content);
    EXPECT_EQ(area->parent(), nullptr);
    EXPECT_EQ(area->widget(), content);
    EXPECT_TRUE(area->widgetResizable());
    EXPECT_EQ(area->frameShape(), QFrame::NoFrame);
    // The area has no parent to delete it; it owns `content` and takes it along.
    delete area;
}

TEST(HeaderLogo, WhiteMarkOnTransparency)
{
    const QImage logo = QImage(QStringLiteral(":/orvane/OrvaneLogoWhite.png")).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.width(), logo.height());
    const int middle = logo.width() / 2;
    EXPECT_EQ(logo.pixelColor(middle, middle), QColor(Qt::white)); // the centre dot
    EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(logo.pixel(middle, middle / 2)), 0); // between the centre and the ring
    for (int y = 0; y < logo.height(); ++y) {
        for (int x = 0; x < logo.width(); ++x) {
            const QRgb pixel = logo.pixel(x, y);
            if (qAlpha(pixel) > 0) {
                // Forcing the alpha to full compares the colour alone: a half-transparent edge
                // pixel 0x80ffffff becomes 0xffffffff and passes. The assertion stops at the first
                // wrong pixel instead of reporting each one.
                ASSERT_EQ(pixel | 0xff000000u, 0xffffffffu) << x << "," << y;
            }
        }
    }
}

} // namespace
} // namespace orvane
