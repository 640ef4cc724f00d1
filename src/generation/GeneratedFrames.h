#pragma once

#include "model/FrameReadCache.h"
#include "model/TimelineEffect.h"
#include "storage/FrameBlockCodec.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvane {

class FrameFileStore;

// Shared between a running generation job and its progress window; atomics only, so neither
// side ever waits for the other.
struct GenerationControl {
    std::atomic<bool> cancelled{false};       // set by the window; the job stops at its next poll
    std::atomic<std::int32_t> progress{0};    // frames (or items) done
    std::atomic<std::int32_t> scanned{0};     // frames listed during a listing phase
    std::atomic<std::int32_t> total{0};       // frames the job will make; below 1: not known yet
    std::atomic<bool> scanning{false};        // a listing phase runs

    bool isCancelled() const { return cancelled.load(); }
    void setTotal(std::int32_t frames) { total.exchange(frames); }
    void setProgress(std::int32_t done) { progress.exchange(done); }

    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::int32_t>::is_always_lock_free);
};

// What a generation job hands back. A cancelled job has no frames and reports nothing.
struct GeneratedFrames {
    std::vector<AnimationFrame> frames; // held in memory, or in the job's temporary frame store
    QImage preview;                     // the first rendered or decoded frame; null when none
    std::int32_t sourceFrameCount = 0;  // source frames a video decoder selected
    QString summary;
    QString error;                      // user-facing; empty on success
    bool cancelled = false;

    bool succeeded() const { return error.isEmpty() && !cancelled && !frames.empty(); }

    static GeneratedFrames failure(QString text);
    static GeneratedFrames cancellation();
};

// The error of a job that failed without saying why.
QString unknownJobFailureText();

using FrameJob = std::function<GeneratedFrames(GenerationControl&)>;

// Runs a job on the calling thread and turns whatever it throws into the record's error, so
// nothing escapes into an event loop.
GeneratedFrames runFrameJobGuarded(const FrameJob& job, GenerationControl& control);

// The block settings of every temporary frame store a generation job writes.
FrameBlockSettings generationBlockSettings();

// Collects a job's frames: two or more go into a temporary frame store on the project's read
// cache as they are made, so a long job never holds all of its colours in memory; a single frame
// stays in memory.
class GeneratedFrameSpool {
public:
    GeneratedFrameSpool(std::shared_ptr<FrameReadCache> cache, std::uint64_t expectedFrames);
    ~GeneratedFrameSpool();
    GeneratedFrameSpool(const GeneratedFrameSpool&) = delete;
    GeneratedFrameSpool& operator=(const GeneratedFrameSpool&) = delete;

    void append(AnimationFrame frame);
    std::size_t size() const { return frames_.size(); }
    // Writes the store's last block; the frames are complete only after this.
    std::vector<AnimationFrame> finish();

private:
    std::shared_ptr<FrameFileStore> store_;
    std::vector<AnimationFrame> frames_;
};

} // namespace orvane
