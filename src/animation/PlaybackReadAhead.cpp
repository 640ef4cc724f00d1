/*
 * Reads the display colours of a frame sequence on worker threads ahead of playback, wrapping from
 * the last frame to the first. start() and restartAt() fill a queue in playing order, and take()
 * removes its front and tops it up. Workers post their results back as queued calls, so only the
 * object's own thread touches the queue. A generation number makes results from before a stop or
 * restart go unheeded.
 */
#include "animation/PlaybackReadAhead.h"

#include <QThread>

#include <algorithm>
#include <exception>
#include <utility>

namespace orvane {

PlaybackReadAhead::PlaybackReadAhead(QObject* parent) : QObject(parent)
{
    // Half the cores at most: the GUI thread and the renderer's own threads want the rest.
    pool_.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 3));
}

PlaybackReadAhead::~PlaybackReadAhead()
{
    stop();
    // Running reads still use `this` to post their result, so they must end before the members go.
    pool_.waitForDone();
}

void PlaybackReadAhead::start(std::vector<FramePayload> frames, std::size_t first, std::uint64_t byteBudget)
{
    stop();
    if (frames.empty())
        return;
    frames_ = std::move(frames);
    budget_ = byteBudget;
    restartAt(first % frames_.size());
}

void PlaybackReadAhead::stop()
{
    ++generation_;
    pool_.clear(); // reads not yet started are dropped; running ones finish unseen
    frames_.clear();
    queue_.clear();
    held_ = 0;
    waiting_ = false;
}

void PlaybackReadAhead::restartAt(std::size_t frame)
{
    ++generation_;
    pool_.clear();
    queue_.clear();
    held_ = 0;
    waiting_ = false;
    nextFrame_ = frame;
    fill();
}

std::uint64_t PlaybackReadAhead::frameBytes(std::size_t frame) const
{
    return 4 * frames_[frame].count();
}

void PlaybackReadAhead::fill()
{
    // Capping at the frame count keeps a frame from being queued twice, so take() can search by
    // frame index.
    while (queue_.size() < std::min(kMaxFramesAhead, frames_.size())) {
        const std::uint64_t bytes = frameBytes(nextFrame_);
        // An empty queue accepts a frame of any size, or one above the budget could never be read.
        // With a budget of 100 and frames of 60, the second would make 120 and waits.
        if (!queue_.empty() && held_ + bytes > budget_)
            break;
        Slot& slot = queue_.emplace_back();
        slot.sequence = nextSequence_++;
        slot.frame = nextFrame_;
        slot.bytes = bytes;
        slot.state = State::Reading;
        held_ += bytes;
        nextFrame_ = (nextFrame_ + 1) % frames_.size();

        // The read owns its payload, so nothing it touches is the session's document.
        pool_.start([this, generation = generation_, sequence = slot.sequence, payload = frames_[slot.frame]] {
            DisplayColors colors;
            QString error;
            try {
                colors = payload.displayColors();
            } catch (const std::exception& failure) {
                error = QString::fromUtf8(failure.what());
            } catch (...) {
                error = QStringLiteral("Unknown frame read failure.");
            }
            QMetaObject::invokeMethod(
                this,
                [this, generation, sequence, colors = std::move(colors), error = std::move(error)]() mutable {
                    onRead(generation, sequence, std::move(colors), std::move(error));
                },
                Qt::QueuedConnection);
        });
    }
}

void PlaybackReadAhead::onRead(std::uint64_t generation, std::uint64_t sequence, DisplayColors colors, QString error)
{
    if (generation != generation_)
        return;
    // The slot may be gone within the same generation, when take() skipped past it.
    const auto slot = std::find_if(queue_.begin(), queue_.end(), [&](const Slot& s) { return s.sequence == sequence; });
    if (slot == queue_.end())
        return;
    slot->state = State::Done;
    slot->colors = std::move(colors);
    slot->error = std::move(error);
    if (waiting_ && slot == queue_.begin()) {
        // Cleared before the signal, since a receiver may call take() at once and set it again.
        waiting_ = false;
        Q_EMIT frameReady(slot->frame);
    }
}

PlaybackReadAhead::Taken PlaybackReadAhead::take(std::size_t index)
{
    if (frames_.empty() || index >= frames_.size())
        return {};
    const auto found = std::find_if(queue_.begin(), queue_.end(), [&](const Slot& s) { return s.frame == index; });
    if (found == queue_.end()) {
        restartAt(index);
    } else {
        // Skipped frames give their bytes back: with 4, 5, 6 queued, take(6) drops 4 and 5.
        for (auto it = queue_.begin(); it != found; ++it)
            held_ -= it->bytes;
        queue_.erase(queue_.begin(), found);
    }
    Slot& front = queue_.front();
    if (front.state != State::Done) {
        // The frame stays at the front; frameReady tells the caller to take it again.
        waiting_ = true;
        return {};
    }
    Taken taken{true, std::move(front.colors), std::move(front.error)};
    held_ -= front.bytes;
    queue_.pop_front();
    fill();
    return taken;
}

} // namespace orvane
