#pragma once

#include "model/IdSet.h"
#include "model/ProjectDocument.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvane {

// The checks of ProjectDocument::validate, one step at a time, each appending its messages in
// check order. The full validation runs every step; the validation index runs the cheap steps
// itself and answers the line steps from what it remembers.
class ValidationSteps {
public:
    explicit ValidationSteps(const ProjectDocument& document) : doc_(document) {}

    void checkAuthoring();
    // Canvas, grid, sampling profile and the project's point count.
    void checkCanvas(std::uint64_t pointCount);
    void checkLayers();
    void checkBackground();
    // One line; the LampIds of all lines checked so far form the project's LampId set.
    void checkLine(const LightGraph& line);
    // checkLine of each line in order, with the same messages; what a line's checks need of no
    // other line runs on up to `threads` threads.
    void checkLines(const GraphList& lines, unsigned threads);
    // Room for the LampIds of `lamps` line lamps, so that the set never rehashes while it grows.
    void reserveLamps(std::uint64_t lamps) { lampIds_.reserve(static_cast<std::size_t>(lamps)); }
    // `knownLampId` tells whether a LampId belongs to a line lamp.
    void checkControllers(const std::function<bool(std::uint64_t)>& knownLampId);
    void checkControllers();
    // checkControllers but for the lamps the routes hold (each known, each routed once), which a
    // caller that remembers them checks itself.
    void checkControllersButRoutedLamps();
    // `lampCount` is the number of line lamps, the colour count every frame must have.
    void checkEffects(std::uint64_t lampCount);

    bool clean() const { return messages_.empty(); }
    std::vector<std::string> takeMessages() { return std::move(messages_); }

private:
    void report(std::string message) { messages_.push_back(std::move(message)); }
    // Without `knownLampId`, the routed lamps go unchecked.
    void checkControllersWith(const std::function<bool(std::uint64_t)>* knownLampId);
    std::int64_t checkReferenceImage(const DesignLayer& layer);
    template <typename Points>
    IdSet checkPointList(const std::string& name, const Points& points, std::vector<std::string>& messages) const;
    // The checks of one line that need no other line: those before its LampIds' and those after.
    struct LineFindings {
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    LineFindings checkLineAlone(const LightGraph& line) const;
    void checkLineAmongOthers(const LightGraph& line, LineFindings findings);

    const ProjectDocument& doc_;
    std::vector<std::string> messages_;
    std::unordered_set<std::int32_t> lineIds_;
    IdSet lampIds_;
    IdSet routed_;
    bool routedZero_ = false; // a route holds LampId 0, which the set cannot
};

} // namespace orvane
