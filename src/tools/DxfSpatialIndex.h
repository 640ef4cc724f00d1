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

// The items of one kind of a crowded node, in a small packed tree of their boxes, so a query
// finds its matches without testing every item. The tree hands the matches out in item order,
// one at a time, like the scan it stands in for.
class NodeItemTree {
public:
    void build(const std::vector<LampIndexItem>& items, LampItemKind kind);

    static constexpr std::size_t kNone = ~std::size_t{0};

    // One query's matches in ascending item position: a best-first walk ordered by the smallest
    // position below each tree entry.
    class Walk {
    public:
        void start(const NodeItemTree& tree, const LampBox& query);
        // The smallest position, at least `from`, of an item that meets the query; kNone when
        // there is none. `from` must not decrease between calls.
        std::size_t next(std::size_t from);

    private:
        struct Pending {
            std::uint32_t key = 0; // smallest item position below
            std::int32_t level = 0; // -1: an item that meets the query
            std::uint32_t index = 0;
        };
        void push(const Pending& pending);

        const NodeItemTree* tree_ = nullptr;
        LampBox query_;
        std::vector<Pending> heap_;
    };

private:
    struct Entry {
        LampBox box;
        std::uint32_t first = 0; // range in the level below, or in the item arrays for level 0
        std::uint32_t count = 0;
        std::uint32_t minPosition = 0;
        std::uint32_t maxPosition = 0;
    };
    std::vector<LampBox> boxes_;           // the kind's items, in packing order
    std::vector<std::uint32_t> positions_; // their positions in the node's item list
    std::vector<std::vector<Entry>> levels_; // level 0 groups items; the last level is the root
};

struct LampIndexNode {
    LampBox box;
    std::int32_t depth = 0;
    std::vector<LampIndexItem> items; // in insertion order
    std::array<std::uint32_t, 2> itemsOfKind{}; // by LampItemKind: a query skips a node without its kind
    std::unique_ptr<std::array<LampIndexNode, 4>> children; // all four or none
    LampIndexNode* parent = nullptr;

    // Built on the first query of a crowded node (and again should it grow afterwards).
    struct Search {
        std::size_t builtFor = 0;
        NodeItemTree trees[2]; // by LampItemKind
    };
    mutable std::unique_ptr<Search> search;

    bool isLeaf() const { return !children; }
    // The item tree of `kind` when the node holds more than `crowded` items, else null.
    const NodeItemTree* itemTree(LampItemKind kind, std::size_t crowded) const;
};

// Nodes holding more items than this answer queries through their item trees.
inline constexpr std::size_t kCrowdedNodeItems = 32;
// Turns the item trees off: every node is scanned item by item.
inline constexpr std::size_t kNeverCrowded = ~std::size_t{0};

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
    // `units` ticks at once: fails exactly when that many single ticks would.
    void take(std::uint64_t units)
    {
        if (units > remaining) {
            remaining = 0;
            exhausted();
        }
        remaining -= units;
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
                TraversalBudget& budget, std::size_t crowded = kCrowdedNodeItems);

// The answers of queryIndex one at a time, taking the same budget units as it goes. Holds
// no list, so a deep wiring walk keeps one small cursor per step instead of a whole answer.
class LampIndexCursor {
public:
    LampIndexCursor(const LampIndexNode& root, const LampBox& query, LampItemKind kind,
                    std::size_t crowded = kCrowdedNodeItems);

    std::optional<std::uint64_t> next(TraversalBudget& budget);

private:
    const LampIndexNode* afterSubtree(const LampIndexNode* node) const;

    const LampIndexNode* root_;
    const LampIndexNode* node_;
    std::size_t item_ = 0;
    bool entered_ = false;
    LampBox query_;
    LampItemKind kind_;
    std::size_t crowded_;
    // In a crowded node the tree finds the next match and the units of the items a scan would
    // have examined up to it are taken at once, so the budget runs exactly as with a scan.
    NodeItemTree::Walk walk_;
    bool searched_ = false;
};

// One quadtree over all segments and circles of a lamp drawing.
class LampSpatialIndex {
public:
    // `crowded`: see kCrowdedNodeItems; answers and budget use do not depend on it.
    explicit LampSpatialIndex(const LampBox& rootBox, std::size_t crowded = kCrowdedNodeItems);

    void insert(const LampIndexItem& item) { insertIndexItem(*root_, item); }
    void query(const LampBox& box, LampItemKind kind, std::vector<std::uint64_t>& out, TraversalBudget& budget) const
    {
        queryIndex(*root_, box, kind, out, budget, crowded_);
    }
    LampIndexCursor cursor(const LampBox& box, LampItemKind kind) const
    {
        return LampIndexCursor(*root_, box, kind, crowded_);
    }
    const LampIndexNode& root() const { return *root_; }

private:
    std::unique_ptr<LampIndexNode> root_;
    std::size_t crowded_;
};

} // namespace orvane
