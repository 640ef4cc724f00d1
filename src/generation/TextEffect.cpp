/*
 * Turns rich text into a bitmap and moves that bitmap over a sampling raster to produce lamp
 * frames. The HTML is split into grapheme clusters, each is measured with its own font, laid out
 * in lines or columns and stamped as hard-edged ink; the finished bitmap is kept in a
 * TextEffectRender, so each frame only computes an offset and copies pixels. A separate step
 * derives the raster and sampling area from the project's lamps. Sizes are checked before images
 * are allocated, and the two outer entry points turn exceptions into error text.
 */
#include "generation/TextEffect.h"

#include "generation/LampSamplingMap.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace orvane {

namespace {

constexpr char kTextRefused[] = "请输入1至16384个文字字符；不支持图片或嵌入对象。";

// A pixel measure of a glyph (rounded up, plus `extra`): at least 1 and kept well inside int32
// whatever a font reports.
std::int32_t ceilPixels(double value, double extra = 0.0)
{
    if (!std::isfinite(value))
        return 1;
    return static_cast<std::int32_t>(std::clamp(std::ceil(value) + extra, 1.0, 1e9));
}

// An image that cannot be allocated is out of memory, not a null image passed on.
QImage allocateImage(int width, int height, QImage::Format format)
{
    QImage image(width, height, format);
    if (image.isNull())
        throw std::bad_alloc();
    return image;
}

QFont clusterFont(const QTextCharFormat& format, const TextEffectSettings& settings)
{
    // Attributes the text sets itself win; the rest come from the settings font.
    QFont font = format.font().resolve(settings.font);
    // Point sizes become pixels at a fixed 96 per inch, so 12 pt gives 16 pixels whatever the
    // screen. A font already set in pixels reports a negative point size and skips this.
    if (font.pointSizeF() > 0.0)
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pointSizeF() * 96.0 / 72.0))));
    if (font.pixelSize() < 1 || font.pixelSize() > kMaxTextFontPixels)
        refuse("字体像素高度必须在1至1024之间。");
    // Spacing comes from characterGap in the layout, so any spacing in the font would be counted
    // twice.
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.0);
    font.setStyleStrategy(settings.antialias ? QFont::PreferAntialias : QFont::NoAntialias);
    QStringList families = font.families();
    if (families.isEmpty())
        families.append(font.family());
    // The fallback goes last, so it serves only characters the earlier families lack, and it is
    // not listed twice.
    const QString fallback = QString::fromLatin1(kTextFallbackFamily);
    if (!families.contains(fallback))
        families.append(fallback);
    font.setFamilies(families);
    return font;
}

TextCluster measureCluster(QString text, const QTextCharFormat& format, const TextEffectSettings& settings)
{
    TextCluster cluster;
    cluster.font = clusterFont(format, settings);
    const QBrush foreground = format.foreground();
    // Text without a colour of its own is drawn white.
    cluster.colour = foreground.style() != Qt::NoBrush ? foreground.color() : QColor(Qt::white);
    cluster.text = text.replace(QLatin1Char('\t'), QStringLiteral("    "));
    const QFontMetricsF metrics(cluster.font);
    const double advance = metrics.horizontalAdvance(cluster.text);
    const QRectF bounds = metrics.boundingRect(cluster.text);
    // The advance moves the layout on to the next cluster, while the width below sizes the glyph
    // image. The width may be larger, so neighbouring boxes can overlap.
    cluster.advance = ceilPixels(advance);
    cluster.width = ceilPixels(std::max(bounds.x() + bounds.width(), advance), 2.0); // room for overhangs
    cluster.height = ceilPixels(metrics.height());
    cluster.ascent = ceilPixels(metrics.ascent());
    return cluster;
}

bool isLineBreak(const TextCluster& cluster) { return cluster.text == QLatin1String("\n"); }

// Positions every cluster along its line (or column) and the lines across; returns the size.
QSize layOut(std::vector<TextCluster>& clusters, const TextEffectSettings& settings)
{
    const bool vertical = settings.vertical;
    const std::int64_t gap = settings.characterGap;
    std::int64_t pos = 0, lineExtent = 0, lineOffset = 0, maxAscent = 0, maxDescent = 0;
    std::int64_t width = 1, height = 1;
    std::size_t lineStart = 0;
    // Closes a line. The position across it can be set only now, because it depends on the widest
    // or tallest cluster of the whole line.
    const auto finishLine = [&](std::size_t end) {
        for (std::size_t i = lineStart; i < end; ++i) {
            TextCluster& c = clusters[i];
            if (isLineBreak(c))
                continue;
            // A column centres its clusters: extent 20 and width 14 shift by 3. A horizontal line
            // aligns baselines instead, so with maxAscent 20 a cluster of ascent 12 sits 8 pixels
            // lower.
            if (vertical)
                c.x = static_cast<std::int32_t>(lineOffset + (lineExtent - c.width) / 2);
            else
                c.y = static_cast<std::int32_t>(lineOffset + maxAscent - c.ascent);
        }
        // pos still includes the gap after the last cluster, hence the subtraction: advances 10
        // and 12 with gap 2 end at pos 26, and the line is 24 wide. An empty line would give a
        // negative value, so it counts as 1.
        if (vertical) {
            width = std::max(width, lineOffset + lineExtent);
            height = std::max(height, std::max<std::int64_t>(1, pos - gap));
        } else {
            width = std::max(width, std::max<std::int64_t>(1, pos - gap));
            height = std::max(height, lineOffset + lineExtent);
        }
        // In vertical mode the offset grows to the right, so columns run from left to right.
        lineOffset += lineExtent + settings.lineGap;
        pos = lineExtent = maxAscent = maxDescent = 0;
    };
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        TextCluster& c = clusters[i];
        if (isLineBreak(c)) {
            if (lineExtent == 0) // an empty line is as high as its line break
                lineExtent = c.height;
            finishLine(i);
            // The break itself belongs to no line; the next one starts after it.
            lineStart = i + 1;
            continue;
        }
        if (vertical) {
            c.y = static_cast<std::int32_t>(pos);
            pos += c.height + gap;
            lineExtent = std::max<std::int64_t>(lineExtent, c.width);
        } else {
            c.x = static_cast<std::int32_t>(pos);
            pos += c.advance + gap;
            // Ascent and descent are tracked apart because the tallest ascent and deepest descent
            // may come from different clusters: 20 + 4 and 12 + 8 need 28, not 24.
            maxAscent = std::max<std::int64_t>(maxAscent, c.ascent);
            maxDescent = std::max<std::int64_t>(maxDescent, c.height - c.ascent);
            lineExtent = maxAscent + maxDescent;
        }
        // Tested after each visible cluster, so the pos that the next one stores as int32 has
        // already been bounded.
        if (pos > kMaxTextLayoutExtent || lineOffset > kMaxTextLayoutExtent)
            refuse("文字排版尺寸过大。");
    }
    // The last line has no break after it to close it.
    finishLine(clusters.size());
    // Glyph boxes can reach past the advance-based size, and drawCluster writes them without
    // clipping, so the bitmap must enclose every box.
    for (const TextCluster& c : clusters) {
        if (isLineBreak(c))
            continue;
        width = std::max<std::int64_t>(width, std::int64_t{c.x} + c.width);
        height = std::max<std::int64_t>(height, std::int64_t{c.y} + c.height);
    }
    if (width * height > kMaxTextBitmapPixels)
        refuse("文字位图超过容量，请减少文字或字体大小。");
    return QSize(static_cast<int>(width), static_cast<int>(height));
}

// Stamps the cluster's ink, fully opaque in its colour, into the bitmap.
void drawCluster(const TextCluster& cluster, const TextEffectSettings& settings, QImage& bitmap)
{
    QImage glyph = allocateImage(cluster.width, cluster.height, QImage::Format_ARGB32_Premultiplied);
    glyph.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read below.
        QPainter painter(&glyph);
        painter.setFont(cluster.font);
        painter.setPen(Qt::white);
        painter.setRenderHint(QPainter::TextAntialiasing, settings.antialias);
        // drawText takes the baseline, so the ascent puts the top of the glyph at row 0.
        painter.drawText(QPointF(0.0, cluster.ascent), cluster.text);
    }
    // A threshold of 0 is raised to 1, or fully transparent pixels would count as ink and fill the
    // box.
    const int threshold = std::max(1, settings.inkThreshold);
    const QRgb ink = cluster.colour.rgb() | 0xFF000000u;
    for (int row = 0; row < glyph.height(); ++row) {
        const auto* source = reinterpret_cast<const QRgb*>(glyph.constScanLine(row));
        auto* target = reinterpret_cast<QRgb*>(bitmap.scanLine(cluster.y + row)) + cluster.x;
        // Pixels below the threshold leave the target alone, so an overlapping box does not erase
        // its neighbour's ink. With threshold 128, alpha 127 is dropped and 128 becomes fully
        // opaque.
        for (int column = 0; column < glyph.width(); ++column)
            if (qAlpha(source[column]) >= threshold)
                target[column] = ink;
    }
}

// (n + a % n) % n: the remainder in 0..n-1 for negative a too.
std::int64_t wrap(std::int64_t a, std::int64_t n) { return (n + a % n) % n; }

// Runs before any layout, so later code can rely on a non-empty raster, a step of at least 1 and a
// motion of 0 to 4.
bool settingsInRange(const TextEffectSettings& s, QSize raster)
{
    const auto within = [](std::int64_t value, std::int64_t low, std::int64_t high) {
        return value >= low && value <= high;
    };
    return !s.html.isEmpty() && s.html.size() <= kMaxTextHtmlUnits && within(raster.width(), 1, kMaxSamplingRasterSide)
           && within(raster.height(), 1, kMaxSamplingRasterSide)
           && std::int64_t{raster.width()} * raster.height() <= kMaxSamplingRasterPixels
           && within(s.characterGap, 0, kMaxTextGap) && within(s.lineGap, 0, kMaxTextGap)
           && within(s.inkThreshold, 0, 255) && within(s.pixelsPerFrame, 1, kMaxTextPixelsPerFrame)
           && within(s.horizontalOffset, -kMaxTextOffset, kMaxTextOffset)
           && within(s.verticalOffset, -kMaxTextOffset, kMaxTextOffset) && within(s.motion, 0, 4)
           && s.background.isValid();
}

} // namespace

// Returning nothing keeps the HTML from loading images or style sheets from disk or the network.
// An image still leaves a placeholder character in the text, which measureClusters refuses.
QVariant LocalTextDocument::loadResource(int, const QUrl&) { return QVariant(); }

namespace {

std::vector<TextCluster> measureClusters(const TextEffectSettings& settings)
{
    LocalTextDocument document;
    document.setDefaultFont(settings.font);
    document.setHtml(settings.html);
    const QString plain = document.toPlainText();
    // Blank text is refused too, since it would leave no ink to show.
    if (plain.trimmed().isEmpty() || plain.size() > kMaxTextCharacters
        || plain.contains(QChar(QChar::ObjectReplacementCharacter)))
        refuse(kTextRefused);

    std::vector<TextCluster> clusters;
    // Grapheme boundaries keep a letter with its combining accent, or a surrogate pair, in one
    // cluster. Splitting by QChar would draw the parts separately.
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, plain);
    QTextCursor cursor(&document);
    for (qsizetype start = 0, end = boundaries.toNextBoundary(); end != -1;
         start = end, end = boundaries.toNextBoundary()) {
        if (end <= start)
            continue;
        cursor.setPosition(static_cast<int>(start));
        // charFormat reports the character just before the cursor position, so for visible text
        // the format is that of the cluster's last character. This relies on plain text offsets
        // matching document positions.
        cursor.setPosition(static_cast<int>(end), QTextCursor::KeepAnchor);
        clusters.push_back(measureCluster(plain.mid(start, end - start), cursor.charFormat(), settings));
    }
    return clusters;
}

} // namespace

std::vector<TextCluster> layOutTextClusters(const TextEffectSettings& settings, QSize* bitmapSize)
{
    std::vector<TextCluster> clusters = measureClusters(settings);
    const QSize size = layOut(clusters, settings);
    // The size is optional; callers that need only the clusters may pass null.
    if (bitmapSize)
        *bitmapSize = size;
    return clusters;
}

QImage renderTextBitmap(const TextEffectSettings& settings)
{
    QSize size;
    const std::vector<TextCluster> clusters = layOutTextClusters(settings, &size);
    QImage bitmap = allocateImage(size.width(), size.height(), QImage::Format_ARGB32);
    // New images hold undefined pixels, and drawCluster writes only where there is ink.
    bitmap.fill(Qt::transparent);
    for (const TextCluster& cluster : clusters)
        if (!isLineBreak(cluster))
            drawCluster(cluster, settings, bitmap);
    return bitmap;
}

// Builds a separate document with the project's lamps and a sampling area suited to text, so the
// caller's document is not changed. On failure the error is set and the raster is not.
TextSamplingSource buildTextSamplingGrid(const ProjectDocument& document, bool useProjectSamplingArea)
{
    TextSamplingSource source;
    ProjectDocument& target = source.document;
    // Frames sampled from this document belong to the project: they join its read cache.
    target.frameCache = document.frameCache;
    target.editableGraphs() = *document.graphs;
    target.width = document.width;
    target.height = document.height;
    target.pointDiameter = document.pointDiameter;
    target.spacing = document.spacing;
    target.gridSpacing = document.gridSpacing;
    target.showGrid = document.showGrid;
    target.snapToGrid = document.snapToGrid;
    target.orthogonal = document.orthogonal;

    SamplingProfile profile = document.samplingProfile;
    // A project without active sampling starts from the default profile instead of failing.
    if (!profile.enabled) {
        profile = SamplingProfile{};
        profile.enabled = true;
    }
    if (!profile.isValid() || document.graphPointCount() == 0) {
        source.error = QStringLiteral("请先布灯，并设置有效的采样映射。");
        return source;
    }
    profile.gridCenter = false;

    double step = profile.gridStep;
    // Unless the project's own area is wanted, the area is fitted around the lamps.
    if (!useProjectSamplingArea) {
        double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
        double nearest = std::numeric_limits<double>::infinity();
        const LightPoint* previous = nullptr;
        for (const LightGraph& graph : *document.graphs) {
            for (const LightPoint& point : graph.points) {
                if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
                    source.error = QStringLiteral("文字采样的灯节点坐标无效。");
                    return source;
                }
                if (!previous) {
                    minX = maxX = point.x, minY = maxY = point.y;
                } else {
                    minX = std::min(minX, point.x), maxX = std::max(maxX, point.x);
                    minY = std::min(minY, point.y), maxY = std::max(maxY, point.y);
                    // Only consecutive lamps are compared, also from the end of one graph to the
                    // start of the next, which keeps this a single pass. Lamps on the same spot
                    // are ignored, as a step of 0 would break the divisions below.
                    const double distance = std::hypot(point.x - previous->x, point.y - previous->y);
                    if (std::isfinite(distance) && distance > 0.0)
                        nearest = std::min(nearest, distance);
                }
                previous = &point;
            }
        }
        // The lamp spacing can only make the step finer than gridStep. A single lamp gives no
        // distance and keeps gridStep.
        if (std::isfinite(nearest))
            step = std::min(nearest, profile.gridStep);
        // Half a step of margin puts evenly spaced lamps at cell centres: lamps from 0 to 90 with
        // step 10 give left -5, width 100 and 10 columns.
        profile.left = minX - step / 2.0;
        profile.top = minY - step / 2.0;
        profile.width = maxX - minX + step;
        profile.height = maxY - minY + step;
    }
    // Checked again because the area may have been replaced; the limit is applied before the
    // quotients are cast to int.
    if (!profile.isValid() || profile.width / step > kMaxTextSamplingCells
        || profile.height / step > kMaxTextSamplingCells) {
        source.error = QStringLiteral("文字采样网格超过4096，请调大格间距。");
        return source;
    }
    // Rounding up keeps a partial last cell: width 95 with step 10 gives 10 columns.
    source.raster = QSize(std::max(1, static_cast<int>(std::ceil(profile.width / step))),
                          std::max(1, static_cast<int>(std::ceil(profile.height / step))));
    target.samplingProfile = profile;
    return source;
}

std::optional<TextEffectRender> renderTextEffect(const TextEffectSettings& settings, QSize raster, QString* error)
{
    if (error)
        error->clear();
    if (!settingsInRange(settings, raster)) {
        writeError(error, QStringLiteral("文字设置超出支持范围。"));
        return std::nullopt;
    }
    // Font, layout and memory failures all end as error text and an empty result.
    try {
        return TextEffectRender{settings, raster, renderTextBitmap(settings)};
    } catch (const std::exception& failure) {
        writeError(error, QString::fromUtf8(failure.what()));
        return std::nullopt;
    }
}

int textCycleFrameCount(const TextEffectRender& render)
{
    const TextEffectSettings& s = render.settings;
    if (s.motion == 0)
        return 1;
    // A full cycle covers the raster plus the bitmap, so the text leaves completely before it
    // returns.
    const std::int64_t extent = s.motion <= 2 ? std::int64_t{render.raster.width()} + render.bitmap.width()
                                              : std::int64_t{render.raster.height()} + render.bitmap.height();
    const std::int64_t step = std::max(1, s.pixelsPerFrame);
    // Rounds up: raster 100 and bitmap 50 make 150 pixels, and 4 per frame need (4 + 150 - 1) / 4
    // = 38 frames.
    return static_cast<int>((step + extent - 1) / step);
}

QImage renderTextFrame(const TextEffectRender& render, int frameIndex)
{
    if (frameIndex < 0 || frameIndex > kMaxTextFrameIndex || render.bitmap.isNull())
        refuse("文字帧编号无效。");
    const TextEffectSettings& s = render.settings;
    const std::int64_t rasterWidth = render.raster.width();
    const std::int64_t rasterHeight = render.raster.height();
    const std::int64_t bitmapWidth = render.bitmap.width();
    const std::int64_t bitmapHeight = render.bitmap.height();
    // Centring a bitmap wider than the raster gives a negative start, 100 against 140 gives -20,
    // and the clipping below handles it.
    std::int64_t x = s.centre ? (rasterWidth - bitmapWidth) / 2 : 0;
    std::int64_t y = s.centre ? (rasterHeight - bitmapHeight) / 2 : 0;
    x += s.horizontalOffset;
    y += s.verticalOffset;

    std::int64_t index = frameIndex;
    // Restarts the motion after a whole cycle, so with 38 frames frame 38 equals frame 0.
    if (s.loop)
        index %= textCycleFrameCount(render);
    const std::int64_t shift = index * s.pixelsPerFrame;
    const std::int64_t wideTrack = rasterWidth + bitmapWidth;
    const std::int64_t tallTrack = rasterHeight + bitmapHeight;
    // Looping positions wrap over raster plus bitmap. Moving left with raster 100, bitmap 50 and
    // start 0, a shift of 48 gives 100 - 148 = -48, and a shift of 52 wraps to 2 and gives 98,
    // entering again at the right. Without loop the text moves out and stays out.
    switch (s.motion) {
    case 1: x = s.loop ? rasterWidth - wrap(rasterWidth + shift - x, wideTrack) : x - shift; break;
    case 2: x = s.loop ? wrap(bitmapWidth + shift + x, wideTrack) - bitmapWidth : x + shift; break;
    case 3: y = s.loop ? rasterHeight - wrap(rasterHeight + shift - y, tallTrack) : y - shift; break;
    case 4: y = s.loop ? wrap(bitmapHeight + shift + y, tallTrack) - bitmapHeight : y + shift; break;
    default: break;
    }

    QImage frame = allocateImage(render.raster.width(), render.raster.height(), QImage::Format_RGBA8888);
    frame.fill(s.background);
    // The loop below reads pixels as unpremultiplied ARGB32, so other formats are converted first.
    const QImage bitmap = render.bitmap.format() == QImage::Format_ARGB32
                              ? render.bitmap
                              : render.bitmap.convertToFormat(QImage::Format_ARGB32);
    // Clips the bitmap to the raster: at x = -48 a 50-pixel bitmap shows columns 48 and 49.
    // Entirely outside, the end is not above the start and the loops do not run.
    const std::int64_t firstColumn = std::max<std::int64_t>(0, -x);
    const std::int64_t endColumn = std::min(bitmapWidth, rasterWidth - x);
    const std::int64_t firstRow = std::max<std::int64_t>(0, -y);
    const std::int64_t endRow = std::min(bitmapHeight, rasterHeight - y);
    for (std::int64_t row = firstRow; row < endRow; ++row) {
        const auto* source = reinterpret_cast<const QRgb*>(bitmap.constScanLine(static_cast<int>(row)));
        uchar* target = frame.scanLine(static_cast<int>(y + row));
        for (std::int64_t column = firstColumn; column < endColumn; ++column) {
            const QRgb pixel = source[column];
            // Pixels are copied, not blended. That suits bitmaps from renderTextBitmap, whose
            // alpha is either 0 or 255.
            if (qAlpha(pixel) == 0)
                continue;
            uchar* p = target + (x + column) * 4;
            p[0] = static_cast<uchar>(qRed(pixel));
            p[1] = static_cast<uchar>(qGreen(pixel));
            p[2] = static_cast<uchar>(qBlue(pixel));
            p[3] = static_cast<uchar>(qAlpha(pixel));
        }
    }
    return frame;
}

GeneratedFrames renderTextFrames(const TextEffectRender& render, const LampSamplingMap& map, int frameCount,
                                 int frameDurationMs, std::uint64_t frameCapacity, GenerationControl& control)
{
    GeneratedFrames result;
    try {
        const std::uint64_t lamps = map.lampPixels.size();
        // The order matters: zero lamps are refused before the division by lamps, and counts below
        // 1 before the unsigned casts are relied on. Dividing the sample limit avoids a product of
        // frames and lamps that could overflow.
        if (lamps == 0 || frameCount < 1 || static_cast<std::uint64_t>(frameCount) > frameCapacity
            || static_cast<std::size_t>(frameCount) > kMaxFramesPerEffect
            || static_cast<std::uint64_t>(frameCount) > kMaxColorSamples / lamps || frameDurationMs < 1
            || frameDurationMs > kMaxFrameDurationMs)
            refuse("文字帧数或帧时长无效、或超出工程容量。");
        // A job cancelled early ends before a spool is created.
        if (control.isCancelled()) {
            result.cancelled = true;
            return result;
        }
        result.summary = QStringLiteral("采样：%1×%2；循环：%3帧。偏移和间距单位为采样像素。")
                             .arg(map.rasterSize.width())
                             .arg(map.rasterSize.height())
                             .arg(textCycleFrameCount(render));
        GeneratedFrameSpool spool(map.frameCache, static_cast<std::uint64_t>(frameCount));
        control.setTotal(frameCount);
        for (int i = 0; i < frameCount; ++i) {
            // Checked before each frame. finish is not reached, so a cancelled result carries no
            // frames, and the preview is dropped as well.
            if (control.isCancelled()) {
                result.cancelled = true;
                result.preview = QImage();
                return result;
            }
            const QImage image = renderTextFrame(render, i);
            // The first frame, at full raster size, doubles as the preview.
            if (i == 0)
                result.preview = image;
            spool.append(map.sampleImage(image, static_cast<std::uint32_t>(frameDurationMs)));
            control.setProgress(i + 1);
        }
        // Frames reach the result only once all of them are spooled.
        result.frames = spool.finish();
    } catch (const std::exception& failure) {
        // Frames and preview are cleared so a failed result cannot pass for a usable one; a
        // summary already set remains.
        result.frames.clear();
        result.preview = QImage();
        result.error = QStringLiteral("文字生成失败：%1").arg(QString::fromUtf8(failure.what()));
    }
    return result;
}

} // namespace orvane
