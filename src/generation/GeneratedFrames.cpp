/*
 * Builds the records for failed and cancelled jobs, turns exceptions into such records, and
 * collects frames for jobs that make many. A spool chooses between memory and a temporary store
 * once, in its constructor; append follows that choice, and finish comes last because it closes
 * the store and gives the frame list away.
 */
#include "generation/GeneratedFrames.h"

#include "model/ProjectLimits.h"
#include "storage/FrameFileStore.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace orvane {

GeneratedFrames GeneratedFrames::failure(QString text)
{
    GeneratedFrames result;
    result.error = std::move(text);
    return result;
}

GeneratedFrames GeneratedFrames::cancellation()
{
    GeneratedFrames result;
    result.cancelled = true;
    return result;
}

QString unknownJobFailureText() { return QStringLiteral("后台任务发生未知异常。"); }

GeneratedFrames runFrameJobGuarded(const FrameJob& job, GenerationControl& control)
{
    try {
        return job(control);
    } catch (const std::exception& failure) {
        return GeneratedFrames::failure(QString::fromUtf8(failure.what()));
    } catch (...) {
        return GeneratedFrames::failure(unknownJobFailureText());
    }
}

FrameBlockSettings generationBlockSettings()
{
    FrameBlockSettings settings;
    // 8 MiB, that is 8 × 1024 × 1024 bytes.
    settings.blockBytes = 8'388'608;
    settings.codec = FrameBlockZstd;
    settings.zstdLevel = 3;
    settings.minimumSaving = 0.05;
    return settings;
}

GeneratedFrameSpool::GeneratedFrameSpool(std::shared_ptr<FrameReadCache> cache, std::uint64_t expectedFrames)
{
    // The expected count decides, not the actual one: a spool told to expect 1 keeps later frames
    // in memory too.
    if (expectedFrames >= 2)
        store_ = FrameFileStore::createTemporary(std::move(cache), generationBlockSettings());
    // The cap bounds the reservation for a huge estimate; it does not limit how many frames append
    // accepts.
    frames_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expectedFrames, kMaxFramesPerEffect)));
}

GeneratedFrameSpool::~GeneratedFrameSpool() = default;

void GeneratedFrameSpool::append(AnimationFrame frame)
{
    // The list grows by one in both cases, so size() counts stored and in-memory frames alike.
    frames_.push_back(store_ ? store_->append(std::move(frame)) : std::move(frame));
}

std::vector<AnimationFrame> GeneratedFrameSpool::finish()
{
    if (store_)
        store_->finish();
    return std::move(frames_);
}

} // namespace orvane
