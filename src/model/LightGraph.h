#pragma once

#include "model/ChunkedList.h"
#include "model/Color.h"
#include "model/HeapOptional.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The full type comes with model/BezierPath.h; the record header stays light.
class QPointF;

namespace orvane {

// One lamp.
struct LightPoint {
    std::uint64_t id = 0;
    double x = 0.0;
    double y = 0.0;
    double radius = 0.5;
    std::int32_t row = 0;
    std::int32_t column = 0;
    Color color;
    std::string label;
    std::uint64_t lampId = 0; // persistent identity; 0 = not yet assigned
};

struct GraphEdge {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    Color color;
};

struct BezierNode {
    double x = 0.0;
    double y = 0.0;
    double inX = 0.0;
    double inY = 0.0;
    double outX = 0.0;
    double outY = 0.0;
    std::int32_t kind = 0;
};

struct BezierPath {
    std::vector<BezierNode> nodes;
    bool closed = false;
    double lampRadius = 0.5;
    double edgeGap = 0.0;
    std::uint64_t fixedLampCount = 0; // 0 = the count follows from the gap

    // Node kinds and the parts of a node that setHandle moves.
    enum NodeKind : std::int32_t { Corner = 0, Smooth = 1 };
    enum NodePart : int { Anchor = 0, InHandle = 1, OutHandle = 2 };

    // Throws std::invalid_argument when the path breaks a limit (see BezierPath.cpp).
    void validate() const;
    // The whole path as a polyline whose error stays within `precision`; a closed path ends at
    // its first point again.
    std::vector<QPointF> flatten(double precision) const;
    // The lamp centres along the path at its pitch, or its fixed lamp count.
    std::vector<QPointF> lampPositions() const;

    // Node edits of the curve tool. A node index outside the list throws std::out_of_range;
    // a refused edit leaves the node as it was.
    void setHandle(int nodeIndex, int part, QPointF point, bool breakSmooth);
    void dragOutHandle(int nodeIndex, QPointF point);
    void setNodeKind(int nodeIndex, std::int32_t kind);
    // Splits segment `segmentIndex` at `t` without changing the curve's shape.
    void insertNode(int segmentIndex, double t);
};

// A line's lamps and edges: chunked and shared between document versions.
using LampList = ChunkedList<LightPoint>;
using EdgeList = ChunkedList<GraphEdge>;

// One line of lamps.
struct LightGraph {
    std::int32_t id = 0;              // line identity
    std::int32_t controllerIndex = 0; // C of a port label such as C1-P1; below 1 = no label
    std::int32_t portIndex = 0;       // P of that label; below 1 = none
    std::string name;
    std::string layerId;
    LampList points;
    EdgeList edges;
    HeapOptional<BezierPath> bezier; // a curved line's curve; most lines have none

    // Replaces the edges by the default chain from each point to the next.
    void rebuildChainEdges();
    // The edges are exactly that default chain. A yes is remembered by the lists' stamps, so
    // asking again about an unchanged line costs nothing.
    bool hasChainEdges() const;
    // Removes the lamps at `positions` (ascending, distinct) and ends with the default chain; a line
    // that already had it keeps it by changing only the edges beside the removed lamps. Returns the
    // number removed.
    std::size_t eraseLampsAt(const std::vector<std::size_t>& positions);

private:
    // The stamps of `points` and `edges` when they last formed the default chain. Atomic because
    // shared, unchanging lines are read from several threads; every writer stores the same values.
    struct ChainMemo {
        std::atomic<std::uint64_t> points{0};
        std::atomic<std::uint64_t> edges{0};

        ChainMemo() = default;
        ChainMemo(const ChainMemo& other) { *this = other; }
        ChainMemo& operator=(const ChainMemo& other)
        {
            points.store(other.points.load(std::memory_order_relaxed), std::memory_order_relaxed);
            edges.store(other.edges.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    };
    void rememberChain() const;
    mutable ChainMemo chainMemo_;
};

// Colour of the default chain edges between consecutive lamps of a line.
inline constexpr Color defaultChainEdgeColor() { return Color{96, 116, 140, 255, 0}; }

} // namespace orvane
