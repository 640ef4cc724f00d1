#pragma once

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>

struct pa_operation;
struct pa_stream;

namespace orvane {

class SoundConnection;

// A playback stream of 16-bit samples into the sound server's default output, on the standard
// sound connection (SoundConnection.h): made while the server is away it asks the connection to
// try again at once, so the next play after the server came back finds it. Make, use and delete
// it on the sound thread only.
class SoundOutputStream {
public:
    // Writes up to `frames` frames of interleaved samples at `out`; returns how many (0: none now).
    using Pull = std::function<std::int64_t(qint16* out, std::int64_t frames)>;

    // `bufferMs`: what the server holds ahead of what is heard.
    SoundOutputStream(int rate, int channels, int bufferMs, Pull pull);
    // Leaves the server without waiting for it.
    ~SoundOutputStream();
    SoundOutputStream(const SoundOutputStream&) = delete;
    SoundOutputStream& operator=(const SoundOutputStream&) = delete;

    // Opens the stream once the connection is ready, hands the server what it has room for and
    // asks for its clock now and then. Call every few milliseconds.
    void feed();
    // Whether it plays nothing more: the server went, refused the stream or never answered.
    bool failed() const;
    // Frames the server has played by its clock, from the stream's first; 0 until it knows, and
    // until the device plays the stream's first samples.
    std::int64_t playedFrames() const;

private:
    void open();
    void write();

    const int rate_;
    const int channels_;
    const int bufferMs_;
    const Pull pull_;
    std::shared_ptr<SoundConnection> connection_;
    std::uint64_t ticket_; // of the connection attempt that answers this stream
    pa_stream* stream_ = nullptr;
    pa_operation* timing_ = nullptr; // the last request for the server's clock
    std::int64_t timingAskedMs_ = 0;
    std::int64_t wroteMs_ = 0;
    bool refused_ = false;
    bool sounding_ = false; // the device has played some of it
};

} // namespace orvane
