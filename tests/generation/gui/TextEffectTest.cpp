/*
 * Tests the text effect from rich text to stored animation frames. Settings are laid out into
 * clusters and drawn into a bitmap; renderTextEffect checks the settings and keeps them together
 * with that bitmap for a raster size, and renderTextFrame draws the picture for one frame number.
 * The sampling half starts from lamps: buildTextSamplingGrid derives a raster and an adjusted
 * document, from which a LampSamplingMap is built. renderTextFrames joins the two halves, so the
 * tests make both for the same raster.
 */
#include "generation/LampSamplingMap.h"
#include "generation/TextEffect.h"

#include "support/TestDocuments.h"

#include <QTextDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace orvane {
namespace {

using test::documentWith;

// Pixel sizes keep the layout independent of the screen's resolution, and the named family has the
// Chinese glyphs that some cases draw.
QFont pixelFont(int pixels)
{
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(pixels);
    return font;
}

// The rich text an editor holding `plain` in `font` would give (it names the font's size).
QString htmlOf(const QString& plain, const QFont& font)
{
    QTextDocument document;
    document.setDefaultFont(font);
    document.setPlainText(plain);
    return document.toHtml();
}

TextEffectSettings textSettings(const QString& plain, const QFont& font)
{
    TextEffectSettings settings;
    settings.html = htmlOf(plain, font);
    settings.font = font;
    return settings;
}

TextEffectSettings textSettings(const QString& plain, int pixels = 10)
{
    return textSettings(plain, pixelFont(pixels));
}

QFont pointFont(double points)
{
    QFont font = pixelFont(10);
    // Setting a point size replaces the pixel size taken from pixelFont, so the code under test
    // has to do the conversion.
    font.setPointSizeF(points);
    return font;
}

// Returns the refusal's text, or an empty string when the bitmap was drawn. Other exception types
// pass through and fail the test.
QString refusalOf(const TextEffectSettings& settings)
{
    try {
        renderTextBitmap(settings);
    } catch (const std::invalid_argument& refused) {
        return QString::fromUtf8(refused.what());
    }
    return QString();
}

// Compares pixels exactly and stops at the first that differs. An image without pixels counts as
// background, so the tests also check that ink exists somewhere.
bool onlyBackground(const QImage& frame, QColor background)
{
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            if (frame.pixelColor(x, y) != background)
                return false;
    return true;
}

TEST(TextBitmap, RefusesTextItCannotDraw)
{
    const QString characters = QStringLiteral("请输入1至16384个文字字符；不支持图片或嵌入对象。");
    // One character beyond the limit; the last check in this test takes exactly 16384 and must be
    // accepted.
    TextEffectSettings tooLong = textSettings(QString(16385, QLatin1Char('x')));
    TextEffectSettings image = textSettings(QStringLiteral("A"));
    image.html = QStringLiteral("A<img src=\"file:///etc/hostname\">");
    const TextEffectSettings huge = textSettings(QStringLiteral("A"), pointFont(800)); // 1067 px
    const struct {
        const char* name;
        TextEffectSettings settings;
        QString refusal;
    } cases[] = {
        {"spaces only", textSettings(QStringLiteral("   ")), characters},
        {"image", image, characters},
        {"16,385 characters", tooLong, characters},
        {"800 pt", huge, QStringLiteral("字体像素高度必须在1至1024之间。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf(c.settings), c.refusal);
    }
    EXPECT_EQ(refusalOf(textSettings(QString(16384, QLatin1Char('x')), 1)), QString());
}

TEST(TextBitmap, PointSizesBecomeWholePixels)
{
    const std::vector<TextCluster> tiny = layOutTextClusters(textSettings(QStringLiteral("中A"), pointFont(0.5)));
    ASSERT_EQ(tiny.size(), 2u);
    // 0.5 pt is about 0.67 pixels at 96 dots per inch and must come out as 1, not 0; 12 pt gives
    // 12 * 96 / 72 = 16.
    EXPECT_EQ(tiny[0].font.pixelSize(), 1);
    EXPECT_EQ(layOutTextClusters(textSettings(QStringLiteral("A"), pointFont(12)))[0].font.pixelSize(), 16);

    // The base font fills in what the text's own format leaves open.
    TextEffectSettings plain = textSettings(QStringLiteral("A"), pointFont(12));
    plain.html = QStringLiteral("A");
    plain.font.setPixelSize(30);
    EXPECT_EQ(layOutTextClusters(plain)[0].font.pixelSize(), 30);

    // A family that is not installed falls back to one with Chinese glyphs.
    QFont missing = pixelFont(10);
    missing.setFamilies({QStringLiteral("Segoe UI")});
    const std::vector<TextCluster> fallback = layOutTextClusters(textSettings(QStringLiteral("中"), missing));
    EXPECT_TRUE(fallback[0].font.families().contains(QStringLiteral("Noto Sans CJK SC")));
}

TEST(TextBitmap, LinesStackAndAnEmptyLineTakesItsBreaksHeight)
{
    TextEffectSettings settings = textSettings(QStringLiteral("AB\n\nC"), 20);
    settings.lineGap = 3;
    settings.characterGap = 2;
    QSize size;
    const std::vector<TextCluster> clusters = layOutTextClusters(settings, &size);
    ASSERT_EQ(clusters.size(), 5u);
    const TextCluster& a = clusters[0];
    const TextCluster& b = clusters[1];
    // Breaks are clusters too: A, B, the first break, the empty line's break, C. Hence C is at
    // index 4, and index 2 is the break that ends the first line.
    const TextCluster& emptyLine = clusters[3];
    const TextCluster& c = clusters[4];
    EXPECT_EQ(b.x, a.advance + 2);
    EXPECT_EQ(c.x, 0);
    EXPECT_EQ(c.y, a.height + 3 + emptyLine.height + 3);
    EXPECT_EQ(size.height(), c.y + c.height);
    // No character gap follows B: the width ends at its right edge, or at A's if A's glyph box
    // reaches further.
    EXPECT_EQ(size.width(), std::max(b.x + b.width, a.width));

    const QImage bitmap = renderTextBitmap(settings);
    EXPECT_EQ(bitmap.size(), size);
    EXPECT_EQ(bitmap.format(), QImage::Format_ARGB32);
}

TEST(TextBitmap, VerticalTextRunsDownInColumns)
{
    TextEffectSettings settings = textSettings(QStringLiteral("一二三\n四"), 16);
    const QImage across = renderTextBitmap(settings);
    settings.vertical = true;
    QSize down;
    const std::vector<TextCluster> clusters = layOutTextClusters(settings, &down);
    EXPECT_GT(across.width(), across.height());
    EXPECT_GT(down.height(), down.width());
    // With no character gap set, the second character starts right where the first ends, now along
    // y. Index 3 is the line break, so index 4 is the character that opens the second column.
    EXPECT_EQ(clusters[1].y, clusters[0].height);
    EXPECT_GT(clusters[4].x, clusters[0].x); // the second column stands right of the first
    EXPECT_EQ(clusters[4].y, 0);
}

TEST(TextBitmap, InkTakesTheCharactersColour)
{
    TextEffectSettings settings = textSettings(QStringLiteral("X"), 24);
    settings.html = QStringLiteral("<span style=\"color:#ff0000\">X</span>");
    const QImage bitmap = renderTextBitmap(settings);
    int ink = 0;
    for (int y = 0; y < bitmap.height(); ++y)
        for (int x = 0; x < bitmap.width(); ++x) {
            const QRgb pixel = bitmap.pixel(x, y);
            if (qAlpha(pixel) == 0)
                continue;
            ++ink;
            // Drawn pixels must be fully opaque red; a partly covered edge pixel would have a
            // lower alpha, so edges may not be smoothed.
            EXPECT_EQ(pixel, qRgba(255, 0, 0, 255));
        }
    EXPECT_GT(ink, 20);
}

TEST(TextEffectRender, RefusesSettingsOutOfRange)
{
    const TextEffectSettings good = textSettings(QStringLiteral("A"));
    // Copies the good settings and changes one field, so each refusal can come from that field
    // alone.
    const auto with = [&](auto change) {
        TextEffectSettings settings = good;
        change(settings);
        return settings;
    };
    const QString range = QStringLiteral("文字设置超出支持范围。");
    // The raster of 8192 by 2049 is one row more than the 8192 by 2048 accepted at the end, so the
    // size limit is met from both sides.
    const struct {
        const char* name;
        TextEffectSettings settings;
        QSize raster;
        QString error;
    } cases[] = {
        {"no html", with([](TextEffectSettings& s) { s.html.clear(); }), QSize(10, 10), range},
        {"raster 0", good, QSize(0, 10), range},
        {"raster too large", good, QSize(8192, 2049), range},
        {"character gap 129", with([](TextEffectSettings& s) { s.characterGap = 129; }), QSize(10, 10), range},
        {"speed 0", with([](TextEffectSettings& s) { s.pixelsPerFrame = 0; }), QSize(10, 10), range},
        {"motion 5", with([](TextEffectSettings& s) { s.motion = 5; }), QSize(10, 10), range},
        {"offset -8193", with([](TextEffectSettings& s) { s.verticalOffset = -8193; }), QSize(10, 10), range},
        {"ink threshold 256", with([](TextEffectSettings& s) { s.inkThreshold = 256; }), QSize(10, 10), range},
        {"invalid background", with([](TextEffectSettings& s) { s.background = QColor(); }), QSize(10, 10), range},
        {"blank text", textSettings(QStringLiteral(" \n ")), QSize(10, 10),
         QStringLiteral("请输入1至16384个文字字符；不支持图片或嵌入对象。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A leftover text shows that a refusal overwrites the message and, further down, that
        // success clears it.
        QString error = QStringLiteral("stale");
        EXPECT_FALSE(renderTextEffect(c.settings, c.raster, &error));
        EXPECT_EQ(error, c.error);
    }
    QString error = QStringLiteral("stale");
    const std::optional<TextEffectRender> render = renderTextEffect(good, QSize(8192, 2048), &error);
    ASSERT_TRUE(render);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(render->bitmap.isNull());
}

TEST(TextFrames, MovingTextWrapsOnlyWhenLooping)
{
    TextEffectSettings settings = textSettings(QStringLiteral("AB"), 10);
    settings.motion = 1;
    settings.pixelsPerFrame = 3;
    settings.loop = true;
    const QSize raster(30, 14);
    std::optional<TextEffectRender> render = renderTextEffect(settings, raster);
    ASSERT_TRUE(render);
    const int cycle = textCycleFrameCount(*render);
    // The text travels the raster width plus the bitmap width at 3 pixels a frame, rounded up. A
    // bitmap 12 wide gives (3 + 30 + 12 - 1) / 3 = 14 frames; one 13 wide gives 15.
    EXPECT_EQ(cycle, (3 + raster.width() + render->bitmap.width() - 1) / 3);

    const QImage first = renderTextFrame(*render, 0);
    EXPECT_EQ(first.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(first.size(), raster);
    EXPECT_FALSE(onlyBackground(first, Qt::black));
    EXPECT_EQ(renderTextFrame(*render, cycle), first);
    EXPECT_EQ(renderTextFrame(*render, 2 * cycle + 1), renderTextFrame(*render, 1));

    // Frames are drawn from the settings held in the render, so changing them here takes effect
    // without a new bitmap.
    render->settings.loop = false;
    EXPECT_EQ(renderTextFrame(*render, 0), first);
    for (int frame : {cycle, cycle + 1, cycle + 50})
        EXPECT_TRUE(onlyBackground(renderTextFrame(*render, frame), Qt::black)) << frame;

    render->settings.motion = 0;
    EXPECT_EQ(textCycleFrameCount(*render), 1);
    EXPECT_THROW(renderTextFrame(*render, -1), std::invalid_argument);
    EXPECT_THROW(renderTextFrame(*render, 2'000'001), std::invalid_argument);
}

TEST(TextFrames, CentredTextSitsInTheMiddle)
{
    TextEffectSettings settings = textSettings(QStringLiteral("A"), 10);
    settings.centre = true;
    settings.background = QColor(0, 0, 255);
    const std::optional<TextEffectRender> render = renderTextEffect(settings, QSize(41, 41));
    ASSERT_TRUE(render);
    const QImage frame = renderTextFrame(*render, 0);
    // Ink only in the middle square the bitmap covers.
    const int left = (41 - render->bitmap.width()) / 2;
    const int top = (41 - render->bitmap.height()) / 2;
    EXPECT_TRUE(onlyBackground(frame.copy(0, 0, left, 41), QColor(0, 0, 255)));
    EXPECT_TRUE(onlyBackground(frame.copy(0, 0, 41, top), QColor(0, 0, 255)));
    EXPECT_FALSE(onlyBackground(frame, QColor(0, 0, 255)));
}

// A row of lamps at pitch 1.
ProjectDocument lampRow(int count) { return documentWith({test::line(1, 1, count)}); }

TEST(TextSamplingGrid, FitsTheLampsAtTheirOwnPitch)
{
    // 4096 lamps at pitch 1 need 4096 cells, the most allowed. The area starts half a pitch before
    // the first lamp at 0, hence -0.5, which puts each lamp in the middle of its cell.
    const TextSamplingSource fitted = buildTextSamplingGrid(lampRow(4096), false);
    EXPECT_TRUE(fitted.error.isEmpty());
    EXPECT_EQ(fitted.raster, QSize(4096, 1));
    EXPECT_TRUE(fitted.document.samplingProfile.enabled);
    EXPECT_DOUBLE_EQ(fitted.document.samplingProfile.left, -0.5);
    EXPECT_EQ(fitted.document.graphPointCount(), 4096u);

    const TextSamplingSource tooWide = buildTextSamplingGrid(lampRow(4097), false);
    EXPECT_EQ(tooWide.error, QStringLiteral("文字采样网格超过4096，请调大格间距。"));
    EXPECT_FALSE(tooWide.raster.isValid());

    // All lamps on one point: the profile's step makes a one-cell area around them.
    LightGraph stacked = test::line(1, 1, 0);
    for (std::uint64_t id = 1; id <= 3; ++id)
        stacked.points.push_back(test::lamp(id, 7, 9));
    const TextSamplingSource point = buildTextSamplingGrid(documentWith({stacked}), false);
    EXPECT_EQ(point.raster, QSize(1, 1));
    // Lamps without spread have no pitch to measure. The one cell is 20 wide and centred on x = 7,
    // so it starts at 7 - 10 = -3.
    EXPECT_DOUBLE_EQ(point.document.samplingProfile.left, -3.0);
    EXPECT_DOUBLE_EQ(point.document.samplingProfile.width, 20.0);

    // The project's area (here the default one) at the profile's step.
    const TextSamplingSource area = buildTextSamplingGrid(lampRow(3), true);
    EXPECT_EQ(area.raster, QSize(32, 24));

    EXPECT_EQ(buildTextSamplingGrid(documentWith({}), true).error,
              QStringLiteral("请先布灯，并设置有效的采样映射。"));
}

TEST(TextSamplingGrid, SampledFramesJoinTheProjectsFrameCache)
{
    const ProjectDocument project = lampRow(5);
    const TextSamplingSource source = buildTextSamplingGrid(project, false);
    // Both the adjusted document and the map built from it must carry the project's own cache; a
    // new one at either step would part the text frames from it.
    EXPECT_EQ(source.document.frameCache, project.frameCache);
    EXPECT_EQ(buildLampSamplingMap(source.document, source.raster).frameCache, project.frameCache);
}

// A sampling map and a red text render over a row of lamps.
struct TextJob {
    // Uses one raster for map and render, which renderTextFrames combines; for 40 lamps it is 40
    // by 1. The span set as html names no size, so pixels reaches the letter through
    // settings.font.
    explicit TextJob(int lamps, int pixels = 6)
    {
        const TextSamplingSource source = buildTextSamplingGrid(lampRow(lamps), false);
        map = buildLampSamplingMap(source.document, source.raster);
        TextEffectSettings settings = textSettings(QStringLiteral("H"), pixels);
        settings.html = QStringLiteral("<span style=\"color:#ff0000\">H</span>");
        settings.motion = 1;
        settings.loop = true;
        render = *renderTextEffect(settings, source.raster);
    }
    LampSamplingMap map;
    TextEffectRender render;
};

TEST(TextFrames, GenerationSamplesEveryFrameIntoAStore)
{
    const TextJob job(40);
    ASSERT_FALSE(job.map.isEmpty());
    GenerationControl control;
    const GeneratedFrames generated = renderTextFrames(job.render, job.map, 4, 50, 4, control);
    ASSERT_TRUE(generated.succeeded()) << generated.error.toStdString();
    ASSERT_EQ(generated.frames.size(), 4u);
    EXPECT_EQ(generated.summary,
              QStringLiteral("采样：40×1；循环：%1帧。偏移和间距单位为采样像素。").arg(textCycleFrameCount(job.render)));
    EXPECT_EQ(generated.preview.size(), QSize(40, 1));
    EXPECT_EQ(control.total.load(), 4);
    EXPECT_EQ(control.progress.load(), 4);
    for (const AnimationFrame& frame : generated.frames) {
        // Several frames are read through a source, while the single frame rendered below holds
        // its colours itself.
        EXPECT_TRUE(frame.payload.source);
        EXPECT_EQ(frame.durationMs, 50);
    }
    const SharedColors colors = generated.frames[0].payload.colors();
    ASSERT_EQ(colors->size(), 40u);
    // Each lamp must be pure red or pure black; the sum of 40 leaves no room for a blended colour.
    const auto red = std::count(colors->begin(), colors->end(), Color{255, 0, 0, 255, 0});
    const auto black = std::count(colors->begin(), colors->end(), opaqueBlack());
    EXPECT_GT(red, 0);
    EXPECT_GT(black, 0);
    EXPECT_EQ(red + black, 40);

    const GeneratedFrames single = renderTextFrames(job.render, job.map, 1, 50, 1, control);
    ASSERT_EQ(single.frames.size(), 1u);
    EXPECT_TRUE(single.frames[0].payload.heldColors);
}

TEST(TextFrames, GenerationRefusalsAndCancelling)
{
    const TextJob job(10);
    const QString refusal = QStringLiteral("文字生成失败：文字帧数或帧时长无效、或超出工程容量。");
    // Each row breaks one rule: 5 frames exceed the capacity of 4, while 100,001 fit the given
    // 200,000 and fail on the effect's own limit.
    const struct {
        const char* name;
        int frames;
        int duration;
        std::uint64_t capacity;
    } cases[] = {
        {"beyond capacity", 5, 40, 4}, {"no frames", 0, 40, 4}, {"duration 0", 2, 0, 4},
        {"more than an effect holds", 100'001, 40, 200'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationControl control;
        const GeneratedFrames refused = renderTextFrames(job.render, job.map, c.frames, c.duration, c.capacity, control);
        EXPECT_EQ(refused.error, refusal);
        EXPECT_TRUE(refused.frames.empty());
        EXPECT_TRUE(refused.preview.isNull());
    }
    GenerationControl unmapped;
    EXPECT_EQ(renderTextFrames(job.render, LampSamplingMap{}, 2, 40, 4, unmapped).error, refusal);

    GenerationControl control;
    std::thread canceller([&] {
        // Waits for progress 2 so that the cancel arrives with work already done; the generation
        // must get that far, or the join below would not return.
        while (control.progress.load() < 2)
            std::this_thread::yield();
        control.cancelled.exchange(true);
    });
    const GeneratedFrames cancelled = renderTextFrames(job.render, job.map, 100'000, 40, 100'000, control);
    canceller.join();
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_TRUE(cancelled.frames.empty());
    EXPECT_TRUE(cancelled.preview.isNull());
    EXPECT_TRUE(cancelled.error.isEmpty());
    // Shows that the run stopped early rather than finishing and then discarding its frames.
    EXPECT_LT(control.progress.load(), 100'000);
}

} // namespace
} // namespace orvane
