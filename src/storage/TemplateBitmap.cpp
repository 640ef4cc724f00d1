/*
 * Exports the lamp layout as a BMP and a JSON configuration that ties lamps to pixels.
 * exportTemplateBitmap runs exportTemplate inside templateResult, so the helpers report failure by
 * throwing through refuse and the caller gets an empty result with a text. The layout is checked,
 * fitted to the picture and drawn in memory; the picture is then committed and read back for its
 * CRC, and the configuration that names both is written last. The returned profile carries the
 * same rectangle and mapping as that configuration.
 */
#include "storage/TemplateBitmap.h"

#include "model/ProjectLimits.h"
#include "model/Refusal.h"
#include "model/UserFiles.h"
#include "storage/DurableFile.h"
#include "storage/FrameBlockCodec.h"
#include "storage/TemplateMappingJson.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <new>
#include <span>

namespace orvane {

namespace {

constexpr TemplateText kNoBitmapPath{"请指定 BMP 底图文件。", "Choose a BMP template file."};
constexpr TemplateText kNoLayout{"请先布灯或导入有效的灯点图。", "Create or import a valid light layout first."};
constexpr TemplateText kBadSize{"底图尺寸或边距无效，总像素不能超过 16,777,216。",
                                "Invalid template dimensions or margin. Total pixels must not exceed 16,777,216."};
constexpr TemplateText kBadBounds{"灯点边界无效。", "Invalid light bounds."};
constexpr TemplateText kNotProportional{"底图宽高必须保持灯点边框比例。",
                                        "Keep the template dimensions proportional to the light bounds."};
constexpr TemplateText kNoMemory{"内存不足，无法生成底图。", "Not enough memory to create the template."};
constexpr TemplateText kLampOutside{"灯点超出底图边框，请检查尺寸与边距。",
                                    "A light falls outside the template. Check dimensions and margins."};
constexpr TemplateText kBitmapNotSaved{"底图保存失败，请检查目标目录和磁盘空间。",
                                       "Cannot save the template. Check the destination and free disk space."};
constexpr TemplateText kConfigNotSaved{
    "映射配置保存失败，请重新导出底图以生成配套配置。",
    "Cannot save the mapping. Export the template again to create a matching configuration."};

constexpr qint64 kCrcPieceBytes = 1'048'576;
constexpr double kMinCircleRadius = 2.0; // smaller lamps are one pixel of their colour

// A pixel coordinate on a side of `size` pixels, or nothing when it lies off the picture. The
// height is rounded, so the last lamps may lie up to the fit tolerance past the edge: they are
// kept on the last row (or column), where the sampler reads them.
std::optional<double> onPicture(double coordinate, std::int32_t size)
{
    const double end = static_cast<double>(size);
    // The range test is negated so that a NaN coordinate is refused too.
    if (!(coordinate >= -kTemplateFitTolerance && coordinate < end + kTemplateFitTolerance))
        return std::nullopt;
    // The upper limit is the largest double below the size: on a side of 100 pixels, 100.0 becomes
    // just under 100 and its floor is 99, the last column.
    return std::clamp(coordinate, 0.0, std::nextafter(end, 0.0));
}

// The design rectangle that the whole picture covers, margins included.
struct Layout {
    double scale = 0.0; // pixels per design unit
    double left = 0.0;
    double top = 0.0;
    double width = 0.0;
    double height = 0.0;
};

// Takes the scale from the width alone and then requires the height to agree. For bounds of 200 by
// 100, a width of 420 and a margin of 10 give a scale of 2, so the height must be 220 within the
// tolerance; the rectangle starts 5 units before the bounds and measures 210 by 110.
Layout fitLayout(const ProjectDocument& document, QSize size, int margin, bool english)
{
    const int w = size.width();
    const int h = size.height();
    // The products are widened to 64 bits before they are compared, so a huge margin cannot
    // overflow. The margins must leave at least one pixel of the shorter side, which keeps the
    // scale's numerator positive.
    if (w < 1 || h < 1 || w > kMaxTemplateMappingSide || h > kMaxTemplateMappingSide
        || std::int64_t{w} * h > kMaxTemplateMappingPixels || margin < 0 || 2 * std::int64_t{margin} >= std::min(w, h))
        refuse(kBadSize.pick(english));

    const std::optional<LampBounds> bounds = computeLampBounds(document);
    const double boundsWidth = bounds->maxX - bounds->minX;
    const double boundsHeight = bounds->maxY - bounds->minY;
    // The bounds' width is a divisor below, so the bounds have to pass the profile's own check
    // first.
    if (!templateSamplingProfile(bounds->minX, bounds->minY, boundsWidth, boundsHeight, nullptr).isValid())
        refuse(kBadBounds.pick(english));

    Layout layout;
    layout.scale = (w - 2.0 * margin) / boundsWidth;
    if (!(std::fabs(h - (boundsHeight * layout.scale + 2.0 * margin)) <= kTemplateFitTolerance))
        refuse(kNotProportional.pick(english));
    layout.left = bounds->minX - margin / layout.scale;
    layout.top = bounds->minY - margin / layout.scale;
    layout.width = w / layout.scale;
    layout.height = h / layout.scale;
    // A margin near half the picture stretches a huge layout past the placement limit.
    if (!templateSamplingProfile(layout.left, layout.top, layout.width, layout.height, nullptr).isValid())
        refuse(kBadSize.pick(english));
    return layout;
}

// Draws the lamps and maps each to its pixel.
std::shared_ptr<TemplateMapping> drawLamps(const ProjectDocument& document, const Layout& layout, QImage& picture,
                                           bool english)
{
    auto mapping = std::make_shared<TemplateMapping>();
    mapping->kind = TemplateMapping::Continuous;
    mapping->columns = picture.width();
    mapping->rows = picture.height();
    mapping->cells.reserve(document.graphPointCount());

    picture.fill(Qt::white);
    // The painter lives only inside this function, so painting has ended before the caller saves
    // the picture.
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::NoBrush);
    // A one pixel pen makes drawRect cover one pixel more than the given size; the minus one keeps
    // the frame on the last column and row.
    painter.drawRect(0, 0, picture.width() - 1, picture.height() - 1);
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            const std::optional<double> px = onPicture((point.x - layout.left) * layout.scale, mapping->columns);
            const std::optional<double> py = onPicture((point.y - layout.top) * layout.scale, mapping->rows);
            if (!px || !py)
                refuse(kLampOutside.pick(english));
            // The cell keeps the fractional position; only the drawing below rounds it down, in
            // line with the configuration's "floor-at-sampling" entry.
            mapping->cells.push_back(TemplateMappingCell{point.lampId, point.x, point.y, *px, *py});

            const int ix = static_cast<int>(std::floor(*px));
            const int iy = static_cast<int>(std::floor(*py));
            const double radius = layout.scale * point.radius;
            // At scale 2, a lamp of radius 0.9 measures 1.8 pixels and becomes one pixel, while
            // one of radius 1.2 measures 2.4 and gets a black outline of radius 2, unfilled
            // because the brush is empty.
            if (radius < kMinCircleRadius) {
                painter.fillRect(ix, iy, 1, 1, QColor(point.color.r, point.color.g, point.color.b));
            } else {
                // The lamp's square lies inside the bounds, so the radius is at most half the picture.
                const int r = std::max(1, static_cast<int>(std::lround(radius)));
                painter.drawEllipse(QPoint(ix, iy), r, r);
            }
        }
    }
    return mapping;
}

// Commits only after a complete write; the first step that fails skips the rest and throws
// `failure`.
void writeDurably(const QString& path, const std::function<bool(QIODevice&)>& write, const QString& failure)
{
    DurableFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !write(file) || !file.commit())
        refuse(failure);
}

// Checks and drawing come before the first write, so a refused layout, size or lamp leaves
// existing files untouched.
SamplingProfile exportTemplate(const ProjectDocument& document, const QString& bitmapPath, QSize size, int margin,
                               bool english)
{
    // A name is written as given; completing a chosen one belongs to the file dialog's caller.
    if (bitmapPath.isEmpty() || QFileInfo(bitmapPath).suffix().compare(u"bmp", Qt::CaseInsensitive) != 0)
        refuse(kNoBitmapPath.pick(english));
    // Has to precede fitLayout, which dereferences the lamp bounds without testing them.
    requireTemplateLayout(document, english);
    const Layout layout = fitLayout(document, size, margin, english);

    QImage picture(size, QImage::Format_RGB32);
    // QImage reports a failed allocation as a null image instead of throwing, so it is turned into
    // the out-of-memory text here.
    if (picture.isNull())
        refuse(kNoMemory.pick(english));
    std::shared_ptr<const TemplateMapping> mapping = drawLamps(document, layout, picture, english);
    writeDurably(bitmapPath, [&picture](QIODevice& file) { return picture.save(&file, "BMP"); },
                 kBitmapNotSaved.pick(english));

    // Read from the committed file, not from the pixels in memory, so the CRC covers the BMP's
    // bytes on disk, headers included.
    const std::optional<std::uint32_t> crc = fileCrc32(bitmapPath);
    if (!crc)
        refuse(kConfigNotSaved.pick(english));
    // The rectangle is in design units, the margin in pixels. The CRC is hexadecimal without
    // leading zeros: 0x00AB12CD is written as "ab12cd".
    const QJsonObject config{
        {"format", QString::fromLatin1(kTemplateConfigFormat)},
        {"version", 2},
        {"bitmap", QFileInfo(bitmapPath).fileName()},
        {"bitmapCrc32", QString::number(*crc, 16)},
        {"left", layout.left},
        {"top", layout.top},
        {"width", layout.width},
        {"height", layout.height},
        {"marginPixels", margin},
        {"yDirection", "down"},
        {"rounding", "floor-at-sampling"},
        {"mapping", writeTemplateMappingJson(*mapping)},
    };
    const QByteArray text = QJsonDocument(config).toJson(QJsonDocument::Compact);
    // A short write counts as a failure, so a truncated configuration is not committed.
    writeDurably(templateConfigPath(bitmapPath), [&text](QIODevice& file) { return file.write(text) == text.size(); },
                 kConfigNotSaved.pick(english));
    return templateSamplingProfile(layout.left, layout.top, layout.width, layout.height, std::move(mapping));
}

} // namespace

// For bounds of 300 by 100, a width of 321 and a margin of 10 leave 301 pixels, a third of which
// rounds to 100, giving 120. A height cut to the upper limit loses the proportion, and fitLayout
// refuses it once it is off by more than the tolerance.
int fitTemplateHeight(const LampBounds& bounds, int width, int margin)
{
    const double ratio = (bounds.maxY - bounds.minY) / (bounds.maxX - bounds.minX);
    const double height = std::round((width - 2.0 * margin) * ratio) + 2.0 * margin;
    if (!(height >= 1.0)) // NaN too: bounds without width or height
        return 1;
    // Limited while still a double, because converting an infinite or oversized value to int is
    // undefined.
    return static_cast<int>(std::min(height, static_cast<double>(kMaxTemplateMappingSide)));
}

std::optional<std::uint32_t> fileCrc32(const QString& path)
{
    QFile file;
    if (!openUserFile(file, path))
        return std::nullopt;
    QByteArray piece(kCrcPieceBytes, Qt::Uninitialized);
    std::uint32_t crc = 0;
    for (;;) {
        const qint64 got = file.read(piece.data(), piece.size());
        // Zero bytes mean the end of the file only when no error is set; otherwise a failed read
        // would yield the CRC of a part.
        if (got < 0 || (got == 0 && file.error() != QFileDevice::NoError))
            return std::nullopt;
        if (got == 0)
            return crc;
        const auto length = static_cast<std::size_t>(got);
        // Joins the CRC so far with that of the new piece, which needs the piece's real length, so
        // short reads give the same result as full ones.
        crc = crc32Combine(crc, crc32(std::span(reinterpret_cast<const unsigned char*>(piece.constData()), length)),
                           length);
    }
}

QString templateConfigPath(const QString& bitmapPath)
{
    // Only the last suffix is dropped: "plan.v2.bmp" gives "plan.v2bmpconfig.json".
    const QFileInfo bitmap(bitmapPath);
    return bitmap.dir().filePath(bitmap.completeBaseName() + QStringLiteral("bmpconfig.json"));
}

std::optional<SamplingProfile> exportTemplateBitmap(const ProjectDocument& document, const QString& bitmapPath,
                                                    QSize size, int margin, QString* error, bool english)
{
    // The out-of-memory text is built before the work starts, not once memory has run out.
    return templateResult([&] { return exportTemplate(document, bitmapPath, size, margin, english); }, error,
                          kNoMemory.pick(english));
}

void requireTemplateLayout(const ProjectDocument& document, bool english)
{
    // A lamp without a LampId could not be found again in the mapping.
    bool usable = document.graphPointCount() > 0;
    // all_of holds for a line without points, so empty lines are accepted as long as another line
    // has lamps.
    for (const LightGraph& graph : *document.graphs)
        usable = usable && std::all_of(graph.points.begin(), graph.points.end(),
                                       [](const LightPoint& point) { return point.lampId != 0; });
    if (!usable || !document.validate().empty())
        refuse(kNoLayout.pick(english));
}

// fitLayout also calls this with a null mapping, just to run isValid on a rectangle.
SamplingProfile templateSamplingProfile(double left, double top, double width, double height,
                                        std::shared_ptr<const TemplateMapping> mapping)
{
    SamplingProfile profile;
    profile.enabled = true;
    profile.gridCenter = false;
    profile.left = left;
    profile.top = top;
    profile.width = width;
    profile.height = height;
    profile.gridOriginX = 0.0;
    profile.gridOriginY = 0.0;
    profile.gridStep = 20.0;
    profile.templateMapping = std::move(mapping);
    return profile;
}

std::optional<SamplingProfile> templateResult(const std::function<SamplingProfile()>& work, QString* error,
                                              const QString& outOfMemory)
{
    // Cleared first, so a text from an earlier call does not outlive a success.
    if (error)
        error->clear();
    try {
        return work();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler must come first for the
        // prepared text to be used.
        writeError(error, outOfMemory);
    } catch (const std::exception& failure) {
        writeError(error, QString::fromUtf8(failure.what()));
    }
    return std::nullopt;
}

} // namespace orvane
