#pragma once

#include "generation/GeneratedFrames.h"
#include "model/Color.h"
#include "model/ProjectDocument.h"

#include <cstdint>
#include <vector>

namespace orvane {

// The action of one press of the directional effect dialog.
enum EffectDirection : std::int32_t {
    EffectLeft = 0,
    EffectRight = 1,
    EffectUp = 2,
    EffectDown = 3,
    EffectWholeScreen = 4,
};

// Which lamp channels a press paints.
enum EffectChannel : std::int32_t {
    EffectBothChannels = 0,
    EffectColourOnly = 1, // red, green, blue
    EffectWhiteOnly = 2,
};

// The lamps laid on rows and columns; all zero when no grid can be built.
struct EffectGrid {
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    double originX = 0.0;     // smallest lamp x
    double originY = 0.0;     // smallest lamp y
    double halfSpacing = 0.0; // half the lamp spacing (not halved with the cells)
    double cellSize = 0.0;
    std::int32_t halvings = 0;

    bool isEmpty() const { return rows == 0 || columns == 0; }
};

// An earlier successful press of the same dialog window.
struct EffectPress {
    EffectDirection direction = EffectLeft;
    std::vector<Color> palette;
    std::int32_t frameCount = 0;
    std::int32_t channel = EffectBothChannels;
    std::int32_t rows = 0;
    std::int32_t columns = 0;
};

// One press: shift the picture one cell a frame and feed the entering edge with the palette,
// or change the whole screen to the next palette colour every frame.
struct EffectRequest {
    EffectDirection direction = EffectLeft;
    std::vector<Color> palette; // 1..4096 opaque colours
    std::int32_t frameCount = 1;
    std::int32_t frameDurationMs = 40;
    std::int32_t rows = 0;    // at least the grid's, at most 8192
    std::int32_t columns = 0;
    std::int32_t effectIndex = -1; // the effect that receives the frames; negative: a new one
    std::int32_t channel = EffectBothChannels;
    std::vector<EffectPress> history; // oldest first
};

// Which half of a palette colour a trace asks for.
enum class EffectSelector { Colour, White };

// The grid of the document's line lamps at the canvas lamp spacing, its cells halved until no
// two distinct lamps farther apart than 5 % of the spacing share one.
EffectGrid buildEffectGrid(const ProjectDocument& document);

// Whether no cell of `cellSize` holds lamps farther apart than `tolerance`; `points` are
// distinct lamp positions.
struct EffectPoint {
    double x = 0.0;
    double y = 0.0;
};
bool checkEffectGridCells(const std::vector<EffectPoint>& points, double originX, double originY, double halfSpacing,
                          double cellSize, std::int32_t columns, double tolerance);

// The cell of every line lamp in project order: the column in the high 32 bits, the row in the
// low 32 bits (each as an unsigned 32-bit pattern).
std::vector<std::uint64_t> mapLampsToEffectCells(const ProjectDocument& document, const EffectGrid& grid);

// The colour of cell (row, column) at frame `frame` (counted from 1) of the request, traced
// back through the press and its history. The colour selector gives red, green, blue and alpha
// 255 with white 0; the white selector gives black with the traced white.
Color traceEffectCellColor(const EffectRequest& request, std::int32_t frame, std::int64_t row, std::int64_t column,
                           EffectSelector selector);

// Checks the request against the document and renders its frames (two or more go to a
// temporary frame store). Refusals come back as the error text; frame store failures are thrown.
// Polls `control` (which may be null) before every frame.
GeneratedFrames generateEffectFrames(const ProjectDocument& document, const EffectRequest& request,
                                     GenerationControl* control = nullptr);

// The generation job of one press, owning its own copy of the document, so edits made while
// the job runs change nothing it reads.
FrameJob makeEffectFrameJob(ProjectDocument document, EffectRequest request);

} // namespace orvane
