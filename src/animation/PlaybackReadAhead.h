#pragma once

#include "model/FramePayload.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace orvane {

// Reads the frames of a playing effect ahead of its clock, as display colours, on a few threads of
// its own: the frames after the one on screen in playing order (wrapping round), as many as a count
// and a byte budget allow, so that a frame is ready when its time comes. Reading ahead holds no busy
// count of the frame cache: it is a prefetch, and a save need not wait for it.
class PlaybackReadAhead : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxFramesAhead = 8;

    struct Taken {
        bool ready = false;
        DisplayColors colors;
        QString error; // a frame that could not be read; ready and empty colours then
    };

    explicit PlaybackReadAhead(QObject* parent = nullptr);
    // Forgets every frame and waits for the reads running; emits nothing.
    ~PlaybackReadAhead() override;

    // Starts over with `frames` (a copy the reads own), reading from frame `first` on; the frames read
    // and not yet taken hold at most `byteBudget` bytes (one frame at least).
    void start(std::vector<FramePayload> frames, std::size_t first, std::uint64_t byteBudget);
    // Forgets every frame; reads running finish unseen.
    void stop();
    bool isRunning() const { return !frames_.empty(); }
    // How many reads run at once.
    int threadCount() const { return pool_.maxThreadCount(); }

    // Frame `index` when it has been read: it and the frames before it leave the queue and reading
    // goes on beyond. When it has not, frameReady(index) follows once it has. A frame that is not
    // next in playing order starts the reading over from it.
    Taken take(std::size_t index);

Q_SIGNALS:
    void frameReady(std::size_t index);

private:
    enum class State : std::uint8_t { Queued, Reading, Done };
    struct Slot {
        std::uint64_t sequence = 0;
        std::size_t frame = 0;
        std::uint64_t bytes = 0;
        State state = State::Queued;
        DisplayColors colors;
        QString error;
    };

    void restartAt(std::size_t frame);
    void fill();
    void onRead(std::uint64_t generation, std::uint64_t sequence, DisplayColors colors, QString error);
    std::uint64_t frameBytes(std::size_t frame) const;

    QThreadPool pool_;
    std::vector<FramePayload> frames_;
    std::deque<Slot> queue_; // in playing order
    std::uint64_t budget_ = 0;
    std::uint64_t held_ = 0; // bytes of the slots in the queue
    std::uint64_t generation_ = 0;
    std::uint64_t nextSequence_ = 0;
    std::size_t nextFrame_ = 0; // the frame the next slot reads
    bool waiting_ = false; // take() found the front slot unread
};

} // namespace orvane
