/*
 * Drives the full-screen region selector with synthetic mouse and key events and checks the
 * region, buttons, cursor and painting that result. A test first calls open(), which builds a
 * selector and fresh signal spies; drag() and key() then act on that selector, and the
 * expectations read its region and the spies. Mouse points are local to the selector, which covers
 * the screen, so they can be compared directly with the region it reports.
 */
#include "output/RecordingRegionSelector.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace orvane {
namespace {

// One selector shown over the primary (offscreen) screen.
class SelectorTest : public ::testing::Test {
public:
    // A second call destroys the former selector and starts both spies from zero, so a test can
    // open several in turn and expect a count of 1 after any of them. A failed assertion at the
    // end leaves only this method, not the test that called it.
    void open(const QRect& initial)
    {
        selector = std::make_unique<RecordingRegionSelector>(screen, initial, nullptr);
        accepted = std::make_unique<QSignalSpy>(selector.get(), &QDialog::accepted);
        rejected = std::make_unique<QSignalSpy>(selector.get(), &QDialog::rejected);
        selector->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(selector.get()));
    }
    QPushButton* confirmButton() const
    {
        return selector->findChild<QPushButton*>(QStringLiteral("RecordingRegionConfirm"));
    }
    QPushButton* cancelButton() const
    {
        for (QPushButton* button : selector->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("取消"))
                return button;
        return nullptr;
    }
    void drag(const QPoint& from, const QPoint& to)
    {
        QTest::mousePress(selector.get(), Qt::LeftButton, {}, from);
        QTest::mouseMove(selector.get(), to);
        QTest::mouseRelease(selector.get(), Qt::LeftButton, {}, to);
    }
    // Through the window, so the key reaches whichever widget has the focus.
    void key(Qt::Key pressed)
    {
        QTest::keyClick(selector->windowHandle(), pressed);
    }
    bool stillOpen() const { return accepted->isEmpty() && rejected->isEmpty() && selector->isVisible(); }

    QScreen* screen = QGuiApplication::primaryScreen();
    std::unique_ptr<RecordingRegionSelector> selector;
    std::unique_ptr<QSignalSpy> accepted;
    std::unique_ptr<QSignalSpy> rejected;
};

TEST_F(SelectorTest, CoversTheScreenAsAFramelessModalOverlay)
{
    open(QRect(100, 100, 200, 100));
    EXPECT_EQ(selector->objectName(), QStringLiteral("RecordingRegionSelector"));
    const Qt::WindowFlags flags = selector->windowFlags();
    EXPECT_TRUE(flags.testFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(selector->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(selector->hasMouseTracking());
    EXPECT_TRUE(selector->isModal());
    EXPECT_EQ(selector->geometry(), screen->geometry());
    EXPECT_EQ(selector->windowHandle()->screen(), screen);
    EXPECT_EQ(selector->cursor().shape(), Qt::CrossCursor);
    ASSERT_NE(confirmButton(), nullptr);
    ASSERT_NE(cancelButton(), nullptr);
    EXPECT_EQ(confirmButton()->text(), QStringLiteral("确认区域"));
    EXPECT_EQ(selector->styleSheet(),
              QStringLiteral("QPushButton {background:#455b6c;color:#eef5fa;border:1px solid #8ca6ba;"
                             "border-radius:4px;padding:4px 12px;} QPushButton:disabled {color:#8496a3;}"));
}

// Native child windows would be stacked over the OpenGL window that the lamp canvas embeds in the
// same window, hiding the lamps for good.
TEST_F(SelectorTest, LeavesTheWidgetsOfTheWindowThatOwnsItWithoutNativeWindows)
{
    QWidget host;
    host.setGeometry(0, 0, 400, 300);
    auto* content = new QWidget(&host);
    auto* inner = new QWidget(content);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    // A child on the stack has to be destroyed before its parent, or the parent would delete it a
    // second time; being declared after host ensures that.
    RecordingRegionSelector owned(screen, QRect(100, 100, 200, 100), &host);
    owned.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owned));
    EXPECT_EQ(owned.windowHandle()->screen(), screen);
    for (const QWidget* widget : {content, inner}) {
        EXPECT_FALSE(widget->testAttribute(Qt::WA_NativeWindow));
        // internalWinId() just reports the handle, whereas winId() would create the native window
        // whose absence is checked here.
        EXPECT_EQ(widget->internalWinId(), WId(0));
    }
    EXPECT_EQ(inner->nativeParentWidget(), &host);
}

TEST_F(SelectorTest, StartsFromTheInitialRegionCutToTheScreenOrFromNothing)
{
    const int width = screen->geometry().width();
    const int height = screen->geometry().height();
    struct Case {
        const char* what;
        QRect initial;
        QRect region;
        QPoint buttons;
    };
    // The two buttons form a row 200 wide: 104, a gap of 6, and 90. Under the inside region the
    // row starts 12 below it, at 100 + 100 + 12 = 212. The region cut to the bottom-right corner
    // has no room below, so the row goes 12 above its top, at height - 50 - 12 - 32 = height - 94,
    // and ends 10 short of the right edge. The initial region that is 10 wide counts as none.
    const Case cases[] = {
        {"too narrow", {100, 100, 10, 300}, {}, {width / 2 - 105, 60}},
        {"inside", {100, 100, 200, 100}, {100, 100, 200, 100}, {100, 212}},
        {"partly off the screen", {width - 100, height - 50, 300, 300}, {width - 100, height - 50, 100, 50},
         {width - 210, height - 94}},
    };
    for (const Case& c : cases) {
        open(c.initial);
        EXPECT_EQ(selector->region(), c.region) << c.what;
        EXPECT_EQ(confirmButton()->isEnabled(), !c.region.isEmpty()) << c.what;
        EXPECT_EQ(confirmButton()->geometry(), QRect(c.buttons, QSize(104, 32))) << c.what;
        EXPECT_EQ(cancelButton()->geometry(), QRect(c.buttons + QPoint(110, 0), QSize(90, 32))) << c.what;
    }
}

TEST_F(SelectorTest, DraggingOutsideDrawsANewRegionWhicheverWayTheMouseGoes)
{
    open(QRect(300, 300, 200, 100));
    // Both end pixels belong to the region, so 50 to 150 gives a width of 101, and the corners are
    // sorted although the drag runs up and to the left.
    drag({150, 160}, {50, 60});
    EXPECT_EQ(selector->region(), QRect(50, 60, 101, 101));
    EXPECT_TRUE(confirmButton()->isEnabled());
    EXPECT_EQ(confirmButton()->pos(), QPoint(50, 173));
}

TEST_F(SelectorTest, AClickOutsideLeavesOnePixelAndAClickInsideChangesNothing)
{
    open(QRect(100, 100, 200, 100));
    QTest::mouseClick(selector.get(), Qt::LeftButton, {}, QPoint(150, 150));
    EXPECT_EQ(selector->region(), QRect(100, 100, 200, 100));

    QTest::mousePress(selector.get(), Qt::LeftButton, {}, QPoint(500, 500));
    EXPECT_TRUE(selector->region().isEmpty()) << "a press outside clears the region";
    // No move event comes in between, so the release by itself sets the region to the one pixel
    // under the mouse.
    QTest::mouseRelease(selector.get(), Qt::LeftButton, {}, QPoint(500, 500));
    EXPECT_EQ(selector->region(), QRect(500, 500, 1, 1));
    EXPECT_FALSE(confirmButton()->isEnabled());
}

TEST_F(SelectorTest, HandlesResizeWithinTheMinimumAndTheScreen)
{
    const QRect screenRect(QPoint(0, 0), screen->geometry().size());
    open(QRect(100, 100, 100, 100));
    // The top-left handle cannot pass the opposite corner, whose last pixel is 199: the left edge
    // stops at 199 - 15 = 184 to keep 16 pixels, while the top follows to 150 and leaves 50.
    drag({100, 100}, {700, 150});
    EXPECT_EQ(selector->region(), QRect(184, 150, 16, 50));

    open(QRect(100, 100, 100, 100));
    // The press is 4 pixels right of the region and 2 above its last row, yet still takes the
    // bottom-right handle.
    drag({203, 197}, screenRect.bottomRight() + QPoint(100, 100));
    EXPECT_EQ(selector->region(), QRect(QPoint(100, 100), screenRect.bottomRight()));

    open(QRect(100, 100, 100, 100));
    // The move is (-450, -30): x is held at 0, y still goes from 100 to 70, and the size stays as
    // it was.
    drag({150, 150}, {-300, 120});
    EXPECT_EQ(selector->region(), QRect(0, 70, 100, 100)) << "moving stops at the screen's edge";
}

TEST_F(SelectorTest, ARegionUnderSixteenPixelsHasNoHandlesAndCannotBeConfirmed)
{
    open(QRect());
    drag({100, 100}, {114, 139});
    ASSERT_EQ(selector->region(), QRect(100, 100, 15, 40));
    // On the corner, but the region is too narrow for handles: the press moves it.
    drag({100, 100}, {150, 100});
    EXPECT_EQ(selector->region(), QRect(150, 100, 15, 40));
    EXPECT_FALSE(confirmButton()->isEnabled());
    key(Qt::Key_Return);
    QTest::mouseDClick(selector.get(), Qt::LeftButton, {}, QPoint(155, 110));
    EXPECT_TRUE(stillOpen());

    // 16 × 16 is enough.
    drag({100, 100}, {115, 115});
    ASSERT_EQ(selector->region(), QRect(100, 100, 16, 16));
    // The handle follows the distance moved, not the mouse position: (14, 4) added to the corner
    // at (115, 115) gives (129, 119), hence 30 by 20.
    drag({118, 118}, {132, 122});
    EXPECT_EQ(selector->region(), QRect(100, 100, 30, 20)) << "the bottom-right handle";
}

TEST_F(SelectorTest, ReturnEnterDoubleClickAndTheButtonConfirm)
{
    const std::function<void(SelectorTest&)> confirmations[] = {
        [](SelectorTest& t) { t.key(Qt::Key_Return); },
        [](SelectorTest& t) { t.key(Qt::Key_Enter); },
        [](SelectorTest& t) { QTest::mouseDClick(t.selector.get(), Qt::LeftButton, {}, QPoint(150, 150)); },
        [](SelectorTest& t) { QTest::mouseClick(t.confirmButton(), Qt::LeftButton); },
    };
    int way = 0;
    for (const auto& confirm : confirmations) {
        open(QRect(100, 100, 200, 100));
        // Whatever took the focus, Return must not reach a button of its own accord.
        cancelButton()->setFocus();
        confirm(*this);
        EXPECT_EQ(accepted->count(), 1) << "way " << way;
        // A Return that pressed the focused cancel button would be seen here as a rejection.
        EXPECT_TRUE(rejected->isEmpty()) << "way " << way;
        EXPECT_EQ(selector->region(), QRect(100, 100, 200, 100)) << "way " << way;
        ++way;
    }
}

TEST_F(SelectorTest, EscapeTheCancelButtonOrAChangedScreenReject)
{
    open(QRect(100, 100, 200, 100));
    key(Qt::Key_Escape);
    EXPECT_EQ(rejected->count(), 1);

    open(QRect(100, 100, 200, 100));
    QTest::mouseClick(cancelButton(), Qt::LeftButton);
    EXPECT_EQ(rejected->count(), 1);

    open(QRect(100, 100, 200, 100));
    Q_EMIT screen->geometryChanged(screen->geometry());
    EXPECT_TRUE(stillOpen()) << "the same geometry";
    // The real screen keeps its size; just the geometry carried by the signal is 10 wider, and
    // that alone makes the selector reject.
    Q_EMIT screen->geometryChanged(screen->geometry().adjusted(0, 0, 10, 0));
    EXPECT_EQ(rejected->count(), 1);
    EXPECT_TRUE(accepted->isEmpty());
}

TEST_F(SelectorTest, TheCursorShowsWhatAPressWouldDo)
{
    open(QRect(100, 100, 200, 100));
    struct Case {
        QPoint at;
        Qt::CursorShape shape;
    };
    // The region spans 100 to 299 across and 100 to 199 down. The first three points lie up to 6
    // pixels outside its top edge, bottom-right corner and left edge, and still count as those
    // handles.
    for (const Case& c : {Case{{200, 95}, Qt::SizeVerCursor}, Case{{305, 200}, Qt::SizeFDiagCursor},
                          Case{{96, 150}, Qt::SizeHorCursor}, Case{{150, 150}, Qt::SizeAllCursor},
                          Case{{500, 500}, Qt::CrossCursor}}) {
        QTest::mouseMove(selector.get(), c.at);
        EXPECT_EQ(selector->cursor().shape(), c.shape) << c.at.x() << "," << c.at.y();
    }
}

TEST_F(SelectorTest, DimsTheScreenAroundAClearRegion)
{
    open(QRect(100, 100, 200, 100));
    const QImage image = selector->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(image.pixel(200, 150)), 0) << "the region shows the screen";
    EXPECT_EQ(qAlpha(image.pixel(20, image.height() - 20)), 100) << "the veil";
    // The point is on the region's left edge, between the corner and the middle of that edge, and
    // either of the border's two colours is accepted there.
    const QColor border = QColor::fromRgba(image.pixel(100, 130));
    EXPECT_EQ(border.alpha(), 255);
    EXPECT_TRUE(border == QColor(24, 130, 195) || border == QColor(Qt::white)) << border.name().toStdString();
}

} // namespace
} // namespace orvane
