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
}

bool LightGraph::hasChainEdges() const
{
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
    return true;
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
