// Shows the main window with its workbench on the X server and reads it back: the header and the
// canvas must render, and every label must stand out from what is behind it. The widgets are read
// from their own rendering and the canvas from its framebuffer, so other windows on the shared
// server cannot cover them.

#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/NativeLightCanvasWindow.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

double luminance(QRgb pixel)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) + 0.0722 * channel(qBlue(pixel));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The part of the window where the widget shows (a scroll area may hide some or all of it).
QImage part(const QImage& screen, const QWidget* widget, const QWidget* window)
{
    const QRect visible = widget->visibleRegion().boundingRect();
    return screen.copy(visible.translated(widget->mapTo(window, QPoint(0, 0))));
}

int distinctColours(const QImage& image)
{
    QHash<QRgb, int> seen;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            seen[image.pixel(x, y)] = 1;
    return static_cast<int>(seen.size());
}

// The contrast between the most common colour of the area (its background) and the pixel that
// differs most from it (the text's core).
double textContrast(const QImage& image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrast(background, it.key()));
    return best;
}

TEST(WorkbenchScreenshot, RendersReadablyAt1280x800)
{
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    int swapped = 0;
    QObject::connect(window.form().canvasWidget, &LightCanvasWidget::frameSwapped, &window, [&] { ++swapped; });
    ASSERT_TRUE(test::waitFor([&] { return window.windowHandle()->isExposed() && swapped > 0; }));
    test::waitFor([] { return false; }, 300); // let layouts and the first frames settle
    const QImage screen = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage canvas = window.form().canvasWidget->nativeWindow()->grabFramebuffer();
    ASSERT_EQ(screen.size(), window.size());
    if (const QByteArray path = qgetenv("ORVANE_WORKBENCH_SCREENSHOT"); !path.isEmpty())
        screen.save(QString::fromLocal8Bit(path));

    EXPECT_GT(distinctColours(part(screen, window.findChild<QWidget*>(QStringLiteral("WorkbenchHeader")), &window)),
              8);
    EXPECT_GT(distinctColours(canvas.convertToFormat(QImage::Format_RGB32)), 1);

    int checked = 0;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* box = qobject_cast<QCheckBox*>(widget))
            text = box->text();
        if (text.trimmed().isEmpty() || !widget->isVisible()
            || widget->visibleRegion().boundingRect().height() < widget->height())
            continue;
        ++checked;
        EXPECT_GE(textContrast(part(screen, widget, &window)), 4.5)
            << widget->objectName().toStdString() << " \"" << text.toStdString() << "\"";
    }
    EXPECT_GT(checked, 5);
}

} // namespace
} // namespace orvane
