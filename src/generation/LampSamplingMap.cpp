/*
 * Works out which raster pixel each lamp reads and turns pictures into lamp colours with that
 * table. The builder validates the input, then fills the table either from a rectangle stretched
 * over the raster or from the cells of a template mapping. Both ways walk graphs and then points
 * in document order, and sampling relies on that order because colour i belongs to pixel entry i.
 * Failures while building become an error text and an empty map, while sampling and rotating
 * refuse bad input through refuse.
 */
#include "generation/LampSamplingMap.h"

#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"
#include "model/TemplateMapping.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orvane {

namespace {

// A rectangle in design coordinates. Width and height become divisors in areaTransform, so they
// must be above zero.
struct Area {
    double left = 0.0;
    double top = 0.0;
    double width = 0.0;
    double height = 0.0;
};

// Thrown by the mapping helpers and caught in buildLampSamplingMap. It is thrown with string
// literals, so the pointer stays valid while the stack unwinds; the text is shown to the user.
struct MapFailure {
    const char* text;
};

// Clamps before rounding down: with size 100, 41.8 gives 41, 100.0 gives 99 and -0.3 gives 0. The
// value must not be NaN, which passes through the clamp, and size must be at least 1.
std::int32_t pixelIndex(double value, int size)
{
    return static_cast<std::int32_t>(std::floor(std::clamp(value, 0.0, static_cast<double>(size - 1))));
}

// The union of the lamps' squares (x ± radius, y ± radius).
Area lampArea(const ProjectDocument& document)
{
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    // Keeps the zero start values out of the union: a single lamp at x 50 with radius 2 spans 48
    // to 52, not 0 to 52.
    bool first = true;
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.radius)
                || !(point.radius > 0.0))
                throw MapFailure{"灯点坐标或半径无效。"};
            const double r = point.radius;
            if (first) {
                minX = point.x - r, minY = point.y - r, maxX = point.x + r, maxY = point.y + r;
                first = false;
            } else {
                minX = std::min(minX, point.x - r), minY = std::min(minY, point.y - r);
                maxX = std::max(maxX, point.x + r), maxY = std::max(maxY, point.y + r);
            }
        }
    }
    return Area{minX, minY, maxX - minX, maxY - minY};
}

// Maps the area's left and top edges to 0 and its far edges to the raster's width and height,
// scaling each axis on its own. With left 10, width 200 and a raster 400 wide, the scale is 2 and
// the shift -20, so x 110 lands on 200.
QTransform areaTransform(const Area& area, QSize raster)
{
    const double sx = raster.width() / area.width;
    const double sy = raster.height() / area.height;
    return QTransform(sx, 0.0, 0.0, sy, -area.left * sx, -area.top * sy);
}

// Lamp bounds or the profile's rectangle stretched over the raster; with the profile on, lamps
// may snap to their grid cell's centre and lamps off the raster read nothing.
void mapRectangle(const ProjectDocument& document, const Area& area, LampSamplingMap& map)
{
    // Finite lamp positions can still overflow to an infinite extent, so the area is checked again
    // here.
    if (!std::isfinite(area.width) || !std::isfinite(area.height) || !(area.width > 0.0) || !(area.height > 0.0))
        throw MapFailure{"灯点边界无效。"};
    const QTransform transform = areaTransform(area, map.rasterSize);
    // A rectangle far smaller than a pixel gives infinite scales, which no inverse undoes.
    const bool finite = std::isfinite(transform.m11()) && std::isfinite(transform.m22())
                        && std::isfinite(transform.dx()) && std::isfinite(transform.dy());
    if (!finite || !transform.isInvertible())
        throw MapFailure{"设计坐标到视频像素的变换不可逆。"};

    const SamplingProfile& profile = document.samplingProfile;
    const bool enabled = profile.enabled;
    const bool snap = enabled && profile.gridCenter;
    const int width = map.rasterSize.width();
    const int height = map.rasterSize.height();
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            double x = point.x;
            double y = point.y;
            if (snap) {
                // Moves the lamp to the centre of its grid cell. With step 10 and origin 0, 23
                // becomes 25 and -3 becomes -5, because floor rounds towards the lower cell.
                x = profile.gridStep * (std::floor((x - profile.gridOriginX) / profile.gridStep) + 0.5) + profile.gridOriginX;
                y = profile.gridStep * (std::floor((y - profile.gridOriginY) / profile.gridStep) + 0.5) + profile.gridOriginY;
            }
            const QPointF mapped = transform.map(QPointF(x, y));
            const double u = mapped.x();
            const double v = mapped.y();
            // A coordinate that overflowed to NaN has no pixel; it must not reach the int cast.
            if (!std::isfinite(u) || !std::isfinite(v)
                || (enabled && (u < 0.0 || v < 0.0 || u >= width || v >= height))) {
                // An entry is pushed even for a lamp without a pixel; skipping it would shift the
                // colours of the lamps that follow.
                map.lampPixels.push_back(LampPixel{});
                continue;
            }
            map.lampPixels.push_back(LampPixel{pixelIndex(u, width), pixelIndex(v, height)});
        }
    }
    map.designToRaster = transform;
    map.areaLeft = area.left;
    map.areaTop = area.top;
    map.areaWidth = area.width;
    map.areaHeight = area.height;
}

// The pixel each lamp had in the base picture the mapping was exported with, scaled to a
// raster of the same proportions.
void mapTemplate(const ProjectDocument& document, std::uint64_t lamps, LampSamplingMap& map)
{
    const SamplingProfile& profile = document.samplingProfile;
    const TemplateMapping& mapping = *profile.templateMapping;
    // Must hold before the loop below, which indexes the cells without a bounds check.
    if (mapping.cells.size() != lamps)
        throw MapFailure{"灯点数量已改变，请重新导出底图或加载匹配的映射配置。"};
    const double width = map.rasterSize.width();
    const double height = map.rasterSize.height();
    // For 100 columns and 50 rows, a raster 400 wide must be 200 high within the tolerance. The
    // negated comparison also rejects NaN.
    if (!(std::fabs(height - width * mapping.rows / mapping.columns) <= kTemplateFitTolerance))
        throw MapFailure{"视频比例与底图不一致，请按底图比例导出视频。"};

    // Whole cells are read at their middle, other kinds at their start. For column 3 of 100 on a
    // raster 400 wide, that is pixel 14 against pixel 12.
    const double offset = mapping.kind == TemplateMapping::WholeCells ? 0.5 : 0.0;
    std::size_t cellIndex = 0;
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            const TemplateMappingCell& cell = mapping.cells[cellIndex++];
            // Cells are compared with lamps position by position, so the same lamps in another
            // order are refused as well.
            if (cell.lampId != point.lampId || !(std::fabs(cell.x - point.x) <= kTemplatePositionTolerance)
                || !(std::fabs(cell.y - point.y) <= kTemplatePositionTolerance))
                throw MapFailure{"布灯位置或灯序已改变，请重新导出底图或加载匹配的映射配置。"};
            const double x = std::floor((offset + cell.column) * width / mapping.columns);
            const double y = std::floor((offset + cell.row) * height / mapping.rows);
            map.lampPixels.push_back(
                LampPixel{pixelIndex(x, map.rasterSize.width()), pixelIndex(y, map.rasterSize.height())});
        }
    }
    // The rectangle gives the transform and the area fields; the lamp pixels above come from the
    // cells.
    const Area area{profile.left, profile.top, profile.width, profile.height};
    map.designToRaster = areaTransform(area, map.rasterSize);
    map.areaLeft = area.left;
    map.areaTop = area.top;
    map.areaWidth = area.width;
    map.areaHeight = area.height;
}

} // namespace

AnimationFrame LampSamplingMap::sampleImage(const QImage& image, std::uint32_t durationMs) const
{
    // The pixel table was made for exactly this size, and the loop reads memory without further
    // bounds checks, so size and the four-byte format must match.
    if (lampPixels.empty() || image.size() != rasterSize || image.format() != QImage::Format_RGBA8888
        || durationMs < 1 || durationMs > static_cast<std::uint32_t>(kMaxFrameDurationMs))
        refuse("Raster sample image, format or duration is invalid.");
    ColorList colors(lampPixels.size());
    const uchar* bits = image.constBits();
    const auto stride = static_cast<std::size_t>(image.bytesPerLine());
    for (std::size_t i = 0; i < lampPixels.size(); ++i) {
        const LampPixel pixel = lampPixels[i];
        Color& color = colors[i];
        // A negative coordinate marks a lamp that reads nothing; it is given black so that the
        // colour count still equals the lamp count.
        if (pixel.x < 0 || pixel.y < 0) {
            color = opaqueBlack();
            continue;
        }
        // Rows are stepped by the image's stride, as they may be padded beyond width × 4 bytes.
        const uchar* p = bits + static_cast<std::size_t>(pixel.y) * stride + static_cast<std::size_t>(pixel.x) * 4;
        const unsigned alpha = p[3];
        // Blends the pixel over black with rounding: channel 200 at alpha 128 gives (25600 + 127)
        // / 255 = 100. The alpha is used up by this, so the stored colour is opaque.
        color.r = static_cast<std::uint8_t>((p[0] * alpha + 127) / 255);
        color.g = static_cast<std::uint8_t>((p[1] * alpha + 127) / 255);
        color.b = static_cast<std::uint8_t>((p[2] * alpha + 127) / 255);
        color.a = 255;
        color.w = 0;
    }
    AnimationFrame frame;
    frame.id = 0;
    frame.durationMs = static_cast<std::int32_t>(durationMs);
    frame.payload = FramePayload::fromColors(std::move(colors));
    return frame;
}

// Converts a map made for the upright picture into one for frames stored before rotation, so that
// frames need not be turned before sampling. Only the raster size and the lamp pixels change; the
// design transform and the area still describe the display raster.
LampSamplingMap samplingMapForStoredFrames(const LampSamplingMap& displayMap, std::int32_t rotation)
{
    if (rotation % 90 != 0)
        refuse("Only quarter turns map onto stored frames.");
    // Brings negative and repeated turns into 0 to 359: -90 becomes 270 and 450 becomes 90.
    const int turn = ((rotation % 360) + 360) % 360;
    LampSamplingMap stored = displayMap;
    if (turn == 0)
        return stored;
    const QSize display = displayMap.rasterSize;
    stored.rasterSize = turn == 180 ? display : display.transposed();
    const std::int32_t storedWidth = stored.rasterSize.width();
    const std::int32_t storedHeight = stored.rasterSize.height();
    for (LampPixel& pixel : stored.lampPixels) {
        // The marker for a lamp that reads nothing must survive; at 180 degrees an x of -1 would
        // otherwise become the stored width, just outside the raster.
        if (pixel.x < 0 || pixel.y < 0)
            continue;
        const LampPixel shown = pixel;
        // For a 1080×1920 display and 1920×1080 storage, shown pixel (0, 0) is read from (0,
        // 1079), and (1079, 1919) from (1919, 0).
        if (turn == 90)
            pixel = LampPixel{shown.y, storedHeight - 1 - shown.x};
        else if (turn == 180)
            pixel = LampPixel{storedWidth - 1 - shown.x, storedHeight - 1 - shown.y};
        else
            pixel = LampPixel{storedWidth - 1 - shown.y, shown.x};
    }
    return stored;
}

// Returns a filled map, or an empty one with the reason in error. A map left half filled by a
// failure is dropped, so callers never see part of a table.
LampSamplingMap buildLampSamplingMap(const ProjectDocument& document, QSize rasterSize, QString* error)
{
    if (error)
        error->clear();
    LampSamplingMap map;
    try {
        // Multiplied in 64 bits because the sides have not been range-checked yet.
        const std::int64_t pixels = std::int64_t{rasterSize.width()} * rasterSize.height();
        if (rasterSize.width() < 1 || rasterSize.height() < 1 || rasterSize.width() > kMaxSamplingRasterSide
            || rasterSize.height() > kMaxSamplingRasterSide || pixels > kMaxSamplingRasterPixels)
            throw MapFailure{"采样尺寸须为1至8192，总像素不超过16,777,216。"};
        const std::uint64_t lamps = document.graphPointCount();
        if (lamps < 1 || lamps > kMaxProjectLamps)
            throw MapFailure{"请先导入具有端口灯点的DXF或工程；背景网格不是输出灯点。"};
        // Runs in each mode, so a lamp with a bad position or radius is refused even when the
        // profile supplies the rectangle.
        const Area bounds = lampArea(document);

        map.rasterSize = rasterSize;
        map.lampPixels.reserve(static_cast<std::size_t>(lamps));
        const SamplingProfile& profile = document.samplingProfile;
        if (!profile.enabled) {
            mapRectangle(document, bounds, map);
        } else if (!profile.templateMapping) {
            if (!profile.isValid())
                throw MapFailure{"采样映射参数无效。"};
            mapRectangle(document, Area{profile.left, profile.top, profile.width, profile.height}, map);
        } else {
            if (!profile.isValid())
                throw MapFailure{"底图映射配置无效，请重新导出底图。"};
            mapTemplate(document, lamps, map);
        }
        map.frameCache = document.frameCache;
        return map;
    } catch (const MapFailure& failure) {
        writeError(error, QString::fromUtf8(failure.text));
        return LampSamplingMap{};
    }
}

// Tells how many more frames fit into an effect, or into a new one when effectIndex is negative.
// Returns 0 when a limit is already reached or the index does not exist.
std::uint64_t effectFrameCapacity(const ProjectDocument& document, int effectIndex)
{
    const std::uint64_t lamps = document.graphPointCount();
    const std::uint64_t samples = document.totalColorSamples();
    // These checks also protect the last line from a division by zero and from an unsigned
    // subtraction that wraps.
    if (lamps == 0 || lamps > kMaxProjectLamps || samples >= kMaxColorSamples)
        return 0;
    const std::size_t effects = document.effects.size();
    if (effects > kMaxEffects)
        return 0;
    std::uint64_t base = 0;
    if (effectIndex < 0) {
        // A new effect needs a free slot, whereas a project exactly at the effect limit can still
        // extend an existing one.
        if (effects >= kMaxEffects)
            return 0;
        base = kMaxFramesPerEffect;
    } else {
        if (static_cast<std::size_t>(effectIndex) >= effects)
            return 0;
        const std::size_t frames = document.effects[static_cast<std::size_t>(effectIndex)].frames.size();
        if (frames >= kMaxFramesPerEffect)
            return 0;
        base = kMaxFramesPerEffect - frames;
    }
    // Each frame costs one sample per lamp: with 1,000 lamps and 2,500,500 samples left, 2,500
    // frames fit, unless the effect's own room is smaller.
    return std::min<std::uint64_t>(base, (kMaxColorSamples - samples) / lamps);
}

} // namespace orvane
