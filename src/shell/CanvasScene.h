#pragma once

#include "model/FramePayload.h"
#include "model/ProjectDocument.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {

// The canvas's lamp identifier: the lamp's LampId, or its point id when it has none.
using PointId = std::uint64_t;

// One lamp as the canvas shows it.
struct CanvasPoint {
    PointId id = 0;
    double x = 0.0;
    double y = 0.0;
    double radius = 0.0;
    std::uint64_t colorSlot = 0; // index of its colour in a frame; only with hasColorSlot
    Color color;
    bool hasColorSlot = false;   // a line lamp; background lamps cannot be hit, selected or moved
    bool editable = false;       // its line lies on an existing, visible, unlocked lamp layer
    // Label, kept as numbers so that millions of lamps cost no strings: "C%1-P%2" when
    // labelController is above 0, else labelNumber when above 0, else none.
    std::int32_t labelController = 0;
    std::int32_t labelPort = 0;
    std::uint32_t labelNumber = 0;

    bool hasLabel() const { return labelController > 0 || labelNumber > 0; }
};

// An allocator for the scene's lists of millions of entries, filled on several threads: growing a
// list leaves its new entries unwritten, so the threads that fill them also take the fresh pages'
// faults, side by side, instead of one thread clearing every page first.
template <typename T>
struct FilledLaterAllocator : std::allocator<T> {
    FilledLaterAllocator() = default;
    template <typename U>
    FilledLaterAllocator(const FilledLaterAllocator<U>&) noexcept // NOLINT: allocators convert
    {
    }
    template <typename U>
    void construct(U*) noexcept
    {
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using FilledLaterList = std::vector<T, FilledLaterAllocator<T>>;
using CanvasPointList = FilledLaterList<CanvasPoint>;

// Interleaved vertex of lamps, lines, grid dots and shape previews: 28 bytes.
struct LampVertex {
    float x = 0.0f;
    float y = 0.0f;
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 0.0f;
    float radius = 0.0f;
};
static_assert(sizeof(LampVertex) == 28, "lamp vertices are uploaded as 7 packed floats");

// The canvas lamps travel in two buffers: positions and radii, which change with the scene, and
// colours, which change with every frame of an animation and are rewritten in place.
struct LampPosition {
    float x = 0.0f;
    float y = 0.0f;
    float radius = 0.0f;
};
static_assert(sizeof(LampPosition) == 12, "lamp positions are uploaded as 3 packed floats");

struct LampColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
};
static_assert(sizeof(LampColor) == 4, "lamp colours are uploaded as 4 normalised bytes");

// Vertex of the line segments: position and colour as 4 normalised bytes, 12 bytes instead of
// the 28 of a lamp vertex, since two million wires are 4 million vertices.
struct LineVertex {
    float x = 0.0f;
    float y = 0.0f;
    LampColor color;
};
static_assert(sizeof(LineVertex) == 12, "line vertices are uploaded as 2 floats and 4 normalised bytes");

// The two canvas points at the ends of one drawn line segment.
struct EdgePair {
    std::size_t first = 0;
    std::size_t second = 0;
};

// Consecutive vertices of the line buffer to draw.
struct VertexRange {
    std::int32_t first = 0;
    std::int32_t count = 0;
};

// Point indices by 16-unit cell, stored as one sorted cell table instead of a vector per cell,
// so two million sparse lamps do not cost two million allocations.
class CanvasSpatialGrid {
public:
    static constexpr double kCellSize = 16.0;

    void clear();
    void build(const CanvasPointList& points);
    std::size_t cellCount() const { return keys_.size(); }

    static int cellOf(double coordinate)
    {
        const double cell = std::floor(coordinate / kCellSize);
        if (!(cell > static_cast<double>(INT_MIN)))
            return INT_MIN;
        if (cell > static_cast<double>(INT_MAX))
            return INT_MAX;
        return static_cast<int>(cell);
    }

    // Calls visit(pointIndex) for the cells from (columnFrom, rowFrom) to (columnTo, rowTo):
    // rows ascending, columns ascending within a row, indices ascending within a cell.
    template <typename Visit>
    void visitCells(int columnFrom, int rowFrom, int columnTo, int rowTo, Visit&& visit) const
    {
        if (keys_.empty() || columnFrom > columnTo || rowFrom > rowTo)
            return;
        const std::uint64_t rows = static_cast<std::uint64_t>(static_cast<std::int64_t>(rowTo) - rowFrom) + 1;
        if (rows > keys_.size()) {
            // Cheaper to walk every stored cell: the table is already in row-major order.
            for (std::size_t c = 0; c < keys_.size(); ++c) {
                const int row = rowOfKey(keys_[c]);
                const int column = columnOfKey(keys_[c]);
                if (row >= rowFrom && row <= rowTo && column >= columnFrom && column <= columnTo)
                    visitCell(c, visit);
            }
            return;
        }
        for (std::int64_t row = rowFrom; row <= rowTo; ++row) {
            const std::uint64_t last = key(columnTo, static_cast<int>(row));
            for (std::size_t c = firstCellAtOrAfter(key(columnFrom, static_cast<int>(row)));
                 c < keys_.size() && keys_[c] <= last; ++c)
                visitCell(c, visit);
        }
    }

private:
    static std::uint64_t key(int column, int row)
    {
        // Flipping the sign bits keeps numeric order, so keys sort row-major.
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row) ^ 0x80000000u) << 32) |
               (static_cast<std::uint32_t>(column) ^ 0x80000000u);
    }
    static int rowOfKey(std::uint64_t k) { return static_cast<int>(static_cast<std::uint32_t>(k >> 32) ^ 0x80000000u); }
    static int columnOfKey(std::uint64_t k) { return static_cast<int>(static_cast<std::uint32_t>(k) ^ 0x80000000u); }
    std::size_t firstCellAtOrAfter(std::uint64_t k) const;

    template <typename Visit>
    void visitCell(std::size_t cell, Visit& visit) const
    {
        for (std::uint32_t i = starts_[cell]; i < starts_[cell + 1]; ++i)
            visit(static_cast<std::size_t>(indices_[i]));
    }

    std::vector<std::uint64_t> keys_;    // distinct cells, ascending
    std::vector<std::uint32_t> starts_;  // keys_.size() + 1 offsets into indices_
    std::vector<std::uint32_t> indices_; // point indices, ascending within each cell
};

// Selected point indices as a mask over the point list, so that large selections and their
// colours cost no hashing.
class CanvasSelection {
public:
    void reset(std::size_t pointCount);
    void clear();
    bool contains(std::size_t index) const { return index < mask_.size() && mask_[index] != 0; }
    void insert(std::size_t index);
    void erase(std::size_t index);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const std::vector<std::uint8_t>& mask() const { return mask_; }

private:
    std::vector<std::uint8_t> mask_;
    std::size_t count_ = 0;
};

// The canvas's view of a document: lamp list, line segments and the spatial grid.
class CanvasScene {
public:
    void clear();
    // Design view drops the lines of hidden layers (their colour slots still count) and adds
    // edges, wiring and labels; timeline view shows every line lamp and nothing else.
    // Large scenes are built on up to `mostThreads` threads (0: as many as the work is worth).
    void rebuild(const ProjectDocument& document, bool timelineView, unsigned mostThreads = 0);

    const CanvasPointList& points() const { return points_; }
    // Drag previews move points in place; the grid keeps their former cells.
    CanvasPointList& mutablePoints() { return points_; }
    const FilledLaterList<LineVertex>& edgeVertices() const { return edgeVertices_; }
    // Every segment is opaque, so blending could not change what drawing it leaves.
    bool edgesOpaque() const { return edgesOpaque_; }
    const FilledLaterList<EdgePair>& edgePairs() const { return edgePairs_; }
    const CanvasSpatialGrid& grid() const { return grid_; }

    // Segments are grouped in runs of this many, in drawing order, each with its world bounds.
    static constexpr std::size_t kSegmentsPerRun = 1024;
    const std::vector<LampBounds>& segmentRunBounds() const { return runBounds_; }
    // The line vertices to draw for a window of `viewSize` under `view`, in drawing order, adjacent
    // runs joined: every run that may leave a fragment inside the window, and only runs wholly
    // outside it left out, so the window shows the same pixels as drawing them all.
    void visibleSegmentRanges(double zoom, QPointF pan, QSizeF viewSize, std::vector<VertexRange>& out) const;

    // Nearest hittable point within `radius` of `world`; on equal distance the one visited later
    // (higher cell, then higher index) wins. Outside timeline view only editable points count.
    std::optional<std::size_t> hitTest(QPointF world, double radius, bool timelineView) const;
    // Puts into `selection` every line point (editable ones only outside timeline view) inside the
    // rectangle, edges included. A box over millions of lamps marks them where they are, with no
    // list of them made first.
    void selectPointsInRect(const QRectF& world, bool timelineView, CanvasSelection& selection) const;
    // Calls visit(index) for the points whose cells meet the rectangle widened by the largest
    // radius (valid only while the points stand in the cells of the last rebuild).
    template <typename Visit>
    void visitPointsNear(const QRectF& world, Visit&& visit) const
    {
        const double margin = largestRadius_;
        grid_.visitCells(CanvasSpatialGrid::cellOf(world.left() - margin), CanvasSpatialGrid::cellOf(world.top() - margin),
                         CanvasSpatialGrid::cellOf(world.right() + margin),
                         CanvasSpatialGrid::cellOf(world.bottom() + margin), visit);
    }

    QString label(std::size_t index) const;
    // Rewrites every segment end (and the run bounds) from the current point positions; colours stay.
    void refreshEdgePositions();

    double largestRadius() const { return largestRadius_; }
    double largestLabelledRadius() const { return largestLabelledRadius_; }
    // Counts rebuilds and clears: a frame or a selection change must leave it alone.
    std::uint64_t revision() const { return revision_; }
    // Takes the scene `built` (rebuilt elsewhere, on a worker) as this one's next revision and
    // leaves the former one in `built`, so that the caller chooses where its memory is given back.
    void replaceWith(CanvasScene&& built);

private:
    void updateRunBounds();

    CanvasPointList points_;
    FilledLaterList<LineVertex> edgeVertices_;
    FilledLaterList<EdgePair> edgePairs_;
    std::vector<LampBounds> runBounds_;
    bool edgesOpaque_ = true;
    CanvasSpatialGrid grid_;
    double largestRadius_ = 0.0;
    double largestLabelledRadius_ = 0.0;
    std::uint64_t revision_ = 0;
};

// Whether nothing within `margin` pixels of the world rectangle `bounds` can reach a window of
// `viewSize` under the view: lines and points drawn there leave no pixel in it. The slack covers a
// line's fragments and the rounding of the single-precision transform on the GPU, which grows with
// the size of the terms it adds; what it cannot place surely outside counts as inside.
bool surelyOutsideWindow(const LampBounds& bounds, double margin, double zoom, QPointF pan, QSizeF viewSize);

// The lamps that may leave a pixel in a window of `viewSize`, a point reaching at most `margin`
// pixels from its centre: of every `every`-th lamp of `positions` from the first (every lamp with 1),
// their numbers in that count, as ranges in drawing order.
void visibleLampRanges(const std::vector<LampPosition>& positions, std::int64_t every, double zoom, QPointF pan,
                       QSizeF viewSize, double margin, std::vector<VertexRange>& out);

// Wiring colour of a port by its index within its controller, repeating every six ports.
Color wiringColor(std::int64_t port);

// What a point shows: white when selected, else its frame colour (when the frame has its slot)
// or its own; a white channel is added to red, green and blue.
Color displayColor(const CanvasPoint& point, bool selected, const ColorList* frameColors);

// Position and radius, and display colour, of the points [from, to), into lists as long as the
// points already, so that pieces can be written side by side.
void writeLampPositions(std::vector<LampPosition>& out, const CanvasPointList& points, std::size_t from,
                        std::size_t to);
void writeLampColors(std::vector<LampColor>& out, const CanvasPointList& points,
                     const CanvasSelection& selection, const ColorList* frameColors, std::size_t from, std::size_t to);

LampVertex makeVertex(QPointF position, float red, float green, float blue, float alpha, float radius = 0.0f);

} // namespace orvane
