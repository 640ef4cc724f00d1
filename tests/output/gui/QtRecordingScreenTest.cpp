/*
 * Checks the screen recorder against real windows of known colours. A red window with a green
 * right half is put on the primary screen, a region across the seam is recorded, and frames are
 * polled until one meets a condition. Both the event loop and the recording must be running for
 * frames to arrive.
 */
#include "output/QtRecordingScreen.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

// Waits, with the event loop running, until frame satisfies done.
QImage waitForFrame(RecordingScreen& screen, const std::function<bool(const QImage&)>& done)
{
    // Gives up after five seconds and returns the last frame, so the caller's own assertions
    // report what was wrong with it.
    const QDeadlineTimer deadline(5000);
    QImage frame;
    while (!deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        frame = screen.latestFrame();
        if (done(frame))
            return frame;
        QTest::qWait(10);
    }
    return frame;
}

QWidget* colouredBlock(QWidget* parent, const QRect& geometry, const QColor& colour)
{
    // A child belongs to its parent; a top-level block belongs to the caller. Being frameless, its
    // geometry is exactly the coloured area.
    auto* block = parent != nullptr ? new QWidget(parent) : new QWidget(nullptr, Qt::FramelessWindowHint);
    QPalette palette;
    palette.setColor(QPalette::Window, colour);
    block->setPalette(palette);
    // Without this a child widget wouldn't paint its palette's background.
    block->setAutoFillBackground(true);
    block->setGeometry(geometry);
    return block;
}

TEST(QtRecordingScreenTest, DeliversTheNewestCropOfTheScreen)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    std::unique_ptr<QWidget> window(colouredBlock(nullptr, QRect(100, 100, 200, 100), Qt::red));
    QWidget* right = colouredBlock(window.get(), QRect(100, 0, 100, 100), Qt::green);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    QtRecordingScreen recording;
    EXPECT_TRUE(recording.latestFrame().isNull());
    // The region spans x 150 to 249 and the green block starts at 100 + 100 = 200, so each colour
    // fills 50 of the 100 columns.
    recording.start(screen, QRect(150, 110, 100, 40), 25, [](const QString& message) {
        ADD_FAILURE() << message.toStdString();
    });
    QImage frame = waitForFrame(recording, [](const QImage& image) { return !image.isNull(); });
    // The left half red, the right half green.
    const qreal ratio = screen->devicePixelRatio();
    // Frames are in device pixels: at a ratio of 2 the 100 by 40 region gives 200 by 80.
    ASSERT_EQ(frame.size(), (QSizeF(100, 40) * ratio).toSize());
    const int w = frame.width();
    const int h = frame.height();
    EXPECT_EQ(QColor(frame.pixel(0, 0)), QColor(Qt::red));
    EXPECT_EQ(QColor(frame.pixel(w / 2 - 1, h - 1)), QColor(Qt::red));
    EXPECT_EQ(QColor(frame.pixel(w / 2, 0)), QColor(Qt::green));
    EXPECT_EQ(QColor(frame.pixel(w - 1, h - 1)), QColor(Qt::green));

    // Later pictures replace earlier ones.
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::blue);
    right->setPalette(palette);
    // Waits for the colour and not just for a frame, as pictures taken before the repaint may
    // still be delivered.
    frame = waitForFrame(recording, [w, h](const QImage& image) {
        return !image.isNull() && QColor(image.pixel(w - 1, h - 1)) == QColor(Qt::blue);
    });
    EXPECT_EQ(QColor(frame.pixel(w - 1, h - 1)), QColor(Qt::blue));

    recording.stop();
    EXPECT_TRUE(recording.latestFrame().isNull());
}

TEST(QtRecordingScreenTest, ARegionOffTheScreenGivesNoFrame)
{
    QtRecordingScreen recording;
    // Covers x -100 to -1, so it ends just before the screen's left edge.
    recording.start(QGuiApplication::primaryScreen(), QRect(-100, 10, 100, 50), 60, {});
    QTest::qWait(100);
    EXPECT_TRUE(recording.latestFrame().isNull());
    recording.stop();
}

} // namespace
} // namespace orvane
