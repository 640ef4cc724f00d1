/*
 * Builds a synthetic design as JSON and then changes it in small, repeatable steps.
 * liveSyncProject lays the lamps out in lines, one graph a line, and editLiveSyncProject walks the
 * same graphs and points, so the two must agree on member names and on x being a whole number.
 * Nothing is random: the same lamp count and the same edits give the same document.
 */
#include "support/LiveSyncProject.h"

#include <algorithm>
#include <string>
#include <vector>

namespace orvane::server::test {

namespace {

constexpr std::size_t kLampsPerLine = 500;
constexpr std::size_t kRecoloured = 200; // lamps an edit recolours

// The keys in the order the program writes them (sorted, as Qt's JSON objects keep them).
json::object color(std::int64_t red, std::int64_t green, std::int64_t blue)
{
    return json::object{{"alpha", 255}, {"blue", blue}, {"green", green}, {"red", red}, {"white", 0}};
}

json::object lamp(std::size_t line, std::size_t index, std::uint64_t id)
{
    // A boost::json object keeps its members in the order they were inserted, so a new member
    // belongs at its alphabetical place among these assignments.
    json::object point;
    point["color"] = color(255, 200, 40);
    point["column"] = static_cast<std::int64_t>(index);
    point["id"] = std::to_string(id);
    // One lamp in 50 is labelled: on the first line index 0 gives "L1-1" and index 50 gives
    // "L1-51".
    point["label"] = index % 50 == 0
        ? std::string("L").append(std::to_string(line + 1)).append("-").append(std::to_string(index + 1))
        : std::string();
    point["lampId"] = std::to_string(id);
    point["radius"] = 2.5;
    point["row"] = static_cast<std::int64_t>(line);
    // Snapped to the canvas grid, as whole numbers.
    point["x"] = 20 + static_cast<std::int64_t>(index) * 8;
    // Lines lie 20 apart, the canvas's gridSpacing. A full line ends at x = 20 + 499 * 8 = 4012,
    // inside the canvas width of 4100.
    point["y"] = 40 + static_cast<std::int64_t>(line) * 20;
    return point;
}

} // namespace

json::object liveSyncProject(std::size_t lamps)
{
    // Rounds up so that a shorter last line gets its own graph: 1200 lamps give 1699 / 500 = 3
    // lines of 500, 500 and 200. No lamps give no graphs.
    const std::size_t lines = (lamps + kLampsPerLine - 1) / kLampsPerLine;
    json::array graphs;
    std::uint64_t nextId = 1;
    for (std::size_t line = 0; line < lines; ++line) {
        const std::size_t count = std::min(kLampsPerLine, lamps - line * kLampsPerLine);
        json::array points;
        points.reserve(count);
        // Ids run on across the lines, so the second line starts at 501 and no two lamps share
        // one.
        for (std::size_t index = 0; index < count; ++index, ++nextId)
            points.push_back(lamp(line, index, nextId));
        graphs.push_back(json::object{{"bezier", nullptr},
                                      {"controllerIndex", 0},
                                      {"edges", json::array{}},
                                      {"id", static_cast<std::int64_t>(line + 1)},
                                      {"layerId", "lamps-default"},
                                      {"name", std::string("灯带 ").append(std::to_string(line + 1))},
                                      {"points", std::move(points)},
                                      {"portIndex", 0}});
    }
    json::object project{
        {"animationAuthoring", json::object{{"assets", json::array{}}, {"compositions", json::array{}}, {"version", 2}}},
        {"backgroundPoints", json::array{}},
        {"canvas", json::object{{"gridSpacing", 20}, {"height", 1200}, {"orthogonal", false}, {"pointDiameter", 5},
                                {"showGrid", true}, {"snapToGrid", true}, {"spacing", 8}, {"width", 4100}}},
        {"controllers", json::array{}},
        {"designLayers",
         json::object{{"ActiveLampLayerId", "lamps-default"},
                      {"IncludeImagesInVideo", false},
                      {"Layers", json::array{json::object{{"Id", "lamps-default"},
                                                          {"Kind", "lamps"},
                                                          {"Locked", false},
                                                          {"Name", "灯具"},
                                                          {"Visible", true}}}},
                      {"ShowImagesInAnimation", true},
                      {"Version", 1}}},
        {"format", "orvane-project"},
        {"generator", "Orvane Qt"},
        {"graphs", std::move(graphs)},
        {"samplingProfile", json::object{{"enabled", false}, {"gridCenter", false}, {"gridOriginX", 0}, {"gridOriginY", 0},
                                         {"gridStep", 20}, {"height", 480}, {"left", 0}, {"top", 0}, {"width", 640}}},
        {"schemaVersion", 9},
        {"timeline", json::object{{"effects", json::array{}}}}};
    return json::object{{"project", std::move(project)}};
}

void editLiveSyncProject(json::object& document, std::int64_t edit)
{
    json::array& graphs = document.at("project").at("graphs").as_array();
    // The pointers stay valid because the edit only assigns to members and never resizes the
    // graphs or points arrays.
    std::vector<json::object*> lamps;
    for (json::value& graph : graphs) {
        for (json::value& point : graph.at("points").as_array())
            lamps.push_back(&point.as_object());
    }
    // The remainders below divide by both sizes; one lamp in the list also proves that graphs is
    // not empty.
    if (lamps.empty())
        return;
    const auto shade = static_cast<std::int64_t>(edit % 256);
    // The run starts 97 lamps further on with each edit and wraps past the end. With 1000 lamps,
    // edit 9 colours lamps 873 to 999 and then 0 to 72, with red 9 and blue 246.
    const std::size_t first = static_cast<std::size_t>(edit * 97) % lamps.size();
    for (std::size_t i = 0; i < kRecoloured && i < lamps.size(); ++i)
        (*lamps[(first + i) % lamps.size()])["color"] = color(shade, 120, 255 - shade);
    // Each line goes one step along and the next time back.
    const std::size_t line = static_cast<std::size_t>(edit) % graphs.size();
    const std::int64_t step = static_cast<std::size_t>(edit) / graphs.size() % 2 == 0 ? 8 : -8;
    for (json::value& point : graphs[line].at("points").as_array())
        point.as_object()["x"] = point.at("x").as_int64() + step;
}

} // namespace orvane::server::test
