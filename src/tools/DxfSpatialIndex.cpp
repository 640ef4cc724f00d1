/*
 * Indexes float boxes in a quadtree and hands out the items whose boxes meet a query box.
 * insertIndexItem sinks each item from the root into exactly one node; LampIndexCursor then visits
 * the nodes in pre-order, a node's own items in insertion order before those of its children. In a
 * node with many items the cursor finds its next match through a NodeItemTree walk instead of a
 * scan, with the same answers and the same charge. Node visits and examined items draw on the
 * caller's TraversalBudget, which ends the query by throwing once it is spent.
 */
#include "tools/DxfSpatialIndex.h"

#include "model/ProjectLimits.h"
#include "tools/DxfImportError.h"

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

constexpr std::size_t kLeafCapacity = 8;
// Bounds the chain that tiny coincident items would build: the nodes at depths 0 to 31 keep eight
// each, 256 in all, and the leaf at depth 32 takes the rest without limit, unless float precision
// stops the halving sooner.
constexpr std::int32_t kMaxDepth = 32;
constexpr std::size_t kTreeFanout = 16;
// Items a crowded node's cursor looks at directly before it asks the tree.
constexpr std::size_t kDirectLook = 4;

// Each edge is halved before the addition, so two very large coordinates do not overflow float.
float centerX(const LampBox& box) { return box.minX * 0.5f + box.maxX * 0.5f; }
float centerY(const LampBox& box) { return box.minY * 0.5f + box.maxY * 0.5f; }

} // namespace

// Shared edges count as inside, so an item lying exactly on a quarter's border can still sink into
// that quarter.
bool boxWithin(const LampBox& inner, const LampBox& outer)
{
    return outer.minX <= inner.minX && outer.minY <= inner.minY && inner.maxX <= outer.maxX
        && inner.maxY <= outer.maxY;
}

LampBox segmentBox(const LampSegment& segment)
{
    return LampBox{static_cast<float>(std::min(segment.x1, segment.x2)),
                   static_cast<float>(std::min(segment.y1, segment.y2)),
                   static_cast<float>(std::max(segment.x1, segment.x2)),
                   static_cast<float>(std::max(segment.y1, segment.y2))};
}

LampBox circleBox(const LampCircle& circle)
{
    return LampBox{static_cast<float>(circle.x - circle.radius), static_cast<float>(circle.y - circle.radius),
                   static_cast<float>(circle.x + circle.radius), static_cast<float>(circle.y + circle.radius)};
}

void unionBox(LampBox& box, const LampBox& other)
{
    box.minX = std::min(box.minX, other.minX);
    box.minY = std::min(box.minY, other.minY);
    box.maxX = std::max(box.maxX, other.maxX);
    box.maxY = std::max(box.maxY, other.maxY);
}

LampBox toleranceBox(double x, double y, double tolerance)
{
    // The sums are formed in double and rounded to float once. Subtracting in float would round
    // twice and could shift an edge, and with it which boxes meet.
    return LampBox{static_cast<float>(x - tolerance), static_cast<float>(y - tolerance),
                   static_cast<float>(x + tolerance), static_cast<float>(y + tolerance)};
}

TraversalBudget TraversalBudget::forObjects(std::uint64_t objects)
{
    // With the figures given in the header the floor applies up to 12,500 objects; 20,000 objects
    // get 160,000,000 units.
    const std::uint64_t limit = std::max<std::uint64_t>(kDxfMinTraversalSteps, kDxfTraversalStepsPerObject * objects);
    return TraversalBudget{limit, limit, objects};
}

void TraversalBudget::exhausted() const
{
    throw detail::ImportError("Lamp DXF exceeds the traversal work limit (" + std::to_string(limit)
                                  + " units for " + std::to_string(objects)
                                  + " LINE/CIRCLE objects). This guards against repeated overlapping wiring; check "
                                    "for duplicated LINE segments at the same position.");
}

void NodeItemTree::build(const std::vector<LampIndexItem>& items, LampItemKind kind)
{
    // A rebuild starts from nothing. When the node has no item of this kind, levels_ stays empty,
    // which Walk::start reads as "no matches".
    boxes_.clear();
    positions_.clear();
    levels_.clear();
    std::vector<std::uint32_t> order;
    for (std::size_t p = 0; p < items.size(); ++p)
        if (items[p].kind == kind)
            order.push_back(static_cast<std::uint32_t>(p));
    if (order.empty())
        return;
    // Sort-tile packing: vertical slices by centre x, each sorted by centre y, cut into groups.
    const auto box = [&](std::uint32_t p) -> const LampBox& { return items[p].box; };
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return centerX(box(a)) < centerX(box(b)); });
    // For 100 items: 7 groups of up to 16, ceil(sqrt(7)) = 3 slices, 48 items per slice, so the
    // slices hold 48, 48 and 4. A slice is a whole number of groups, so no group spans two slices.
    const std::size_t groups = (order.size() + kTreeFanout - 1) / kTreeFanout;
    const auto slices = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(groups))));
    const std::size_t perSlice = slices * kTreeFanout;
    for (std::size_t from = 0; from < order.size(); from += perSlice) {
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(from);
        const auto last = order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), from + perSlice));
        std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) { return centerY(box(a)) < centerY(box(b)); });
    }
    for (const std::uint32_t p : order) {
        boxes_.push_back(box(p));
        positions_.push_back(p);
    }
    // Level 0 groups the items; every further level groups the one below, up to a single root.
    std::size_t count = boxes_.size();
    // 300 items give 19 entries on level 0, then 2, then the single root. Up to 16 items need only
    // level 0, whose one entry is the root.
    for (std::size_t level = 0;; ++level) {
        std::vector<Entry> entries;
        for (std::size_t from = 0; from < count; from += kTreeFanout) {
            Entry entry;
            entry.first = static_cast<std::uint32_t>(from);
            entry.count = static_cast<std::uint32_t>(std::min(kTreeFanout, count - from));
            for (std::size_t i = from; i < from + entry.count; ++i) {
                // The first child seeds the box and the position range. Merging into the default
                // zeros would stretch the box to the origin and pin minPosition at 0.
                const bool firstChild = i == from;
                const LampBox& childBox = level == 0 ? boxes_[i] : levels_[level - 1][i].box;
                const std::uint32_t low = level == 0 ? positions_[i] : levels_[level - 1][i].minPosition;
                const std::uint32_t high = level == 0 ? positions_[i] : levels_[level - 1][i].maxPosition;
                if (firstChild)
                    entry.box = childBox;
                else
                    unionBox(entry.box, childBox);
                entry.minPosition = firstChild ? low : std::min(entry.minPosition, low);
                entry.maxPosition = firstChild ? high : std::max(entry.maxPosition, high);
            }
            entries.push_back(entry);
        }
        count = entries.size();
        levels_.push_back(std::move(entries));
        if (count == 1)
            break;
    }
}

void NodeItemTree::Walk::start(const NodeItemTree& tree, const LampBox& query)
{
    tree_ = &tree;
    query_ = query;
    heap_.clear();
    if (!tree.levels_.empty()) {
        const Entry& root = tree.levels_.back()[0];
        if (boxesMeet(root.box, query))
            push(Pending{root.minPosition, static_cast<std::int32_t>(tree.levels_.size() - 1), 0});
    }
}

void NodeItemTree::Walk::push(const Pending& pending)
{
    heap_.push_back(pending);
    // The reversed comparison makes this a min-heap on key. It must match `later` in next(), or
    // the pops would no longer come in ascending position.
    std::push_heap(heap_.begin(), heap_.end(), [](const Pending& a, const Pending& b) { return a.key > b.key; });
}

std::size_t NodeItemTree::Walk::next(std::size_t from)
{
    const auto later = [](const Pending& a, const Pending& b) { return a.key > b.key; };
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const Pending top = heap_.back();
        heap_.pop_back();
        if (top.level < 0) {
            // The key is the smallest in the heap, and an unopened entry's key is a lower bound
            // for all positions below it. Positions below `from` were already passed by the
            // cursor's direct look and are dropped.
            if (top.key >= from)
                return top.key; // every entry that could hold a smaller position is open already
            continue;
        }
        const Entry& entry = tree_->levels_[static_cast<std::size_t>(top.level)][top.index];
        // The whole group lies before `from`. Dropping it for good is sound only because `from`
        // never decreases during a walk.
        if (entry.maxPosition < from)
            continue;
        for (std::uint32_t i = entry.first; i < entry.first + entry.count; ++i) {
            if (top.level == 0) {
                if (tree_->positions_[i] >= from && boxesMeet(tree_->boxes_[i], query_))
                    push(Pending{tree_->positions_[i], -1, i});
                continue;
            }
            const Entry& child = tree_->levels_[static_cast<std::size_t>(top.level - 1)][i];
            if (child.maxPosition >= from && boxesMeet(child.box, query_))
                push(Pending{child.minPosition, top.level - 1, i});
        }
    }
    return kNone;
}

const NodeItemTree* LampIndexNode::itemTree(LampItemKind kind, std::size_t crowded) const
{
    // The count covers both kinds together. With kNeverCrowded the test always holds, so no tree
    // is ever built.
    if (items.size() <= crowded)
        return nullptr;
    // Items are only appended to a node, so a changed size is enough to reveal stale trees. Code
    // that replaced or reordered items at equal size would have to reset `search` itself.
    if (!search || search->builtFor != items.size()) {
        auto built = std::make_unique<Search>();
        built->trees[0].build(items, LampItemKind::Segment);
        built->trees[1].build(items, LampItemKind::Circle);
        built->builtFor = items.size();
        // This frees the previous trees. A cursor whose walk began in them must not be used after
        // the node has grown and been queried again.
        search = std::move(built);
    }
    return &search->trees[kind == LampItemKind::Segment ? 0 : 1];
}

std::unique_ptr<LampIndexNode> makeIndexNode(const LampBox& box, std::int32_t depth)
{
    auto node = std::make_unique<LampIndexNode>();
    node->box = box;
    node->depth = depth;
    return node;
}

// The root box has to cover every item: nothing is checked here, but a query that misses a node's
// box skips all items stored in it.
void insertIndexItem(LampIndexNode& start, const LampIndexItem& item)
{
    LampIndexNode* node = &start;
    for (;;) {
        if (node->isLeaf()) {
            if (node->items.size() < kLeafCapacity || node->depth >= kMaxDepth) {
                node->items.push_back(item);
                // The count must rise with every push_back, because the cursor passes over a node
                // whose count for its kind is zero.
                ++node->itemsOfKind[item.kind == LampItemKind::Circle];
                return;
            }
            const LampBox& box = node->box;
            const float mx = (box.minX + box.maxX) * 0.5f;
            const float my = (box.minY + box.maxY) * 0.5f;
            // Between neighbouring floats the midpoint rounds onto an edge, and a child would be
            // as large as its parent. A midpoint that overflowed to infinity is caught here too.
            if (mx <= box.minX || box.maxX <= mx || my <= box.minY || box.maxY <= my) {
                node->items.push_back(item); // too thin to halve in float
                ++node->itemsOfKind[item.kind == LampItemKind::Circle];
                return;
            }
            // The order of the quarters is part of the result: it sets the pre-order of answers
            // and decides which child gets an item that fits two, such as a vertical line exactly
            // at mx. The items already held stay in this node; only the new one moves on.
            const LampBox quarters[4] = {{box.minX, box.minY, mx, my},
                                         {mx, box.minY, box.maxX, my},
                                         {box.minX, my, mx, box.maxY},
                                         {mx, my, box.maxX, box.maxY}};
            node->children = std::make_unique<std::array<LampIndexNode, 4>>();
            for (std::size_t i = 0; i < 4; ++i) {
                LampIndexNode& child = (*node->children)[i];
                child.box = quarters[i];
                child.depth = node->depth + 1;
                // Nodes must keep their address from here on, since children point back to them
                // and afterSubtree derives a child's number from its address.
                child.parent = node;
            }
        }
        LampIndexNode* target = nullptr;
        for (LampIndexNode& child : *node->children) {
            if (boxWithin(item.box, child.box)) {
                target = &child;
                break;
            }
        }
        if (!target) {
            node->items.push_back(item); // straddles a midpoint
            ++node->itemsOfKind[item.kind == LampItemKind::Circle];
            return;
        }
        node = target;
    }
}

void queryIndex(const LampIndexNode& node, const LampBox& query, LampItemKind kind, std::vector<std::uint64_t>& out,
                TraversalBudget& budget, std::size_t crowded)
{
    // Matches are appended without clearing `out`; if the budget runs out, those found so far
    // remain in it.
    LampIndexCursor cursor(node, query, kind, crowded);
    while (const auto index = cursor.next(budget))
        out.push_back(*index);
}

LampIndexCursor::LampIndexCursor(const LampIndexNode& root, const LampBox& query, LampItemKind kind,
                                 std::size_t crowded)
    : root_(&root), node_(&root), query_(query), kind_(kind), crowded_(crowded)
{
}

const LampIndexNode* LampIndexCursor::afterSubtree(const LampIndexNode* node) const
{
    // Climbs until an ancestor has a next sibling. Stopping at root_ keeps a cursor that began at
    // an inner node inside that subtree.
    while (node != root_ && node->parent) {
        const auto& siblings = *node->parent->children;
        const auto position = static_cast<std::size_t>(node - siblings.data());
        if (position + 1 < siblings.size())
            return &siblings[position + 1];
        node = node->parent;
    }
    return nullptr;
}

std::optional<std::uint64_t> LampIndexCursor::next(TraversalBudget& budget)
{
    while (node_) {
        // entered_ stays true after a match is returned, so the next call resumes at item_ without
        // charging the node again or restarting the walk.
        if (!entered_) {
            budget.tick();
            if (!boxesMeet(node_->box, query_)) {
                node_ = afterSubtree(node_);
                continue;
            }
            entered_ = true;
            item_ = 0;
            searched_ = false;
            if (const NodeItemTree* tree = node_->itemTree(kind_, crowded_)) {
                walk_.start(*tree, query_);
                searched_ = true;
            }
        }
        const std::vector<LampIndexItem>& items = node_->items;
        if (node_->itemsOfKind[kind_ == LampItemKind::Circle] == 0) {
            // Nothing of the kind here: the scan would examine every item and find nothing.
            budget.take(items.size() - item_);
            item_ = items.size();
        } else if (searched_) {
            // Dense matches are found fastest by looking at the next few items directly.
            for (std::size_t look = 0; look < kDirectLook && item_ < items.size(); ++look) {
                budget.tick();
                const LampIndexItem& item = items[item_++];
                if (item.kind == kind_ && boxesMeet(item.box, query_))
                    return item.index;
            }
            const std::size_t position = walk_.next(item_);
            if (position != NodeItemTree::kNone) {
                // If item_ is 4 and the match sits at position 40, this takes 37 units, one for
                // each of the items 4 to 40 that a scan would have examined.
                budget.take(position + 1 - item_);
                item_ = position + 1;
                return items[position].index;
            }
            // With item_ at the end, the scan below finds nothing, takes zero units and moves on
            // to the next node.
            budget.take(items.size() - item_);
            item_ = items.size();
        }
        // Find the next match first and take the units of the items examined up to it at once.
        std::size_t at = item_;
        while (at < items.size() && !(items[at].kind == kind_ && boxesMeet(items[at].box, query_)))
            ++at;
        if (at < items.size()) {
            budget.take(at + 1 - item_);
            item_ = at + 1;
            return items[at].index;
        }
        budget.take(items.size() - item_);
        item_ = items.size();
        // An inner node goes on to its first child and a leaf to whatever follows its subtree;
        // null there ends the query.
        node_ = node_->isLeaf() ? afterSubtree(node_) : &(*node_->children)[0];
        entered_ = false;
    }
    return std::nullopt;
}

LampSpatialIndex::LampSpatialIndex(const LampBox& rootBox, std::size_t crowded)
    : root_(makeIndexNode(rootBox, 0)), crowded_(crowded)
{
}

} // namespace orvane
