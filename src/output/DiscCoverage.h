#pragma once

#include "model/DisplayColors.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvane {

// One lamp as a disc on the frame: centre and radius in frame pixels, and the slot of its colour.
struct CoverageDisc {
    double x = 0.0;
    double y = 0.0;
    double radius = 0.0;
    std::uint32_t slot = 0;
};

// How a fixed set of antialiased discs covers a frame, kept pixel by pixel, so that frames of the
// same lamps in other colours are each drawn in one pass over the covered pixels.
//
// A disc's coverage is the painter's, drawn once for all frames. Beyond 250,000 discs, discs of one
// radius share a drawing for each position within a pixel rounded to 1/256 pixel, so that a frame
// full of lamps of one size costs at most 65,536 drawings, not one a lamp. A pixel keeps its discs
// in slot order from the last one that covers it fully: nothing before that one can show.
class DiscCoverage {
public:
    // Null when the discs would cover more than `maxCells` pixels counted disc by disc, or keep more
    // than `maxEntries` pixel-disc pairs: such frames are painted lamp by lamp instead.
    static std::unique_ptr<const DiscCoverage> build(std::span<const CoverageDisc> discs, QSize frame,
                                                     std::uint64_t maxCells, std::uint64_t maxEntries);

    // Blends every covered pixel of `frame` (24-bit RGB of the size built for) with its discs in
    // order: channel = (lamp × coverage + channel × (255 − coverage) + 127) / 255, the lamp showing
    // its display colour (white added). `colors` holds every slot; their alphas are not read.
    // `vectorised` false takes the plain loop that the processor's vector instructions must match.
    void blend(QImage& frame, const DisplayColors& colors, bool vectorised = true) const;

    // Pixel-disc pairs kept, with the steps that pad a pixel's list to its group's longest.
    std::uint64_t entryCount() const { return alphas_.size(); }

    // Pixels are blended eight at a time, one disc of each per step; a step of coverage 0 changes
    // nothing, so shorter lists are padded with such steps.
    static constexpr std::size_t kLanes = 8;

private:
    DiscCoverage() = default;
    // `lamps`: 4 bytes a slot, red, green, blue and an alpha left unread.
    void blendScalar(uchar* bits, std::size_t rowBytes, const std::uint8_t* lamps) const;
    void blendVector(uchar* bits, std::size_t rowBytes, const std::uint8_t* lamps) const;
    // Keeps the slots of `wholeSlots` (one a pair) the narrow way where a group's fit.
    void packSlots(const std::vector<std::uint32_t>& wholeSlots);

    int width_ = 0;
    int height_ = 0;
    std::uint64_t slotsNeeded_ = 0; // one past the largest slot kept
    std::vector<std::uint32_t> pixels_;     // covered pixels (y × width + x), ascending, then padding lanes
    std::vector<std::uint32_t> groupEnds_;  // group g's steps end at step groupEnds_[g]
    std::vector<std::uint8_t> alphas_;      // step after step, per lane: a disc's coverage of the pixel, 0 for padding
    // The lanes' colour slots, step after step. A frame reads them all, so they are kept narrow: a
    // group whose slots lie within 65,536 of its smallest keeps them as 16-bit offsets from it.
    std::vector<std::uint32_t> groupBases_; // group g's smallest slot, or kWideGroup
    std::vector<std::uint32_t> groupSlots_; // where group g's slots start, in nearSlots_ or farSlots_
    std::vector<std::uint16_t> nearSlots_;
    std::vector<std::uint32_t> farSlots_;
    static constexpr std::uint32_t kWideGroup = 0xFFFFFFFF;
};

} // namespace orvane
