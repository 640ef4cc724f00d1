/*
 * Rebuilds the document's lamps as a regular grid and edits its timeline of effects and frames.
 * Each operation returns an error text when it refuses and std::nullopt on success, and it checks
 * its request before it changes the document. Capturing and duplicating only prepare frames; both
 * hand them to insertFrames, which checks durations, colour counts and capacity and gives out new
 * ids. addGeneratedEffect makes similar checks itself because it adds a whole effect at once.
 */
#include "model/ProjectDocument.h"

#include "model/ProjectLimits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

bool validDuration(std::int32_t durationMs) { return durationMs >= 1 && durationMs <= kMaxFrameDurationMs; }

// True when `count` ids starting at `first` stay below the 64-bit end.
bool idRangeFits(std::uint64_t first, std::uint64_t count)
{
    // Zero as `first` means that no id is free. Comparing count - 1 with the distance to the end
    // avoids overflow in first + count: when `first` is two below the maximum, 3 ids fit and 4 do
    // not.
    return first != 0 && (count == 0 || count - 1 <= kMaxU64 - first);
}

} // namespace

// On success the old graphs, effects and controllers are gone and the lamps are background points.
// The grid is complete in a local list before the document is touched, so a refused request
// changes nothing.
std::optional<std::string> ProjectDocument::replaceWithGrid(std::int32_t rows, std::int32_t columns, double pitch,
                                                            double radius)
{
    if (rows < 1 || columns < 1)
        return "Rows and columns must be greater than zero.";
    if (!isPositiveFinite(pitch) || !isPositiveFinite(radius))
        return "Spacing and radius must be finite and greater than zero.";
    constexpr auto kMaxLamps = static_cast<std::int64_t>(kMaxProjectLamps);
    // The quotient test needs no product: with a limit of 2,000,000 and 3 rows it is 666,666, so
    // 666,667 columns are refused. The product is formed in 64 bits because two 32-bit factors
    // could overflow.
    if (kMaxLamps / rows < columns || std::int64_t{rows} * columns > kMaxLamps)
        return "Requested grid exceeds the 2,000,000 point safety limit.";

    std::vector<LightPoint> grid;
    grid.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
    std::uint64_t id = 0;
    for (std::int32_t row = 0; row < rows; ++row) {
        for (std::int32_t column = 0; column < columns; ++column) {
            LightPoint point;
            // Ids start at 1 because 0 means "no id" here, and they run row by row: with 3
            // columns, the lamp at row 1, column 2 gets id 6.
            point.id = ++id;
            point.x = column * pitch;
            point.y = row * pitch;
            point.radius = radius;
            point.row = row;
            point.column = column;
            point.color = Color{70, 205, 255, 255, 0};
            grid.push_back(std::move(point));
        }
    }
    editableBackgroundPoints() = std::move(grid);
    editableGraphs().clear();
    effects.clear();
    editableControllers().clear();

    // The extent runs between the outer lamp centres, so 5 columns at pitch 10 give a width of 40.
    // A single column would give 0, so one pitch is the minimum.
    width = std::max((columns - 1) * pitch, pitch);
    height = std::max((rows - 1) * pitch, pitch);
    pointDiameter = 2.0 * radius;
    spacing = pitch;
    gridSpacing = 20.0;
    showGrid = true;
    snapToGrid = false;
    orthogonal = false;
    return std::nullopt;
}

std::optional<std::string> ProjectDocument::addEffect(std::string name)
{
    if (effects.size() >= kMaxEffects)
        return "Project has reached the 128-effect safety limit.";
    // The number comes from the current effect count: with two effects present, an empty name
    // becomes "Effect 3".
    if (name.empty())
        name = "Effect " + std::to_string(effects.size() + 1);
    const std::uint64_t id = nextEffectId();
    if (id == 0)
        return "No effect id is available.";
    TimelineEffect effect;
    effect.id = id;
    effect.name = std::move(name);
    effects.push_back(std::move(effect));
    return std::nullopt;
}

std::optional<std::string> ProjectDocument::removeEffect(std::uint64_t effectIndex)
{
    if (effectIndex >= effects.size())
        return "Effect index is out of range.";
    // Later effects move down one place, so an index kept from before the call may name another
    // effect; their ids stay the same.
    effects.erase(effects.begin() + static_cast<std::ptrdiff_t>(effectIndex));
    return std::nullopt;
}

// Takes the frames by value, so it can renumber and move them without touching the caller's list.
// All frames must pass before the effect is added; one bad frame refuses the whole effect.
std::optional<std::string> ProjectDocument::addGeneratedEffect(std::string name, std::vector<AnimationFrame> frames)
{
    const std::uint64_t n = frames.size();
    if (effects.size() >= kMaxEffects || n == 0 || n > kMaxFramesPerEffect)
        return "Generated effect is empty or exceeds effect/frame capacity.";
    const std::uint64_t lamps = graphPointCount();
    const std::uint64_t samples = totalColorSamples();
    // Testing for zero lamps first protects the division, and testing `samples` first keeps the
    // unsigned subtraction from wrapping. With a limit of 100, 40 samples in use and 7 lamps, 60 /
    // 7 gives room for 8 frames, and a ninth is refused.
    if (lamps == 0 || samples > kMaxColorSamples || (kMaxColorSamples - samples) / lamps < n)
        return "Generated effect exceeds timeline capacity or has no graph points.";
    for (const AnimationFrame& frame : frames)
        if (frame.payload.count() != lamps || !validDuration(frame.durationMs))
            return "Generated frame has invalid colors or duration.";
    const std::uint64_t firstFrame = nextFrameId();
    const std::uint64_t effectId = nextEffectId();
    if (effectId == 0 || !idRangeFits(firstFrame, n))
        return "Generated effect cannot be assigned unique identifiers.";

    for (std::uint64_t k = 0; k < n; ++k)
        frames[k].id = firstFrame + k;
    TimelineEffect effect;
    effect.id = effectId;
    effect.name = name.empty() ? std::string("Generated effect") : std::move(name);
    effect.frames = std::move(frames);
    effects.push_back(std::move(effect));
    return std::nullopt;
}

// Appends the present lamp colours as one frame. The duration is not checked here; insertFrames
// refuses a bad one.
std::optional<std::string> ProjectDocument::captureFrame(std::uint64_t effectIndex, std::int32_t durationMs)
{
    if (effectIndex >= effects.size())
        return "Effect index is out of range.";
    if (graphPointCount() == 0)
        return "Cannot capture a frame because the project has no graph points.";
    AnimationFrame frame;
    // A placeholder: insertFrames numbers its copies anew.
    frame.id = 0;
    frame.durationMs = durationMs;
    frame.payload = FramePayload::fromColors(currentLampColors());
    return insertFrames(effectIndex, effects[effectIndex].frames.size(), {frame});
}

// Inserts before `position`; a position equal to the frame count appends. Either all frames go in
// or none do, because the checks cover the whole list before the insertion.
std::optional<std::string> ProjectDocument::insertFrames(std::uint64_t effectIndex, std::uint64_t position,
                                                         const std::vector<AnimationFrame>& frames)
{
    if (effectIndex >= effects.size())
        return "Effect index is out of range.";
    std::vector<AnimationFrame>& target = effects[effectIndex].frames;
    if (position > target.size())
        return "Frame insertion index is out of range.";
    const std::uint64_t n = frames.size();
    if (n == 0)
        return "No frames are available to insert.";
    if (kMaxFramesPerEffect < target.size() || kMaxFramesPerEffect - target.size() < n)
        return "The operation would exceed the 100,000-frame safety limit.";
    const std::uint64_t lamps = graphPointCount();
    for (const AnimationFrame& frame : frames) {
        if (!validDuration(frame.durationMs))
            return "A source frame has an invalid duration.";
        if (frame.payload.count() != lamps)
            return "A source frame color count does not match graph point count.";
    }
    const std::uint64_t samples = totalColorSamples();
    if (samples > kMaxColorSamples)
        return "Timeline already exceeds the color-sample safety limit.";
    // Without lamps there is nothing to divide by, and frames that passed the count check above
    // hold no colours, so they use no samples.
    if (lamps > 0 && (kMaxColorSamples - samples) / lamps < n)
        return "The operation would exceed the timeline color-sample safety limit.";
    const std::uint64_t firstFrame = nextFrameId();
    if (!idRangeFits(firstFrame, n))
        return "No contiguous frame id range is available.";

    // The copies take the new ids, leaving the caller's frames unchanged. They also allow `frames`
    // to be the target list itself, which a vector cannot insert from directly.
    std::vector<AnimationFrame> copies = frames;
    for (std::uint64_t k = 0; k < n; ++k)
        copies[k].id = firstFrame + k;
    target.insert(target.begin() + static_cast<std::ptrdiff_t>(position), copies.begin(), copies.end());
    return std::nullopt;
}

// Places `count` copies of the inclusive range right behind it. For frames 2 to 4 and a count of
// 2, six copies land at positions 5 to 10, in the order 2, 3, 4, 2, 3, 4.
std::optional<std::string> ProjectDocument::duplicateFrameRange(std::uint64_t effectIndex, std::uint64_t first,
                                                                std::uint64_t last, std::uint64_t count)
{
    if (effectIndex >= effects.size())
        return "Effect index is out of range.";
    const std::vector<AnimationFrame>& source = effects[effectIndex].frames;
    if (last < first || last >= source.size())
        return "Frame range is invalid.";
    if (count == 0)
        return "Duplicate count must be greater than zero.";
    const std::uint64_t rangeLength = last - first + 1;
    // This bound comes first so that rangeLength * count below cannot overflow. The range holds at
    // least one frame, so the divisor is not zero.
    if (kMaxFramesPerEffect / rangeLength < count)
        return "The requested duplicate range is too large.";
    if (kMaxFramesPerEffect < source.size() || kMaxFramesPerEffect - source.size() < rangeLength * count)
        return "The operation would exceed the 100,000-frame safety limit.";

    // `source` refers to the list that insertFrames will grow, so the copies are gathered in a
    // separate vector first.
    std::vector<AnimationFrame> copies;
    copies.reserve(rangeLength * count);
    for (std::uint64_t repeat = 0; repeat < count; ++repeat)
        copies.insert(copies.end(), source.begin() + static_cast<std::ptrdiff_t>(first),
                      source.begin() + static_cast<std::ptrdiff_t>(last + 1));
    return insertFrames(effectIndex, last + 1, copies);
}

// Both ends are included, hence last + 1 as the end of the erased range. Deleting every frame
// leaves the effect in place with an empty list.
std::optional<std::string> ProjectDocument::deleteFrameRange(std::uint64_t effectIndex, std::uint64_t first,
                                                             std::uint64_t last)
{
    if (effectIndex >= effects.size())
        return "Effect index is out of range.";
    std::vector<AnimationFrame>& frames = effects[effectIndex].frames;
    if (!(first <= last && last < frames.size()))
        return "Frame range is invalid.";
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(first),
                 frames.begin() + static_cast<std::ptrdiff_t>(last + 1));
    return std::nullopt;
}

} // namespace orvane
