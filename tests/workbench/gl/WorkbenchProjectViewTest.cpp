// What the canvas shows of a project that replaced the one before: a new project with its grid,
// an imported drawing whole, already while the import's report is read.

#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/NativeLightCanvasWindow.h"
#include "support/FakePrompter.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <optional>

namespace orvane {
namespace {

// A frame of 3000 x 2000 units with a circle inside, sampled into lamps by the import.
constexpr const char* kFrameDrawing = "0\nSECTION\n2\nENTITIES\n"
                                      "0\nLWPOLYLINE\n70\n1\n10\n0\n20\n0\n10\n3000\n20\n0\n10\n3000\n20\n2000\n10\n0\n20\n2000\n"
                                      "0\nCIRCLE\n10\n1500\n20\n1000\n40\n600\n"
                                      "0\nENDSEC\n0\nEOF\n";

class ProjectView : public ::testing::Test {
protected:
    ProjectView()
    {
        auto fake = std::make_unique<test::FakePrompter>();
        prompter = fake.get();
        window.setPrompter(std::move(fake));
        QObject::connect(canvas(), &LightCanvasWidget::frameSwapped, &window, [this] { ++swapped; });
        window.resize(1280, 800);
        window.show();
        QApplication::setActiveWindow(&window);
        if (!test::waitFor([this] { return window.windowHandle()->isExposed() && swapped > 0; }))
            ADD_FAILURE() << "the canvas never showed a frame";
    }

    LightCanvasWidget* canvas() const { return window.form().canvasWidget; }

    // The project's lamps lie inside the canvas as it is shown now.
    bool lampsShownWhole() const
    {
        const std::optional<LampBounds> bounds = window.session().document().lampBounds();
        if (!bounds)
            return false;
        const QRectF shown(QPointF(0, 0), QSizeF(canvas()->size()));
        return shown.contains(canvas()->worldToScreen({bounds->minX, bounds->minY}))
               && shown.contains(canvas()->worldToScreen({bounds->maxX, bounds->maxY}));
    }

    // The dots of the grid on the canvas's last frame, once the frames after the last change came.
    int gridPixels()
    {
        int seen = swapped;
        QElapsedTimer quiet;
        quiet.start();
        EXPECT_TRUE(test::waitFor([&] {
            if (swapped != seen) {
                seen = swapped;
                quiet.restart();
            }
            return quiet.elapsed() > 300;
        }));
        const QImage image = canvas()->nativeWindow()->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                count += qRed(c) < 10 && qGreen(c) > 20 && qBlue(c) > 20 && std::abs(qGreen(c) - qBlue(c)) < 8 ? 1 : 0;
            }
        return count;
    }

    MainWindow window;
    test::FakePrompter* prompter = nullptr;
    int swapped = 0;
};

TEST_F(ProjectView, AnImportedDrawingIsShownWholeAndANewProjectWithItsGrid)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString drawing = folder.filePath(QStringLiteral("frame.dxf"));
    QFile file(drawing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kFrameDrawing);
    file.close();
    ASSERT_GT(gridPixels(), 0); // the empty project at the start

    // The header's import, in geometry sampling; its report is read over the drawing.
    prompter->files.push_back(drawing);
    prompter->itemChoices.push_back(QStringLiteral("几何采样（按间距生成灯点）"));
    std::optional<bool> wholeUnderReport;
    prompter->whileShown = [&](const MessageRequest&) {
        test::waitFor([] { return false; }, 300); // the box's own event loop
        wholeUnderReport = lampsShownWhole();
    };
    auto* header = window.findChild<QWidget*>(QStringLiteral("WorkbenchHeader"));
    ASSERT_NE(header, nullptr);
    header->findChild<QToolButton*>(QStringLiteral("WorkbenchAction3"))->click();
    ASSERT_GT(window.session().document().graphPointCount(), 100u) << prompter->shown().join(u'\n').toStdString();
    ASSERT_TRUE(wholeUnderReport.has_value());
    EXPECT_TRUE(*wholeUnderReport);
    ASSERT_TRUE(test::waitFor([&] { return lampsShownWhole(); }));
    EXPECT_LT(canvas()->zoom(), 0.4); // too far out for the grid of 20 units
    prompter->whileShown = {};

    // Ctrl+N, the imported drawing given up.
    prompter->answers.push_back(PromptButton::Discard);
    QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(window.session().document().graphPointCount(), 0u) << prompter->shown().join(u'\n').toStdString();
    EXPECT_TRUE(test::waitFor([&] { return canvas()->zoom() == 1.0; })) << canvas()->zoom();
    EXPECT_GT(gridPixels(), 0);
}

} // namespace
} // namespace orvane
