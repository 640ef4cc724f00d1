// Records a region of the X server's screen from a recording panel that shares a window with the
// lamp canvas, as the main window holds them, and reads the canvas back from the screen: what the
// user sees, not only what the canvas drew into its own framebuffer.

#include "output/RecordingRegionSelector.h"
#include "output/ScreenRecordingPanel.h"
#include "output/ScreenRecordingService.h"
#include "shell/LightCanvasWidget.h"
#include "shell/NativeLightCanvasWindow.h"

#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <vector>

namespace orvane {
namespace {

using test::waitFor;

// Three lamps spanning 352 × 116 units, so the fitted 480 × 320 canvas shows them at zoom 1.
const QPointF kLampPlaces[] = {{5, 5}, {100, 60}, {347, 116}};
const std::vector<Color> kLampColours = {{255, 0, 0, 255, 0}, {0, 255, 0, 255, 0}, {0, 0, 255, 255, 0}};

ProjectDocument lampDocument()
{
    ProjectDocument document;
    document.showGrid = false;
    LightGraph graph;
    graph.id = 1;
    graph.layerId = kDefaultLampLayerId;
    for (std::size_t i = 0; i < kLampColours.size(); ++i) {
        LightPoint point = test::lamp(i + 1, kLampPlaces[i].x(), kLampPlaces[i].y(), 5);
        point.color = kLampColours[i];
        graph.points.push_back(point);
    }
    document.editableGraphs().push_back(graph);
    return document;
}

// The main window's arrangement: one page under the window holds both the canvas and the
// recording panel, so the region selector and the frame around the region belong to the
// canvas's window. The canvas sits in the screen's bottom-right corner, where the other suites
// sharing the X server put no windows.
class RecordingWindow {
public:
    RecordingWindow()
    {
        auto* page = new QWidget(&window);
        auto* outer = new QVBoxLayout(&window);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(page);
        auto* row = new QHBoxLayout(page);
        row->setContentsMargins(0, 0, 0, 0);
        panel = new ScreenRecordingPanel(page);
        canvas = new LightCanvasWidget(page);
        canvas->setFixedSize(480, 320);
        row->addWidget(panel, 1, Qt::AlignTop);
        row->addWidget(canvas, 0, Qt::AlignBottom);
        QObject::connect(panel, &ScreenRecordingPanel::closeRequested, panel, &QWidget::hide);
        QObject::connect(canvas, &LightCanvasWidget::frameSwapped, canvas, [this] { ++swapped; });

        window.adjustSize();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        window.move(screen.bottomRight() - QPoint(window.width() - 1, window.height() - 1));
        window.show();
        if (!waitFor([this] { return canvas->nativeWindow()->isExposed() && swapped > 0; }))
            ADD_FAILURE() << "the canvas window never showed a frame";
        const ProjectDocument document = lampDocument();
        canvas->setDocument(&document);
        canvas->fitToContent();
    }

    // Waits until the frames following the last change have been shown, then reads the canvas's
    // part of the screen.
    QImage screenImage()
    {
        // Over other windows, raised as a native window alone: QWidget::raise() would also raise
        // the canvas's window within its own window and hide what a user would see.
        window.windowHandle()->raise();
        // At least the frame asked for here, then quiet: a busy machine may draw it late.
        const int before = swapped;
        canvas->requestUpdate(true);
        int seen = swapped;
        QElapsedTimer quiet;
        quiet.start();
        const bool settled = waitFor([&] {
            if (swapped != seen) {
                seen = swapped;
                quiet.restart();
            }
            return swapped > before && quiet.elapsed() > 300;
        });
        EXPECT_TRUE(settled) << "the canvas kept drawing";
        const QPoint topLeft = canvas->mapToGlobal(QPoint(0, 0));
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, topLeft.x(), topLeft.y(), canvas->width(), canvas->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // How many lamps do not show in their colours at their places.
    int missingLamps(const QImage& image, const std::vector<Color>& colours) const
    {
        int missing = 0;
        for (std::size_t i = 0; i < colours.size(); ++i) {
            const QPoint at = canvas->worldToScreen(kLampPlaces[i]).toPoint();
            const Color& c = colours[i];
            if (!image.rect().contains(at) || image.pixel(at) != qRgb(c.r, c.g, c.b))
                ++missing;
        }
        return missing;
    }

    // Lamps missing from the screen, looked at again for a while: a window of another suite on the
    // shared X server (a tooltip, a region frame) may cover a lamp for a moment, where a canvas
    // that was not drawn again, or that a window of its own covers, stays wrong.
    int missingLampsOnScreen(const std::vector<Color>& colours)
    {
        QElapsedTimer clock;
        clock.start();
        int missing = missingLamps(screenImage(), colours);
        while (missing != 0 && clock.elapsed() < 5'000) {
            waitFor([] { return false; }, 250);
            missing = missingLamps(screenImage(), colours);
        }
        return missing;
    }

    QWidget window;
    ScreenRecordingPanel* panel = nullptr;
    LightCanvasWidget* canvas = nullptr;
    int swapped = 0;
};

// Draws `region` in the selector once it is open (it runs its own event loop) and confirms it.
void confirmRegionWhenTheSelectorOpens(const QRect& region)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, region] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* selector = qobject_cast<RecordingRegionSelector*>(widget);
            if (selector == nullptr || !selector->isVisible())
                continue;
            poll->deleteLater();
            poll->stop();
            QTest::mousePress(selector, Qt::LeftButton, {}, region.topLeft());
            QTest::mouseMove(selector, region.bottomRight());
            QTest::mouseRelease(selector, Qt::LeftButton, {}, region.bottomRight());
            QTest::keyClick(selector->windowHandle(), Qt::Key_Return);
            return;
        }
    });
    poll->start(10);
}

TEST(CanvasAfterRecording, TheLampsStayOnTheScreenInTheDesignAndTheTimelineView)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
        << "the OpenGL suite needs an X server (run it through test.sh, which starts Xvfb)";
    QStandardPaths::setTestModeEnabled(true);
    qputenv("PULSE_SERVER", "unix:/nonexistent/orvane-test/none"); // no sound server: pictures only
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());

    RecordingWindow shown;
    ASSERT_DOUBLE_EQ(shown.canvas->zoom(), 1.0);
    ASSERT_EQ(shown.missingLampsOnScreen(kLampColours), 0) << "before any recording";

    // The animation workspace hides the canvas while the panel records.
    shown.canvas->hide();
    test::namedChild<QCheckBox>(*shown.panel, "RecordingSystemAudio")->setChecked(false);
    test::namedChild<QLineEdit>(*shown.panel, "RecordingOutputDirectory")->setText(folder.path());
    confirmRegionWhenTheSelectorOpens(QRect(40, 40, 64, 48));
    shown.panel->chooseRegion();
    ASSERT_EQ(shown.panel->region(), QRect(40, 40, 64, 48));

    ScreenRecordingService& service = shown.panel->service();
    QSignalSpy previews(&service, &ScreenRecordingService::previewReady);
    QSignalSpy saved(shown.panel, &ScreenRecordingPanel::saved);
    QSignalSpy failed(&service, &ScreenRecordingService::failed);
    shown.panel->requestStart();
    ASSERT_TRUE(waitFor([&] { return previews.size() >= 3 || !failed.isEmpty(); }, 60'000));
    ASSERT_TRUE(failed.isEmpty()) << failed.first().first().toString().toStdString();
    test::namedChild<QPushButton>(*shown.panel, "RecordingStop")->click();
    ASSERT_TRUE(waitFor([&] { return !saved.isEmpty() || !failed.isEmpty(); }, 60'000));
    ASSERT_EQ(saved.size(), 1) << (failed.isEmpty() ? "" : failed.first().first().toString().toStdString());
    test::namedChild<QPushButton>(*shown.panel, "RecordingClose")->click();
    EXPECT_FALSE(shown.panel->isVisible());

    // Back in the design workspace.
    shown.canvas->show();
    EXPECT_EQ(shown.canvas->nativeParentWidget(), &shown.window)
        << "a widget between the canvas and its window became native; its window covers the canvas";
    EXPECT_EQ(shown.missingLampsOnScreen(kLampColours), 0) << "after the recording";

    // The composite preview is the same canvas in its timeline view, coloured by frames.
    const std::vector<Color> frame = {{250, 250, 0, 255, 0}, {0, 250, 250, 255, 0}, {250, 0, 250, 255, 0}};
    shown.canvas->setTimelineView(true);
    shown.canvas->fitToContent();
    shown.canvas->setFrameColors(frame);
    EXPECT_EQ(shown.missingLampsOnScreen(frame), 0) << "in the timeline view after the recording";
}

} // namespace
} // namespace orvane
