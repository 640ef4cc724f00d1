/*
 * Draws effects whose pixels can be worked out by hand and checks what the renderer, the preview,
 * the export check and the MP4 exporter make of them. Most tests build a small document, fit it
 * into a frame and compare pixels with computed places, or the whole picture with a second way of
 * drawing it. The refusal tests break one thing at a time in a good document or set of options and
 * compare the message word for word. The export tests write real files to a temporary folder, then
 * look at the video, at the folder and at the file that stood there before.
 */
#include "output/EffectVideo.h"

#include "animation/AnimationCanvasMapping.h"
#include "model/ProjectDocument.h"
#include "storage/FrameFileStore.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"
#include "VideoTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

// One line of the given lamps and one effect whose frames all show `colour` on every lamp.
ProjectDocument effectDocument(std::vector<LightPoint> lamps, Color colour, int frames = 3)
{
    LightGraph graph = test::line(0, 1, 0);
    for (const LightPoint& point : lamps)
        graph.points.push_back(point);
    ProjectDocument document = test::documentWith({graph});
    TimelineEffect effect;
    effect.name = "effect";
    for (int i = 0; i < frames; ++i) {
        AnimationFrame frame;
        // Three frames last 10, 17 and 24 ms. None may be 0, since the renderer refuses a frame
        // without a duration.
        frame.durationMs = 10 + 7 * i; // durations play no part in the video
        // Colours belong to lamps by position, so the payload needs as many as there are lamps;
        // one short is refused when the renderer is built.
        frame.payload = FramePayload::fromColors(ColorList(lamps.size(), colour));
        effect.frames.push_back(frame);
    }
    document.effects.push_back(effect);
    return document;
}

QByteArray png(const QImage& image)
{
    // The buffer writes straight into this array, so the array is declared first and outlives it.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QColor at(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

// The fields are red, green, blue, alpha and white. With white at 0 the lamp shows as pure blue,
// which tests can compare exactly.
constexpr Color kBlue{0, 0, 255, 255, 0};

// One line of `count` overlapping lamps of many sizes, some far below a pixel.
LightGraph overlappingLamps(int count)
{
    // Positions and radii come from the index alone, so each run gets the same picture. Lamp 3,
    // for example, lies at x = 111 % 101 + 0.13 = 10.13 and y = 159 % 67 + 0.51 = 25.51 with
    // radius 0.05 + 3 * 0.6 = 1.85. Radii run from 0.05 to 4.85 and repeat after nine lamps.
    LightGraph graph = test::line(0, 1, 0);
    for (int i = 0; i < count; ++i)
        graph.points.push_back(test::lamp(static_cast<std::uint64_t>(i + 1), (i * 37) % 101 + 0.3 * i / 7.0,
                                          (i * 53) % 67 + 0.17 * i, 0.05 + (i % 9) * 0.6));
    return graph;
}

// A lamp of radius 2 gives bounds of 4 by 4 units. Height decides the scale: (720 - 2 * 22) / 4 =
// 169, while the width would allow 1236 / 4 = 309. The colour has a channel that overflows, 200 +
// 100 = 300, and two that do not.
TEST(EffectVideoRenderer, FitsTheDesignAndAddsWhite)
{
    const ProjectDocument document = effectDocument({test::lamp(1, 10, 10, 2)}, Color{200, 100, 0, 17, 100});
    VideoExportOptions options;
    const QImage frame = VideoFrameRenderer(document, 0, options).renderFrame(1);
    ASSERT_EQ(frame.size(), QSize(1280, 720));
    EXPECT_EQ(frame.format(), QImage::Format_RGB888);
    // Margin 22, scale 169: a disc of radius 338 around (640, 360), in red + white, green + white,
    // blue + white, each capped; alpha plays no part.
    const QColor lamp(255, 200, 100);
    // The points lie 3 pixels inside and 3 pixels outside the edge at 338, clear of the softened
    // rim, so the colours can be compared exactly.
    for (const QPoint inside : {QPoint(640, 360), QPoint(640 - 335, 360), QPoint(640 + 335, 360),
                                QPoint(640, 360 - 335), QPoint(640, 360 + 335)})
        EXPECT_EQ(at(frame, inside.x(), inside.y()), lamp) << inside.x() << "," << inside.y();
    for (const QPoint outside : {QPoint(640 - 341, 360), QPoint(640 + 341, 360), QPoint(640, 360 - 341),
                                 QPoint(640, 360 + 341), QPoint(0, 0), QPoint(1279, 719)})
        EXPECT_EQ(at(frame, outside.x(), outside.y()), QColor(Qt::black)) << outside.x() << "," << outside.y();
}

// Repeats the fitting and the drawing with a plain painter and compares all bytes of two frames.
// One renderer draws both frames, so anything it keeps from the first must not carry that frame's
// colours into the second.
TEST(EffectVideoRenderer, DiscsMatchThePaintersOwnAcrossFrames)
{
    // Overlapping lamps of many sizes and colours, some far below a pixel.
    const LightGraph graph = overlappingLamps(300);
    ProjectDocument document = test::documentWith({graph});
    TimelineEffect effect;
    for (int f = 0; f < 2; ++f) {
        ColorList colours(300);
        // Red moves by 90 between the frames and wraps at 256, so a frame drawn with the other's
        // colours would stand out. One lamp in five gets white, which takes some red channels past
        // 255 and tests the cap.
        for (std::size_t i = 0; i < colours.size(); ++i)
            colours[i] = Color{static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(f) * 90),
                               static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(200 - i % 200), 255,
                               static_cast<std::uint8_t>(i % 5 == 0 ? 40 : 0)};
        AnimationFrame frame;
        frame.payload = FramePayload::fromColors(colours);
        effect.frames.push_back(frame);
    }
    document.effects.push_back(effect);

    VideoExportOptions options;
    const VideoFrameRenderer renderer(document, 0, options);
    // The bounds take in whole discs, not just centres, and start inverted so that the first lamp
    // sets all four sides.
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (const LightPoint& point : graph.points) {
        minX = std::min(minX, point.x - point.radius);
        minY = std::min(minY, point.y - point.radius);
        maxX = std::max(maxX, point.x + point.radius);
        maxY = std::max(maxY, point.y + point.radius);
    }
    // 676 and 1236 are the frame's 720 and 1280 less a margin of 22 on both sides. The smaller
    // scale wins, so the design fits both ways without being stretched.
    const double scale = std::min(676 / (maxY - minY), 1236 / (maxX - minX));
    // Half of what the scaled design leaves free goes on either side, which centres it along the
    // axis that did not decide the scale.
    const double offsetX = (1280 - (maxX - minX) * scale) / 2;
    const double offsetY = (720 - (maxY - minY) * scale) / 2;
    for (quint64 f = 0; f < 2; ++f) {
        QImage expected(1280, 720, QImage::Format_RGB888);
        expected.fill(Qt::black);
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const ColorList& colours = *effect.frames[f].payload.colors();
        // Lamps are painted in the order of their slots, so where discs overlap the later lamp
        // covers the earlier one. Another order would change the expected picture.
        for (std::size_t i = 0; i < graph.points.size(); ++i) {
            const LightPoint& point = graph.points[i];
            const Color& c = colours[i];
            painter.setBrush(QColor(std::min(255, c.r + c.w), std::min(255, c.g + c.w), std::min(255, c.b + c.w)));
            // A disc is at least one pixel across. The smallest lamps here, radius 0.05 at a scale
            // of about 5 to 6, would come to some 0.3 pixels and are raised to 0.5.
            const double radius = std::max(0.5, point.radius * scale);
            painter.drawEllipse(QPointF((point.x - minX) * scale + offsetX, (point.y - minY) * scale + offsetY),
                                radius, radius);
        }
        // Painting has to be finished before the image's bytes are read below.
        painter.end();
        const QImage frame = renderer.renderFrame(f);
        int worst = 0;
        for (int y = 0; y < 720; ++y) {
            const uchar* a = frame.constScanLine(y);
            const uchar* b = expected.constScanLine(y);
            for (int x = 0; x < 1280 * 3; ++x)
                worst = std::max(worst, std::abs(a[x] - b[x]));
        }
        // Two levels are allowed because the two ways of blending soft edges round differently. A
        // misplaced or wrongly ordered disc would be off by far more.
        EXPECT_LE(worst, 2) << "frame " << f;
    }
}

// A saved project's frames come from its frame store: one without white is kept in four channels
// and drawn from the stored bytes as they are, one with white in five. Both draw as the same
// colours held in memory do.
TEST(EffectVideoRenderer, StoredFramesDrawAsTheirColoursHeldInMemory)
{
    const LightGraph graph = overlappingLamps(300);
    ProjectDocument held = test::documentWith({graph});
    TimelineEffect effect;
    for (int f = 0; f < 2; ++f) {
        ColorList colours(graph.points.size());
        // White appears in the second frame alone, on one lamp in three. That makes the store
        // choose four channels for the first frame and five for the second.
        for (std::size_t i = 0; i < colours.size(); ++i)
            colours[i] = Color{static_cast<std::uint8_t>(i * 11 + static_cast<std::size_t>(f) * 70),
                               static_cast<std::uint8_t>(i * 5), static_cast<std::uint8_t>(250 - i % 250), 255,
                               static_cast<std::uint8_t>(f == 1 && i % 3 == 0 ? 90 : 0)};
        AnimationFrame frame;
        frame.id = static_cast<std::uint64_t>(f + 1);
        frame.durationMs = 40;
        frame.payload = FramePayload::fromColors(colours);
        effect.frames.push_back(frame);
    }
    held.effects.push_back(effect);

    ProjectDocument stored = held;
    // The store is built for the copy, so the document held in memory keeps its own payloads and
    // can serve as the reference.
    const auto store = FrameFileStore::createTemporary(stored.frameCache, FrameBlockSettings{});
    // append() returns the frame to use from now on. Putting it in place of the old one is what
    // makes the second renderer read from the store.
    for (AnimationFrame& frame : stored.effects[0].frames)
        frame = store->append(frame);
    // The store is finished before its blocks are listed and its frames are read back.
    store->finish();
    std::vector<std::uint32_t> channels;
    for (const StoredFrameBlock& block : store->blocks())
        channels.push_back(block.channels);
    // An assertion, not an expectation: unless there is one block of each kind, the comparison
    // below would not cover both ways of reading.
    ASSERT_EQ(channels, (std::vector<std::uint32_t>{4, 5}));

    VideoExportOptions options;
    const VideoFrameRenderer fromMemory(held, 0, options);
    const VideoFrameRenderer fromStore(stored, 0, options);
    // No tolerance here, since equal colours over equal lamps must give equal bytes wherever the
    // colours are held.
    for (quint64 f = 0; f < 2; ++f)
        EXPECT_EQ(fromStore.renderFrame(f), fromMemory.renderFrame(f)) << "frame " << f;
}

TEST(EffectVideoRenderer, HugeOverlappingDiscsArePaintedInSlotOrder)
{
    // 120 discs of radius 338 pixels: more coverage than is kept (55 million pixels), so the lamps are
    // painted frame by frame; the last lamp is on top.
    std::vector<LightPoint> lamps;
    // The centres spread over 0.0119 units, about 0.4 pixels at a scale of 676 / 20 = 33.8, so the
    // discs all but coincide. A square around one disc holds 676 * 676 = 456,976 pixels, and 120
    // of them make the 55 million.
    for (int i = 0; i < 120; ++i)
        lamps.push_back(test::lamp(static_cast<std::uint64_t>(i + 1), i * 0.0001, 0, 10));
    ProjectDocument document = effectDocument(lamps, kBlue, 1);
    ColorList colours(120, Color{255, 0, 0, 255, 0});
    // Only the last slot is green. Any red at the points checked below would mean that an earlier
    // lamp was painted over it.
    colours.back() = Color{0, 255, 0, 255, 0};
    document.effects[0].frames[0].payload = FramePayload::fromColors(colours);
    const QImage frame = VideoFrameRenderer(document, 0, VideoExportOptions()).renderFrame(0);
    EXPECT_EQ(at(frame, 640, 360), QColor(Qt::green));
    EXPECT_EQ(at(frame, 640 - 300, 360), QColor(Qt::green));
    EXPECT_EQ(at(frame, 5, 5), QColor(Qt::black));
}

// Checks the rectangle by itself first, then the pixels drawn, since effect frames and animation
// frames use different margins. With the default options the logo sits bottom right: x = 1920 - 32
// - 268.8 = 1619.2 and y = 1080 - 32 - 134.4 = 913.6, the height being half the width as in the
// logo.
TEST(EffectVideoRenderer, LogoPlacement)
{
    VideoExportOptions options;
    // Effect frames: 3 % margin of 1080 (32 px), width capped at 14 % of 1920.
    EXPECT_EQ(videoLogoRect(QSize(1920, 1080), QSize(200, 100), 32, options), QRectF(1619.2, 913.6, 268.8, 134.4));
    options.logoCorner = 2;
    EXPECT_EQ(videoLogoRect(QSize(1920, 1080), QSize(200, 100), 32, options), QRectF(32, 913.6, 268.8, 134.4));
    options.logoCorner = 7; // unknown corners go top left
    EXPECT_EQ(videoLogoRect(QSize(1920, 1080), QSize(200, 100), 32, options), QRectF(32, 32, 268.8, 134.4));
    // A tall logo is limited by the frame height between the margins.
    options.logoWidthPercent = 50;
    // Half of the frame would be 50 wide and, at 1 to 10, 500 tall. Between the margins there are
    // 100 - 2 * 10 = 80, so the height becomes 80 and the width follows as 8.
    EXPECT_EQ(videoLogoRect(QSize(100, 100), QSize(10, 100), 10, options).size(), QSizeF(8, 80));

    // Drawn into an effect frame at that place.
    QTemporaryDir dir;
    QImage logo(200, 100, QImage::Format_RGB32);
    logo.fill(Qt::white);
    const QString logoPath = dir.filePath(QStringLiteral("logo.png"));
    ASSERT_TRUE(logo.save(logoPath));
    const ProjectDocument document = effectDocument({test::lamp(1, 10, 10, 2)}, kBlue);
    VideoExportOptions drawn;
    drawn.width = 1920;
    drawn.height = 1080;
    drawn.logoFile = logoPath;
    // Full opacity leaves pure white inside the logo, so its pixels can be compared exactly.
    drawn.logoOpacity = 1.0;
    const QImage frame = VideoFrameRenderer(document, 0, drawn).renderFrame(0);
    // The logo covers x from 1619.2 to 1888 and y from 913.6 to 1048. The first two points lie
    // just inside opposite corners; the next three lie just past the left, top and right edges.
    EXPECT_EQ(at(frame, 1622, 916), QColor(Qt::white));
    EXPECT_EQ(at(frame, 1885, 1045), QColor(Qt::white));
    EXPECT_EQ(at(frame, 1616, 916), QColor(Qt::black));
    EXPECT_EQ(at(frame, 1622, 910), QColor(Qt::black));
    EXPECT_EQ(at(frame, 1891, 1045), QColor(Qt::black));
    // The lamp in the middle of the frame is untouched by the logo.
    EXPECT_EQ(at(frame, 960, 540), QColor(Qt::blue));

    // Animation frames: 2 % margin, not rounded; nothing at opacity 0.
    QImage animation(1920, 1080, QImage::Format_RGB32);
    animation.fill(Qt::black);
    VideoExportOptions topLeft;
    topLeft.logoCorner = 0;
    topLeft.logoOpacity = 0.0;
    // The point checked next lies well inside the rectangle, so black there shows that nothing was
    // drawn and not that the logo went elsewhere.
    drawVideoLogo(animation, logo, topLeft);
    EXPECT_EQ(at(animation, 100, 60), QColor(Qt::black));
    topLeft.logoOpacity = 1.0;
    drawVideoLogo(animation, logo, topLeft);
    // The margin is 2 % of 1080 = 21.6, so the logo runs from 21.6 to 290.4 across and to 156
    // down. Points on both sides of two corners pin it to within a few pixels.
    EXPECT_EQ(at(animation, 23, 23), QColor(Qt::white));
    EXPECT_EQ(at(animation, 288, 154), QColor(Qt::white));
    EXPECT_EQ(at(animation, 20, 20), QColor(Qt::black));
    EXPECT_EQ(at(animation, 292, 158), QColor(Qt::black));
}

TEST(EffectVideoRenderer, ReferenceImagesBehindTheLamps)
{
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    ProjectDocument document = effectDocument({test::lamp(1, 10, 10, 2)}, kBlue);
    LayerSettings& layers = document.editableLayerSettings();
    layers.layers.push_back(test::pictureLayer(red, 0, 0, 10)); // 40 × 40 design units from the origin
    VideoExportOptions options;
    // Without images the bounds are the lamp's own 4 units, so its disc fills the height of the
    // frame. This is the picture that skipped layers must leave unchanged.
    const QImage plain = VideoFrameRenderer(document, 0, options).renderFrame(0);

    options.includeBaseImages = true;
    const QImage withImage = VideoFrameRenderer(document, 0, options).renderFrame(0);
    // Bounds 0..40 both ways: scale 16.9, the image fills 676 × 676 pixels around the centre.
    EXPECT_EQ(at(withImage, 305, 25), QColor(Qt::red));
    // The image starts at x = (1280 - 676) / 2 = 302 and y = 22 and ends at 978 and 698. The
    // points checked are 3 pixels inside two corners and 4 pixels left of the edge.
    EXPECT_EQ(at(withImage, 975, 695), QColor(Qt::red));
    EXPECT_EQ(at(withImage, 298, 25), QColor(Qt::black));
    // The lamp at (10, 10) lands 10 * 16.9 = 169 pixels from the image's corner. Blue there shows
    // that lamps are drawn after the images.
    EXPECT_EQ(at(withImage, 302 + 169, 22 + 169), QColor(Qt::blue)) << "the lamp over the image";

    // A visible layer with opacity 0 and a hidden one are skipped.
    layers.layers.back().opacity = 0.0;
    // Equality with the plain frame says more than that the image is unseen: if its 40 units still
    // counted towards the bounds, the lamp would shrink to a tenth.
    EXPECT_EQ(VideoFrameRenderer(document, 0, options).renderFrame(0), plain);
    // Opacity goes back to full first, so that being hidden is the one reason left for skipping
    // the layer.
    layers.layers.back().opacity = 1.0;
    layers.layers.back().visible = false;
    EXPECT_EQ(VideoFrameRenderer(document, 0, options).renderFrame(0), plain);

    // A turned image grows the bounds by its turned corners: 45° about its centre.
    layers.layers.back().visible = true;
    layers.layers.back().rotation = 45;
    const QImage turned = VideoFrameRenderer(document, 0, options).renderFrame(0);
    // The turned square is 40 * 1.414 = 56.6 units across, which brings the scale down to about
    // 11.95 and its top corner to (640, 22). Eight pixels further down it reaches just 8 pixels to
    // either side, so 40 pixels to the left is still black.
    EXPECT_EQ(at(turned, 640, 30), QColor(Qt::red)) << "the top corner";
    EXPECT_EQ(at(turned, 640 - 40, 30), QColor(Qt::black));

    const struct {
        const char* what;
        std::function<void(DesignLayer&)> change;
        std::string error;
    } cases[] = {
        {"no bytes", [](DesignLayer& l) { l.image.reset(); }, "视频底图数据缺失。"},
        {"stored size differs", [](DesignLayer& l) { l.pixelWidth = 5; }, "视频底图解码失败：底图一"},
        {"not a picture", [](DesignLayer& l) {
             l.image = std::make_shared<const std::vector<unsigned char>>(16, static_cast<unsigned char>(7));
         },
         "视频底图解码失败：底图一"},
        {"scale 0", [](DesignLayer& l) { l.scale = 0; }, "视频底图几何或不透明度无效。"},
        {"opacity 1.5", [](DesignLayer& l) { l.opacity = 1.5; }, "视频底图几何或不透明度无效。"},
    };
    // Each case changes its own copy, so one fault cannot hide the next. The message comes from
    // building the renderer, before a frame is asked for.
    for (const auto& test : cases) {
        ProjectDocument broken = document;
        test.change(broken.editableLayerSettings().layers.back());
        EXPECT_EQ(test::errorOf([&] { VideoFrameRenderer(broken, 0, options); }), test.error) << test.what;
    }
}

// Faults in the document are found while the renderer is built, even when they sit in a later
// frame; a wrong frame index is found when that frame is drawn.
TEST(EffectVideoRenderer, RefusesWhatItCannotDraw)
{
    const ProjectDocument good = effectDocument({test::lamp(1, 0, 0), test::lamp(2, 5, 0)}, kBlue);
    const struct {
        const char* what;
        std::function<void(ProjectDocument&)> change;
        quint64 effect;
        std::string error;
    } cases[] = {
        {"effect past the end", [](ProjectDocument&) {}, 1, "当前花样没有动画帧，请先生成或采集动画。"},
        {"no frames", [](ProjectDocument& d) { d.effects[0].frames.clear(); }, 0,
         "当前花样没有动画帧，请先生成或采集动画。"},
        {"lamps only outside lines",
         [](ProjectDocument& d) {
             // Without lines there are no lamps to draw: a background point alone does not count
             // as one.
             d.editableGraphs() = std::vector<LightGraph>{};
             d.editableBackgroundPoints().push_back(test::lamp(9, 1, 1));
         },
         0, "工程没有灯点。"},
        {"a colour short",
         [](ProjectDocument& d) { d.effects[0].frames[1].payload = FramePayload::fromColors(ColorList(1, kBlue)); }, 0,
         "花样帧的灯点数量或时长无效。"},
        {"duration 0", [](ProjectDocument& d) { d.effects[0].frames[2].durationMs = 0; }, 0,
         "花样帧的灯点数量或时长无效。"},
        {"radius 0", [](ProjectDocument& d) { d.editableGraph(0).points.editable(1).radius = 0; }, 0,
         "灯点的位置或半径无效。"},
    };
    VideoExportOptions options;
    for (const auto& test : cases) {
        ProjectDocument broken = good;
        test.change(broken);
        EXPECT_EQ(test::errorOf([&] { VideoFrameRenderer(broken, test.effect, options); }), test.error) << test.what;
    }
    // The effect has three frames, 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(test::errorOf([&] { VideoFrameRenderer(good, 0, options).renderFrame(3); }), "视频帧索引无效。");

    QString error;
    // The preview function does not throw: it returns a null image and puts the same message into
    // the error string.
    EXPECT_TRUE(renderVideoPreviewFrame(good, 0, 3, options, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("视频帧索引无效。"));
    // The height changes first and the width three lines later, so 1280 x 1080 is refused and 1920
    // x 1080 accepted. Sizes are valid as pairs, not side by side.
    options.height = 1080;
    EXPECT_TRUE(renderVideoPreviewFrame(good, 0, 0, options, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("视频尺寸无效。"));
    options.width = 1920;
    EXPECT_EQ(renderVideoPreviewFrame(good, 0, 2, options, &error).size(), QSize(1920, 1080));
}

TEST(EffectVideoPreview, KeptDrawingsNeverShowAnOlderPicture)
{
    // Two effects of different colours over the same lamps.
    ProjectDocument document = effectDocument({test::lamp(1, 0, 0, 3), test::lamp(2, 10, 0, 3)}, kBlue);
    TimelineEffect red = document.effects[0];
    for (AnimationFrame& frame : red.frames)
        frame.payload = FramePayload::fromColors(ColorList(2, Color{255, 0, 0, 255, 0}));
    document.effects.push_back(red);
    // The second lamp lies below the first instead of beside it, while the colours and the ids
    // stay the same. A drawing kept for the first document would therefore show the wrong layout.
    const ProjectDocument other = effectDocument({test::lamp(1, 0, 0, 3), test::lamp(2, 0, 10, 3)}, kBlue);
    QTemporaryDir dir;
    const QString logoPath = dir.filePath(QStringLiteral("logo.png"));
    QImage logo(40, 20, QImage::Format_RGB32);
    logo.fill(Qt::white);
    ASSERT_TRUE(logo.save(logoPath));

    // One preview lives through all the steps, so that it can have drawings left from earlier
    // ones. A new one for each step would test nothing of the kind.
    VideoPreviewRenderer preview;
    VideoExportOptions options;
    const ProjectDocument* shown = &document;
    quint64 effect = 0;
    quint64 frame = 0;
    // Steps add up: each leaves its change in place for those after it. The step to the other
    // document also goes back to effect 0, because that document has one effect.
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"first frame", [] {}},
        {"another frame", [&] { frame = 2; }},
        {"another effect", [&] { effect = 1; }},
        {"another document", [&] { shown = &other; effect = 0; }},
        {"full HD", [&] { options.width = 1920; options.height = 1080; }},
        {"a logo", [&] { options.logoFile = logoPath; }},
        {"the logo elsewhere", [&] { options.logoCorner = 0; }},
        {"the logo wider", [&] { options.logoWidthPercent = 30; }},
        {"the logo fainter", [&] { options.logoOpacity = 0.3; }},
        {"reference images", [&] { options.includeBaseImages = true; }},
        {"the same logo file drawn again",
         [&] {
             // The path and the options stay the same while the file's contents change, so nothing
             // passed to frame() tells of it. The caller says so with forget(), and the next frame
             // must show the green logo.
             logo.fill(Qt::green);
             ASSERT_TRUE(logo.save(logoPath));
             preview.forget();
         }},
    };
    for (const auto& step : steps) {
        step.change();
        QString error;
        const QImage kept = preview.frame(*shown, effect, frame, options, &error);
        ASSERT_FALSE(kept.isNull()) << step.what << ": " << error.toStdString();
        // The reference is drawn afresh from the same inputs, and the match must be exact.
        EXPECT_EQ(kept, renderVideoPreviewFrame(*shown, effect, frame, options, &error)) << step.what;
    }
    QString error;
    // A size that is refused must give a null image and a message even now, when the preview has
    // just drawn good frames.
    options.width = 1000;
    EXPECT_TRUE(preview.frame(*shown, effect, frame, options, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("视频尺寸无效。"));
}

TEST(EffectVideoImages, LoadsFilesAndResourcesWithinTheLimits)
{
    // A path that starts with a colon names a Qt resource, so this logo is read from the program
    // itself and not from disk.
    const QImage logo = loadVideoImage(QStringLiteral(":/orvane/OrvaneLogoWhite.png"));
    EXPECT_EQ(logo.size(), QSize(512, 512));
    EXPECT_TRUE(logo.hasAlphaChannel());

    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing.png"));
    EXPECT_EQ(test::errorOf([&] { loadVideoImage(missing); }),
              ("图片文件不存在、不可读或超过50 MB：" + missing).toStdString());
    const QString garbage = dir.filePath(QStringLiteral("garbage.png"));
    // The file exists and is small, so it passes the first check. No picture size can be read from
    // it, which gives the same message as a size that is too large.
    test::writeAll(garbage, "not a picture at all");
    EXPECT_EQ(test::errorOf([&] { loadVideoImage(garbage); }), ("图片尺寸无效或过大：" + garbage).toStdString());
    const QString wide = dir.filePath(QStringLiteral("wide.png"));
    // At one bit a pixel this row takes about 2 KB, so it is refused for its width and not for the
    // size of the file.
    ASSERT_TRUE(QImage(16385, 1, QImage::Format_Mono).save(wide));
    EXPECT_EQ(test::errorOf([&] { loadVideoImage(wide); }), ("图片尺寸无效或过大：" + wide).toStdString());
    const QString truncated = dir.filePath(QStringLiteral("truncated.png"));
    QImage noise(64, 64, QImage::Format_RGB32);
    // Noise compresses badly, so the pixels make up nearly all of the file and cutting it in half
    // loses a good part of them.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            noise.setPixel(x, y, (static_cast<QRgb>(x) * 2654435761u) ^ (static_cast<QRgb>(y) * 40503u));
    const QByteArray whole = png(noise);
    // The first half still holds the header with a valid size. The file thus gets past the size
    // check and fails at decoding, which has its own message.
    test::writeAll(truncated, whole.left(whole.size() / 2));
    const std::string undecodable = test::errorOf([&] { loadVideoImage(truncated); });
    // Searching backwards from position 0 tests for a prefix. What follows the semicolon is the
    // reason for the failure, which is shown if the test fails but not compared.
    EXPECT_EQ(undecodable.rfind("无法解码图片：" + truncated.toStdString() + "；", 0), 0u) << undecodable;
}

TEST(EffectVideoValidation, ChecksInOrder)
{
    QTemporaryDir dir;
    const ProjectDocument document = effectDocument({test::lamp(1, 0, 0), test::lamp(2, 5, 0)}, kBlue);
    const QString music = dir.filePath(QStringLiteral("music.wav"));
    // Four bytes are no playable music, yet the case named "music" is accepted: validation asks
    // whether the file is there and readable, not whether it decodes.
    test::writeAll(music, "RIFF");
    // A folder with the right ending shows that the name alone does not make a path valid.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.mp4")));
    const QString size = QStringLiteral("视频尺寸或 FPS 无效。请选择 720p/1080p 与 1–120 FPS。");
    const QString audio = QStringLiteral("音乐音量或开始时间无效。");
    const QString logo = QStringLiteral("Logo 宽度或透明度无效。");
    const QString path = QStringLiteral("请选择有效的 MP4 保存路径。");
    // An empty message means the options are accepted. The limits themselves are tried as well as
    // values just past them: volume 2 and a delay of 86,400 seconds pass, 2.01 and -0.1 do not.
    // The logo's width is checked even when no logo is chosen.
    const struct {
        const char* what;
        std::function<void(VideoExportOptions&)> change;
        QString error;
    } cases[] = {
        {"720p", [](VideoExportOptions&) {}, QString()},
        {"1080p", [](VideoExportOptions& o) { o.width = 1920, o.height = 1080; }, QString()},
        {"1280 x 1080", [](VideoExportOptions& o) { o.height = 1080; }, size},
        {"1920 x 720", [](VideoExportOptions& o) { o.width = 1920; }, size},
        {"fps 0.5", [](VideoExportOptions& o) { o.fps = 0.5; }, size},
        {"fps 121", [](VideoExportOptions& o) { o.fps = 121; }, size},
        {"volume 2", [](VideoExportOptions& o) { o.musicVolume = 2.0; }, QString()},
        {"volume 2.01", [](VideoExportOptions& o) { o.musicVolume = 2.01; }, audio},
        {"delay 86400", [](VideoExportOptions& o) { o.musicDelaySeconds = 86400; }, QString()},
        {"delay -0.1", [](VideoExportOptions& o) { o.musicDelaySeconds = -0.1; }, audio},
        {"logo 4.9 % without a logo", [](VideoExportOptions& o) { o.logoWidthPercent = 4.9; }, logo},
        {"opacity 1.1", [](VideoExportOptions& o) { o.logoOpacity = 1.1; }, logo},
        {"32 kHz", [](VideoExportOptions& o) { o.audioSampleRate = 32000; },
         QStringLiteral("音频采样率必须为44.1 kHz或48 kHz。")},
        {"MP4 in capitals", [&](VideoExportOptions& o) { o.outputPath = dir.filePath(QStringLiteral("A.MP4")); },
         QString()},
        {"empty path", [](VideoExportOptions& o) { o.outputPath.clear(); }, path},
        {"folder", [&](VideoExportOptions& o) { o.outputPath = dir.filePath(QStringLiteral("folder.mp4")); }, path},
        {"missing folder", [&](VideoExportOptions& o) { o.outputPath = dir.filePath(QStringLiteral("no/a.mp4")); },
         path},
        {"music", [&](VideoExportOptions& o) { o.musicFile = music; }, QString()},
        {"missing music", [&](VideoExportOptions& o) { o.musicFile = dir.filePath(QStringLiteral("none.wav")); },
         QStringLiteral("音乐文件不存在或不可读。")},
        {"music is a folder", [&](VideoExportOptions& o) { o.musicFile = dir.path(); },
         QStringLiteral("音乐文件不存在或不可读。")},
        {"missing logo", [&](VideoExportOptions& o) { o.logoFile = dir.filePath(QStringLiteral("l.png")); },
         QStringLiteral("图片文件不存在、不可读或超过50 MB：") + dir.filePath(QStringLiteral("l.png"))},
    };
    for (const auto& test : cases) {
        // Fresh options with a good path for each case, so the message can come from the one
        // change made.
        VideoExportOptions options;
        options.outputPath = dir.filePath(QStringLiteral("out.mp4"));
        test.change(options);
        EXPECT_EQ(validateVideoExport(document, 0, options), test.error) << test.what;
    }

    // A captured effect whose layout changed since the capture is refused first.
    ProjectDocument captured = document;
    captured.effects[0].animationSource = AnimationCaptureSource{};
    // The signature is taken from the unchanged layout, so the capture counts as current until a
    // lamp is moved.
    captured.effects[0].animationSource->mappingSignature = buildAnimationCanvasMapping(document).signature;
    VideoExportOptions options;
    options.outputPath = dir.filePath(QStringLiteral("out.mp4"));
    EXPECT_EQ(validateVideoExport(captured, 0, options), QString());
    // Moving a lamp makes the signature stale, and the frame rate of 0 adds a second fault. The
    // message about the layout must win, which proves that it is checked first.
    captured.editableGraph(0).points.editable(0).x = 1;
    options.fps = 0;
    EXPECT_EQ(validateVideoExport(captured, 0, options),
              QStringLiteral("灯位或边界已修改，请重新采集对应动画效果后输出。"));
}

// 300 frames must become a video of 12 seconds, 25 frames a second. The effect's own durations
// would add up to about 317 seconds, so the length also shows that they are not used.
TEST(EffectVideoExport, OneVideoFramePerEffectFrame)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("effect.mp4"));
    test::writeAll(target, "the previous video");
    const ProjectDocument document = effectDocument({test::lamp(1, 0, 0, 3), test::lamp(2, 10, 0, 3)},
                                                    Color{255, 0, 0, 255, 0}, 300);
    VideoExportOptions options;
    options.outputPath = target;
    options.logoFile = QStringLiteral(":/orvane/OrvaneLogoWhite.png");
    int changedBeforeCommit = 0;
    int lastDone = 0;
    QString error;
    ASSERT_TRUE(VideoExporter::exportMp4(document, 0, options, nullptr,
                                         [&](int done, int total) {
                                             EXPECT_EQ(total, 300);
                                             lastDone = done;
                                             // Reading the target at each progress call catches a
                                             // file that is replaced or cut short while encoding
                                             // is still under way.
                                             if (test::readAll(target) != "the previous video")
                                                 ++changedBeforeCommit;
                                         },
                                         &error))
        << error.toStdString();
    EXPECT_EQ(lastDone, 300);
    EXPECT_EQ(changedBeforeCommit, 0) << "the old file stays whole until the commit";
    // Hidden files are listed too, so a temporary file left beside the video would be found.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("effect.mp4")});

    const test::ProbedVideo probed = test::probeVideo(target);
    EXPECT_EQ(probed.video.codec, QStringLiteral("h264"));
    EXPECT_EQ(probed.video.pixelFormat, QStringLiteral("yuv420p"));
    EXPECT_EQ(probed.video.frames, 300);
    EXPECT_NEAR(probed.video.seconds, 12.0, 1e-6);
    EXPECT_FALSE(probed.hasAudio);
    const QByteArray first = test::firstFrameRgb(target);
    ASSERT_EQ(first.size(), 1280 * 720 * 3);
    // The scale is 1236 / 16 = 77.25, which puts the left lamp's centre at x = 253.75 with a
    // radius of 231.75, so it ends at 485.5. The middle of the frame, 640, lies in the gap between
    // the lamps; 440 is well inside the left one.
    const auto centre = static_cast<qsizetype>((360 * 1280 + 640 - 200) * 3); // inside the left lamp
    // The lamp is pure red, but conversion to yuv420p and lossy coding shift the levels, so limits
    // are tested and not exact values. The third byte is blue.
    EXPECT_GT(static_cast<unsigned char>(first[centre]), 230);
    EXPECT_LT(static_cast<unsigned char>(first[centre + 2]), 30);

    // An invalid request is refused before anything is encoded.
    options.width = 1000;
    // An empty progress callback is allowed; the refusal is reported through the return value and
    // the error string.
    EXPECT_FALSE(VideoExporter::exportMp4(document, 0, options, nullptr, {}, &error));
    EXPECT_EQ(error, QStringLiteral("视频尺寸或 FPS 无效。请选择 720p/1080p 与 1–120 FPS。"));
}

// Serves a fixed frame, or fails at one index, as a damaged frame store would.
class FailingSource final : public FrameSource {
public:
    // Takes the colours over once; successful reads then hand out that same list.
    FailingSource(ColorList colors, std::uint64_t failAt)
        : colors_(std::make_shared<const ColorList>(std::move(colors))), failAt_(failAt)
    {
    }
    // May be called from several drawing threads at once. It needs no lock, because neither member
    // changes after construction.
    SharedColors read(std::uint64_t index) const override
    {
        if (index == failAt_)
            throw std::runtime_error("工程帧数据 CRC32 不一致。");
        return colors_;
    }
    // The source has no stored or resident blocks of its own to report, so neither visitor is
    // called.
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}

private:
    SharedColors colors_;
    std::uint64_t failAt_;
};

TEST(EffectVideoExport, AFrameThatCannotBeReadEndsTheExportWithItsReason)
{
    // Frames are drawn ahead of the encoder on threads of their own: a failure on one of them
    // reaches the caller, and nothing is left behind.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("effect.mp4"));
    test::writeAll(target, "the previous video");
    ProjectDocument document = effectDocument({test::lamp(1, 0, 0, 3), test::lamp(2, 10, 0, 3)}, kBlue, 40);
    // 23 of 40 lies in the middle: frames before it can be drawn and encoded, so the export fails
    // while it is running and not at the start.
    const auto source = std::make_shared<FailingSource>(ColorList(2, kBlue), 23);
    // Each frame asks the shared source for its own index, so exactly one of them fails. The count
    // of 2 matches the two lamps, which lets the document pass the check on colours per frame.
    for (std::size_t f = 0; f < document.effects[0].frames.size(); ++f)
        document.effects[0].frames[f].payload = FramePayload::fromSource(source, f, 2);
    VideoExportOptions options;
    options.outputPath = target;
    QString error;
    EXPECT_FALSE(VideoExporter::exportMp4(document, 0, options, nullptr, {}, &error));
    // The message has to begin with the reason thrown by the source; more text may follow it.
    EXPECT_TRUE(error.startsWith(QStringLiteral("工程帧数据 CRC32 不一致。"))) << error.toStdString();
    // The earlier video must survive a failed export, just as it does while one is running.
    EXPECT_EQ(test::readAll(target), "the previous video");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("effect.mp4")});
}

} // namespace
} // namespace orvane
