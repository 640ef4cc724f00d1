/*
 * Keeps the edges of a line of lamps in step with its points and holds the lines of a document as
 * shared handles. hasChainEdges() is the gate for both editing methods: rebuildChainEdges()
 * returns early on a yes, and eraseLampsAt() then patches edges in place instead of building them
 * anew. Each path that establishes the chain ends in rememberChain(), called after the last change
 * to either list. GraphList copies a line only when it is about to be edited while another holder
 * still has it.
 */
#include "model/LightGraph.h"

#include "model/GraphList.h"

#include <algorithm>

namespace orvane {

void LightGraph::rebuildChainEdges()
{
    if (hasChainEdges())
        return; // unchanged edges stay shared with other versions of the line
    std::vector<GraphEdge> chain;
    if (points.size() >= 2) {
        chain.reserve(points.size() - 1);
        std::uint64_t previous = points.front().id;
        for (auto it = points.begin() + 1; it != points.end(); ++it) {
            chain.push_back(GraphEdge{previous, it->id, defaultChainEdgeColor()});
            previous = it->id;
        }
    }
    edges = std::move(chain);
    rememberChain();
}

bool LightGraph::hasChainEdges() const
{
    if (chainMemo_.points.load(std::memory_order_relaxed) == points.stamp()
        && chainMemo_.edges.load(std::memory_order_relaxed) == edges.stamp())
        return true;
    // An empty line needs its own case because size() - 1 would wrap. Equal sizes also keep
    // `point` inside the list in the loop below, which steps once per edge.
    const std::size_t expected = points.size() < 2 ? 0 : points.size() - 1;
    if (edges.size() != expected)
        return false;
    auto point = points.begin();
    for (const GraphEdge& edge : edges) {
        const std::uint64_t from = point->id;
        ++point;
        if (edge.from != from || edge.to != point->id || edge.color != defaultChainEdgeColor())
            return false;
    }
    rememberChain();
    return true;
}

void LightGraph::rememberChain() const
{
    chainMemo_.points.store(points.stamp(), std::memory_order_relaxed);
    chainMemo_.edges.store(edges.stamp(), std::memory_order_relaxed);
}

std::size_t LightGraph::eraseLampsAt(const std::vector<std::size_t>& positions)
{
    if (positions.empty()) {
        rebuildChainEdges();
        return 0;
    }
    // Other edges are not preserved here: the whole chain is built again from the lamps that
    // remain.
    if (!hasChainEdges()) {
        const std::size_t removed = points.eraseAt(positions);
        rebuildChainEdges();
        return removed;
    }
    // Edge i joins lamps i and i + 1. For each run a..b of removed lamps the edges a..b go; when
    // lamps stay on both sides, edge a - 1 is kept and now ends at lamp b + 1.
    const std::size_t n = points.size();
    std::vector<std::size_t> goneEdges;
    goneEdges.reserve(positions.size() + 1);
    for (std::size_t r = 0; r < positions.size();) {
        const std::size_t a = positions[r];
        std::size_t b = a;
        while (++r < positions.size() && positions[r] == b + 1)
            ++b;
        // Lamp b + 1 stays, since the run ended before it, and it is read by its old position, so
        // `points` must not be erased yet. With n = 6 and positions 1, 2, 5, edge 0 now ends at
        // lamp 3 and edges 1, 2 and 4 go, which leaves 0-3 and 3-4.
        if (a > 0 && b + 1 < n)
            edges.editable(a - 1).to = points[b + 1].id;
        const std::size_t firstGone = a > 0 && b + 1 == n ? a - 1 : a;
        // With one lamp n - 2 wraps, so the loop tests n >= 2 before it trusts this value.
        const std::size_t lastGone = std::min(b, n - 2); // edges end at n - 2
        for (std::size_t e = firstGone; n >= 2 && e <= lastGone; ++e)
            if (goneEdges.empty() || goneEdges.back() < e)
                goneEdges.push_back(e);
    }
    const std::size_t removed = points.eraseAt(positions);
    edges.eraseAt(goneEdges);
    rememberChain();
    return removed;
}

GraphList::GraphList(std::vector<LightGraph> lines) { *this = std::move(lines); }

GraphList& GraphList::operator=(std::vector<LightGraph> lines)
{
    lines_.clear();
    append(std::move(lines));
    return *this;
}

LightGraph& GraphList::editable(std::size_t index)
{
    Handle& line = lines_[index];
    // Other holders keep the old line, and the handle points at the copy before a reference to it
    // is returned.
    if (line.use_count() != 1)
        line = std::make_shared<LightGraph>(*line);
    return *line;
}

void GraphList::push_back(LightGraph line) { lines_.push_back(std::make_shared<LightGraph>(std::move(line))); }

void GraphList::append(std::vector<LightGraph> lines)
{
    lines_.reserve(lines_.size() + lines.size());
    for (LightGraph& line : lines)
        push_back(std::move(line));
}

void GraphList::erase(std::size_t index) { lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index)); }

std::vector<LightGraph> GraphList::toVector() const
{
    std::vector<LightGraph> lines;
    lines.reserve(lines_.size());
    for (const Handle& line : lines_)
        lines.push_back(*line);
    return lines;
}

} // namespace orvane
