#pragma once

#include "model/ProjectDocument.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvane {

// One placed line, or one carried-over route of a controller conversion.
struct ControllerMappingEntry {
    std::int32_t lineId = -1; // -1 in a conversion entry
    std::string lineName;
    std::string sourceControllerKey; // conversions only
    std::int32_t sourcePort = -1;    // conversions only
    std::string controllerKey;
    std::int32_t port = 0;
    std::uint64_t lampCount = 0;
    bool addedController = false;
};

// What a controller line planner proposes. The document is never changed by a planner; a plan with
// messages must not be applied.
struct ControllerMappingPlan {
    std::vector<ControllerRecord> controllers; // the whole proposed controller list
    std::vector<ControllerMappingEntry> assignments;
    std::vector<std::string> messages;
    std::uint64_t skippedWiredLines = 0;
    std::uint64_t addedControllers = 0;
};

using ControllerKeyGenerator = std::function<std::string()>;
using LineIdSet = std::unordered_set<std::int32_t>;

// Lets a planner run on a worker: it counts the lamps of the lines it has placed, and once
// cancelled it stops at its next line and ends its plan with a message. The caller sets the
// total its own steps add up to.
class PlanningControl {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }
    std::uint64_t done() const { return done_.load(); }
    std::uint64_t total() const { return total_.load(); }
    void setTotal(std::uint64_t lamps) { total_.store(lamps); }
    // Counts `lamps` as done; throws once cancelled.
    void advance(std::uint64_t lamps);

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
};

// The planners' steps under an optional control.
void advancePlanning(PlanningControl* control, std::uint64_t lamps);

// A new controller key: a UUID text without braces.
std::string newControllerKey();

// The model must have a usable capacity and protocol codes.
void checkTargetControllerModel(const ControllerRecord& model);

// Lowest empty port that holds `lamps` within the controller's capacity; -1 when there is none.
std::int32_t findFreePort(const ControllerRecord& controller, std::uint64_t lamps);

// A copy of the model with a fresh key (added to `usedKeys`), no number and empty routes.
ControllerRecord makeControllerFromTemplate(const ControllerRecord& model, const ControllerKeyGenerator& newKey,
                                            std::unordered_set<std::string>& usedKeys);

// The project validates and every line lamp has its LampId.
void requireStableLampIds(const ProjectDocument& document);

// Removes the lamps of the given lines from every route of the list.
void unrouteLines(std::vector<ControllerRecord>& controllers, const ProjectDocument& document,
                  const LineIdSet& lineIds);

// One controller per C number of a freshly imported drawing, each line on its P port.
ControllerMappingPlan assignInitialDxfControllers(const ProjectDocument& document, const ControllerRecord& model,
                                                  const ControllerKeyGenerator& newKey);

// Puts each selected unwired line whole on an empty port of a controller of the model, adding
// controllers when none has room.
ControllerMappingPlan editControllerLines(const ProjectDocument& document, const std::vector<std::int32_t>& lineIds,
                                          const ControllerRecord& model, bool preferExisting,
                                          const ControllerKeyGenerator& newKey, bool unrouteFirst,
                                          PlanningControl* control = nullptr);

// Display number of each controller, in list order: its own number when above 0, else the lowest
// number from 1 up that no controller holds and no earlier numberless one took.
std::vector<std::int32_t> controllerNumbers(const std::vector<ControllerRecord>& controllers);

// Shared by the planners.
// Runs `plan` on a fresh plan; a thrown exception ends it and its text becomes the last message.
ControllerMappingPlan buildMappingPlan(const std::function<void(ControllerMappingPlan&)>& plan);
// "<name> / Line <id>：", the start of a line's messages.
std::string lineLabel(const LightGraph& line);
// Appends the line's LampIds, in point order, to the port's route.
void routeLineToPort(ControllerRecord& controller, std::int32_t port, const LightGraph& line);
// The entry of a line placed on a port of `controller`.
ControllerMappingEntry lineEntry(const LightGraph& line, const ControllerRecord& controller, std::int32_t port,
                                 bool addedController);
bool isOnEditableLampLayer(const ProjectDocument& document, const LightGraph& line);
// The texts joined without separators.
std::string joinText(std::initializer_list<std::string_view> parts);

// Edit body that installs the plan's controllers; refuses a plan with messages.
std::optional<std::string> applyControllerMappingPlan(ProjectDocument& document, const ControllerMappingPlan& plan);

} // namespace orvane
