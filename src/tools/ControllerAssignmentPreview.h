#pragma once

#include "model/ControllerConversion.h"
#include "model/ProjectDocument.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Computations behind the controller assignment windows, kept free of widgets.

namespace orvane {

// The English or the Chinese text (both UTF-8).
QString pickText(bool english, const char* englishText, const char* chineseText);

// The effective limits of ports 0 .. portCount - 1: one number when they are all equal, else
// each joined with "/"; empty without ports.
QString formatPortLimits(const ControllerRecord& controller);

// How many different values the list holds.
std::size_t countDistinct(std::vector<std::string> values);
std::size_t countDistinct(std::vector<std::int32_t> values);

// Key -> display number (controllerNumbers) of each controller of the list.
std::unordered_map<std::string, std::int32_t> numbersByKey(const std::vector<ControllerRecord>& controllers);

// One request per selected line of the document, in document order: the device and port that the
// plan put it on, or an empty key and port -1 when the plan did not place it.
std::vector<LinePortRequest> requestsFromPlan(const ProjectDocument& document,
                                              const std::vector<std::int32_t>& lineIds,
                                              const ControllerMappingPlan& plan);

// The devices whose key no controller of the document carries, in order.
std::vector<ControllerRecord> devicesNewTo(const ProjectDocument& document,
                                           const std::vector<ControllerRecord>& devices);

// LampId -> identity of the first line, in document order, that holds the lamp. Routes are mostly
// whole lines in order, and such a run is found by its first lamp; a table of every lamp is made
// only when a lamp outside such runs is asked about. Refers to the document, which must outlive
// it; one thread at a time.
class LampLineIndex {
public:
    explicit LampLineIndex(const ProjectDocument& document);

    // Nothing for a lamp that no line holds.
    std::optional<std::int32_t> lineOf(std::uint64_t lampId) const;
    // The line that stands whole from place `at` of the route on, or nothing.
    const LightGraph* lineStartingAt(const std::vector<std::uint64_t>& route, std::size_t at) const;

private:
    void fill() const;
    std::size_t home(std::uint64_t lampId) const;
    void insert(std::uint64_t lampId, std::int32_t line) const;

    const ProjectDocument& document_;
    std::unordered_map<std::uint64_t, const LightGraph*> lineStartingWith_;
    // The table of every lamp, once asked for: 0 marks a free slot.
    mutable std::vector<std::uint64_t> lamps_;
    mutable std::vector<std::int32_t> lines_;
    mutable std::size_t mask_ = 0;
    mutable int shift_ = 64;
    mutable std::optional<std::int32_t> lineOfZero_; // a lamp without its LampId yet
};

LampLineIndex lineOfEachLamp(const ProjectDocument& document);

// "Line<id>" of each distinct line met along the route, in route order, joined with ", ".
QString routeLineLabels(const std::vector<std::uint64_t>& route, const LampLineIndex& lineOfLamp);

// A plan may be confirmed when it has rows and no message.
bool canConfirm(const ControllerMappingPlan& plan);

// The messages, one per line of text.
QString joinMessages(const std::vector<std::string>& messages);

// The messages about one line (they begin with its label), one per line of text.
QString messagesAboutLine(const ControllerMappingPlan& plan, const LightGraph& line);

} // namespace orvane
