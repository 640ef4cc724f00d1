/*
 * Checks a project document against its limits and internal references, and gathers the findings
 * as text. ProjectDocument::validate runs the steps in order on one ValidationSteps object, which
 * carries the identity sets and messages from step to step. The order matters: checking the lines
 * fills lampIds_, and the controller step then looks up routed lamps there. Each line's check is
 * split into a part that needs only that line and a part that compares it with earlier lines,
 * which lets checkLines spread the first part over threads and still report in document order.
 */
#include "model/AnimationValidation.h"

#include "model/ProjectLimits.h"
#include "model/ValidationSteps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace orvane {

namespace {


// The isfinite test is needed because infinity would pass the comparison with zero.
bool finitePositive(double v) { return std::isfinite(v) && v > 0.0; }
// Both ends are included, and NaN fails.
bool finiteWithin(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Gives the lamp capacity of one port. A port's own limit counts only when it is positive; a
// missing or zero entry falls back to the common maximum. With 4 ports, limits {100, 0} and a
// common maximum of 512, port 0 holds 100, ports 1 to 3 hold 512 each, and port 4 holds 0 because
// it does not exist. A negative common maximum is returned as it is, so callers clamp it.
std::int64_t portLimit(const ControllerRecord& controller, std::size_t port)
{
    if (port >= static_cast<std::size_t>(std::max(controller.portCount, 0)))
        return 0;
    if (port < controller.portLampLimits.size() && controller.portLampLimits[port] > 0)
        return controller.portLampLimits[port];
    return controller.maxPixelsPerPort;
}

// The captured range must not be empty: the end has to lie after the start, so a source with both
// at 0 fails. Revision 0 is refused as well.
bool captureSourceValid(const AnimationCaptureSource& source)
{
    return !source.compositionId.empty() && source.compositionId.size() <= kMaxAnimationIdentityBytes
           && source.revision != 0 && source.mappingSignature.size() == kAnimationSignatureBytes
           && source.firstUs >= 0 && source.endUs > source.firstUs
           && source.endUs <= kMaxAnimationTimeUs && source.fps >= 1 && source.fps <= kMaxAnimationFps;
}

} // namespace

void ValidationSteps::checkAuthoring()
{
    if (auto error = validateAnimationAuthoring(*doc_.animationAuthoring))
        report(*error);
}

void ValidationSteps::checkCanvas(std::uint64_t pointCount)
{
    if (!finitePositive(doc_.width) || !finitePositive(doc_.height))
        report("Canvas width and height must be finite and positive.");
    if (!finitePositive(doc_.pointDiameter) || !finitePositive(doc_.spacing))
        report("Point diameter and spacing must be finite and positive.");
    if (!(std::isfinite(doc_.gridSpacing) && doc_.gridSpacing >= kMinGridSpacing))
        report("Grid spacing must be finite and at least 0.000001.");
    // A disabled profile may hold unusable values, as it is judged only when enabled.
    if (doc_.samplingProfile.enabled && !doc_.samplingProfile.isValid())
        report("Sampling profile is invalid.");
    if (pointCount > kMaxProjectLamps)
        report("Project exceeds the supported point-count safety limit.");
}

void ValidationSteps::checkLayers()
{
    const auto& layers = doc_.layers->layers;
    if (layers.empty() || layers.size() > kMaxDesignLayers)
        report("Design layer count must be between 1 and 256.");
    std::unordered_set<std::string> seen;
    bool defaultLampLayer = false;
    std::int64_t referencePixels = 0;
    for (const DesignLayer& layer : layers) {
        // An empty id is never put in the set; it counts as not fresh, the same as a repeated one,
        // and both give the same message.
        const bool fresh = !layer.id.empty() && seen.insert(layer.id).second;
        if (!fresh || layer.name.empty() || layer.name.size() > kMaxLayerNameBytes)
            report("Design layer identity or name is invalid.");
        if (layer.id == kDefaultLampLayerId) {
            // Found again during the loop rather than looked up, so that a missing default layer
            // and one of the wrong kind can be told apart in the messages.
            defaultLampLayer = layer.kind == DesignLayer::Lamps;
            if (!defaultLampLayer)
                report("Default layer must contain lamps.");
        }
        if (layer.kind == DesignLayer::ReferenceImage)
            referencePixels += checkReferenceImage(layer);
        else if (layer.kind != DesignLayer::Lamps)
            report("Unknown design layer kind.");
    }
    if (!defaultLampLayer)
        report("Default lamp layer is missing.");
    if (referencePixels > kMaxProjectReferencePixels)
        report("Project reference images exceed 64 million pixels.");
    // The active id must name an existing layer, and that layer must hold lamps; a reference image
    // cannot be active.
    const DesignLayer* active = doc_.findDesignLayer(doc_.layers->activeLampLayerId);
    if (!active || active->kind != DesignLayer::Lamps)
        report("Active design layer must be a lamp layer.");
}

// Reports on one image layer and returns its pixel area for the project-wide total. Five images of
// 4000 by 3000 add up to 60 million pixels and stay under the limit of 64 million; a sixth makes
// 72 million and exceeds it.
std::int64_t ValidationSteps::checkReferenceImage(const DesignLayer& layer)
{
    // Widened to 64 bits, and the side limits below are tested before the product, so the
    // multiplication cannot wrap for a side that passed.
    const std::int64_t w = layer.pixelWidth;
    const std::int64_t h = layer.pixelHeight;
    bool payloadValid = layer.image && !layer.image->empty() && layer.image->size() <= kMaxReferenceImageBytes;
    if (payloadValid) {
        const std::string& format = layer.imageFormat;
        // The format must match exactly, with the dot and in lower case: ".PNG" and ".jpeg" are
        // both refused.
        payloadValid = (format == ".png" || format == ".jpg" || format == ".bmp") && w >= 1
                       && w <= kMaxReferenceImageSide
                       && h >= 1 && h <= kMaxReferenceImageSide && w * h <= kMaxReferenceImagePixels;
    }
    if (!payloadValid)
        report("Reference image payload or dimensions are invalid.");
    // Rotation is the one range that leaves out its upper end: a full turn has to be stored as 0,
    // not 360. Opacity may be exactly 0 or 1.
    const bool transformValid = finiteWithin(layer.x, -kMaxPlacement, kMaxPlacement)
                                && finiteWithin(layer.y, -kMaxPlacement, kMaxPlacement)
                                && finiteWithin(layer.scale, kMinReferenceImageScale, kMaxReferenceImageScale)
                                && std::isfinite(layer.rotation) && layer.rotation >= 0.0
                                && layer.rotation < 360.0 && finiteWithin(layer.opacity, 0.0, 1.0);
    if (!transformValid)
        report("Reference image transform or opacity is invalid.");
    // The area is counted even for a layer that was just reported. Negative sides count as 0, so
    // two negative sides cannot multiply into a positive area.
    return std::max<std::int64_t>(h, 0) * std::max<std::int64_t>(w, 0);
}

// Writes to the list it is given instead of calling report, so that checkLineAlone can use it on a
// helper thread with a list of its own. The returned ids let the caller test edges.
template <typename Points>
IdSet ValidationSteps::checkPointList(const std::string& name, const Points& points,
                                      std::vector<std::string>& messages) const
{
    IdSet ids(points.size());
    for (const LightPoint& point : points) {
        // Id 0 is reported and kept out of the set, so several zeros give this message each time
        // and not the duplicate one.
        if (point.id == 0)
            messages.push_back(name + " contains point id 0.");
        else if (!ids.insert(point.id))
            messages.push_back(name + " contains duplicate point ids.");
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !finitePositive(point.radius))
            messages.push_back(name + " contains a point with invalid geometry.");
    }
    return ids;
}

// Reads the document but changes nothing in this object, which is what allows several threads to
// run it at once. Keep it so: anything that touches shared sets belongs in checkLineAmongOthers.
// Findings come in two lists because the duplicate-lamp messages are placed between them when they
// are merged.
ValidationSteps::LineFindings ValidationSteps::checkLineAlone(const LightGraph& graph) const
{
    LineFindings findings;
    const std::string name = "Graph " + std::to_string(graph.id);
    const DesignLayer* layer = doc_.findDesignLayer(graph.layerId);
    if (!layer || layer->kind != DesignLayer::Lamps)
        findings.before.push_back("Graph refers to a missing or non-lamp design layer.");
    const IdSet pointIds = checkPointList(name, graph.points, findings.before);
    if (graph.bezier) {
        // The curve signals a problem by throwing. Its text becomes an ordinary finding, so the
        // edges of this line are still checked.
        try {
            graph.bezier->validate();
        } catch (const std::exception& error) {
            findings.before.push_back(error.what());
        }
    }
    // Needs the full id set, so it runs after the points. An edge with both ends unknown gives a
    // single message.
    for (const GraphEdge& edge : graph.edges)
        if (!pointIds.contains(edge.from) || !pointIds.contains(edge.to))
            findings.after.push_back(name + " contains an orphan edge.");
    return findings;
}

// Changes lineIds_, lampIds_ and the messages without a lock, so it must be called from one
// thread, and in document order, since a repeat is reported on the later line.
void ValidationSteps::checkLineAmongOthers(const LightGraph& graph, LineFindings findings)
{
    // Commands find lines by identity, so a repeat would let an edit hit the wrong line.
    if (!lineIds_.insert(graph.id).second)
        report("工程包含重复的线路编号。");
    for (std::string& message : findings.before)
        report(std::move(message));
    // Lamp id 0 stands for no identity yet and may repeat. The set spans all lines checked so far,
    // so a repeat is found both within a line and between lines.
    for (const LightPoint& point : graph.points)
        if (point.lampId != 0 && !lampIds_.insert(point.lampId))
            report("Project contains duplicate persistent lamp identities.");
    for (std::string& message : findings.after)
        report(std::move(message));
}

void ValidationSteps::checkLine(const LightGraph& graph)
{
    checkLineAmongOthers(graph, checkLineAlone(graph));
}

// The thread number includes the calling thread: 4 threads and 10 lines give 3 helpers, 8 threads
// and 2 lines give 1. With 0 or 1 threads, or fewer than two lines, it runs as a plain loop.
void ValidationSteps::checkLines(const GraphList& lines, unsigned threads)
{
    const std::size_t count = lines.size();
    const std::size_t helpers = std::min<std::size_t>(threads, count) > 1 ? std::min<std::size_t>(threads, count) - 1 : 0;
    if (helpers == 0) {
        for (const LightGraph& line : lines)
            checkLine(line);
        return;
    }
    // Lines are taken in order by whichever thread is free, this one included; this one then
    // adds each line's findings in order, with the checks that need the lines before it.
    std::vector<LineFindings> findings(count);
    // An exception that escaped a helper's function would end the program. It is kept under its
    // line's index instead and rethrown when the merge reaches that line.
    std::vector<std::exception_ptr> failures(count);
    std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[count]);
    for (std::size_t i = 0; i < count; ++i)
        ready[i].store(false, std::memory_order_relaxed);
    // Each increment hands an index to exactly one thread. The counter runs past the end once the
    // lines are used up, so every taker compares with the count before using its index.
    std::atomic<std::size_t> next{0};
    auto checkOne = [&](std::size_t i) {
        try {
            findings[i] = checkLineAlone(lines[i]);
        } catch (...) {
            failures[i] = std::current_exception();
        }
        // The release store pairs with the acquire load in the merge loop, so the findings or the
        // failure written above are visible once the flag reads true. It must stay the last write
        // for this line.
        ready[i].store(true, std::memory_order_release);
        ready[i].notify_one();
    };
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            checkOne(i);
    };
    // Declared after the data the helpers use, so it is destroyed first and joins them while that
    // data still exists, also when an exception leaves the function.
    std::vector<std::jthread> workers;
    try {
        for (std::size_t t = 0; t < helpers; ++t)
            workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: this thread checks what they would have.
    }
    // Merges strictly in order. While line i is still with a helper, this thread takes another
    // unclaimed line, and it sleeps only when none is left. If no helper could be started, it
    // claims lines itself until line i is done.
    for (std::size_t i = 0; i < count; ++i) {
        while (!ready[i].load(std::memory_order_acquire)) {
            if (const std::size_t mine = next++; mine < count)
                checkOne(mine);
            else
                ready[i].wait(false, std::memory_order_acquire);
        }
        if (failures[i])
            std::rethrow_exception(failures[i]); // the helpers are joined on the way out
        checkLineAmongOthers(lines[i], std::move(findings[i]));
    }
}

void ValidationSteps::checkControllers(const std::function<bool(std::uint64_t)>& knownLampId)
{
    checkControllersWith(&knownLampId);
}

// Keeps the shape, number, key and capacity checks but skips looking up each lamp, so unknown
// lamps and lamps routed twice are not reported here.
void ValidationSteps::checkControllersButRoutedLamps() { checkControllersWith(nullptr); }

void ValidationSteps::checkControllersWith(const std::function<bool(std::uint64_t)>* knownLampId)
{
    const auto& controllers = *doc_.controllers;
    if (controllers.size() > kMaxControllers)
        report("Controller count exceeds project capacity.");
    std::unordered_set<std::string> keys;
    std::unordered_set<std::int32_t> sourceNumbers;
    std::size_t routes = 0;
    // Counts every route entry first so that the set is sized for the case where all of them
    // differ. Without a lookup nothing is inserted and the size stays 0.
    if (knownLampId)
        for (const ControllerRecord& controller : controllers)
            for (const auto& route : controller.portRoutes)
                routes += route.size();
    routed_ = IdSet(routes);
    routedZero_ = false;
    for (const ControllerRecord& controller : controllers) {
        const std::int32_t number = controller.sourceControllerNumber;
        // Number 0 may appear on many controllers; positive numbers must be unique and negative
        // ones are refused.
        if (number < 0 || (number > 0 && !sourceNumbers.insert(number).second))
            report("Source controller number is invalid or duplicated.");
        if (controller.key.empty() || !keys.insert(controller.key).second)
            report("Controller key is missing or duplicated.");
        // The unsigned cast covers negatives too: -1 turns into 4294967295 and fails the upper
        // limit. A total of 0 passes and means that the capacity is summed from the ports further
        // down.
        const bool shapeValid = controller.portCount >= 1 && controller.portCount <= kMaxControllerPorts
                                && controller.maxPixelsPerPort >= 1 && controller.maxPixelsPerPort <= kMaxLampsPerPort
                                && static_cast<std::uint32_t>(controller.maxPixelsTotal) <= kMaxControllerLamps
                                && controller.portRoutes.size() == static_cast<std::size_t>(controller.portCount)
                                && controller.hasValidPortLampLimits();
        if (!shapeValid)
            report("Controller port capacity or route count is invalid.");
        for (std::int32_t byte : {controller.controllerCode, controller.chipCode, controller.timingClass})
            if (byte < 0 || byte > 255)
                report("Controller protocol snapshot byte is invalid.");

        std::uint64_t routedHere = 0;
        for (std::size_t port = 0; port < controller.portRoutes.size(); ++port) {
            const auto& route = controller.portRoutes[port];
            const std::int64_t limit = std::max<std::int64_t>(portLimit(controller, port), 0);
            if (route.size() > static_cast<std::uint64_t>(limit))
                report("Controller route exceeds port capacity.");
            // Only the route's length counts in this mode; it still feeds the total-capacity
            // check.
            if (!knownLampId) {
                routedHere += route.size();
                continue;
            }
            for (std::uint64_t lampId : route) {
                if (lampId == 0 || !(*knownLampId)(lampId))
                    report("Controller route contains an unknown lamp identity.");
                // Identity 0 is tracked by a flag because it is kept out of the id set. The
                // exchange returns the old value, so the first 0 counts as first and each later
                // one as a repeat, on top of being reported as unknown.
                const bool first = lampId == 0 ? !std::exchange(routedZero_, true) : routed_.insert(lampId);
                if (!first)
                    report("Lamp assigned to more than one physical port.");
            }
            routedHere += route.size();
        }
        std::int64_t capacity = controller.maxPixelsTotal;
        // No total given, so the port capacities are added up. With 4 ports, limits {100, 0} and a
        // common maximum of 512 this gives 100 + 3 * 512 = 1636.
        if (capacity < 1) {
            capacity = 0;
            for (std::int32_t port = 0; port < controller.portCount; ++port)
                capacity += portLimit(controller, static_cast<std::size_t>(port));
        }
        if (routedHere > static_cast<std::uint64_t>(std::max<std::int64_t>(capacity, 0)))
            report("Controller routes exceed total lamp capacity.");
    }
}


void ValidationSteps::checkEffects(std::uint64_t lampCount)
{
    if (doc_.effects.size() > kMaxEffects)
        report("Project exceeds the supported effect-count safety limit.");
    std::unordered_set<std::uint64_t> effectIds;
    // Lives outside the effect loop, so frame ids must be unique across the whole timeline. Effect
    // ids are kept in their own set and may equal a frame id.
    std::unordered_set<std::uint64_t> frameIds;
    std::unordered_set<const void*> countedBuffers;
    std::uint64_t logicalFrames = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t samples = 0;
    // Frames can share a color buffer. Each address is counted once, so the total reflects memory
    // held rather than the number of frames using it.
    const auto countResident = [&](const void* buffer, std::uint64_t bytes) {
        if (countedBuffers.insert(buffer).second)
            residentBytes += bytes;
    };
    for (const TimelineEffect& effect : doc_.effects) {
        if (effect.animationSource && !captureSourceValid(*effect.animationSource))
            report("Invalid animation capture source metadata.");
        if (effect.id == 0 || !effectIds.insert(effect.id).second)
            report("Timeline contains a zero or duplicate effect id.");
        if (effect.frames.size() > kMaxFramesPerEffect)
            report("An effect exceeds the supported frame-count safety limit.");
        logicalFrames += effect.frames.size();
        for (const AnimationFrame& frame : effect.frames) {
            frame.payload.visitResident(countResident);
            if (frame.id == 0 || !frameIds.insert(frame.id).second)
                report("Timeline contains a zero or duplicate frame id.");
            if (frame.durationMs < 1 || frame.durationMs > kMaxFrameDurationMs)
                report("Timeline contains a frame with an invalid duration.");
            const std::uint64_t colors = frame.payload.count();
            // Every frame needs exactly one color per lamp, so adding or removing lamps without
            // adjusting the frames ends up here.
            if (colors != lampCount)
                report("Timeline frame color count does not match graph point count.");
            // Adds without overflowing by stopping one above the limit. With a limit of 100, 90
            // samples so far and 20 more, only 10 fit, so the sum becomes 101 and stays there for
            // the remaining frames.
            samples = colors > kMaxColorSamples - std::min(samples, kMaxColorSamples)
                          ? kMaxColorSamples + 1
                          : samples + colors;
        }
    }
    if (logicalFrames > kMaxTimelineFrames)
        report("Timeline exceeds 1,000,000 logical frames.");
    if (residentBytes > kMaxResidentColorBytes)
        report("Resident frame colors exceed 250 MB; use disk frame storage.");
    if (samples > kMaxColorSamples)
        report("Timeline exceeds the supported color-sample safety limit.");
}

// Uses the same point checks as the lines but drops the returned ids, since nothing refers to
// background points by id here.
void ValidationSteps::checkBackground() { checkPointList("Background grid", *doc_.backgroundPoints, messages_); }

// Correct only after all lines have been checked, because lampIds_ is filled by them; run earlier,
// it would report valid routes as unknown.
void ValidationSteps::checkControllers()
{
    checkControllers([this](std::uint64_t lampId) { return lampIds_.contains(lampId); });
}

std::vector<std::string> ProjectDocument::validate() const
{
    ValidationSteps steps(*this);
    steps.checkAuthoring();
    steps.checkCanvas(pointCount());
    steps.checkLayers();
    steps.checkBackground();
    // The same count prepares the lamp set before the first line is checked and later serves as
    // the expected color count of every frame.
    const std::uint64_t lineLamps = graphPointCount();
    steps.reserveLamps(lineLamps);
    for (const LightGraph& line : *graphs)
        steps.checkLine(line);
    steps.checkControllers();
    steps.checkEffects(lineLamps);
    return steps.takeMessages();
}

} // namespace orvane
