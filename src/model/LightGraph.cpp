#include "model/LightGraph.h"

namespace orvane {

void LightGraph::rebuildChainEdges()
{
    edges.clear();
    if (points.size() < 2)
        return;
    edges.reserve(points.size() - 1);
    for (std::size_t k = 1; k < points.size(); ++k)
        edges.push_back(GraphEdge{points[k - 1].id, points[k].id, defaultChainEdgeColor()});
}

} // namespace orvane
