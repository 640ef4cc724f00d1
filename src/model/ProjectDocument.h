#pragma once

#include "model/ControllerRecord.h"
#include "model/GraphList.h"
#include "model/LayerSettings.h"
#include "model/LightGraph.h"
#include "model/SamplingProfile.h"
#include "model/TimelineEffect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class FrameReadCache;
class LampLocator;
struct AnimationAuthoring;

struct LampBounds {
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
};

// The whole project as one value. Large parts are shared and copied on write, so a copy
// costs a few reference counts plus the effect list of frame heads.
class ProjectDocument {
public:
    ProjectDocument();
    ProjectDocument(const ProjectDocument&) = default;
    ProjectDocument(ProjectDocument&&) noexcept = default;
    ProjectDocument& operator=(const ProjectDocument&) = default;
    ProjectDocument& operator=(ProjectDocument&&) noexcept = default;
    ~ProjectDocument();

    std::shared_ptr<FrameReadCache> frameCache;             // shared by every copy, never detached
    std::shared_ptr<LampLocator> lampLocator;               // shared by every copy, never detached
    std::shared_ptr<AnimationAuthoring> animationAuthoring; // copy on write
    double width = 600.0;
    double height = 500.0;
    double pointDiameter = 1.0;
    double spacing = 1.0;
    double gridSpacing = 20.0;
    bool showGrid = true;
    bool snapToGrid = false;
    bool orthogonal = false;
    SamplingProfile samplingProfile;
    std::shared_ptr<std::vector<LightPoint>> backgroundPoints; // copy on write
    std::shared_ptr<GraphList> graphs;                          // copy on write, and each line too
    std::vector<TimelineEffect> effects;
    std::shared_ptr<std::vector<ControllerRecord>> controllers; // copy on write
    std::shared_ptr<LayerSettings> layers;                      // copy on write

    // Turns this document into a new project in place; the frame read cache stays.
    void resetToNew();

    // Writable access: detaches the part first when anyone else shares it.
    AnimationAuthoring& editableAnimationAuthoring();
    std::vector<LightPoint>& editableBackgroundPoints();
    // The line list; its lines stay shared until written through GraphList::editable.
    GraphList& editableGraphs();
    // One line, writable: detaches the list and that line only.
    LightGraph& editableGraph(std::size_t index);
    std::vector<ControllerRecord>& editableControllers();
    LayerSettings& editableLayerSettings();

    const DesignLayer* findDesignLayer(const std::string& id) const;
    std::uint64_t pointCount() const;
    // Line lamps: the colour count every frame must have.
    std::uint64_t graphPointCount() const;
    // Saturates at the largest 64-bit value.
    std::uint64_t totalColorSamples() const;
    // Every lamp, background lamps included, each with its radius.
    std::optional<LampBounds> lampBounds() const;
    // The colour of every line lamp, in lamp order.
    std::vector<Color> currentLampColors() const;
    // Largest id + 1; 0 when identities are exhausted.
    std::uint64_t nextEffectId() const;
    std::uint64_t nextFrameId() const;

    // Timeline and grid operations; each returns an English error text or nothing on success.
    std::optional<std::string> replaceWithGrid(std::int32_t rows, std::int32_t columns, double spacing, double radius);
    std::optional<std::string> addEffect(std::string name);
    std::optional<std::string> removeEffect(std::uint64_t effectIndex);
    std::optional<std::string> addGeneratedEffect(std::string name, std::vector<AnimationFrame> frames);
    std::optional<std::string> captureFrame(std::uint64_t effectIndex, std::int32_t durationMs);
    std::optional<std::string> insertFrames(std::uint64_t effectIndex, std::uint64_t position,
                                            const std::vector<AnimationFrame>& frames);
    std::optional<std::string> duplicateFrameRange(std::uint64_t effectIndex, std::uint64_t first,
                                                   std::uint64_t last, std::uint64_t count);
    std::optional<std::string> deleteFrameRange(std::uint64_t effectIndex, std::uint64_t first, std::uint64_t last);

    // Every violation of the model's limits, in check order; empty when the project is valid.
    std::vector<std::string> validate() const;

    // First free lamp identity after every point id and LampId in use.
    std::uint64_t nextLampId() const;
    // Gives every line lamp without a LampId a fresh one, in lamp order.
    void assignMissingLampIds();
};

// The lamps on lines only, each with its radius: what a template picture shows. Nothing when no
// line holds a lamp.
std::optional<LampBounds> computeLampBounds(const ProjectDocument& document);

} // namespace orvane
