#pragma once

#include "tools/DxfLampReader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvane {

// Single-precision box; the answers' order depends on these exact float values.
struct LampBox {
    float minX = 0.0f;
    float minY = 0.0f;
    float maxX = 0.0f;
    float maxY = 0.0f;
};

// Touching counts.
inline bool boxesMeet(const LampBox& a, const LampBox& b)
{
    return a.maxX >= b.minX && b.maxX >= a.minX && a.maxY >= b.minY && b.maxY >= a.minY;
}
bool boxWithin(const LampBox& inner, const LampBox& outer);
LampBox segmentBox(const LampSegment& segment);
LampBox circleBox(const LampCircle& circle);
void unionBox(LampBox& box, const LampBox& other);
// The box from (x - tolerance, y - tolerance) to (x + tolerance, y + tolerance).
LampBox toleranceBox(double x, double y, double tolerance);

enum class LampItemKind : std::uint8_t { Segment = 0, Circle = 1 };

struct LampIndexItem {
    LampBox box;
    std::uint64_t index = 0; // position in the segment or circle list
    LampItemKind kind = LampItemKind::Segment;
};

struct LampIndexNode {
    LampBox box;
    std::int32_t depth = 0;
    std::vector<LampIndexItem> items; // in insertion order
    std::unique_ptr<std::array<LampIndexNode, 4>> children; // all four or none
    LampIndexNode* parent = nullptr;

    bool isLeaf() const { return !children; }
};

// Caps the work of one tracing; every node visit and candidate test takes a unit.
struct TraversalBudget {
    std::uint64_t limit = 0;
    std::uint64_t remaining = 0;
    std::uint64_t objects = 0;

    // limit = max(100,000,000, 8000 per object)
    static TraversalBudget forObjects(std::uint64_t objects);
    // Throws detail::ImportError when nothing is left.
    void tick()
    {
        if (remaining == 0)
            exhausted();
        --remaining;
    }

private:
    [[noreturn]] void exhausted() const;
};

std::unique_ptr<LampIndexNode> makeIndexNode(const LampBox& box, std::int32_t depth);
// A leaf splits when its ninth item arrives; an item sinks into the first child that holds
// it entirely and otherwise stays in the node.
void insertIndexItem(LampIndexNode& node, const LampIndexItem& item);
// Appends the indices of the items of `kind` whose boxes meet `query`, in pre-order.
void queryIndex(const LampIndexNode& node, const LampBox& query, LampItemKind kind, std::vector<std::uint64_t>& out,
                TraversalBudget& budget);

// The answers of queryIndex one at a time, taking the same budget units as it goes. Holds
// no list, so a deep wiring walk keeps one small cursor per step instead of a whole answer.
class LampIndexCursor {
public:
    LampIndexCursor(const LampIndexNode& root, const LampBox& query, LampItemKind kind);

    std::optional<std::uint64_t> next(TraversalBudget& budget);

private:
    const LampIndexNode* afterSubtree(const LampIndexNode* node) const;

    const LampIndexNode* root_;
    const LampIndexNode* node_;
    std::size_t item_ = 0;
    bool entered_ = false;
    LampBox query_;
    LampItemKind kind_;
};

// One quadtree over all segments and circles of a lamp drawing.
class LampSpatialIndex {
public:
    explicit LampSpatialIndex(const LampBox& rootBox);

    void insert(const LampIndexItem& item) { insertIndexItem(*root_, item); }
    void query(const LampBox& box, LampItemKind kind, std::vector<std::uint64_t>& out, TraversalBudget& budget) const
    {
        queryIndex(*root_, box, kind, out, budget);
    }
    LampIndexCursor cursor(const LampBox& box, LampItemKind kind) const { return LampIndexCursor(*root_, box, kind); }
    const LampIndexNode& root() const { return *root_; }

private:
    std::unique_ptr<LampIndexNode> root_;
};

} // namespace orvane
