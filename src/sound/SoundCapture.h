#pragma once

#include "sound/SoundFormat.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <span>

namespace orvane {

// A recording stream of one source of the sound server, run on the sound thread (AudioSystem.h)
// on a sound connection (SoundConnection.h). What it hears reaches `samples` as floats about every
// 10 ms; after a stall of this thread or of the server, the backlog comes as one block once it has
// all arrived, so a consumer may take each block as ending when it arrives. It fails, once, when the server or the source goes, when the
// stream cannot open or the server does not answer within a bounded time, and when a running
// stream sends nothing for a while (a stopped server or a suspended source).
class SoundCapture {
public:
    struct Source {
        QByteArray server; // a libpulse server string; empty for the standard connection
        QByteArray name;   // a source of the server, or "@DEFAULT_MONITOR@"
        SoundFormat format;
        // Fails when the source goes, instead of following the server to another one.
        bool keepsDevice = false;
        const char* streamName = "Orvane recording";
    };
    struct Failure {
        bool opened = false;   // whether the stream had run
        bool noServer = false; // the server was not there or did not answer in time
        int error = 0;         // libpulse's error code; 0 when it gave none
    };
    // All three run on the sound thread, one at a time, until close(); nothing comes after a failure.
    using Samples = std::function<void(std::span<const float> samples, int sampleRate, int channels)>;
    using Opened = std::function<void()>;
    using Failed = std::function<void(const Failure& failure)>;

    SoundCapture(Source source, Samples samples, Opened opened, Failed failed);
    ~SoundCapture();
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;

    // Once it returns, no callback runs; it waits for one that runs, never for the server.
    void close();

    // What the capture shares with its stream on the sound thread; defined beside it.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace orvane
