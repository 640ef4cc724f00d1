/*
 * Builds small parts of a document for tests: lines of lamps, layers and controllers. Each helper
 * returns a value that belongs to no document until the caller adds it.
 */
#pragma once

#include "model/ProjectDocument.h"
#include "support/TestDocuments.h"

#include <QPointF>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace orvane::test {

// A line of lamps at the given places, LampIds from firstLampId, chained by default edges.
inline LightGraph lampLine(std::int32_t lineId, std::uint64_t firstLampId, std::initializer_list<QPointF> places,
                           const std::string& layerId = kDefaultLampLayerId, double radius = 0.5)
{
    LightGraph graph;
    graph.id = lineId;
    graph.layerId = layerId;
    std::uint64_t lampId = firstLampId;
    // Ids count up in the order of the places: three places from firstLampId 10 give 10, 11 and
    // 12.
    for (const QPointF& place : places)
        graph.points.push_back(lamp(lampId++, place.x(), place.y(), radius));
    // The chain is built from the points, so this follows the last push.
    graph.rebuildChainEdges();
    return graph;
}

inline DesignLayer lampLayer(const std::string& id, bool visible = true, bool locked = false)
{
    DesignLayer layer;
    layer.id = id;
    layer.name = id;
    layer.visible = visible;
    layer.locked = locked;
    return layer;
}

// A controller with `ports` empty routes.
inline ControllerRecord controllerWithPorts(int ports)
{
    ControllerRecord controller;
    controller.portCount = ports;
    // Sizing the routes here lets a test assign portRoutes[0] to portRoutes[ports - 1] directly;
    // ports must not be negative.
    controller.portRoutes.resize(static_cast<std::size_t>(ports));
    return controller;
}

} // namespace orvane::test
