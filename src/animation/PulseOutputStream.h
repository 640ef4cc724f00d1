#pragma once

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>

struct pa_operation;
struct pa_stream;

namespace orvane {

class PulseConnection;

// A playback stream of 16-bit samples into the sound server's default sink, for the preview's
// voices. Qt 6.4's PulseAudio back end stops trying for good when its one attempt to connect
// again finds no server, so the preview speaks to the server itself through libpulse. The
// streams of the process share one connection; after it failed, the next stream made connects
// anew, so a server that comes back however late is found. libpulse runs on the sound thread
// (AudioSystem.h) under a main loop that never waits there: a stalled server holds nothing.
// Make, use and delete a stream on the sound thread only.
class PulseOutputStream {
public:
    // Writes up to `frames` frames of interleaved samples at `out`; returns how many (0: none now).
    using Pull = std::function<std::int64_t(qint16* out, std::int64_t frames)>;

    // `bufferMs`: what the server holds ahead of what is heard.
    PulseOutputStream(int rate, int channels, int bufferMs, Pull pull);
    // Leaves the server without waiting for it.
    ~PulseOutputStream();
    PulseOutputStream(const PulseOutputStream&) = delete;
    PulseOutputStream& operator=(const PulseOutputStream&) = delete;

    // Opens the stream once the connection is ready, hands the server what it has room for and
    // asks for its clock now and then. Call every few milliseconds.
    void feed();
    // Whether it plays nothing more: the server went, refused the stream or never answered.
    bool failed() const;
    // Frames the server has played by its clock, from the stream's first; 0 until it knows.
    std::int64_t playedFrames() const;

private:
    void open();
    void write();

    const int rate_;
    const int channels_;
    const int bufferMs_;
    const Pull pull_;
    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    pa_operation* timing_ = nullptr; // the last request for the server's clock
    std::int64_t timingAskedMs_ = 0;
    std::int64_t wroteMs_ = 0;
    bool refused_ = false;
};

} // namespace orvane
