/*
 * Follows the drawn wiring from each port label and gives the circles it meets to that port as
 * numbered, chained lamps. importLampDxf reads and parses the text, then runs a PortTracer on the
 * drawing and turns refusals and memory exhaustion into result.error. The tracer indexes all
 * segments and circles once; then, label by label, traceLabelSegments lists the connected segments
 * and claimAt takes the circles at their ends. Ownership is marked on the circles themselves and
 * shared by all labels, so label order and the order of insertion into the index decide who gets
 * which lamp.
 */
#include "tools/DxfPortTracing.h"

#include "tools/DxfImportError.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <unordered_set>

namespace orvane {

using detail::ImportError;

namespace {

// Reach for joining segment ends to each other and to a label. For circles it only sizes the query
// box; claimAt then tests against the radius.
constexpr double kEndTolerance = 0.1;
constexpr double kRimMargin = 0.01;
constexpr Color kWiringEdgeColor{0, 0, 255, 255, 0};

// Circles equal as doubles (x, y, radius); +0 and -0 are the same value.
struct CircleKey {
    std::array<std::uint64_t, 3> bits;
    friend bool operator==(const CircleKey&, const CircleKey&) = default;
};

CircleKey circleKey(const LampCircle& circle)
{
    // Adding 0.0 turns -0 into +0, so comparing bits agrees with comparing the values.
    const auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value + 0.0); };
    return CircleKey{{bits(circle.x), bits(circle.y), bits(circle.radius)}};
}

struct CircleKeyHash {
    std::size_t operator()(const CircleKey& key) const
    {
        std::uint64_t hash = 0x9E3779B97F4A7C15ull;
        for (const std::uint64_t part : key.bits)
            hash = (hash ^ part) * 0x100000001B3ull + (hash >> 29);
        return static_cast<std::size_t>(hash);
    }
};

// Position and grid values shared by every lamp of the drawing.
struct LampFrame {
    double minX = 0.0;
    double minY = 0.0;
    double maxY = 0.0;
    double stepX = 1.0;
    double stepY = 1.0;
    bool flipY = true;
};

// Runs once on one drawing, which it changes: polyline segments join drawing_.lines and circles
// get owners. The referenced objects must outlive it.
class PortTracer {
public:
    PortTracer(LampDxfDrawing& drawing, const DxfImportOptions& options, DxfImportResult& result,
               std::size_t crowded)
        : drawing_(drawing), options_(options), result_(result), crowded_(crowded)
    {
    }

    void run();

private:
    LampSpatialIndex buildIndex();
    void traceLabel(const PortLabel& label);
    void claimAt(double x, double y, LightGraph& line);
    void appendLamp(LightGraph& line, const LampCircle& circle);

    LampDxfDrawing& drawing_;
    const DxfImportOptions& options_;
    DxfImportResult& result_;
    LampFrame frame_;
    std::uint64_t duplicates_ = 0;
    std::uint64_t ambiguousEnds_ = 0;
    std::uint64_t labelBytes_ = 0;
    std::vector<bool> reached_;
    std::vector<std::uint64_t> candidates_;
    // Points to a local of run(), so it is valid only while run() is tracing.
    const LampSpatialIndex* index_ = nullptr;
    TraversalBudget budget_;
    std::size_t crowded_;
};

LampSpatialIndex PortTracer::buildIndex()
{
    std::vector<LampSegment>& segments = drawing_.lines;
    const std::vector<LampCircle>& circles = drawing_.circles;
    LampBox rootBox = circles.empty() ? LampBox{} : circleBox(circles.front());
    for (const LampSegment& segment : segments)
        unionBox(rootBox, segmentBox(segment));
    for (const LampCircle& circle : circles)
        unionBox(rootBox, circleBox(circle));
    for (const LampSegment& segment : drawing_.polylineSegments)
        unionBox(rootBox, segmentBox(segment));

    // Insertion order decides the candidate order: LINEs, circles, then polyline segments.
    LampSpatialIndex index(rootBox, crowded_);
    for (std::size_t i = 0; i < segments.size(); ++i)
        index.insert(LampIndexItem{segmentBox(segments[i]), i, LampItemKind::Segment});

    std::vector<float> xs;
    std::vector<float> ys;
    xs.reserve(circles.size());
    ys.reserve(circles.size());
    std::unordered_set<CircleKey, CircleKeyHash> seen;
    seen.reserve(circles.size());
    for (std::size_t i = 0; i < circles.size(); ++i) {
        const LampCircle& circle = circles[i];
        index.insert(LampIndexItem{circleBox(circle), i, LampItemKind::Circle});
        xs.push_back(static_cast<float>(circle.x));
        ys.push_back(static_cast<float>(circle.y));
        if (i == 0) {
            frame_.minX = circle.x;
            frame_.minY = circle.y;
            frame_.maxY = circle.y;
        }
        frame_.minX = std::min(frame_.minX, circle.x);
        frame_.minY = std::min(frame_.minY, circle.y);
        frame_.maxY = std::max(frame_.maxY, circle.y);
        if (!seen.insert(circleKey(circle)).second)
            ++duplicates_;
    }

    segments.reserve(segments.size() + drawing_.polylineSegments.size());
    for (const LampSegment& segment : drawing_.polylineSegments) {
        // The id is the index the segment gets on the next line: after 10 LINEs the first polyline
        // segment is 10. Swapping the two lines would make each id one too high.
        index.insert(LampIndexItem{segmentBox(segment), segments.size(), LampItemKind::Segment});
        segments.push_back(segment);
    }
    frame_.stepX = gridStep(std::move(xs));
    frame_.stepY = gridStep(std::move(ys));
    return index;
}

void PortTracer::run()
{
    if (drawing_.circles.size() > options_.maxPoints)
        throw ImportError("DXF CIRCLE count exceeds the configured point-count safety limit.");
    frame_.flipY = options_.flipY;
    const LampSpatialIndex index = buildIndex();
    index_ = &index;
    if (duplicates_ != 0)
        result_.notes.push_back("Duplicate circles retained in legacy candidate order (" + std::to_string(duplicates_)
                                + "). Review before device output.");
    // Budget and flags are sized only now, because buildIndex has appended the polyline segments
    // to lines. One budget is shared by all labels.
    budget_ = TraversalBudget::forObjects(drawing_.lines.size() + drawing_.circles.size());
    reached_.assign(drawing_.lines.size(), false);
    for (const PortLabel& label : drawing_.labels)
        traceLabel(label);

    const auto unowned = std::count_if(drawing_.circles.begin(), drawing_.circles.end(),
                                       [](const LampCircle& circle) { return circle.owner < 0; });
    const auto unreached = std::count(reached_.begin(), reached_.end(), false);
    const auto contested = std::count_if(drawing_.circles.begin(), drawing_.circles.end(),
                                         [](const LampCircle& circle) { return circle.contested; });
    if (unowned != 0)
        result_.notes.push_back("Unassigned/isolated CIRCLE entities: " + std::to_string(unowned)
                                + ". They were not silently added to a port.");
    if (unreached != 0)
        result_.notes.push_back("Unreachable LINE/polyline segments: " + std::to_string(unreached) + ".");
    if (contested != 0)
        result_.notes.push_back("Circles reachable by multiple ports: " + std::to_string(contested)
                                + ". Earlier C/P keeps ownership, matching the legacy tracer.");
    if (ambiguousEnds_ != 0)
        result_.notes.push_back("Ambiguous endpoints matching multiple unused circles: "
                                + std::to_string(ambiguousEnds_) + ". Legacy candidate order was retained.");
    index_ = nullptr;
    result_.importedCount = result_.pointCount;
    if (result_.pointCount == 0)
        throw ImportError("No lamp circles connected to port labels. Check line endpoints and the 0.1-unit tolerance.");
}

void PortTracer::traceLabel(const PortLabel& label)
{
    LightGraph line;
    // Each label adds a line, even an empty one, so ids run 0, 1, 2 and can double as owner marks,
    // where a negative value means unowned.
    line.id = static_cast<std::int32_t>(result_.lines.size());
    line.controllerIndex = label.controller;
    line.portIndex = label.port;
    line.name = label.text;
    line.layerId = "lamps-default";
    const std::vector<std::uint64_t> segments =
        traceLabelSegments(label.x, label.y, *index_, drawing_.lines, budget_);
    // The order of discovery becomes the lamp order. A circle at a joint of two segments is met
    // twice and claimed the first time.
    for (const std::uint64_t s : segments) {
        reached_[s] = true;
        const LampSegment segment = drawing_.lines[s];
        // Both ends in drawing order, whichever way the wiring entered.
        claimAt(segment.x1, segment.y1, line);
        claimAt(segment.x2, segment.y2, line);
    }
    if (line.points.empty())
        result_.notes.push_back("Port " + label.text + " has no reachable unused circles; check gaps/shared wiring.");
    result_.pointCount += line.points.size();
    result_.lines.push_back(std::move(line));
}

// Takes every unused circle that holds the point, not just the nearest, in the order the index
// returns them.
void PortTracer::claimAt(double x, double y, LightGraph& line)
{
    candidates_.clear();
    index_->query(toleranceBox(x, y, kEndTolerance), LampItemKind::Circle, candidates_, budget_);
    int claimed = 0;
    for (const std::uint64_t c : candidates_) {
        budget_.tick();
        LampCircle& circle = drawing_.circles[c];
        // The query goes by boxes; this is the exact test. A circle of radius 0.5 takes ends up to
        // 0.49 from its centre.
        if (std::hypot(x - circle.x, y - circle.y) > std::fabs(circle.radius - kRimMargin))
            continue;
        if (circle.owner < 0) {
            circle.owner = line.id;
            appendLamp(line, circle);
            ++claimed;
        } else if (circle.owner != line.id || circle.contested) {
            // Met from a second port: the first owner stays and only the mark is set. Meeting
            // one's own circle again changes nothing.
            circle.contested = true;
        }
    }
    if (claimed > 1)
        ++ambiguousEnds_;
}

void PortTracer::appendLamp(LightGraph& line, const LampCircle& circle)
{
    // Each lamp stores its own copy of the name, so the total grows with lamps times name length:
    // 1000 lamps with a 6-byte name add 6000.
    labelBytes_ += line.name.size();
    if (labelBytes_ > kDxfMaxLabelBytes)
        throw ImportError(std::string(kDxfOutOfMemoryMessage));
    LightPoint lamp;
    lamp.id = line.points.size() + 1;
    lamp.x = circle.x - frame_.minX;
    // With minY 2 and maxY 10, a centre at y 3 becomes 7 flipped and 1 unflipped; neither form
    // goes below 0.
    lamp.y = frame_.flipY ? frame_.maxY - circle.y : circle.y - frame_.minY;
    lamp.radius = circle.radius;
    lamp.row = gridIndex(circle.y, frame_.minY, frame_.stepY);
    lamp.column = gridIndex(circle.x, frame_.minX, frame_.stepX);
    lamp.color = lampColorForAci(circle.aci);
    lamp.label = line.name;
    // Must precede the push_back below, while back() is still the previous lamp. Lamps 1, 2, 3 get
    // edges 1-2 and 2-3.
    if (!line.points.empty())
        line.edges.push_back(GraphEdge{line.points.back().id, lamp.id, kWiringEdgeColor});
    line.points.push_back(std::move(lamp));
}

} // namespace

DxfImportResult importLampDxf(std::string_view text, const DxfImportOptions& options)
{
    // Declared outside the try, so notes and entity counts gathered before a failure survive; only
    // lines and lamp counts are cleared below.
    DxfImportResult result;
    try {
        const std::vector<LampDxfPair> pairs = readLampDxfPairs(text);
        LampDxfDrawing drawing = parseLampDxf(pairs, result);
        traceDxfPortWiring(drawing, options, result);
    } catch (const ImportError& error) {
        result.error = error.what();
    } catch (const std::bad_alloc&) {
        result.error = kDxfOutOfMemoryMessage;
    }
    if (!result.error.empty()) {
        result.lines = {};
        result.pointCount = 0;
        result.importedCount = 0;
    }
    return result;
}

void traceDxfPortWiring(LampDxfDrawing& drawing, const DxfImportOptions& options, DxfImportResult& result,
                        std::size_t crowded)
{
    PortTracer(drawing, options, result, crowded).run();
}

// Depth-first walk with its own stack, so a long chain of segments cannot exhaust the call stack.
// Each step keeps a point and a cursor that resumes where it stopped once the branch beyond it is
// done.
std::vector<std::uint64_t> traceLabelSegments(double x, double y, const LampSpatialIndex& index,
                                              const std::vector<LampSegment>& segments, TraversalBudget& budget)
{
    struct Step {
        double x;
        double y;
        LampIndexCursor candidates;
    };
    const auto near = [](double ax, double ay, double bx, double by) {
        return std::hypot(ax - bx, ay - by) <= kEndTolerance;
    };
    std::vector<bool> visited(segments.size(), false);
    std::vector<std::uint64_t> reached;
    std::vector<Step> steps;
    steps.push_back(Step{x, y, index.cursor(toleranceBox(x, y, kEndTolerance), LampItemKind::Segment)});
    while (!steps.empty()) {
        Step& top = steps.back();
        const auto candidate = top.candidates.next(budget);
        if (!candidate) {
            steps.pop_back();
            continue;
        }
        budget.tick();
        const std::uint64_t s = *candidate;
        if (s >= segments.size() || visited[s])
            continue;
        const LampSegment& segment = segments[s];
        double farX = 0.0;
        double farY = 0.0;
        // From a label at (0, 0), a segment from (5, 0) to (0.05, 0) matches at its second end and
        // the walk goes on from (5, 0).
        if (near(segment.x1, segment.y1, top.x, top.y)) {
            farX = segment.x2;
            farY = segment.y2;
        } else if (near(segment.x2, segment.y2, top.x, top.y)) {
            farX = segment.x1;
            farY = segment.y1;
        } else {
            continue;
        }
        visited[s] = true;
        reached.push_back(s);
        // May move the stack's storage, so top must not be used after this; the next round fetches
        // it again.
        steps.push_back(Step{farX, farY, index.cursor(toleranceBox(farX, farY, kEndTolerance), LampItemKind::Segment)});
    }
    return reached;
}

// Median distance between neighbouring distinct positions, so a few wide gaps do not stretch the
// grid: 0, 1, 2, 5 has gaps 1, 1, 3 and gives 1.
double gridStep(std::vector<float> values)
{
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<float> gaps;
    for (std::size_t i = 1; i < values.size(); ++i) {
        const float gap = values[i] - values[i - 1];
        if (static_cast<double>(gap) > 0.001)
            gaps.push_back(gap);
    }
    // A single row or column has no gaps; 1 keeps gridIndex from dividing by 0.
    if (gaps.empty())
        return 1.0;
    const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
    std::nth_element(gaps.begin(), middle, gaps.end());
    return static_cast<double>(*middle);
}

std::int32_t gridIndex(double value, double minimum, double step)
{
    // With minimum 0 and step 2, a value of 5 gives 2.5, rounds to 2 and returns 3.
    const double q = std::nearbyint((value - minimum) / step); // ties to even
    // The negated form also catches NaN, and the upper bound leaves room for the + 1.
    if (!(q >= 0.0) || q >= 2147483647.0)
        throw ImportError("Lamp grid metadata exceeds the integer range.");
    return static_cast<std::int32_t>(q) + 1;
}

Color lampColorForAci(std::int32_t aci)
{
    static constexpr Color basic[8] = {
        {0, 0, 0, 255, 0},     {255, 0, 0, 255, 0},   {255, 255, 0, 255, 0}, {0, 255, 0, 255, 0},
        {0, 255, 255, 255, 0}, {0, 0, 255, 255, 0},   {255, 0, 255, 255, 0}, {255, 255, 255, 255, 0},
    };
    if (aci >= 0 && aci <= 7)
        return basic[aci];
    if (aci == 256)
        return basic[0];
    // Outside 0..7 and 256 the colour comes from arithmetic: 10 gives (144, 188, 76), and -1, a
    // circle without group 62, has low byte 255 and gives (216, 186, 146).
    const auto b = static_cast<unsigned>(static_cast<std::uint8_t>(aci)); // low byte, two's complement
    return Color{static_cast<std::uint8_t>(40 * b % 256), static_cast<std::uint8_t>(70 * b % 256),
                 static_cast<std::uint8_t>(110 * b % 256), 255, 0};
}

} // namespace orvane
