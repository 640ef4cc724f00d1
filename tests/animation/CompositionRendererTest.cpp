/*
 * Renders small compositions and checks pixels, sizes, error texts and the state a renderer keeps
 * between frames. Helpers put layers and media into a document, open a renderer for composition
 * "c" and draw a frame at a time in microseconds. Picture tests use files written on the spot;
 * most video tests use scripted videos that log opens and reads, and the last one decodes a real
 * file. Tests of caches and open videos hold on to one renderer over several frames, since
 * renderOnce() starts afresh on each call.
 */
#include "animation/CompositionRenderer.h"

#include "animation/AnimationTestMaterial.h"
#include "generation/GeneratedFrames.h"
#include "generation/TestVideos.h"
#include "model/ProjectLimits.h"
#include "model/TemplateMapping.h"
#include "support/ErrorText.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace orvane {
namespace {

using test::compositionOf;
using test::errorOf;
using test::fullLayer;
using test::mediaAsset;
using test::mediaLayer;
using test::rgbaAt;

using Kind = AnimationLayerKind;

// Replaces the media and compositions of its own copy, so a document passed as an lvalue can be
// reused for the next case.
ProjectDocument withComposition(ProjectDocument document, AnimationComposition composition,
                                std::vector<AnimationMediaAsset> assets = {})
{
    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
    authoring.assets = std::move(assets);
    authoring.compositions = {std::move(composition)};
    return document;
}

// Opens a new renderer per call, so no cached picture or open video carries over. The composition
// must have the id "c". A maxPreviewSize of 0 renders at the full canvas size, and an empty opener
// leaves videos to the program's own decoder.
QImage renderOnce(const ProjectDocument& document, std::int64_t timeUs, int maxPreviewSize = 0,
                  AnimationVideoOpener openVideo = {})
{
    GenerationControl control;
    const auto renderer = openCompositionRenderer(document, "c", maxPreviewSize, std::move(openVideo));
    return renderCompositionFrame(*renderer, timeUs, control);
}

QImage renderLayers(std::vector<AnimationLayer> layers, std::int64_t timeUs)
{
    return renderOnce(withComposition(test::wideCanvasDocument(), compositionOf("c", std::move(layers))), timeUs);
}

// Reads rows as QRgb, which needs a 32-bit image format. Alpha is compared too, so an expected
// value made with qRgb() also demands opaque pixels.
bool allPixelsAre(const QImage& image, QRgb expected)
{
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (line[x] != expected)
                return false;
    }
    return true;
}

// Alpha is masked off because the canvas is opaque even where it is black. QRect::right() and
// bottom() are the last pixels inside, hence the inclusive loops: QRect(256, 128, 512, 256) scans
// x 256..767 and y 128..383. The area must lie within the image.
bool anyPixelLit(const QImage& image, const QRect& area)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if ((image.pixel(x, y) & 0x00FFFFFFu) != 0)
                return true;
    return false;
}

TEST(CompositionRendering, FullCanvasSolidAtOpacity)
{
    struct Case {
        double opacity;
        int minRed;
        int maxRed;
    };
    // Half of 255 is 127.5, so the middle case accepts 126 to 128 to allow for rounding in the
    // blend.
    for (const Case& c : {Case{1.0, 255, 255}, Case{0.5, 126, 128}, Case{0.0, 0, 0}}) {
        SCOPED_TRACE(c.opacity);
        // Layer colours are written as RRGGBBAA: 0xFF0000FF is opaque red, not blue with full
        // alpha as QRgb would read it.
        AnimationLayer solid = fullLayer("s", Kind::Solid, 0xFF0000FFu);
        solid.opacity.value = c.opacity;
        const QImage image = renderLayers({solid}, 0);
        ASSERT_EQ(image.size(), QSize(2048, 1024));
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
        const QRgb first = image.pixel(0, 0);
        EXPECT_GE(qRed(first), c.minRed);
        EXPECT_LE(qRed(first), c.maxRed);
        EXPECT_EQ(qAlpha(first), 255); // always opaque: the canvas starts black
        EXPECT_TRUE(allPixelsAre(image, first)) << "the layer covers the canvas evenly";
    }
}

TEST(CompositionRendering, ShapesStayInsideTheirRectangle)
{
    // An ellipse inscribed in the canvas leaves the corners black.
    const QImage ellipse = renderLayers({fullLayer("e", Kind::Ellipse, 0x00FF00FFu)}, 0);
    // (40, 40) is outside too: with half axes 1024 and 512, (984/1024)² + (472/512)² is about
    // 1.77, which is more than 1.
    for (const QPoint corner : {QPoint(0, 0), QPoint(2047, 0), QPoint(0, 1023), QPoint(2047, 1023), QPoint(40, 40)})
        EXPECT_EQ(rgbaAt(ellipse, corner.x(), corner.y()), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(rgbaAt(ellipse, 1024, 512), (std::vector<int>{0, 255, 0, 255}));
    // Two pixels from the left edge at mid-height is still inside, since (1022/1024)² is just
    // below 1. This shows that the ellipse reaches the canvas edge.
    EXPECT_EQ(rgbaAt(ellipse, 2, 512), (std::vector<int>{0, 255, 0, 255}));

    // A rectangle 200 x 100 anchored at its top-left corner, placed at (300, 400) and turned 90
    // degrees clockwise about that corner, covers x 200..300 and y 400..600.
    AnimationLayer turned = fullLayer("r", Kind::Rectangle, 0x0000FFFFu);
    turned.anchorX = 0.0;
    turned.anchorY = 0.0;
    turned.x.value = 300;
    turned.y.value = 400;
    turned.width.value = 200;
    turned.height.value = 100;
    turned.rotation.value = 90;
    const QImage rotated = renderLayers({turned}, 0);
    EXPECT_EQ(rgbaAt(rotated, 250, 500), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(rgbaAt(rotated, 250, 380), (std::vector<int>{0, 0, 0, 255}));
    // The rectangle would cover this point if it were not turned, as it would then span x 300..500
    // and y 400..500. The probes at y 380 and y 620 lie just beyond the two ends of the turned
    // shape.
    EXPECT_EQ(rgbaAt(rotated, 350, 450), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(rgbaAt(rotated, 250, 620), (std::vector<int>{0, 0, 0, 255}));
}

TEST(CompositionRendering, LayersFollowTheirTimesAndKeys)
{
    AnimationLayer timed = fullLayer("s", Kind::Solid, 0xFF0000FFu);
    timed.startUs = 2'000'000;
    timed.durationUs = 1'000'000;
    struct Case {
        std::int64_t timeUs;
        int red;
    };
    // The start belongs to the layer and the end does not: it shows from 2,000,000 up to 2,999,999
    // and is gone at 3,000,000.
    for (const Case& c : {Case{1'999'999, 0}, Case{2'000'000, 255}, Case{2'999'999, 255}, Case{3'000'000, 0}}) {
        SCOPED_TRACE(c.timeUs);
        EXPECT_EQ(qRed(renderLayers({timed}, c.timeUs).pixel(1024, 512)), c.red);
    }

    // Keys are layer-local: a square keyed to cross the canvas from x 100 to x 1900 over its one
    // second is at x 1000 half-way, and its opacity key fades it meanwhile.
    AnimationLayer moving = fullLayer("m", Kind::Rectangle, 0xFFFFFFFFu);
    moving.startUs = 4'000'000;
    moving.durationUs = 1'000'000;
    moving.width.value = 100;
    moving.height.value = 100;
    moving.x.keys = {{0, 100, 0}, {1'000'000, 1900, 0}};
    moving.opacity.keys = {{0, 1.0, 0}, {1'000'000, 0.0, 0}};
    // Composition time 4.5 s is 0.5 s into the layer, so x is 100 + 0.5 * 1800 = 1000 and opacity
    // is 0.5.
    const QImage halfway = renderLayers({moving}, 4'500'000);
    EXPECT_NEAR(qRed(halfway.pixel(1000, 512)), 128, 1);
    // Nothing may remain at the position of the first key.
    EXPECT_EQ(qRed(halfway.pixel(100, 512)), 0);
}

TEST(CompositionRendering, TimeMustLieInsideTheComposition)
{
    const ProjectDocument document =
        withComposition(test::wideCanvasDocument(), compositionOf("c", {}, 2'000'000));
    GenerationControl control;
    const auto renderer = openCompositionRenderer(document, "c", 0);
    // Valid times run from 0 up to, but not including, the duration of 2,000,000.
    for (const std::int64_t outside : {std::int64_t{-1}, std::int64_t{2'000'000}})
        EXPECT_EQ(errorOf([&] { renderCompositionFrame(*renderer, outside, control); }), kAnimationTimeOutsideMessage);
    // The same renderer draws the last valid microsecond, so a refused time does not spoil it.
    EXPECT_EQ(renderCompositionFrame(*renderer, 1'999'999, control).size(), QSize(2048, 1024));
}

TEST(CompositionRendering, SoloOfPictureLayersOnly)
{
    QTemporaryDir dir;
    const QString soundPath = dir.filePath("tone.wav");
    test::writeAll(soundPath, "not played here");
    const AnimationMediaAsset sound = mediaAsset("snd", Kind::Audio, soundPath, 1, 1);

    AnimationLayer red = fullLayer("red", Kind::Solid, 0xFF0000FFu);
    AnimationLayer words = fullLayer("words", Kind::Text, 0xFFFFFFFFu, 1024, 512);
    words.text = "MMMM";
    words.fontSize = 100;
    AnimationLayer audio = mediaLayer("audio", Kind::Audio, "snd");
    // Captures the layers by reference, so the solo and visible flags set below take effect at the
    // next call.
    const auto frame = [&] {
        return renderOnce(withComposition(test::wideCanvasDocument(), compositionOf("c", {red, words, audio}), {sound}),
                          0);
    };

    audio.solo = true; // a sound-only solo changes nothing that is drawn
    const QImage audioSolo = frame();
    EXPECT_EQ(rgbaAt(audioSolo, 2000, 1000), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_TRUE(anyPixelLit(audioSolo, QRect(256, 128, 512, 256)));

    audio.solo = false;
    words.solo = true; // only the text is drawn
    const QImage textSolo = frame();
    // The red layer would colour this corner; black shows that the solo text has shut it out.
    EXPECT_EQ(rgbaAt(textSolo, 2000, 1000), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_TRUE(anyPixelLit(textSolo, QRect(256, 128, 512, 256))) << "the text itself";

    words.visible = false; // a hidden solo layer still silences the others, and is not drawn
    EXPECT_TRUE(allPixelsAre(frame(), qRgb(0, 0, 0)));
}

TEST(CompositionRendering, TextStaysInsideItsLayer)
{
    // The box is 300 x 100 around (1024, 512), so it spans x 874..1173 and y 462..561. At font
    // size 80 the wrapped text needs far more height than that.
    AnimationLayer words = fullLayer("words", Kind::Text, 0xFFFFFFFFu, 300, 100);
    words.x.value = 1024;
    words.y.value = 512;
    words.text = "A very long text that wraps and overflows its box by far, over and over again";
    words.fontSize = 80;
    const QImage image = renderLayers({words}, 0);
    EXPECT_TRUE(anyPixelLit(image, QRect(874, 462, 300, 100)));
    // Rows 0..459 and 564..1023 must stay black. The two rows next to the box on either side are
    // left out, so that soft edges cannot fail the test.
    EXPECT_FALSE(anyPixelLit(image, QRect(0, 0, 2048, 460)));
    EXPECT_FALSE(anyPixelLit(image, QRect(0, 564, 2048, 460)));
}

TEST(CompositionRendering, PreviewSizeFitsTheSquare)
{
    // Builds a document whose canvas takes its size from the template grid, one pixel per column
    // and row.
    const auto templated = [](std::int32_t columns, std::int32_t rows) {
        ProjectDocument document = test::documentWith({test::line(1, 1, 1)});
        auto mapping = std::make_shared<TemplateMapping>();
        mapping->columns = columns;
        mapping->rows = rows;
        mapping->cells = {{1, 0.0, 0.0, 0.0, 0.0}};
        document.samplingProfile.enabled = true;
        document.samplingProfile.templateMapping = mapping;
        return document;
    };
    struct Case {
        ProjectDocument document;
        int maxPreviewSize;
        QSize expected;
    };
    // The longer side is scaled to the preview size, up as well as down: 300 x 200 grows by 3.2 to
    // 960 x 640. For 1 x 4000 the factor 0.24 would leave less than one pixel of width, so the
    // width stays at 1. Size 0 keeps the canvas as it is.
    const std::vector<Case> cases{
        {test::wideCanvasDocument(), 960, QSize(960, 480)},
        {test::wideCanvasDocument(), 0, QSize(2048, 1024)},
        {templated(300, 200), 960, QSize(960, 640)},
        {templated(300, 200), 0, QSize(300, 200)},
        {templated(1, 4000), 960, QSize(1, 960)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.width());
        // The solid is large enough to cover even the 4000 rows of the tallest canvas, so the last
        // pixel checked below must be red at each size.
        const ProjectDocument document =
            withComposition(c.document, compositionOf("c", {fullLayer("s", Kind::Solid, 0xFF0000FFu, 4000, 4000)}));
        const auto renderer = openCompositionRenderer(document, "c", c.maxPreviewSize);
        EXPECT_EQ(renderer->outputSize(), c.expected);
        GenerationControl control;
        const QImage image = renderCompositionFrame(*renderer, 0, control);
        EXPECT_EQ(image.size(), c.expected);
        EXPECT_EQ(rgbaAt(image, c.expected.width() - 1, c.expected.height() - 1), (std::vector<int>{255, 0, 0, 255}));
    }
}

// The refusals come from opening, before any frame is asked for: an unknown id, a composition that
// fails validation and a canvas mapping that cannot be built.
TEST(CompositionRendering, OpeningRefusesWhatCannotBeRendered)
{
    const ProjectDocument valid = withComposition(test::wideCanvasDocument(), compositionOf("c", {}));
    EXPECT_EQ(errorOf([&] { openCompositionRenderer(valid, "other", 0); }), kAnimationMissingMessage);

    ProjectDocument invalid = valid;
    invalid.editableAnimationAuthoring().compositions[0].fps = 0;
    EXPECT_EQ(errorOf([&] { openCompositionRenderer(invalid, "c", 0); }),
              "Invalid animation composition duration, FPS, identity or layer count.");

    ProjectDocument unmapped = valid;
    unmapped.samplingProfile.enabled = true;
    unmapped.samplingProfile.width = 0;
    EXPECT_EQ(errorOf([&] { openCompositionRenderer(unmapped, "c", 0); }), "Invalid animation canvas mapping.");
}

// Pictures written at test time; the renderer checks the files before it draws them.
class PictureLayers : public ::testing::Test {
protected:
    // Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
    // function returning a path cannot do.
    QString writePicture(const QString& name, const QImage& image)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    // Left half red, right half blue.
    QString twoColourPicture() const
    {
        QImage image(2, 1, QImage::Format_RGB32);
        image.setPixel(0, 0, qRgb(255, 0, 0));
        image.setPixel(1, 0, qRgb(0, 0, 255));
        const QString path = dir.filePath("two.png");
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    // Stores the size and modification time that the media check compares with the file. Call it
    // after the file has been written; rewriting the file afterwards makes the record stale.
    static AnimationMediaAsset recorded(AnimationMediaAsset asset)
    {
        const QFileInfo info(QString::fromStdString(asset.path));
        asset.sourceBytes = info.size();
        asset.sourceModifiedMs = info.lastModified().toMSecsSinceEpoch();
        return asset;
    }

    // The layer finds its media through the asset id, so an asset with any id works here.
    ProjectDocument pictureDocument(const AnimationMediaAsset& asset) const
    {
        return withComposition(test::wideCanvasDocument(), compositionOf("c", {mediaLayer("p", Kind::Image, asset.id)}),
                               {asset});
    }

    // GoogleTest builds a new fixture for each test and the folder is deleted with it, so tests
    // cannot see each other's files.
    QTemporaryDir dir;
};

TEST_F(PictureLayers, PictureStretchesOntoTheLayerAndStaysCached)
{
    const AnimationMediaAsset asset = recorded(mediaAsset("pic", Kind::Image, twoColourPicture(), 2, 1));
    GenerationControl control;
    const auto renderer = openCompositionRenderer(pictureDocument(asset), "c", 0);
    const QImage image = renderCompositionFrame(*renderer, 0, control);
    // Each source pixel is stretched over 1024 canvas pixels. Bilinear smoothing would mix the
    // colours between the pixel centres, near x 512 and 1536, so probes 100 pixels from the edges
    // see pure red and blue.
    EXPECT_EQ(rgbaAt(image, 100, 512), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(rgbaAt(image, 1948, 512), (std::vector<int>{0, 0, 255, 255}));
    // The cache is keyed by asset id, not by layer id or path.
    EXPECT_TRUE(renderer->pictures().contains("pic"));

    // A cached picture is drawn again as long as the file still checks out.
    renderCompositionFrame(*renderer, 40'000, control);
    EXPECT_EQ(renderer->pictures().size(), 1u);
}

TEST_F(PictureLayers, MediaCheckBeforeDrawing)
{
    const QString path = twoColourPicture();
    const std::string missing = std::string(kAnimationMediaMissingPrefix) + "pic file";
    struct Case {
        const char* what;
        std::function<void(AnimationMediaAsset&)> change;
        std::string error;
    };
    // Size and time must both match when a size is recorded. A size of 0 means nothing was
    // recorded, and the time is then ignored, as the value 12 shows. The last two rows clear the
    // size to prove that a missing file or a folder is refused even without a record.
    const std::vector<Case> cases{
        {"recorded size and time match", [](AnimationMediaAsset&) {}, ""},
        {"size differs although it decodes", [](AnimationMediaAsset& a) { a.sourceBytes += 1; }, missing},
        {"time differs", [](AnimationMediaAsset& a) { a.sourceModifiedMs += 1; }, missing},
        {"nothing recorded: no check", [](AnimationMediaAsset& a) { a.sourceBytes = 0; a.sourceModifiedMs = 12; }, ""},
        {"file gone", [this](AnimationMediaAsset& a) { a.path = dir.filePath("gone.png").toStdString(); a.sourceBytes = 0; }, missing},
        {"a folder", [this](AnimationMediaAsset& a) { a.path = dir.path().toStdString(); a.sourceBytes = 0; }, missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Recorded afresh for each case, so the change of one row cannot leak into the next.
        AnimationMediaAsset asset = recorded(mediaAsset("pic", Kind::Image, path, 2, 1));
        c.change(asset);
        EXPECT_EQ(errorOf([&] { renderOnce(pictureDocument(asset), 0); }), c.error);
    }
}

// Two failures are told apart: a file that is not recognised as a picture at all, and one whose
// header can be read but whose pixels cannot be decoded.
TEST_F(PictureLayers, UnreadablePictures)
{
    const QString text = dir.filePath("notes.png");
    test::writeAll(text, "plain words, not a picture");
    QImage wide(64, 64, QImage::Format_RGB32);
    wide.fill(Qt::white);
    const QByteArray png = test::readAll(writePicture("whole.png", wide));
    const QString cut = dir.filePath("cut.png");
    // Keeps everything up to the chunk name IDAT plus four bytes of its data, so the PNG signature
    // and the 64 x 64 header stay intact.
    test::writeAll(cut, png.left(png.indexOf("IDAT") + 8)); // the header announces the size; the pixels are gone
    struct Case {
        QString path;
        std::string error;
    };
    for (const Case& c : {Case{text, std::string(kAnimationImageOfflinePrefix) + "pic file"},
                          Case{cut, std::string(kAnimationImageDecodePrefix) + "pic file"}}) {
        SCOPED_TRACE(c.error);
        const AnimationMediaAsset asset = mediaAsset("pic", Kind::Image, c.path, 64, 64);
        EXPECT_EQ(errorOf([&] { renderOnce(pictureDocument(asset), 0); }), c.error);
    }
}

TEST(AnimationPictureCache, LeastRecentlyUsedLeavesWithinTheBudget)
{
    // Two 100 MiB pictures do not fit 128 MiB together: the second evicts the first. Their pixels
    // are never written, so the memory is reserved but hardly used.
    {
        AnimationPictureCache cache;
        const QImage first(5120, 5120, QImage::Format_ARGB32_Premultiplied);
        // 5120 * 5120 * 4 bytes is 104,857,600, exactly 100 MiB. If row padding changed this, the
        // eviction below would prove something else.
        ASSERT_EQ(first.sizeInBytes(), 100 * 1024 * 1024);
        cache.insert("a", first);
        cache.insert("b", QImage(5120, 5120, QImage::Format_ARGB32_Premultiplied));
        EXPECT_FALSE(cache.contains("a"));
        EXPECT_TRUE(cache.contains("b"));
        EXPECT_EQ(cache.bytes(), 100 * 1024 * 1024);
    }

    // With a budget of three, the picture used least recently leaves first, and one larger than
    // the whole budget is handed back without being kept.
    const QImage one(16, 16, QImage::Format_ARGB32_Premultiplied); // 1 KiB
    AnimationPictureCache cache(3 * 1024);
    cache.insert("a", one);
    cache.insert("b", one);
    cache.insert("c", one);
    // A successful find() also marks the picture as just used. The order from oldest to newest
    // becomes b, c, a, so inserting "d" removes "b" and not "a".
    EXPECT_FALSE(cache.find("a").isNull()); // "b" is now the oldest
    cache.insert("d", one);
    EXPECT_TRUE(cache.contains("a"));
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_TRUE(cache.find("b").isNull());
    // 64 * 64 * 4 is 16 KiB against a budget of 3 KiB. Since it is not kept, it must not push out
    // others either: a, c and d remain.
    cache.insert("huge", QImage(64, 64, QImage::Format_ARGB32_Premultiplied));
    EXPECT_FALSE(cache.contains("huge"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 3 * 1024);
}

// Video layers on the scripted videos; every asset points at one existing file.
class VideoLayers : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so the folder behind path() already exists.
    // The content is no real video; the frames come from the scripted opener.
    VideoLayers() { test::writeAll(path(), "video bytes"); }

    QString path() const { return dir.filePath("clip.mp4"); }

    // Width and height are what the asset declares, and they need not match the file. The budget
    // test relies on this to claim huge videos.
    AnimationMediaAsset video(std::string id, std::int32_t width, std::int32_t height) const
    {
        return mediaAsset(std::move(id), Kind::Video, path(), width, height);
    }

    QTemporaryDir dir;
    // Logs opens and reads and counts live sources. The renderers are locals of the tests, so they
    // are gone before this member is destroyed.
    test::ScriptedVideos videos;
};

TEST_F(VideoLayers, ActiveVideoBudget)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
        bool fits;
    };
    const std::pair<std::int32_t, std::int32_t> big{4096, 2048};
    // There are two limits, on pixels and on the number of videos. 4096 * 2048 is 8,388,608, and
    // eight of them make 67,108,864, which still fits. Seven of them plus 3 * 2,796,203 =
    // 8,388,609 come to 67,108,865, one too many. Nine videos of 16 x 16 have just 2,304 pixels in
    // total and fail on the count.
    const std::vector<Case> cases{
        {"eight of 4096 x 2048: exactly 67,108,864 pixels", std::vector(8, big), true},
        {"one pixel more", [&] { auto s = std::vector(7, big); s.push_back({3, 2'796'203}); return s; }(), false},
        {"nine small videos", std::vector(9, std::pair<std::int32_t, std::int32_t>{16, 16}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<AnimationMediaAsset> assets;
        std::vector<AnimationLayer> layers;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string id = QStringLiteral("v%1").arg(i).toStdString();
            assets.push_back(video(id, c.sizes[i].first, c.sizes[i].second));
            layers.push_back(mediaLayer(QStringLiteral("layer%1").arg(i).toStdString(), Kind::Video, id));
        }
        const ProjectDocument document =
            withComposition(test::wideCanvasDocument(), compositionOf("c", layers), assets);
        // The preview size of 64 keeps the frames small but does not ease the budget, which goes
        // by the declared sizes.
        EXPECT_EQ(errorOf([&] { renderOnce(document, 0, 64, videos.opener()); }),
                  c.fits ? "" : kAnimationVideoBudgetMessage);

        // Layers that do not play at this instant do not count.
        std::vector<AnimationLayer> later = layers;
        // With the last layer starting at 5 s, one video fewer plays at time 0, and that brings
        // each case within the limits.
        later.back().startUs = 5'000'000;
        EXPECT_EQ(errorOf([&] {
                      renderOnce(withComposition(test::wideCanvasDocument(), compositionOf("c", later), assets), 0, 64,
                                 videos.opener());
                  }),
                  "");
    }
}

TEST_F(VideoLayers, FramesAtMediaTimeAndReadersOnlyWhilePlaying)
{
    AnimationLayer clip = mediaLayer("clip", Kind::Video, "v");
    clip.startUs = 1'000'000;
    clip.durationUs = 2'000'000;
    clip.sourceOffsetUs = 500'000;
    const ProjectDocument document =
        withComposition(test::wideCanvasDocument(), compositionOf("c", {clip}), {video("v", 64, 32)});
    GenerationControl control;
    const auto renderer = openCompositionRenderer(document, "c", 960, videos.opener());

    // Media time is composition time minus layer start plus source offset: 1,250,000 - 1,000,000 +
    // 500,000 = 750,000. The frame at 1,290,000 reads at 790,000 in the same way.
    const QImage frame = renderCompositionFrame(*renderer, 1'250'000, control);
    EXPECT_EQ(rgbaAt(frame, 480, 240), (std::vector<int>{0, 255, 0, 255})) << "the video frame fills the layer";
    renderCompositionFrame(*renderer, 1'290'000, control);
    ASSERT_EQ(videos.reads().size(), 2u);
    EXPECT_EQ(videos.reads()[0].mediaUs, 750'000);
    EXPECT_EQ(videos.reads()[1].mediaUs, 790'000);
    ASSERT_EQ(videos.opens().size(), 1u) << "consecutive frames read from the open video";
    EXPECT_EQ(videos.opens()[0].path, path().toStdString());
    // The preview size is handed on to the opener as the largest side it needs to deliver.
    EXPECT_EQ(videos.opens()[0].maxSide, 960);

    renderCompositionFrame(*renderer, 3'000'000, control); // the layer has ended
    EXPECT_EQ(renderer->openVideoCount(), 0u);
    EXPECT_EQ(videos.liveSources(), 0);
    // Back inside the layer the video has to be opened again, which shows that the reader was
    // really closed and not just hidden.
    renderCompositionFrame(*renderer, 2'000'000, control);
    EXPECT_EQ(videos.opens().size(), 2u);

    // Failures of the video pass through unchanged and leave the renderer usable.
    videos.onRead = [](std::int64_t mediaUs, GenerationControl&) {
        if (mediaUs == 1'700'000)
            throw std::runtime_error("视频图层超出原始素材时长，请重新设置裁剪范围。");
    };
    // 2,200,000 maps to media time 1,700,000, where the script throws. The next frame, at
    // 2,100,000, maps to 1,600,000 and must succeed on the same renderer.
    EXPECT_EQ(errorOf([&] { renderCompositionFrame(*renderer, 2'200'000, control); }),
              "视频图层超出原始素材时长，请重新设置裁剪范围。");
    EXPECT_EQ(errorOf([&] { renderCompositionFrame(*renderer, 2'100'000, control); }), "");
}

TEST_F(VideoLayers, CancelStopsBeforeTheNextLayer)
{
    // The video sees the cancel while it decodes; the solid above it is never drawn.
    videos.onRead = [](std::int64_t, GenerationControl& control) { control.cancelled.store(true); };
    const ProjectDocument document = withComposition(
        test::wideCanvasDocument(),
        compositionOf("c", {mediaLayer("clip", Kind::Video, "v"), fullLayer("top", Kind::Solid, 0xFF0000FFu)}),
        {video("v", 64, 32)});
    EXPECT_EQ(errorOf([&] { renderOnce(document, 0, 0, videos.opener()); }), kAnimationCanceledMessage);
}

// Readers belong to layers and pictures to assets: two layers showing "v" hold two open videos. An
// update keeps a reader while its layer still shows the same asset, and keeps the pictures while
// the media list is unchanged.
TEST_F(VideoLayers, UpdateKeepsWhatStillHolds)
{
    QImage still(4, 4, QImage::Format_RGB32);
    still.fill(Qt::white);
    const QString picturePath = dir.filePath("still.png");
    ASSERT_TRUE(still.save(picturePath, "PNG"));
    const std::vector<AnimationMediaAsset> assets{video("v", 64, 32), video("w", 64, 32),
                                                  mediaAsset("pic", Kind::Image, picturePath, 4, 4)};
    const auto documentWith = [&](std::vector<AnimationLayer> layers, std::vector<AnimationMediaAsset> media) {
        return withComposition(test::wideCanvasDocument(), compositionOf("c", std::move(layers)), std::move(media));
    };
    const AnimationLayer first = mediaLayer("one", Kind::Video, "v");
    const AnimationLayer second = mediaLayer("two", Kind::Video, "v");
    const AnimationLayer picture = mediaLayer("picture", Kind::Image, "pic");

    GenerationControl control;
    const auto renderer = openCompositionRenderer(documentWith({first, second, picture}, assets), "c", 0, videos.opener());
    renderCompositionFrame(*renderer, 0, control);
    ASSERT_EQ(renderer->openVideoCount(), 2u);
    ASSERT_TRUE(renderer->pictures().contains("pic"));

    // Same media list: the picture stays; the layer moved elsewhere keeps its video, the layer
    // that now shows other media loses it.
    AnimationLayer moved = first;
    moved.x.value = 10;
    AnimationLayer switched = second;
    switched.assetId = "w";
    updateCompositionRenderer(*renderer, documentWith({moved, switched, picture}, assets));
    // An update closes the reader of the switched layer but opens nothing for "w"; that waits
    // until a frame is drawn.
    EXPECT_EQ(renderer->openVideoCount(), 1u);
    EXPECT_TRUE(renderer->pictures().contains("pic"));

    // A document without the composition is refused and changes nothing.
    ProjectDocument gone = documentWith({}, assets);
    gone.editableAnimationAuthoring().compositions.clear();
    EXPECT_EQ(errorOf([&] { updateCompositionRenderer(*renderer, gone); }), kAnimationMissingMessage);
    EXPECT_EQ(renderer->openVideoCount(), 1u);
    // The x of 10 comes from the previous update, so the refused document has not replaced the one
    // in use.
    EXPECT_EQ(renderer->document().animationAuthoring->compositions[0].layers[0].x.value, 10);

    // Another media list: every cache goes.
    std::vector<AnimationMediaAsset> renamed = assets;
    // Even a change of name makes the list a different one, although path and size are the same.
    // All open videos and pictures are then dropped, including those of assets that did not
    // change.
    renamed[1].name = "other name";
    updateCompositionRenderer(*renderer, documentWith({moved, switched, picture}, renamed));
    EXPECT_EQ(renderer->openVideoCount(), 0u);
    EXPECT_EQ(renderer->pictures().size(), 0u);
    EXPECT_EQ(videos.liveSources(), 0);
}

TEST(CompositionRendering, VideoLayersThroughTheProgramsDecoder)
{
    // The lossless test video stretched over the canvas: its top-left quarter has one colour per
    // frame, so the canvas shows exactly which frame was decoded.
    const QString path = test::testVideos().mp4;
    AnimationMediaAsset clip = mediaAsset("clip", Kind::Video, path, 64, 48, 4'000'000);
    const QFileInfo info(path);
    // The real file goes through the same media check as the pictures, so its size and time are
    // recorded here.
    clip.sourceBytes = info.size();
    clip.sourceModifiedMs = info.lastModified().toMSecsSinceEpoch();
    AnimationLayer layer = mediaLayer("layer", Kind::Video, "clip");
    layer.startUs = 1'000'000;
    layer.durationUs = 3'000'000;
    layer.sourceOffsetUs = 400'000; // frame 10 at the layer's start
    const ProjectDocument document =
        withComposition(test::wideCanvasDocument(), compositionOf("c", {layer}), {clip});

    GenerationControl control;
    for (const int maxPreviewSize : {0, 960}) {
        SCOPED_TRACE(maxPreviewSize);
        const auto renderer = openCompositionRenderer(document, "c", maxPreviewSize);
        const QSize size = renderer->outputSize();
        struct Step {
            std::int64_t timeUs;
            int frame;
        };
        // Forward, within one frame, backwards: each shows the frame playing at its media time.
        for (const Step step : {Step{1'000'000, 10}, Step{1'200'000, 15}, Step{1'239'999, 15}, Step{3'999'999, 84},
                                Step{1'080'000, 12}}) {
            const QImage image = renderCompositionFrame(*renderer, step.timeUs, control);
            const Color expected = test::expectedPixel(step.frame, 8, 8);
            // An eighth of the canvas corresponds to (8, 6) in the 64 x 48 video. The expected
            // colour is taken at (8, 8), which is in the same evenly coloured quarter.
            EXPECT_EQ(rgbaAt(image, size.width() / 8, size.height() / 8),
                      (std::vector<int>{expected.r, expected.g, expected.b, 255}))
                << "time " << step.timeUs;
        }
        // The step backwards must not leave a second reader open.
        EXPECT_EQ(renderer->openVideoCount(), 1u);
        renderCompositionFrame(*renderer, 500'000, control); // before the layer: its reader closes
        EXPECT_EQ(renderer->openVideoCount(), 0u);
    }

    // A video trimmed past its end fails with the reader's own text.
    ProjectDocument beyond = document;
    AnimationComposition& composition = beyond.editableAnimationAuthoring().compositions[0];
    // The trimmed range now ends at 1,500,000 + 3,000,000 = 4,500,000. That is within the 5 s
    // claimed below, so nothing based on the declared length can object, and the error has to come
    // from reading the file.
    composition.layers[0].sourceOffsetUs = 1'500'000;
    beyond.editableAnimationAuthoring().assets[0].durationUs = 5'000'000; // claims more than the file has
    EXPECT_EQ(errorOf([&] { renderOnce(beyond, 3'600'000); }), // media time 4.1 s of a 4 s video
              "视频图层超出原始素材时长，请重新设置裁剪范围。");
}

} // namespace
} // namespace orvane
