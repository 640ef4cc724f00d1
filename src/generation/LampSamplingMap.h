#pragma once

#include "model/TimelineEffect.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QTransform>

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

class FrameReadCache;
class ProjectDocument;

// The raster pixel one lamp reads; (-1, -1) for a lamp outside the sampled area.
struct LampPixel {
    std::int32_t x = -1;
    std::int32_t y = -1;

    friend bool operator==(const LampPixel&, const LampPixel&) = default;
};

// Which pixel of a raster each lamp on the document's lines reads, fixed once per job. A map
// whose lampPixels is empty is the failure value.
struct LampSamplingMap {
    std::shared_ptr<FrameReadCache> frameCache; // the source document's, for the frames made from it
    QSize rasterSize;
    std::vector<LampPixel> lampPixels; // in the colour order of project frames
    double areaLeft = 0.0;
    double areaTop = 0.0;
    double areaWidth = 0.0;
    double areaHeight = 0.0;
    QTransform designToRaster;

    bool isEmpty() const { return lampPixels.empty(); }
    // One frame of lamp colours from an RGBA8888 raster of rasterSize, each colour premultiplied
    // by its pixel's alpha. Throws std::invalid_argument on an empty map, a wrong image or a
    // duration outside 1..60,000 ms. Safe to call from several threads at once.
    AnimationFrame sampleImage(const QImage& image, std::uint32_t durationMs) const;
};

// The map for a raster of `rasterSize`, from the profile's template mapping, else its
// rectangle when it is enabled, else the lamps' own bounds. Never throws for bad geometry: the
// result is empty and the reason is written to `error` (which is cleared first).
LampSamplingMap buildLampSamplingMap(const ProjectDocument& document, QSize rasterSize, QString* error = nullptr);

// The same lamps read from frames stored unturned that are shown turned by `rotation` degrees
// clockwise (a multiple of 90): sampling a stored frame with it equals sampling the frame turned
// with QImage::transformed, without turning every frame. Throws std::invalid_argument for another
// angle.
LampSamplingMap samplingMapForStoredFrames(const LampSamplingMap& displayMap, std::int32_t rotation);

// How many frames may still be added to effect `effectIndex` (negative: a new effect) within
// the per-effect and whole-project limits.
std::uint64_t effectFrameCapacity(const ProjectDocument& document, int effectIndex);

} // namespace orvane
