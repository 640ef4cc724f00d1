// Renders small projects into the real canvas window and reads the pixels back. Needs an X server
// with OpenGL 3.3 core (test.sh runs the suites under Xvfb with Mesa); without one it fails.

#include "shell/LightCanvasWidget.h"

#include "model/ProjectLimits.h"
#include "shell/CanvasFixtures.h"
#include "shell/CanvasInput.h"
#include "shell/NativeLightCanvasWindow.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

namespace orvane {
namespace {

using test::waitFor;

// The canvas shown at its minimum size, 480 x 320. Documents below span 352 units across (the width
// less the 128-pixel fit margin), so fitting gives zoom 1 and puts world (x, y) at screen
// (x - cx + 240, y - cy + 160) for the centre (cx, cy) of their bounds.
class ShownCanvas {
public:
    ShownCanvas()
    {
        canvas.resize(480, 320);
        QObject::connect(&canvas, &LightCanvasWidget::frameSwapped, &canvas, [this] { ++swapped; });
        canvas.show();
        if (!waitFor([this] { return canvas.nativeWindow()->isExposed() && swapped > 0; }))
            ADD_FAILURE() << "the canvas window never showed a frame";
    }

    // Waits until the frames following the last change have been shown, then reads the window.
    QImage render()
    {
        settle();
        const QImage image = canvas.nativeWindow()->grabFramebuffer();
        EXPECT_FALSE(image.isNull());
        return image.convertToFormat(QImage::Format_RGB32);
    }

    // Shows the document fitted to the view, as the owner does after opening a project.
    void showDocument(const ProjectDocument& document)
    {
        canvas.setDocument(&document);
        canvas.fitToContent();
    }

    void settle()
    {
        canvas.requestUpdate(true);
        int seen = swapped;
        // A change is followed by one more frame; wait until no frame comes for a while, and
        // until a resting picture drawn between frames is whole and shown.
        QElapsedTimer quiet;
        quiet.start();
        ASSERT_TRUE(waitFor([&] {
            if (swapped != seen || canvas.restingPictureInProgress()) {
                seen = swapped;
                quiet.restart();
            }
            return swapped > 0 && quiet.elapsed() > 300;
        }));
    }

    LightCanvasWidget canvas;
    int swapped = 0;
};

struct Rgb {
    int r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c)
{
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Rgb pixel(const QImage& image, QPointF screen)
{
    const QRgb value = image.pixel(static_cast<int>(std::floor(screen.x())), static_cast<int>(std::floor(screen.y())));
    return Rgb{qRed(value), qGreen(value), qBlue(value)};
}

int countPixels(const QImage& image, const QRect& area, const std::function<bool(Rgb)>& match)
{
    int count = 0;
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y)
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            const QRgb v = image.pixel(x, y);
            count += match(Rgb{qRed(v), qGreen(v), qBlue(v)}) ? 1 : 0;
        }
    return count;
}

bool gridCyan(Rgb c)
{
    return c.r < 10 && c.g > 20 && c.b > 20 && std::abs(c.g - c.b) < 8;
}

LightPoint colouredLamp(std::uint64_t id, double x, double y, double radius, Color color)
{
    LightPoint point = test::lamp(id, x, y, radius);
    point.color = color;
    return point;
}

TEST(CanvasOpenGL, TheDisplayGivesAnOpenGL33CoreContext)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
        << "the OpenGL suite needs an X server (run it through test.sh, which starts Xvfb)";
    QOpenGLContext context;
    context.setFormat(canvasSurfaceFormat());
    ASSERT_TRUE(context.create()) << "no OpenGL context";
    const QSurfaceFormat format = context.format();
    EXPECT_GE(format.majorVersion() * 10 + format.minorVersion(), 33);
    EXPECT_EQ(format.profile(), QSurfaceFormat::CoreProfile);
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    ASSERT_TRUE(context.makeCurrent(&surface));
    const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    ASSERT_NE(renderer, nullptr);
    context.doneCurrent();
}

TEST(CanvasOpenGL, LampsShowTheirColoursAtTheirPlaces)
{
    ProjectDocument document;
    document.showGrid = false;
    LightGraph graph;
    graph.id = 1;
    graph.layerId = kDefaultLampLayerId;
    graph.points = {colouredLamp(1, 5, 5, 5, {255, 0, 0, 255, 0}), colouredLamp(2, 100, 60, 5, {0, 255, 0, 255, 0}),
                    colouredLamp(3, 347, 116, 5, {0, 0, 255, 255, 0}),
                    colouredLamp(4, 180, 30, 5, {200, 50, 0, 255, 100})};
    document.editableGraphs().push_back(graph);

    ShownCanvas shown;
    shown.showDocument(document);
    QImage image = shown.render();
    ASSERT_DOUBLE_EQ(shown.canvas.zoom(), 1.0);
    const auto at = [&](double x, double y) { return shown.canvas.worldToScreen(QPointF(x, y)); };
    EXPECT_EQ(pixel(image, at(5, 5)), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(image, at(100, 60)), (Rgb{0, 255, 0}));
    EXPECT_EQ(pixel(image, at(347, 116)), (Rgb{0, 0, 255}));
    EXPECT_EQ(pixel(image, at(180, 30)), (Rgb{255, 150, 100})); // white channel added
    EXPECT_EQ(pixel(image, at(140, 100)), (Rgb{0, 0, 0}));
    // Round, not square: the corner of a lamp's square stays dark.
    EXPECT_EQ(pixel(image, at(100, 60) + QPointF(4.2, 4.2)), (Rgb{0, 0, 0}));

    // A selected lamp is white; frame colours replace the lamps' own without a rebuild, and
    // without the positions travelling again.
    const std::uint64_t positionUploads = shown.canvas.lampPositionUploads();
    shown.canvas.setSelectedPointIds({2}, false);
    shown.canvas.setFrameColors(ColorList{{10, 20, 30, 255, 0}, {0, 0, 0, 255, 0}, {40, 50, 60, 255, 0},
                                          {70, 80, 90, 255, 0}});
    image = shown.render();
    EXPECT_EQ(shown.canvas.lampPositionUploads(), positionUploads);
    EXPECT_EQ(pixel(image, at(5, 5)), (Rgb{10, 20, 30}));
    EXPECT_EQ(pixel(image, at(100, 60)), (Rgb{255, 255, 255}));
    EXPECT_EQ(pixel(image, at(347, 116)), (Rgb{40, 50, 60}));
}

TEST(CanvasOpenGL, APaintWithoutTheWindowsContextLosesNothing)
{
    // The window may be asked to paint when its context could not be made current (a modal
    // dialog running, a lost surface). Such a paint must not use up the pending scene upload.
    ProjectDocument document;
    document.showGrid = false;
    LightGraph graph;
    graph.id = 1;
    graph.layerId = kDefaultLampLayerId;
    graph.points = {colouredLamp(1, 5, 5, 5, {255, 0, 0, 255, 0}), colouredLamp(2, 347, 116, 5, {0, 0, 255, 255, 0})};
    document.editableGraphs().push_back(graph);

    ShownCanvas shown;
    shown.render();
    shown.showDocument(document);
    shown.canvas.nativeWindow()->doneCurrent();
    ASSERT_EQ(QOpenGLContext::currentContext(), nullptr);
    shown.canvas.paintGL();
    const QImage image = shown.render();
    const auto at = [&](double x, double y) { return shown.canvas.worldToScreen(QPointF(x, y)); };
    EXPECT_EQ(pixel(image, at(5, 5)), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(image, at(347, 116)), (Rgb{0, 0, 255}));
}

// A scene whose lamps and wires fit the buffers of the one before is written into them: what it no
// longer has does not show, and a scene grown again shows all of its own.
TEST(CanvasOpenGL, ScenesThatShrinkAndGrowShowOnlyTheirOwnLampsAndWires)
{
    // Lines of two red lamps joined by an orange wire, at y 0, 20, 40, ...; two dark background
    // lamps hold the bounds, so every document is fitted alike.
    const auto lines = [](int count) {
        ProjectDocument document;
        document.showGrid = false;
        for (int l = 0; l < count; ++l) {
            const double y = 20.0 * l;
            LightGraph graph = test::lampLine(l + 1, 10 + 2 * static_cast<std::uint64_t>(l),
                                              {{30.0, y}, {322.0, y}}, kDefaultLampLayerId, 4.0);
            for (std::size_t k = 0; k < graph.points.size(); ++k)
                graph.points.editable(k).color = Color{255, 0, 0, 255, 0};
            graph.edges.editable(0).color = Color{200, 100, 50, 255, 0};
            document.editableGraphs().push_back(graph);
        }
        document.editableBackgroundPoints().push_back(test::lamp(900, 0.0, 0.0, 0.0));
        document.editableBackgroundPoints().push_back(test::lamp(901, 352.0, 121.0, 0.0));
        return document;
    };
    const ProjectDocument six = lines(6);
    const ProjectDocument three = lines(3);

    ShownCanvas shown;
    for (const ProjectDocument* document : {&six, &three, &six}) {
        shown.showDocument(*document);
        const QImage image = shown.render();
        const int count = static_cast<int>(document->graphs->size());
        for (int l = 0; l < 6; ++l) {
            const double y = 20.0 * l;
            const bool held = l < count;
            EXPECT_EQ(pixel(image, shown.canvas.worldToScreen(QPointF(30.0, y))),
                      held ? (Rgb{255, 0, 0}) : (Rgb{0, 0, 0}))
                << count << " lines, lamp of line " << l;
            EXPECT_EQ(pixel(image, shown.canvas.worldToScreen(QPointF(176.0, y))),
                      held ? (Rgb{200, 100, 50}) : (Rgb{0, 0, 0}))
                << count << " lines, wire of line " << l;
        }
    }
}

TEST(CanvasOpenGL, WiringTakesThePortColourRepeatingEverySixPorts)
{
    ProjectDocument document;
    document.showGrid = false;
    ControllerRecord controller = test::controllerWithPorts(7);
    for (int p = 0; p < 7; ++p) {
        const std::uint64_t first = 10 + 2 * static_cast<std::uint64_t>(p);
        LightGraph graph = test::lampLine(p + 1, first, {{0.0, 20.0 * p}, {352.0, 20.0 * p}}, kDefaultLampLayerId, 0.0);
        document.editableGraphs().push_back(graph);
        controller.portRoutes[static_cast<std::size_t>(p)] = {first, first + 1};
    }
    document.editableControllers().push_back(controller);
    // Puts the bounds' centre at y 60.5, so the wires run along pixel centres.
    document.editableBackgroundPoints().push_back(test::lamp(900, 10.0, 121.0, 0.0));
    // An unrouted pair keeps its own edge colour.
    LightGraph plain = test::lampLine(20, 100, {{0.0, 110.0}, {352.0, 110.0}}, kDefaultLampLayerId, 0.0);
    plain.edges.editable(0).color = Color{200, 100, 50, 255, 0};
    document.editableGraphs().push_back(plain);

    ShownCanvas shown;
    shown.showDocument(document);
    const QImage image = shown.render();
    ASSERT_DOUBLE_EQ(shown.canvas.zoom(), 1.0);
    const Rgb palette[] = {{0x36, 0xA3, 0xED}, {0xED, 0x99, 0x36}, {0x6F, 0xC7, 0x77},
                           {0xB9, 0x7E, 0xEB}, {0xED, 0x6A, 0x8C}, {0x5F, 0xCD, 0xDA}};
    for (int p = 0; p < 7; ++p)
        EXPECT_EQ(pixel(image, shown.canvas.worldToScreen(QPointF(176.0, 20.0 * p))), palette[p % 6]) << "port " << p;
    EXPECT_EQ(pixel(image, shown.canvas.worldToScreen(QPointF(176.0, 110.0))), (Rgb{200, 100, 50}));

    // The timeline view draws no lines.
    shown.canvas.setTimelineView(true);
    const QImage timeline = shown.render();
    EXPECT_EQ(pixel(timeline, shown.canvas.worldToScreen(QPointF(176.0, 0.0))), (Rgb{0, 0, 0}));
}

TEST(CanvasOpenGL, DotGridNeedsEightPixelsBetweenDots)
{
    // An empty project keeps zoom 1, so the spacing in units is the spacing in pixels.
    ProjectDocument document;
    document.gridSpacing = 8.0;
    ShownCanvas shown;
    shown.showDocument(document);
    QImage image = shown.render();
    ASSERT_DOUBLE_EQ(shown.canvas.zoom(), 1.0);
    const QRect all = image.rect();
    const int dense = countPixels(image, all, gridCyan);
    // Dots at every 8 pixels: about 50 x 38 of them, each lighting up to four pixels.
    EXPECT_GE(dense, 1500);
    EXPECT_GE(countPixels(image, QRect(shown.canvas.worldToScreen(QPointF(8, 8)).toPoint() - QPoint(1, 1), QSize(3, 3)),
                          gridCyan),
              1);

    document.gridSpacing = 7.9;
    shown.showDocument(document);
    EXPECT_EQ(countPixels(shown.render(), all, gridCyan), 0);

    document.gridSpacing = 20.0;
    shown.showDocument(document);
    const int sparse = countPixels(shown.render(), all, gridCyan);
    EXPECT_GT(sparse, 200);
    EXPECT_LT(sparse, dense);

    document.showGrid = false;
    shown.showDocument(document);
    EXPECT_EQ(countPixels(shown.render(), all, gridCyan), 0);
    document.showGrid = true;
    shown.showDocument(document);
    shown.canvas.setTimelineView(true);
    EXPECT_EQ(countPixels(shown.render(), all, gridCyan), 0);
}

TEST(CanvasOpenGL, LampsBeyondThePointSizeLimitArePaintedAndLargeLampsLabelled)
{
    ProjectDocument document;
    document.showGrid = false;
    // A 60-unit lamp is 120 pixels across at zoom 1, more than the 96-pixel point limit; a
    // 40-unit lamp is an 80-pixel point. The bounds span 352 x 120 units, so the fit keeps zoom 1.
    document.editableGraphs().push_back(test::lampLine(1, 1, {{60, 60}}, kDefaultLampLayerId, 60.0));
    document.editableGraph(document.graphs->size() - 1).points.editable(0).color = Color{255, 0, 0, 255, 0};
    document.editableGraphs().push_back(test::lampLine(2, 2, {{200, 60}}, kDefaultLampLayerId, 40.0));
    document.editableGraph(document.graphs->size() - 1).points.editable(0).color = Color{0, 0, 255, 255, 0};
    document.editableBackgroundPoints().push_back(test::lamp(900, 352.0, 0.0, 0.0));

    ShownCanvas shown;
    shown.showDocument(document);
    const QImage image = shown.render();
    ASSERT_DOUBLE_EQ(shown.canvas.zoom(), 1.0);
    const QPointF big = shown.canvas.worldToScreen(QPointF(60, 60));
    EXPECT_EQ(pixel(image, big + QPointF(55, 0)), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(image, big + QPointF(0, -57)), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(image, big + QPointF(62, 0)), (Rgb{0, 0, 0}));
    const QPointF medium = shown.canvas.worldToScreen(QPointF(200, 60));
    EXPECT_EQ(pixel(image, medium + QPointF(37, 0)), (Rgb{0, 0, 255}));
    EXPECT_EQ(pixel(image, medium + QPointF(42, 0)), (Rgb{0, 0, 0}));

    // Both lamps are above 20 pixels in radius, so both carry their place in their line, "1".
    const auto labelPixels = [&](const QImage& frame, QPointF centre, int r) {
        return countPixels(frame, QRect(centre.toPoint() - QPoint(r, r), QSize(2 * r, 2 * r)),
                           [](Rgb c) { return c.g > 120 && c.b > 120 && c.r < 120; });
    };
    EXPECT_GT(labelPixels(image, big, 60), 10);
    EXPECT_GT(labelPixels(image, medium, 40), 10);

    // At 20 pixels a lamp has no label; at 25 it has.
    test::wheel(shown.canvas.nativeWindow(), medium, -463);
    ASSERT_LT(shown.canvas.zoom(), 0.5);
    ASSERT_GT(shown.canvas.zoom(), 25.0 / 60.0);
    const QImage smaller = shown.render();
    EXPECT_EQ(labelPixels(smaller, shown.canvas.worldToScreen(QPointF(200, 60)), 20), 0);
    EXPECT_GT(labelPixels(smaller, shown.canvas.worldToScreen(QPointF(60, 60)), 30), 0);
}

bool near(Rgb actual, Rgb expected, int tolerance = 3)
{
    return std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
           std::abs(actual.b - expected.b) <= tolerance;
}

TEST(CanvasOpenGL, PreviewsAndTheSelectionBoxAreDrawnOverTheScene)
{
    // Two invisible corner lamps fix the view at zoom 1 with world y 100 on a pixel centre row.
    ProjectDocument document;
    document.showGrid = false;
    document.editableBackgroundPoints().push_back(test::lamp(1, 0.0, 0.0, 0.0));
    document.editableBackgroundPoints().push_back(test::lamp(2, 352.0, 121.0, 0.0));
    document.editableBackgroundPoints().back().color = Color{0, 0, 0, 255, 0};
    document.editableBackgroundPoints().front().color = Color{0, 0, 0, 255, 0};
    ShownCanvas shown;
    shown.showDocument(document);
    const auto at = [&](double x, double y) { return shown.canvas.worldToScreen(QPointF(x, y)); };

    shown.canvas.setShapePreview({{50, 50}, {100, 50}}, {{50, 100}, {300, 100}}, 5.0);
    QImage image = shown.render();
    ASSERT_DOUBLE_EQ(shown.canvas.zoom(), 1.0);
    EXPECT_PRED3(near, pixel(image, at(50, 50)), (Rgb{61, 174, 242}), 3);
    EXPECT_PRED3(near, pixel(image, at(176, 100)), (Rgb{242, 174, 53}), 3);

    // A path preview replaces the shape preview and is drawn by the painter.
    shown.canvas.setPathPreview({{20, 30}, {320, 30}});
    image = shown.render();
    EXPECT_EQ(pixel(image, at(50, 50)), (Rgb{0, 0, 0}));
    EXPECT_GE(countPixels(image, QRect(at(170, 30).toPoint() - QPoint(2, 3), QSize(5, 7)),
                          [](Rgb c) { return c == Rgb{0x8e, 0xbb, 0xdb}; }),
              3);
    shown.canvas.setPathPreview({});

    // A curve preview draws what the flattener gives; when flattening fails only the handles show.
    BezierPath curve;
    curve.nodes = {BezierNode{20, 30, 20, 30, 60, 30, 0}, BezierNode{320, 30, 280, 30, 320, 30, 0}};
    const auto curvePixels = [&](const QImage& frame) {
        return countPixels(frame, QRect(at(170, 30).toPoint() - QPoint(2, 3), QSize(5, 7)),
                           [](Rgb c) { return near(c, Rgb{0x8e, 0xbb, 0xdb}, 40); });
    };
    const auto nodeSquare = [&](const QImage& frame) {
        return countPixels(frame, QRect(at(320, 30).toPoint() - QPoint(4, 4), QSize(9, 9)),
                           [](Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; });
    };
    shown.canvas.setCurveFlattener([](const BezierPath& path, double) {
        return std::vector<QPointF>{QPointF(path.nodes.front().x, path.nodes.front().y),
                                    QPointF(path.nodes.back().x, path.nodes.back().y)};
    });
    shown.canvas.setBezierPreview(curve, true);
    image = shown.render();
    EXPECT_GE(curvePixels(image), 3);
    EXPECT_GE(nodeSquare(image), 4);
    shown.canvas.setCurveFlattener([](const BezierPath&, double) -> std::vector<QPointF> {
        throw std::invalid_argument("too many segments");
    });
    image = shown.render();
    EXPECT_EQ(curvePixels(image), 0);
    EXPECT_GE(nodeSquare(image), 4);
    shown.canvas.setBezierPreview(std::nullopt, true);
    EXPECT_EQ(nodeSquare(shown.render()), 0);

    // Preview lamps too large for GL points are painted.
    shown.canvas.setShapePreview({{176, 60}}, {}, 60.0);
    image = shown.render();
    EXPECT_PRED3(near, pixel(image, at(176, 60) + QPointF(55, 0)), (Rgb{60, 173, 240}), 4);
    shown.canvas.setShapePreview({}, {}, 0.5);

    // The box shows while the button is held.
    shown.canvas.setTool(LightCanvasWidget::Tool::BoxSelect);
    test::press(shown.canvas.nativeWindow(), at(100, 20));
    test::move(shown.canvas.nativeWindow(), at(200, 110));
    image = shown.render();
    EXPECT_PRED3(near, pixel(image, at(150, 65)), (Rgb{10, 26, 35}), 3);
    test::release(shown.canvas.nativeWindow(), at(200, 110));
    EXPECT_EQ(pixel(shown.render(), at(150, 65)), (Rgb{0, 0, 0}));
}

QByteArray solidPng(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST(CanvasOpenGL, ReferenceImagesAreDrawnAndTheirTexturesKeptUntilTheLayerGoes)
{
    ProjectDocument document;
    document.showGrid = false;
    const QByteArray png = solidPng(4, 3, QColor(255, 0, 255));
    DesignLayer image;
    image.id = "image-1";
    image.name = "base";
    image.kind = DesignLayer::ReferenceImage;
    image.imageFormat = ".png";
    image.image = std::make_shared<const std::vector<unsigned char>>(png.begin(), png.end());
    image.pixelWidth = 4;
    image.pixelHeight = 3;
    image.scale = 88.0; // 352 x 264 units
    image.opacity = 1.0;
    document.editableLayerSettings().layers.push_back(image);

    ShownCanvas shown;
    shown.showDocument(document);
    QImage frame = shown.render();
    const QPointF middle = shown.canvas.worldToScreen(QPointF(176, 132));
    EXPECT_EQ(pixel(frame, middle), (Rgb{255, 0, 255}));
    EXPECT_EQ(shown.canvas.referenceTextureCount(), 1u);

    // Half opacity blends over black; opacity 0 draws nothing but keeps the texture.
    document.editableLayerSettings().layers.back().opacity = 0.5;
    shown.showDocument(document);
    frame = shown.render();
    const Rgb half = pixel(frame, middle);
    EXPECT_NEAR(half.r, 128, 2);
    EXPECT_EQ(half.g, 0);
    document.editableLayerSettings().layers.back().opacity = 0.0;
    shown.showDocument(document);
    EXPECT_EQ(pixel(shown.render(), middle), (Rgb{0, 0, 0}));
    EXPECT_EQ(shown.canvas.referenceTextureCount(), 1u);

    // Bytes that do not decode to the recorded size are skipped; the rest of the frame is drawn.
    const QByteArray other = solidPng(4, 3, QColor(0, 0, 255));
    document.editableLayerSettings().layers.back().image =
        std::make_shared<const std::vector<unsigned char>>(other.begin(), other.end());
    document.editableLayerSettings().layers.back().opacity = 1.0;
    document.editableLayerSettings().layers.back().pixelWidth = 5;
    document.editableBackgroundPoints().push_back(colouredLamp(1, 176, 132, 3, {0, 255, 0, 255, 0}));
    shown.showDocument(document);
    frame = shown.render();
    EXPECT_EQ(shown.canvas.referenceTextureCount(), 0u);
    EXPECT_EQ(pixel(frame, shown.canvas.worldToScreen(QPointF(176, 132))), (Rgb{0, 255, 0}));

    document.editableLayerSettings().layers.back().pixelWidth = 4;
    shown.showDocument(document);
    frame = shown.render();
    EXPECT_EQ(shown.canvas.referenceTextureCount(), 1u);
    EXPECT_EQ(pixel(frame, shown.canvas.worldToScreen(QPointF(100, 50))), (Rgb{0, 0, 255}));
    document.editableLayerSettings().layers.pop_back();
    shown.showDocument(document);
    shown.render();
    EXPECT_EQ(shown.canvas.referenceTextureCount(), 0u);
}

TEST(CanvasOpenGL, ManyChangesCostOneFrameAndOneFollowUp)
{
    ProjectDocument document;
    document.editableGraphs().push_back(test::line(1, 1, 50));
    ShownCanvas shown;
    shown.showDocument(document);
    shown.settle();
    const int before = shown.swapped;
    for (int i = 0; i < 25; ++i) {
        shown.canvas.setSelectedPointIds({static_cast<PointId>(1 + i)}, false);
        shown.canvas.requestUpdate(true);
    }
    // Wait for the two frames however loaded the machine is. On a loaded machine the X server may
    // expose the window once more, which costs one frame of its own; 25 changes must never cost more.
    EXPECT_TRUE(waitFor([&] { return shown.swapped - before >= 2; }));
    waitFor([] { return false; }, 400);
    EXPECT_GE(shown.swapped - before, 2);
    EXPECT_LE(shown.swapped - before, 3);
}

// A large scene built on a worker is drawn once it is in place: the former one is not drawn again
// meanwhile, since that would hold the window for a picture about to go.
TEST(CanvasOpenGL, ALargeSceneIsDrawnWhenItIsBuiltNotBefore)
{
    const ProjectDocument first = test::wiredLines(2 * kLampsForBackgroundRefresh, 1000);
    ShownCanvas shown;
    shown.showDocument(first);
    ASSERT_TRUE(waitFor([&] { return !shown.canvas.rebuildingScene(); }));
    shown.settle();
    ProjectDocument moved = first;
    for (std::size_t i = 0; i < moved.graphs->size(); ++i)
        moved.editableGraph(i).points.editAll([](LightPoint& point) { point.x += 5.0; });
    int drawnWhileBuilding = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&shown.canvas, &LightCanvasWidget::frameSwapped, &shown.canvas, [&] {
            drawnWhileBuilding += shown.canvas.rebuildingScene() ? 1 : 0;
        });
    const int before = shown.swapped;
    shown.canvas.setDocument(&moved);
    ASSERT_TRUE(shown.canvas.rebuildingScene());
    ASSERT_TRUE(waitFor([&] { return !shown.canvas.rebuildingScene(); }));
    EXPECT_TRUE(waitFor([&] { return shown.swapped > before; })) << "the new scene is drawn";
    QObject::disconnect(counting);
    EXPECT_EQ(drawnWhileBuilding, 0);
    EXPECT_DOUBLE_EQ(shown.canvas.scene().points().front().x, first.graphs->front().points.front().x + 5.0);
}

// A large scene's lamps are made ready for the driver on the worker that builds it; what it
// shows, with lamps selected while it was being built, is what the lamps drawn from their points
// in the window's own frame show (a drag there and back redraws them that way).
TEST(CanvasOpenGL, ALargeScenePreparedOnItsWorkerShowsWhatItsPointsDraw)
{
    ProjectDocument first = test::wiredLines(2 * kLampsForBackgroundRefresh, 1000);
    std::size_t n = 0;
    for (std::size_t i = 0; i < first.graphs->size(); ++i)
        first.editableGraph(i).points.editAll([&n](LightPoint& point) {
            point.color = Color{static_cast<std::uint8_t>(n * 37), static_cast<std::uint8_t>(n / 3),
                                static_cast<std::uint8_t>(255 - n % 256),
                                static_cast<std::uint8_t>(n % 5 == 0 ? 0 : 255), static_cast<std::uint8_t>(n % 3 * 60)};
            ++n;
        });
    ShownCanvas shown;
    shown.showDocument(first);
    ASSERT_TRUE(waitFor([&] { return !shown.canvas.rebuildingScene(); }));
    shown.settle();
    std::vector<PointId> chosen;
    const auto& points = shown.canvas.scene().points();
    for (std::size_t i = 0; i < points.size(); i += 7)
        chosen.push_back(points[i].id);
    ProjectDocument moved = first;
    for (std::size_t i = 0; i < moved.graphs->size(); ++i)
        moved.editableGraph(i).points.editAll([](LightPoint& point) { point.x += 3.0; });
    shown.canvas.setDocument(&moved);
    ASSERT_TRUE(shown.canvas.rebuildingScene());
    shown.canvas.setSelectedPointIds(chosen, false);
    ASSERT_TRUE(waitFor([&] { return !shown.canvas.rebuildingScene(); }));
    const QImage prepared = shown.render();
    ASSERT_EQ(shown.canvas.selectedPointIds().size(), chosen.size());

    const CanvasPoint grabbed = shown.canvas.scene().points()[7 * 300];
    const QPointF at = shown.canvas.worldToScreen(QPointF(grabbed.x, grabbed.y));
    test::press(shown.canvas.nativeWindow(), at);
    test::move(shown.canvas.nativeWindow(), at + QPointF(40, 25));
    shown.render();
    test::move(shown.canvas.nativeWindow(), at);
    test::release(shown.canvas.nativeWindow(), at);
    const QImage drawn = shown.render();
    EXPECT_EQ(shown.canvas.selectedPointIds().size(), chosen.size());
    EXPECT_TRUE(prepared == drawn) << "the prepared lamps differ from the lamps drawn from their points";
    bool white = false;
    for (int y = 0; y < drawn.height() && !white; ++y)
        for (int x = 0; x < drawn.width() && !white; ++x)
            white = drawn.pixel(x, y) == qRgb(255, 255, 255);
    EXPECT_TRUE(white) << "selected lamps show white";
}

TEST(CanvasOpenGL, APressInTheWindowGivesTheCanvasTheKeyboard)
{
    ProjectDocument document;
    document.editableGraphs().push_back(test::lampLine(1, 1, {{0, 0}, {352, 100}}));
    ShownCanvas shown;
    shown.showDocument(document);
    shown.settle();
    std::vector<int> keys;
    QObject::connect(&shown.canvas, &LightCanvasWidget::canvasKeyPressed, &shown.canvas,
                     [&](int code) { keys.push_back(code); });
    shown.canvas.focusProxy()->clearFocus();
    ASSERT_NE(shown.canvas.focusWidget(), shown.canvas.focusProxy());
    test::press(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(0, 0)));
    test::release(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(0, 0)));
    EXPECT_EQ(shown.canvas.focusWidget(), shown.canvas.focusProxy());
    EXPECT_EQ(shown.canvas.selectedPointIds(), std::vector<PointId>{1});
    test::key(shown.canvas.nativeWindow(), Qt::Key_Delete);
    EXPECT_EQ(keys, std::vector<int>{Qt::Key_Delete});
}

// A lattice of lines wrapping across rows, each wired on its own port, over a reference image;
// beside it serpentine columns of unrouted lines at fractional places with their own edge colours,
// and a diagonal crossing both. Every line is opaque; half of the lamps are fully transparent, so
// their wiring shows whole.
ProjectDocument opaqueWiringDocument()
{
    ProjectDocument document;
    document.showGrid = false;
    constexpr int kSide = 40;
    constexpr int kLampsPerLine = 37;
    constexpr int kLamps = kSide * kSide;
    std::uint64_t lampId = 1;
    int placed = 0;
    int port = 8;
    while (placed < kLamps) {
        LightGraph graph;
        graph.id = static_cast<std::int32_t>(document.graphs->size() + 1);
        graph.layerId = kDefaultLampLayerId;
        for (int k = 0; k < kLampsPerLine && placed < kLamps; ++k, ++placed) {
            const auto alpha = static_cast<std::uint8_t>((placed / kSide) % 2 == 0 ? 255 : 0);
            graph.points.push_back(colouredLamp(lampId++, 2.0 * (placed % kSide), 2.0 * (placed / kSide), 0.5,
                                                {static_cast<std::uint8_t>(placed), 80, 160, alpha, 0}));
        }
        graph.rebuildChainEdges();
        if (port == 8) {
            document.editableControllers().push_back(test::controllerWithPorts(8));
            port = 0;
        }
        auto& route = document.editableControllers().back().portRoutes[static_cast<std::size_t>(port++)];
        for (const LightPoint& lamp : graph.points)
            route.push_back(lamp.lampId);
        document.editableGraphs().push_back(std::move(graph));
    }
    for (int column = 0; column < 6; ++column) {
        LightGraph graph;
        graph.id = static_cast<std::int32_t>(document.graphs->size() + 1);
        graph.layerId = kDefaultLampLayerId;
        for (int k = 0; k < 300; ++k) {
            const int step = column % 2 == 0 ? k : 299 - k;
            graph.points.push_back(colouredLamp(lampId++, 85.3 + 1.7 * column, 0.1 * step, 0.2, {255, 255, 255, 0, 0}));
        }
        graph.rebuildChainEdges();
        for (std::size_t e = 0; e < graph.edges.size(); ++e)
            graph.edges.editable(e).color = Color{static_cast<std::uint8_t>(40 * column), 200, 90, 255, 0};
        document.editableGraphs().push_back(std::move(graph));
    }
    LightGraph diagonal = test::lampLine(static_cast<std::int32_t>(document.graphs->size() + 1), lampId,
                                         {{-3, -3}, {20, 20}, {45, 45}, {90, 78}}, kDefaultLampLayerId, 0.3);
    for (std::size_t e = 0; e < diagonal.edges.size(); ++e)
        diagonal.edges.editable(e).color = Color{255, 255, 0, 255, 0};
    document.editableGraphs().push_back(std::move(diagonal));

    // Blending over black would hide little: the lattice's left half lies over a grey image.
    QImage grey(4, 4, QImage::Format_RGBA8888);
    grey.fill(QColor(90, 120, 60));
    DesignLayer image = test::pictureLayer(grey, -1.0, -1.0, 10.0);
    image.opacity = 0.8;
    document.editableLayerSettings().layers.push_back(image);
    return document;
}

// Pixels at which two frames of the same size differ.
int differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return a.width() * a.height() + 1;
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            differing += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    return differing;
}

// Renders the canvas, then again in the reference form that `reference(true)` switches on, and
// expects the same pixels; returns the first image.
QImage sameAsReference(ShownCanvas& shown, const std::function<void(bool)>& reference)
{
    const QImage image = shown.render();
    reference(true);
    const QImage expected = shown.render();
    reference(false);
    EXPECT_EQ(differingPixels(image, expected), 0);
    return image;
}

int litPixels(const QImage& image)
{
    return countPixels(image, image.rect(), [](Rgb c) { return c != Rgb{0, 0, 0}; });
}

TEST(CanvasOpenGL, OpaqueLinesDrawnWithoutBlendingShowTheSamePixelsAsBlended)
{
    ProjectDocument document = opaqueWiringDocument();
    ShownCanvas shown;
    shown.showDocument(document);
    ASSERT_TRUE(shown.canvas.scene().edgesOpaque());
    const auto compare = [&](const char* view) {
        SCOPED_TRACE(view);
        const QImage unblended =
            sameAsReference(shown, [&](bool blended) { shown.canvas.setOpaqueLinesBlended(blended); });
        // Not a vacuous match: the lines are on screen.
        EXPECT_GT(litPixels(unblended), 200);
        return unblended;
    };
    const QImage fitted = compare("fitted");
    EXPECT_GT(countPixels(fitted, fitted.rect(), [](Rgb c) { return c.r > 150 && c.g > 150 && c.b < 50; }), 30)
        << "the yellow diagonal";
    EXPECT_GT(countPixels(fitted, fitted.rect(), [](Rgb c) { return c.g == 200 && c.b == 90; }), 100)
        << "the green columns";
    // Zoomed in about a point off the pixel grid, so ends land at fractions of pixels and lines
    // leave the window.
    const QPointF inside = shown.canvas.worldToScreen(QPointF(37.3, 21.7));
    test::wheel(shown.canvas.nativeWindow(), inside, 700);
    compare("zoomed in");
    test::wheel(shown.canvas.nativeWindow(), inside, -2300);
    ASSERT_LT(shown.canvas.zoom(), 0.5);
    compare("zoomed out below one pixel a lamp");

    // One translucent segment makes every line blend again: it shows the image through it.
    const std::size_t column = document.graphs->size() - 3;
    document.editableGraph(column).edges.editable(0).color = Color{0, 0, 255, 128, 0};
    document.editableLayerSettings().layers.back().x = 80.0;
    shown.showDocument(document);
    ASSERT_FALSE(shown.canvas.scene().edgesOpaque());
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(85.3 + 1.7 * 4, 0.05)), 2000);
    const QImage image = shown.render();
    const Rgb over = pixel(image, shown.canvas.worldToScreen(QPointF(85.3 + 1.7 * 4, 0.05)));
    EXPECT_GT(over.g, 40) << over; // the image's green under half-transparent blue
    EXPECT_GT(over.b, 100) << over;
}

TEST(CanvasOpenGL, RunsOfSegmentsOutsideTheWindowLeftOutShowTheSamePixels)
{
    ProjectDocument document = opaqueWiringDocument();
    ShownCanvas shown;
    shown.showDocument(document);
    const auto drawnVertices = [&] {
        std::vector<VertexRange> ranges;
        shown.canvas.scene().visibleSegmentRanges(shown.canvas.zoom(), shown.canvas.pan(),
                                                  QSizeF(shown.canvas.width(), shown.canvas.height()), ranges);
        std::size_t count = 0;
        for (const VertexRange& range : ranges)
            count += static_cast<std::size_t>(range.count);
        return count;
    };
    const auto everySegment = [&](bool on) { shown.canvas.setEverySegmentDrawn(on); };
    const auto compare = [&](const char* view) {
        SCOPED_TRACE(view);
        EXPECT_GT(litPixels(sameAsReference(shown, everySegment)), 200);
    };
    const std::size_t all = shown.canvas.scene().edgeVertices().size();
    ASSERT_GT(shown.canvas.scene().segmentRunBounds().size(), 2u);
    compare("fitted");
    EXPECT_EQ(drawnVertices(), all);
    // Zoomed in off the pixel grid: the columns' run lies beside the window, lines cross its edges.
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(37.3, 21.7)), 700);
    compare("zoomed in on the lattice");
    EXPECT_LT(drawnVertices(), all);
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(60.1, 50.3)), 900);
    compare("closer, at the lattice's far side");
    EXPECT_LT(drawnVertices(), all);

    // Blended lines are left out the same way.
    document.editableGraph(document.graphs->size() - 3).edges.editable(0).color = Color{0, 0, 255, 128, 0};
    shown.showDocument(document);
    ASSERT_FALSE(shown.canvas.scene().edgesOpaque());
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(88.7, 10.3)), 1200);
    compare("see-through, zoomed in on the columns");
    EXPECT_LT(drawnVertices(), all);
}

// One run of segments (a line of 1025 lamps) lies left of the window but for its last few pixels,
// panned to poke into it by a pixel and a half, in each direction of the view.
TEST(CanvasOpenGL, ARunReachingIntoTheWindowByAPixelIsDrawn)
{
    ProjectDocument document;
    document.showGrid = false;
    const std::size_t lamps = CanvasScene::kSegmentsPerRun + 1;
    LightGraph wire;
    wire.id = 1;
    wire.layerId = kDefaultLampLayerId;
    for (std::size_t k = 0; k < lamps; ++k)
        wire.points.push_back(colouredLamp(k + 1, -1.0 * static_cast<double>(lamps - 1 - k), 40.3, 0.05,
                                           {0, 0, 0, 0, 0}));
    wire.rebuildChainEdges();
    for (std::size_t e = 0; e < wire.edges.size(); ++e)
        wire.edges.editable(e).color = Color{255, 255, 255, 255, 0};
    document.editableGraphs().push_back(std::move(wire));
    // A second line far off, so that fitting leaves room and the wire's run is not the only one.
    document.editableGraphs().push_back(test::lampLine(2, 5000, {{50, 10}, {50, 90}}, kDefaultLampLayerId, 0.05));
    ShownCanvas shown;
    shown.showDocument(document);
    // Close enough for segments of a few pixels.
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(0.0, 40.3)), 1400);
    ASSERT_GT(shown.canvas.zoom(), 2.0);
    shown.canvas.setTool(LightCanvasWidget::Tool::Pan);
    const auto panBy = [&](QPointF shift) {
        const QPointF from(240, 160);
        test::press(shown.canvas.nativeWindow(), from);
        test::move(shown.canvas.nativeWindow(), from + shift);
        test::release(shown.canvas.nativeWindow(), from + shift);
    };
    const auto wireEnd = [&] { return shown.canvas.worldToScreen(QPointF(0.0, 40.3)); };
    panBy(QPointF(1.5 - std::round(wireEnd().x()), 0.0));
    ASSERT_NEAR(wireEnd().x(), 1.5, 0.51);
    const QImage culled = sameAsReference(shown, [&](bool on) { shown.canvas.setEverySegmentDrawn(on); });
    EXPECT_GT(countPixels(culled, QRect(0, 0, 3, 320), [](Rgb c) { return c.r > 60 && c.r == c.g && c.g == c.b; }), 0)
        << "the wire's end shows at the window's left edge";
}

// Lamps from a fraction of a pixel to many pixels across at odd sub-pixel places, crowded so that
// most overlap, some with a white channel, over a grey image, with background lamps among them.
ProjectDocument crowdedLamps(std::size_t lines, std::size_t perLine, double width, double height)
{
    ProjectDocument document;
    document.showGrid = false;
    std::uint32_t seed = 7u;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    };
    const auto someColor = [&](std::uint8_t white) {
        return Color{static_cast<std::uint8_t>(next() * 255), static_cast<std::uint8_t>(next() * 255),
                     static_cast<std::uint8_t>(next() * 255), 255, white};
    };
    std::uint64_t lampId = 1;
    for (std::size_t l = 0; l < lines; ++l) {
        LightGraph graph;
        graph.id = static_cast<std::int32_t>(l + 1);
        graph.layerId = kDefaultLampLayerId;
        for (std::size_t k = 0; k < perLine; ++k) {
            const double radius = k % 4 == 0 ? 0.05 + next() * 0.5 : 0.2 + next() * 7.0;
            graph.points.push_back(colouredLamp(lampId++, next() * width, next() * height, radius,
                                                someColor(k % 9 == 0 ? 60 : 0)));
        }
        document.editableGraphs().push_back(std::move(graph));
    }
    for (int b = 0; b < 40; ++b)
        document.editableBackgroundPoints().push_back(
            colouredLamp(lampId++, next() * width, next() * height, 0.3 + next() * 4.0, someColor(0)));
    QImage grey(4, 4, QImage::Format_RGBA8888);
    grey.fill(QColor(90, 120, 60));
    document.editableLayerSettings().layers.push_back(test::pictureLayer(grey, 0.0, 0.0, width / 8.0));
    return document;
}

// A frame of random opaque colours (every ninth with white), or with one translucent colour.
ColorList randomFrame(std::size_t lamps, std::uint32_t seed, bool translucent = false)
{
    ColorList frame(lamps);
    for (std::size_t i = 0; i < lamps; ++i) {
        seed = seed * 1664525u + 1013904223u;
        frame[i] = Color{static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                         static_cast<std::uint8_t>(seed >> 8), 255, static_cast<std::uint8_t>(i % 9 == 0 ? 90 : 0)};
    }
    if (translucent)
        frame[lamps / 2].a = 200;
    return frame;
}

// Looking each sample's colour up in the map of which lamp covers it shows exactly what drawing
// every lamp shows: own colours, frames given either way, selected lamps, and views where lamps
// are large, fractions of a pixel, or cut by the window's edge.
TEST(CanvasOpenGL, TheLampCoverageMapShowsTheSamePixelsAsDrawingEveryLamp)
{
    const ProjectDocument document = crowdedLamps(3, 250, 352.0, 200.0);
    ShownCanvas shown;
    shown.showDocument(document);
    const std::size_t lamps = 750;
    const auto byPoints = [&](bool points) {
        if (points) {
            EXPECT_TRUE(shown.canvas.lampsDrawnByCoverage()) << "the map was not used";
        }
        shown.canvas.setLampDrawing(points ? LightCanvasWidget::LampDrawing::Points
                                           : LightCanvasWidget::LampDrawing::CoverageMap);
    };
    byPoints(false);
    const auto compare = [&](const char* what) {
        SCOPED_TRACE(what);
        return sameAsReference(shown, byPoints);
    };
    EXPECT_GT(litPixels(compare("own colours")), 20'000);

    const ColorList frame = randomFrame(lamps, 3);
    shown.canvas.setFrameColors(DisplayColors::fromColors(frame));
    const QImage shownAsDisplayed = compare("a frame as display colours");
    shown.canvas.setFrameColors(frame);
    EXPECT_EQ(differingPixels(compare("the same frame as colours"), shownAsDisplayed), 0);

    std::vector<PointId> picked;
    for (std::uint64_t id = 1; id <= lamps; id += 7)
        picked.push_back(id);
    shown.canvas.setSelectedPointIds(picked, false);
    shown.canvas.setFrameColors(DisplayColors::fromColors(randomFrame(lamps, 4)));
    compare("selected lamps over a frame");
    shown.canvas.clearSelection();

    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(171.3, 97.7)), 900);
    compare("zoomed in, lamps cut by the edges");
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(171.3, 97.7)), -2600);
    ASSERT_LT(shown.canvas.zoom(), 0.3);
    compare("zoomed out below a pixel a lamp");

    // A translucent colour shows the lamps under it, which the map cannot: every lamp is drawn.
    shown.canvas.setFrameColors(DisplayColors::fromColors(randomFrame(lamps, 5, true)));
    shown.render();
    EXPECT_FALSE(shown.canvas.lampsDrawnByCoverage());
}

// An empty first frame, as at start, is not held by the coverage map's check: a frame shortly after
// it comes by itself and checks, so a large scene opened later finds the map ready.
TEST(CanvasOpenGL, AnEmptyFirstFrameLeavesTheCoverageCheckToALaterFrame)
{
    ShownCanvas shown;
    EXPECT_TRUE(waitFor([&] { return !shown.canvas.lampCoverageCheckPending(); }))
        << "no later frame checked by itself";

    const ProjectDocument document = crowdedLamps(40, 1000, 352.0, 200.0);
    shown.showDocument(document);
    shown.render();
    EXPECT_TRUE(shown.canvas.lampsDrawnByCoverage());
}

// Large scenes of opaque lamps take the map by themselves; it is built once for a view, and frame
// after frame only the colours travel.
TEST(CanvasOpenGL, ALargeSceneBuildsTheCoverageMapOnceForAViewAndPlaysFramesThroughIt)
{
    const ProjectDocument document = crowdedLamps(40, 1000, 352.0, 200.0);
    const std::size_t lamps = 40'000;
    ShownCanvas shown;
    shown.showDocument(document);
    shown.render();
    ASSERT_TRUE(shown.canvas.lampsDrawnByCoverage());
    const std::uint64_t builds = shown.canvas.lampCoverageBuilds();
    const std::uint64_t positionUploads = shown.canvas.lampPositionUploads();
    EXPECT_GE(builds, 1u);
    QImage last;
    for (std::uint32_t f = 0; f < 3; ++f) {
        shown.canvas.setFrameColors(DisplayColors::fromColors(randomFrame(lamps, 10 + f)));
        const QImage image = shown.render();
        EXPECT_TRUE(shown.canvas.lampsDrawnByCoverage());
        EXPECT_GT(differingPixels(image, last), 10'000) << "frame " << f << " was not shown";
        last = image;
    }
    EXPECT_EQ(shown.canvas.lampCoverageBuilds(), builds);
    EXPECT_EQ(shown.canvas.lampPositionUploads(), positionUploads);
    shown.canvas.setLampDrawing(LightCanvasWidget::LampDrawing::Points);
    EXPECT_EQ(differingPixels(shown.render(), last), 0);
    shown.canvas.setLampDrawing(LightCanvasWidget::LampDrawing::Automatic);

    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(100.0, 50.0)), 300);
    shown.render();
    EXPECT_TRUE(shown.canvas.lampsDrawnByCoverage());
    EXPECT_EQ(shown.canvas.lampCoverageBuilds(), builds + 1) << "a new view needs a new map";
    shown.canvas.setFrameColors(DisplayColors::fromColors(randomFrame(lamps, 20, true)));
    shown.render();
    EXPECT_FALSE(shown.canvas.lampsDrawnByCoverage());
}

// `lines` lines of 200 small lamps in rows 2 units apart, without wires.
ProjectDocument lampRows(int lines)
{
    ProjectDocument document;
    document.showGrid = false;
    std::uint64_t lampId = 1;
    for (int l = 0; l < lines; ++l) {
        LightGraph graph;
        graph.id = l + 1;
        graph.layerId = kDefaultLampLayerId;
        for (int k = 0; k < 200; ++k)
            graph.points.push_back(colouredLamp(lampId++, k * 2.0, l * 2.0, 0.3, Color{255, 200, 40, 255, 0}));
        document.editableGraphs().push_back(std::move(graph));
    }
    return document;
}

// While the view of a large scene moves, a frame draws every n-th lamp and no wires, so it costs
// what a bounded number of lamps does; once the view rests the whole picture comes back.
TEST(CanvasOpenGL, AMovingViewOfALargeSceneShowsEveryNthLampUntilItRests)
{
    const ProjectDocument document = lampRows(200);
    ShownCanvas shown;
    shown.showDocument(document);
    shown.canvas.setMovingViewDetail(8'000, std::chrono::minutes(10));
    const QPointF focus(100.0, 100.0);
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(focus), 480);
    const QImage moving = shown.render();
    EXPECT_EQ(shown.canvas.lastLampStride(), 10); // 40,000 lamps, 4,000 (half the budget) a frame

    shown.canvas.setMovingViewDetail(8'000, std::chrono::milliseconds(1));
    const QImage rested = shown.render();
    EXPECT_EQ(shown.canvas.lastLampStride(), 1);
    shown.canvas.setMovingViewDetail(1'000'000, std::chrono::milliseconds(1));
    EXPECT_EQ(differingPixels(shown.render(), rested), 0) << "the rested view is not the whole picture";

    const int movingLit = litPixels(moving);
    EXPECT_GT(movingLit, 0) << "the moving view showed no lamps";
    EXPECT_LT(movingLit, litPixels(rested) * 2 / 3) << "the moving view drew every lamp";
    int outside = 0;
    for (int y = 0; y < moving.height(); ++y)
        for (int x = 0; x < moving.width(); ++x)
            outside += moving.pixel(x, y) != qRgb(0, 0, 0) && rested.pixel(x, y) == qRgb(0, 0, 0) ? 1 : 0;
    EXPECT_EQ(outside, 0) << "the moving view drew where the whole picture has nothing";

    // Lamps outside the window are left out of a moving frame and of the resting picture, with the
    // same pixels as drawing them, in views where the lamps cross the window's edges.
    for (const auto& [turn, at] : {std::pair{0, focus}, std::pair{-300, focus}, std::pair{120, QPointF(20.3, 30.7)},
                                   std::pair{-120, QPointF(390.1, 385.3)}}) {
        shown.canvas.setMovingViewDetail(8'000, std::chrono::minutes(10));
        test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(at), turn);
        for (const bool resting : {false, true}) {
            if (resting)
                shown.canvas.setMovingViewDetail(8'000, std::chrono::milliseconds(1));
            shown.canvas.setEverySegmentDrawn(true);
            const QImage everyLamp = shown.render();
            shown.canvas.setEverySegmentDrawn(false);
            EXPECT_EQ(differingPixels(shown.render(), everyLamp), 0)
                << (resting ? "resting" : "moving") << " at " << at.x() << ", " << at.y();
            EXPECT_EQ(shown.canvas.lastLampStride(), resting ? 1 : 10);
            EXPECT_GT(litPixels(everyLamp), 20);
        }
    }
    shown.canvas.setMovingViewDetail(8'000, std::chrono::minutes(10));

    // Smaller scenes keep every lamp while they move.
    shown.canvas.setMovingViewDetail(50'000, std::chrono::minutes(10));
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(focus), -240);
    shown.render();
    EXPECT_EQ(shown.canvas.lastLampStride(), 1);
}

// A repaint the canvas asks for is painted within the event loop's next turns, with no idle wait of
// the platform's first: a moving view of a large scene waited it out before every frame.
TEST(CanvasOpenGL, ARepaintAskedForIsPaintedOnTheEventLoopsNextTurns)
{
    ShownCanvas shown;
    shown.showDocument(lampRows(20));
    shown.settle();
    for (int repaint = 0; repaint < 20; ++repaint) {
        const int before = shown.swapped;
        shown.canvas.requestUpdate(false);
        for (int turn = 0; turn < 8 && shown.swapped == before; ++turn)
            QCoreApplication::processEvents();
        ASSERT_GT(shown.swapped, before) << "repaint " << repaint << " was not painted in 8 turns";
    }
}

// A scene under the moving view's lamp budget that its wires put over it: a moving frame draws
// every lamp and leaves the wires until the view rests.
TEST(CanvasOpenGL, AMovingViewOfAHeavilyWiredSceneDrawsEveryLampWithoutWires)
{
    // 30,000 lamps and 29,850 wires.
    const ProjectDocument unwired = lampRows(150);
    ProjectDocument wired = unwired;
    for (std::size_t g = 0; g < wired.graphs->size(); ++g)
        wired.editableGraphs().editable(g).rebuildChainEdges();
    const QPointF focus(100.0, 100.0);
    ShownCanvas shown;

    shown.showDocument(unwired);
    shown.canvas.setMovingViewDetail(1'000'000, std::chrono::minutes(10));
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(focus), 480);
    const QImage lampsOnly = shown.render();

    // 30,000 lamps are under a budget of 40,000; with half their wires they are over it.
    shown.showDocument(wired);
    shown.canvas.setMovingViewDetail(40'000, std::chrono::minutes(10));
    test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(focus), 480);
    const QImage moving = shown.render();
    EXPECT_EQ(shown.canvas.lastLampStride(), 1);
    EXPECT_EQ(differingPixels(moving, lampsOnly), 0) << "the moving frame is not every lamp without wires";

    shown.canvas.setMovingViewDetail(40'000, std::chrono::milliseconds(1));
    const QImage rested = shown.render();
    EXPECT_GT(litPixels(rested), litPixels(moving) + 1000) << "the wires did not come back once the view rested";
}

// The crowd of lamps with each line wired lamp to lamp.
ProjectDocument wiredCrowd(std::size_t lines, std::size_t perLine)
{
    ProjectDocument document = crowdedLamps(lines, perLine, 352.0, 200.0);
    GraphList& graphs = document.editableGraphs();
    for (std::size_t g = 0; g < graphs.size(); ++g)
        graphs.editable(g).rebuildChainEdges();
    return document;
}

// Long draws go in steps, so that a software driver does not queue the binned work of millions of
// lamps and wires at once; the window shows what one draw of everything shows, wires and lamps,
// drawn as points or through the coverage map, whole or cut to the window. Above the moving-view
// budget the resting picture is drawn off screen a step a frame, in steps of a set size or sized by
// their time, and once finished shows the same pixels.
TEST(CanvasOpenGL, DrawingInStepsShowsWhatOneDrawShows)
{
    const ProjectDocument document = wiredCrowd(40, 1000);
    ShownCanvas shown;
    shown.showDocument(document);
    const auto inStepsAndWhole = [&](const char* what) {
        SCOPED_TRACE(what);
        shown.canvas.setVerticesPerDraw(1 << 30);
        const QImage whole = shown.render();
        shown.canvas.setVerticesPerDraw(999);
        const QImage inSteps = shown.render();
        EXPECT_EQ(differingPixels(inSteps, whole), 0);
        for (const std::int64_t step : {7'777, 0}) {
            shown.canvas.setMovingViewDetail(1'000, std::chrono::milliseconds(1));
            shown.canvas.setRestingPictureStep(step);
            const std::uint64_t finished = shown.canvas.restingPicturesFinished();
            EXPECT_EQ(differingPixels(shown.render(), whole), 0) << "the resting picture in steps of " << step;
            EXPECT_GT(shown.canvas.restingPicturesFinished(), finished) << "no resting picture was drawn";
            shown.canvas.setMovingViewDetail(10'000'000, std::chrono::milliseconds(1));
        }
        EXPECT_EQ(differingPixels(shown.render(), whole), 0) << "drawn directly again";
        return whole;
    };
    for (const auto drawing : {LightCanvasWidget::LampDrawing::Points, LightCanvasWidget::LampDrawing::CoverageMap}) {
        shown.canvas.setLampDrawing(drawing);
        EXPECT_GT(litPixels(inStepsAndWhole("everything in the window")), 20'000);
        EXPECT_EQ(shown.canvas.lampsDrawnByCoverage(), drawing == LightCanvasWidget::LampDrawing::CoverageMap);
        test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(171.3, 97.7)), 600);
        inStepsAndWhole("zoomed in, wires cut to the window");
        test::wheel(shown.canvas.nativeWindow(), shown.canvas.worldToScreen(QPointF(171.3, 97.7)), -600);
    }
}

// While the resting picture of a large scene is drawn in steps, the window keeps showing the last
// finished one, with the live overlays over it; a change meanwhile starts the picture again, so
// each frame shows one whole picture, the old or the newest, never a mix.
TEST(CanvasOpenGL, AChangeWhileTheRestingPictureIsDrawnShowsTheOldPictureUntilTheNewestIsWhole)
{
    const ProjectDocument document = wiredCrowd(40, 1000);
    ShownCanvas shown;
    shown.showDocument(document);
    std::vector<PointId> firstPick;
    std::vector<PointId> secondPick;
    for (std::uint64_t id = 1; id <= 40'000; ++id) {
        if (id % 5 == 0)
            firstPick.push_back(id);
        if (id % 3 == 0)
            secondPick.push_back(id);
    }
    const auto oneDraw = [&](const std::vector<PointId>& picked) {
        shown.canvas.setSelectedPointIds(picked, false);
        return shown.render();
    };
    shown.canvas.setMovingViewDetail(10'000'000, std::chrono::milliseconds(1));
    const QImage plain = oneDraw({});
    const QImage first = oneDraw(firstPick);
    const QImage second = oneDraw(secondPick);
    ASSERT_GT(differingPixels(first, plain), 1'000);
    ASSERT_GT(differingPixels(second, first), 1'000);

    shown.canvas.setSelectedPointIds({}, false);
    shown.canvas.setMovingViewDetail(1'000, std::chrono::milliseconds(1));
    shown.canvas.setRestingPictureStep(3'000);
    std::size_t steps = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&shown.canvas, &LightCanvasWidget::restingPictureStepped, &shown.canvas, [&] { ++steps; });
    ASSERT_EQ(differingPixels(shown.render(), plain), 0);
    QObject::disconnect(counting);
    const std::uint64_t finished = shown.canvas.restingPicturesFinished();

    // Every frame as it was shown, a frame asked for after each step; the second selection comes
    // when the first's picture is drawing its lamps (after the wires, five sixths through).
    const std::size_t change = std::max<std::size_t>(3, steps * 5 / 6);
    std::size_t stepped = 0;
    std::vector<QImage> frames;
    std::vector<bool> inProgress;
    const QMetaObject::Connection stepping =
        QObject::connect(&shown.canvas, &LightCanvasWidget::restingPictureStepped, &shown.canvas, [&] {
            if (++stepped == change)
                shown.canvas.setSelectedPointIds(secondPick, false);
            shown.canvas.requestUpdate(false);
        });
    const QMetaObject::Connection watch =
        QObject::connect(&shown.canvas, &LightCanvasWidget::frameSwapped, &shown.canvas, [&] {
            frames.push_back(shown.canvas.nativeWindow()->grabFramebuffer().convertToFormat(QImage::Format_RGB32));
            inProgress.push_back(shown.canvas.restingPictureInProgress());
        });
    shown.canvas.setSelectedPointIds(firstPick, false);
    const QImage last = shown.render();
    QObject::disconnect(stepping);
    QObject::disconnect(watch);
    EXPECT_EQ(differingPixels(last, second), 0) << "the newest picture is not the one shown at last";
    EXPECT_EQ(shown.canvas.restingPicturesFinished(), finished + 1) << "a picture that was out of date was finished";
    ASSERT_GT(stepped, change);
    int oldWhileDrawing = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const bool old = differingPixels(frames[f], plain) == 0;
        EXPECT_TRUE(old || differingPixels(frames[f], second) == 0) << "frame " << f << " shows a mix";
        oldWhileDrawing += old && inProgress[f] ? 1 : 0;
    }
    EXPECT_GE(oldWhileDrawing, 3) << "the last finished picture was not shown while the next was drawn";

    // A rubber band drawn meanwhile shows over the finished picture, not in it.
    shown.canvas.setTool(LightCanvasWidget::Tool::BoxSelect);
    test::press(shown.canvas.nativeWindow(), QPointF(20, 20));
    test::move(shown.canvas.nativeWindow(), QPointF(200, 150));
    const QImage banded = shown.render();
    EXPECT_GT(differingPixels(banded, second), 1'000) << "the rubber band is not shown";
    const QRect band = QRect(QPoint(20, 20), QPoint(200, 150)).adjusted(-2, -2, 2, 2);
    int outsideBand = 0;
    for (int y = 0; y < banded.height(); ++y)
        for (int x = 0; x < banded.width(); ++x)
            outsideBand += !band.contains(x, y) && banded.pixel(x, y) != second.pixel(x, y) ? 1 : 0;
    EXPECT_EQ(outsideBand, 0) << "the picture under the rubber band is not the finished one";
    test::release(shown.canvas.nativeWindow(), QPointF(20, 20));
    shown.canvas.setTool(LightCanvasWidget::Tool::Select);
    shown.canvas.setSelectedPointIds(secondPick, false);
    // Drawn after frames with the painter, which leaves its own state behind.
    const QImage after = shown.render();
    EXPECT_EQ(differingPixels(after, second), 0) << "the rubber band stayed in the picture";
}

} // namespace
} // namespace orvane
