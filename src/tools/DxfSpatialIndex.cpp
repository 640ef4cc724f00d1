#include "tools/DxfSpatialIndex.h"

#include "tools/DxfImportError.h"

#include <algorithm>

namespace orvane {
namespace {

constexpr std::size_t kLeafCapacity = 8;
constexpr std::int32_t kMaxDepth = 32;

} // namespace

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
    return LampBox{static_cast<float>(x - tolerance), static_cast<float>(y - tolerance),
                   static_cast<float>(x + tolerance), static_cast<float>(y + tolerance)};
}

TraversalBudget TraversalBudget::forObjects(std::uint64_t objects)
{
    const std::uint64_t limit = std::max<std::uint64_t>(100'000'000, 8000 * objects);
    return TraversalBudget{limit, limit, objects};
}

void TraversalBudget::exhausted() const
{
    throw detail::ImportError("Lamp DXF exceeds the traversal work limit (" + std::to_string(limit)
                                  + " units for " + std::to_string(objects)
                                  + " LINE/CIRCLE objects). This guards against repeated overlapping wiring; check "
                                    "for duplicated LINE segments at the same position.");
}

std::unique_ptr<LampIndexNode> makeIndexNode(const LampBox& box, std::int32_t depth)
{
    auto node = std::make_unique<LampIndexNode>();
    node->box = box;
    node->depth = depth;
    return node;
}

void insertIndexItem(LampIndexNode& start, const LampIndexItem& item)
{
    LampIndexNode* node = &start;
    for (;;) {
        if (node->isLeaf()) {
            if (node->items.size() < kLeafCapacity || node->depth >= kMaxDepth) {
                node->items.push_back(item);
                return;
            }
            const LampBox& box = node->box;
            const float mx = (box.minX + box.maxX) * 0.5f;
            const float my = (box.minY + box.maxY) * 0.5f;
            if (mx <= box.minX || box.maxX <= mx || my <= box.minY || box.maxY <= my) {
                node->items.push_back(item); // too thin to halve in float
                return;
            }
            const LampBox quarters[4] = {{box.minX, box.minY, mx, my},
                                         {mx, box.minY, box.maxX, my},
                                         {box.minX, my, mx, box.maxY},
                                         {mx, my, box.maxX, box.maxY}};
            node->children = std::make_unique<std::array<LampIndexNode, 4>>();
            for (int i = 0; i < 4; ++i) {
                LampIndexNode& child = (*node->children)[i];
                child.box = quarters[i];
                child.depth = node->depth + 1;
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
            return;
        }
        node = target;
    }
}

void queryIndex(const LampIndexNode& node, const LampBox& query, LampItemKind kind, std::vector<std::uint64_t>& out,
                TraversalBudget& budget)
{
    LampIndexCursor cursor(node, query, kind);
    while (const auto index = cursor.next(budget))
        out.push_back(*index);
}

LampIndexCursor::LampIndexCursor(const LampIndexNode& root, const LampBox& query, LampItemKind kind)
    : root_(&root), node_(&root), query_(query), kind_(kind)
{
}

const LampIndexNode* LampIndexCursor::afterSubtree(const LampIndexNode* node) const
{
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
        if (!entered_) {
            budget.tick();
            if (!boxesMeet(node_->box, query_)) {
                node_ = afterSubtree(node_);
                continue;
            }
            entered_ = true;
            item_ = 0;
        }
        while (item_ < node_->items.size()) {
            budget.tick();
            const LampIndexItem& item = node_->items[item_++];
            if (item.kind == kind_ && boxesMeet(item.box, query_))
                return item.index;
        }
        node_ = node_->isLeaf() ? afterSubtree(node_) : &(*node_->children)[0];
        entered_ = false;
    }
    return std::nullopt;
}

LampSpatialIndex::LampSpatialIndex(const LampBox& rootBox) : root_(makeIndexNode(rootBox, 0)) {}

} // namespace orvane
