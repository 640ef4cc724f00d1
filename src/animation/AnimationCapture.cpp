/*
 * Turns a time range of one composition into lamp frames. capture checks the range and the size
 * limits, opens the renderer, then renders, samples and spools one picture per frame. Its failures
 * travel as exceptions, which captureAnimationFrames converts into a result with an error text or
 * the cancelled flag.
 */
#include "animation/AnimationCapture.h"

#include "animation/CompositionRenderer.h"
#include "generation/LampSamplingMap.h"
#include "model/AnimationModel.h"
#include "model/AnimationValidation.h"
#include "model/ProjectLimits.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;

// Halves round up, so neighbouring frames share their boundary millisecond.
std::int64_t roundedMs(std::int64_t timeUs) { return (timeUs + 500) / 1000; }

GeneratedFrames capture(const ProjectDocument& document, const std::string& compositionId, std::int64_t firstUs,
                        std::int64_t endUs, GenerationControl& control, AnimationVideoOpener openVideo)
{
    // A project without animation data and an unknown id both end as null, so they share one
    // error.
    const AnimationComposition* composition =
        document.animationAuthoring ? findAnimationComposition(*document.animationAuthoring, compositionId) : nullptr;
    if (!composition)
        fail("Animation source is missing.");
    if (endUs < 0)
        endUs = composition->durationUs;
    const std::uint64_t lamps = document.graphPointCount();
    // An end taken from the composition passes through the same test, so a composition of zero
    // length is refused here too.
    if (firstUs < 0 || firstUs >= endUs || endUs > composition->durationUs || lamps == 0)
        fail("Create a light layout and choose a valid capture range first.");
    if (endUs > kMaxAnimationTimeUs) {
        // Only data that fails validation gets here; say why, before the frame count overflows.
        const auto invalid = validateAnimationAuthoring(*document.animationAuthoring);
        throw std::runtime_error(invalid.value_or("Invalid animation composition duration, FPS, identity or layer count."));
    }
    // The rate is a divisor in frameStart, so zero has to be refused before the first call.
    const std::int64_t fps = composition->fps;
    if (fps < 1 || fps > kMaxAnimationFps)
        fail("Invalid animation frame rate.");
    const std::int64_t endMs = roundedMs(endUs);
    if (roundedMs(firstUs) >= endMs)
        fail("The capture range is too short for millisecond timing.");

    // Each start is computed from the index instead of adding a rounded step, so the error does
    // not build up: at 30 fps from 0 the starts are 0, 33333, 66666 and 100000 us.
    const auto frameStart = [&](std::int64_t index) { return firstUs + index * kMicrosecondsPerSecond / fps; };
    // Rounds up, so a partial frame at the end counts. At 30 fps, 100001 us gives 4 frames; the
    // fourth starts at 100000 us, which rounds to 100 ms like the end itself, and the next test
    // drops it.
    std::int64_t count = ((endUs - firstUs) * fps + kMicrosecondsPerSecond - 1) / kMicrosecondsPerSecond;
    // A last frame that would begin on the range's last millisecond would last no time at all.
    if (roundedMs(frameStart(count - 1)) == endMs)
        --count;
    // The count is tested first, so the product with the lamps is formed only for a bounded count.
    if (count > static_cast<std::int64_t>(kMaxFramesPerEffect)
        || static_cast<std::uint64_t>(count) * lamps > kMaxColorSamples)
        fail("Capture exceeds the project frame capacity.");

    const std::unique_ptr<CompositionRenderer> renderer =
        openCompositionRenderer(document, compositionId, 0, std::move(openVideo));
    // The lamps must be sampled in the canvas coordinates the pictures are rendered in, so the
    // copy takes the renderer's own sampling profile.
    ProjectDocument sampled = document;
    sampled.samplingProfile = renderer->mapping().sampling;
    QString mapError;
    const LampSamplingMap map = buildLampSamplingMap(sampled, renderer->mapping().canvasSize, &mapError);
    if (map.isEmpty())
        throw std::runtime_error(mapError.isEmpty() ? std::string("Invalid animation canvas mapping.")
                                                    : mapError.toStdString());

    GeneratedFrameSpool spool(document.frameCache, static_cast<std::uint64_t>(count));
    GeneratedFrames result;
    control.setTotal(static_cast<std::int32_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        // Leaving here abandons the spool; result.frames is filled only after the whole loop, so a
        // partial run is never handed out.
        if (control.isCancelled())
            return GeneratedFrames::cancellation();
        const std::int64_t startUs = frameStart(i);
        const QImage picture = renderCompositionFrame(*renderer, startUs, control);
        if (i == 0)
            result.preview = picture;
        // Subtracts rounded boundaries instead of rounding each length: 100000 us at 30 fps gives
        // 33, 34 and 33 ms, together exactly 100.
        const std::int64_t durationMs = roundedMs(std::min(frameStart(i + 1), endUs)) - roundedMs(startUs);
        if (durationMs < 1 || durationMs > kMaxFrameDurationMs)
            fail("The capture range cannot be represented in millisecond frames.");
        spool.append(map.sampleImage(picture.convertToFormat(QImage::Format_RGBA8888),
                                     static_cast<std::uint32_t>(durationMs)));
        control.setProgress(static_cast<std::int32_t>(i + 1));
    }
    result.frames = spool.finish();
    result.sourceFrameCount = static_cast<std::int32_t>(count);
    result.summary = QString::fromStdString(composition->name);
    return result;
}

} // namespace

GeneratedFrames captureAnimationFrames(const ProjectDocument& document, const std::string& compositionId,
                                       std::int64_t firstUs, std::int64_t endUs, GenerationControl& control,
                                       AnimationVideoOpener openVideo)
{
    try {
        return capture(document, compositionId, firstUs, endUs, control, std::move(openVideo));
    } catch (const std::exception& failure) {
        GeneratedFrames failed;
        // The flag comes from the control, not from the kind of exception, so whatever is thrown
        // after a cancel counts as the cancel and carries no text.
        failed.cancelled = control.isCancelled();
        if (!failed.cancelled)
            failed.error = QString::fromUtf8(failure.what());
        return failed;
    } catch (...) {
        GeneratedFrames failed;
        failed.cancelled = control.isCancelled();
        if (!failed.cancelled)
            failed.error = unknownJobFailureText();
        return failed;
    }
}

} // namespace orvane
